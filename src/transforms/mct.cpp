// The component transforms of ISO/IEC 15444-1 Annex G (G.2 reversible, G.3
// irreversible) on the first three tile-components.
//
// The samples are taken in runs of CHUNK; the largest magnitude of a run
// chooses between plain 32-bit arithmetic, which vectorises, and 64-bit
// arithmetic whose results saturate, for runs whose sums could leave the
// 32-bit range. Both give the same values whenever nothing overflows.
#include "transforms/mct.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "common/escape.h"
#include "common/threads.h"
#include "transforms/lifting.h"
#include "transforms/lifting97.h"
#include "transforms/lifting97_wide.h"
#include "transforms/pixel_rows.h"

namespace korvax {
namespace {

using namespace pixel_rows;


// ICT coefficients with 13 fractional bits (G.3): magnitudes, the signs are
// in the formulas.
constexpr int32_t ICT_Y_R = 2449, ICT_Y_G = 4809, ICT_Y_B = 934;
// The two subtracted weights add up to the third (1382 + 2714 = 4096, and 3430 + 666 = 4096 for
// Cr), so equal R, G and B cancel to zero chroma up to rounding. The luma weights add up to 8192,
// which is 1.0. A changed coefficient has to keep these sums.
constexpr int32_t ICT_CB_R = 1382, ICT_CB_G = 2714, ICT_CB_B = 4096;
constexpr int32_t ICT_CR_R = 4096, ICT_CR_G = 3430, ICT_CR_B = 666;
constexpr int32_t ICT_R_CR = 11485;
constexpr int32_t ICT_G_CB = 2819, ICT_G_CR = 5850;
// The largest coefficient, 14516 / 8192 = 1.772; it still lies below the 2^14 that Mul allows.
constexpr int32_t ICT_B_CB = 14516;


// Runs kernel<false> (32-bit) or kernel<true> (64-bit) over each run, the
// runs spread over the pool's workers.
template <typename Kernel>
void ForEachRun(int32_t* c0, int32_t* c1, int32_t* c2, int64_t n, Kernel kernel, WorkerPool* pool = nullptr)
{
    // Rounded up so that a short last run counts: 600 samples make (600 + 255) / 256 = 3 runs, the
    // last of 88. Zero samples make no runs.
    const int64_t runs = (n + CHUNK - 1) / CHUNK;
    SpreadWork(pool, runs, 3 * CHUNK, [&](int32_t, int32_t, int64_t first, int64_t end) {
        // first and end are run numbers, not samples. Runs do not overlap, so workers can write in
        // place without sharing samples.
        for (int64_t start = first * CHUNK; start < n && start < end * CHUNK; start += CHUNK) {
            const int32_t count = static_cast<int32_t>(n - start < CHUNK ? n - start : CHUNK);
            int32_t* a = c0 + start;
            int32_t* b = c1 + start;
            int32_t* c = c2 + start;
            // Decided before the kernel overwrites the run, and for each run alone: one outlier
            // sends only its own samples, at most 256 of each component, through 64-bit
            // arithmetic.
            if (NeedsWide(a, b, c, count)) kernel.template operator()<true>(a, b, c, count);
            else kernel.template operator()<false>(a, b, c, count);
        }
    });
}

// The arithmetic type of a run: 32-bit when it cannot overflow, else 64-bit.
template <bool WIDE>
using Value = std::conditional_t<WIDE, int64_t, int32_t>;

// Narrow results pass through unchanged, which is right only because NeedsWide has already bounded
// the inputs of the run.
template <bool WIDE>
int32_t Store(Value<WIDE> v)
{
    if constexpr (WIDE) return SaturateInt32(v);
    else return v;
}

// FixMul13 of a sample by a positive coefficient below 2^14, exact in both
// widths (a 64-bit product for an int32 sample).
template <bool WIDE>
Value<WIDE> Mul(int32_t a, int32_t c)
{
    return MulFix13(Value<WIDE>{a}, c);
}

// With r = 100, g = 50, b = 30 the outputs are (100 + 100 + 30) >> 2 = 57, 30 - 50 = -20 and 100 -
// 50 = 50. InverseRctKernel turns these back into the same three values.
struct ForwardRctKernel {
    template <bool WIDE>
    void operator()(int32_t* __restrict c0, int32_t* __restrict c1, int32_t* __restrict c2, int32_t n) const
    {
        using V = Value<WIDE>;
        for (int32_t i = 0; i < n; ++i) {
            // All three samples are read before the first store, because the outputs replace the
            // inputs.
            const V r = c0[i], g = c1[i], b = c2[i];
            // The sum equals (b - g) + (r - g) + 4g, so the floored quarter is g plus the floored
            // quarter of the two differences. The inverse relies on this to recover g exactly; a
            // shift that rounded otherwise would break it.
            c0[i] = Store<WIDE>((r + 2 * g + b) >> 2);
            c1[i] = Store<WIDE>(b - g);
            c2[i] = Store<WIDE>(r - g);
        }
    }
};

struct InverseRctKernel {
    template <bool WIDE>
    void operator()(int32_t* __restrict c0, int32_t* __restrict c1, int32_t* __restrict c2, int32_t n) const
    {
        using V = Value<WIDE>;
        for (int32_t i = 0; i < n; ++i) {
            const V y = c0[i], u = c1[i], v = c2[i];
            // Green comes first, since the other two are differences from it: 57 - ((-20 + 50) >>
            // 2) = 57 - 7 = 50, then 50 + 50 = 100 and -20 + 50 = 30.
            const V g = y - ((u + v) >> 2);
            c0[i] = Store<WIDE>(v + g);
            c1[i] = Store<WIDE>(g);
            c2[i] = Store<WIDE>(u + g);
        }
    }
};

// The magnitudes of the weights add up to 8192 in each output, so apart from rounding no output
// exceeds the largest input magnitude.
struct ForwardIctKernel {
    template <bool WIDE>
    void operator()(int32_t* __restrict c0, int32_t* __restrict c1, int32_t* __restrict c2, int32_t n) const
    {
        for (int32_t i = 0; i < n; ++i) {
            const int32_t r = c0[i], g = c1[i], b = c2[i];
            c0[i] = Store<WIDE>(Mul<WIDE>(g, ICT_Y_G) + Mul<WIDE>(r, ICT_Y_R) + Mul<WIDE>(b, ICT_Y_B));
            c1[i] = Store<WIDE>(Mul<WIDE>(b, ICT_CB_B) - Mul<WIDE>(r, ICT_CB_R) - Mul<WIDE>(g, ICT_CB_G));
            c2[i] = Store<WIDE>(Mul<WIDE>(r, ICT_CR_R) - Mul<WIDE>(g, ICT_CR_G) - Mul<WIDE>(b, ICT_CR_B));
        }
    }
};

// Blue grows most, by 1 + 1.772: inputs of 2^28 give about 744 million, well inside 32 bits.
// Larger runs take the 64-bit path and saturate.
struct InverseIctKernel {
    template <bool WIDE>
    void operator()(int32_t* __restrict c0, int32_t* __restrict c1, int32_t* __restrict c2, int32_t n) const
    {
        using V = Value<WIDE>;
        for (int32_t i = 0; i < n; ++i) {
            const V y = c0[i];
            // Both chroma values are held in locals because c1 is overwritten before the blue line
            // needs cb.
            const int32_t cb = c1[i], cr = c2[i];
            c0[i] = Store<WIDE>(y + Mul<WIDE>(cr, ICT_R_CR));
            c1[i] = Store<WIDE>(y - Mul<WIDE>(cb, ICT_G_CB) - Mul<WIDE>(cr, ICT_G_CR));
            c2[i] = Store<WIDE>(y + Mul<WIDE>(cb, ICT_B_CB));
        }
    }
};

// The first three planes of the tile and their common sample count; a tile
// that has fewer, or whose three differ in size or have no planes, is refused.
int64_t CheckedPlanes(CodedTile& tile, int32_t* (&planes)[3])
{
    if (tile.num_components < 3 || tile.components.size() < 3)
        TriggerEscape(Reason::DAMAGED, "a component transform of fewer than three components");
    // Only widths and heights are compared with component 0, not positions, because the kernels
    // pair samples by index.
    const TileComponent& first = tile.components[0];
    for (int32_t c = 0; c < 3; ++c) {
        const TileComponent& component = tile.components[c];
        if (component.x1 - component.x0 != first.x1 - first.x0)
            TriggerEscape(Reason::DAMAGED, "a component transform of components of different sizes");
        if (component.y1 - component.y0 != first.y1 - first.y0)
            TriggerEscape(Reason::DAMAGED, "a component transform of components of different sizes");
        if (component.samples == nullptr)
            TriggerEscape(Reason::DAMAGED, "a component transform of a component without its plane");
        planes[c] = component.samples;
    }
    // Widened before multiplying: 50000 by 50000 samples is 2.5 billion, beyond 32 bits.
    return int64_t{first.x1 - first.x0} * (first.y1 - first.y0);
}

// The forward ICT's real coefficients (G.2), times 2^13.
constexpr double FIXED_ONE = 8192.0;
constexpr double ICT_Y_REAL[3] = {0.299, 0.587, 0.114};
constexpr double ICT_CB_REAL[3] = {-0.168736, -0.331264, 0.5};
constexpr double ICT_CR_REAL[3] = {0.5, -0.418688, -0.081312};

template <typename T>
void ForwardIctImportRows(int32_t* const (&planes)[3], int32_t width, int64_t first_row, int64_t end_row,
                          const SampleImport (&sources)[3])
{
    using P = lifting97::Pack<T>;
    using lifting97::Int4;
    T y[3], cb[3], cr[3];
    for (int32_t k = 0; k < 3; ++k) {
        // Scaling the coefficients by 8192 gives the outputs their 13 fractional bits without a
        // second multiplication per sample.
        y[k] = T(ICT_Y_REAL[k] * FIXED_ONE), cb[k] = T(ICT_CB_REAL[k] * FIXED_ONE), cr[k] = T(ICT_CR_REAL[k] * FIXED_ONE);
    }
    // Inputs far outside the component's range (the caller's image is not
    // checked) would leave the 32-bit range: clamped first.
    const T limit = T(1 << 16);
    // With inputs held to 65536 and weights whose magnitudes add up to 1, an output reaches at
    // most 65536 * 8192 = 2^29, which fits in 32 bits.
    auto held = [limit](T v) { return v < -limit ? -limit : v > limit ? limit : v; };
    const P low = P{} - limit, high = P{} + limit;
    // The shift is subtracted after conversion to T, so an extreme input cannot overflow an
    // integer before it is clamped.
    const T shift[3] = {T(sources[0].shift), T(sources[1].shift), T(sources[2].shift)};
    for (int64_t row = first_row; row < end_row; ++row) {
        const int32_t* in[3];
        for (int32_t k = 0; k < 3; ++k) in[k] = sources[k].first + row * sources[k].stride;
        // Tile planes are packed, width samples a row, while the sources step by their own
        // strides.
        const size_t at = static_cast<size_t>(row) * width;
        int32_t* out0 = planes[0] + at;
        int32_t* out1 = planes[1] + at;
        int32_t* out2 = planes[2] + at;
        int32_t x = 0;
        for (; x + 4 <= width; x += 4) {
            P v[3];
            for (int32_t k = 0; k < 3; ++k)
                v[k] = lifting97::ClampPack<T>(
                    __builtin_convertvector(lifting97::LoadPack<Int4>(in[k] + x), P) - shift[k], low, high);
            // Shifted inputs 100, 50 and 30 give luma 62.67, stored as 62.67 * 8192 = 513392.64
            // rounded to 513393.
            StorePack(out0 + x, lifting97::RoundToInts<T>(y[0] * v[0] + y[1] * v[1] + y[2] * v[2]));
            StorePack(out1 + x, lifting97::RoundToInts<T>(cb[0] * v[0] + cb[1] * v[1] + cb[2] * v[2]));
            StorePack(out2 + x, lifting97::RoundToInts<T>(cr[0] * v[0] + cr[1] * v[1] + cr[2] * v[2]));
        }
        // The last width % 4 columns: a width of 10 leaves columns 8 and 9. The steps and their
        // order match the vector loop, so keep both in line when changing either.
        for (; x < width; ++x) {
            T v[3];
            for (int32_t k = 0; k < 3; ++k) v[k] = held(static_cast<T>(in[k][x]) - shift[k]);
            out0[x] = lifting97::RoundToInt<T>(y[0] * v[0] + y[1] * v[1] + y[2] * v[2]);
            out1[x] = lifting97::RoundToInt<T>(cb[0] * v[0] + cb[1] * v[1] + cb[2] * v[2]);
            out2[x] = lifting97::RoundToInt<T>(cr[0] * v[0] + cr[1] * v[1] + cr[2] * v[2]);
        }
    }
}

// rows<float or double>(planes, width, first_row, end_row) on the checked
// first three planes of the tile, when they hold samples, in strips of rows
// spread over the pool's workers.
template <typename Rows>
void ForFusedPlanes(CodedTile& tile, int32_t precision, WorkerPool* pool, Rows rows)
{
    int32_t* planes[3];
    // Called for its checks and the plane pointers; the strips need width and height rather than
    // the count it returns.
    CheckedPlanes(tile, planes);
    const TileComponent& first = tile.components[0];
    const int32_t width = first.x1 - first.x0, height = first.y1 - first.y0;
    if (width <= 0 || height <= 0) return;
    SpreadWork(pool, height, 3 * int64_t{width}, [&](int32_t, int32_t, int64_t begin, int64_t end) {
        // Precision is fixed for the whole call, so every strip computes in the same type: 12 bits
        // takes float, 13 takes double.
        if (precision <= FLOAT_EXPORT_BITS) rows.template operator()<float>(planes, width, begin, end);
        else rows.template operator()<double>(planes, width, begin, end);
    });
}

}  // namespace

void ForwardIctImport(CodedTile& tile, const SampleImport (&sources)[3], int32_t precision, WorkerPool* pool)
{
    ForFusedPlanes(tile, precision, pool,
                   [&]<typename T>(int32_t* const (&planes)[3], int32_t width, int64_t begin, int64_t end) {
                       ForwardIctImportRows<T>(planes, width, begin, end, sources);
                   });
}

void InverseIctExport(CodedTile& tile, const SampleExport (&targets)[3], int32_t precision, WorkerPool* pool)
{
    // Asked once, before the work is spread, so that all strips run the same kernels.
    const bool wide = lifting97::HasWideKernels();
    ForFusedPlanes(tile, precision, pool,
                   [&]<typename T>(int32_t* const (&planes)[3], int32_t width, int64_t begin, int64_t end) {
                       const int32_t* const inputs[3] = {planes[0], planes[1], planes[2]};
                       // The eight-lane entry point is an ordinary function, so the type travels
                       // as a flag: true for double.
                       if (wide) WideInverseIctExportRows(sizeof(T) == 8, inputs, width, begin, end, targets);
                       else InverseIctExportRows<T>(inputs, width, begin, end, targets);
                   });
}

bool PixelSourceFits(const PixelSource& source)
{
    // Precision of at least 1 keeps the later shift by precision - 1 valid, and at most 16 keeps a
    // sample within two bytes.
    if (source.width <= 0 || source.precision < 1 || source.precision > 16) return false;
    if (source.channels != 1 && source.channels != 3) return false;
    if (source.channels == 1 && source.transform != PixelTransform::NONE) return false;
    // Only the channels in use are examined, so a one-channel source may leave the other planes
    // null.
    for (int32_t c = 0; c < source.channels; ++c) {
        if (source.planes[c] == nullptr) return false;
        if (source.fraction_bits[c] != 0 && source.fraction_bits[c] != 13) return false;
    }
    return true;
}

void ExportPixelRows(const PixelSource& source, int64_t first_row, int64_t rows, uint8_t* out, WorkerPool* pool)
{
    if (!PixelSourceFits(source)) TriggerEscape(Reason::INVALID_ARGUMENT, "pixel rows the decoded planes cannot give");
    const bool wide = lifting97::HasWideKernels();
    // begin and end count from the first requested row. With first_row = 100, a strip of 20 to 30
    // reads source rows 120 to 129 and writes from 20 rows into out. The source carries no height,
    // so the caller must keep the requested rows inside its planes.
    SpreadWork(pool, rows, int64_t{source.channels} * source.width, [&](int32_t, int32_t, int64_t begin, int64_t end) {
        if (wide) WidePixelRows(source, first_row + begin, first_row + end, out, first_row);
        else AnyPixelRows(source, first_row + begin, first_row + end, out, first_row);
    });
}

void ForwardComponentTransform(CodedTile& tile, int32_t transform, WorkerPool* pool)
{
    int32_t* planes[3];
    const int64_t n = CheckedPlanes(tile, planes);
    // Any transform value other than 0 selects the RCT.
    if (transform == 0) ForEachRun(planes[0], planes[1], planes[2], n, ForwardIctKernel{}, pool);
    else ForEachRun(planes[0], planes[1], planes[2], n, ForwardRctKernel{}, pool);
}

// Uses the same runs and kernel as the tile version, so cutting a plane into rows does not change
// its values. The three rows must not overlap, as the kernel takes them as __restrict.
void ForwardRctSamples(int32_t* c0, int32_t* c1, int32_t* c2, int64_t n)
{
    ForEachRun(c0, c1, c2, n, ForwardRctKernel{});
}

// Needs the same transform value as the forward call. The RCT then restores the samples exactly
// unless a value saturated; the ICT does so only up to rounding.
void InverseComponentTransform(CodedTile& tile, int32_t transform, WorkerPool* pool)
{
    int32_t* planes[3];
    const int64_t n = CheckedPlanes(tile, planes);
    if (transform == 0) ForEachRun(planes[0], planes[1], planes[2], n, InverseIctKernel{}, pool);
    else ForEachRun(planes[0], planes[1], planes[2], n, InverseRctKernel{}, pool);
}

}  // namespace korvax
