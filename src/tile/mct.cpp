// The component transforms of ISO/IEC 15444-1 Annex G (G.2 reversible, G.3
// irreversible) on the first three tile-components.
//
// The samples are taken in runs of CHUNK; the largest magnitude of a run
// chooses between plain 32-bit arithmetic, which vectorises, and 64-bit
// arithmetic whose results saturate, for runs whose sums could leave the
// 32-bit range. Both give the same values whenever nothing overflows.
#include "tile/mct.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "common/escape.h"
#include "common/threads.h"
#include "tile/lifting.h"
#include "tile/lifting97.h"

namespace korvax {
namespace {

constexpr int32_t CHUNK = 256;
// Below 2^28 no sum of the transforms leaves the 32-bit range: the RCT adds
// four values and the inverse ICT grows values at most 2.8 times.
constexpr int32_t SAFE_BITS_MCT = 28;

// ICT coefficients with 13 fractional bits (G.3): magnitudes, the signs are
// in the formulas.
constexpr int32_t ICT_Y_R = 2449, ICT_Y_G = 4809, ICT_Y_B = 934;
constexpr int32_t ICT_CB_R = 1382, ICT_CB_G = 2714, ICT_CB_B = 4096;
constexpr int32_t ICT_CR_R = 4096, ICT_CR_G = 3430, ICT_CR_B = 666;
constexpr int32_t ICT_R_CR = 11485;
constexpr int32_t ICT_G_CB = 2819, ICT_G_CR = 5850;
constexpr int32_t ICT_B_CB = 14516;

// True unless every value lies in [-2^28, 2^28): shifted up by 2^28 (with
// wrapping unsigned arithmetic) those are exactly the values below 2^29.
bool NeedsWide(const int32_t* c0, const int32_t* c1, const int32_t* c2, int32_t n)
{
    constexpr uint32_t BIAS = uint32_t{1} << SAFE_BITS_MCT;
    uint32_t bits = 0;
    for (int32_t i = 0; i < n; ++i)
        bits |= (static_cast<uint32_t>(c0[i]) + BIAS) | (static_cast<uint32_t>(c1[i]) + BIAS) |
                (static_cast<uint32_t>(c2[i]) + BIAS);
    return (bits >> (SAFE_BITS_MCT + 1)) != 0;
}

// Runs kernel<false> (32-bit) or kernel<true> (64-bit) over each run, the
// runs spread over the pool's workers.
template <typename Kernel>
void ForEachRun(int32_t* c0, int32_t* c1, int32_t* c2, int64_t n, Kernel kernel, WorkerPool* pool = nullptr)
{
    const int64_t runs = (n + CHUNK - 1) / CHUNK;
    SpreadWork(pool, runs, 3 * CHUNK, [&](int32_t, int32_t, int64_t first, int64_t end) {
        for (int64_t start = first * CHUNK; start < n && start < end * CHUNK; start += CHUNK) {
            const int32_t count = static_cast<int32_t>(n - start < CHUNK ? n - start : CHUNK);
            int32_t* a = c0 + start;
            int32_t* b = c1 + start;
            int32_t* c = c2 + start;
            if (NeedsWide(a, b, c, count)) kernel.template operator()<true>(a, b, c, count);
            else kernel.template operator()<false>(a, b, c, count);
        }
    });
}

// The arithmetic type of a run: 32-bit when it cannot overflow, else 64-bit.
template <bool WIDE>
using Value = std::conditional_t<WIDE, int64_t, int32_t>;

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

struct ForwardRctKernel {
    template <bool WIDE>
    void operator()(int32_t* __restrict c0, int32_t* __restrict c1, int32_t* __restrict c2, int32_t n) const
    {
        using V = Value<WIDE>;
        for (int32_t i = 0; i < n; ++i) {
            const V r = c0[i], g = c1[i], b = c2[i];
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
            const V g = y - ((u + v) >> 2);
            c0[i] = Store<WIDE>(v + g);
            c1[i] = Store<WIDE>(g);
            c2[i] = Store<WIDE>(u + g);
        }
    }
};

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

struct InverseIctKernel {
    template <bool WIDE>
    void operator()(int32_t* __restrict c0, int32_t* __restrict c1, int32_t* __restrict c2, int32_t n) const
    {
        using V = Value<WIDE>;
        for (int32_t i = 0; i < n; ++i) {
            const V y = c0[i];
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
    if (tile.num_components < 3 || tile.components.size() < 3) TriggerEscape();
    const TileComponent& first = tile.components[0];
    for (int32_t c = 0; c < 3; ++c) {
        const TileComponent& component = tile.components[c];
        if (component.x1 - component.x0 != first.x1 - first.x0) TriggerEscape();
        if (component.y1 - component.y0 != first.y1 - first.y0) TriggerEscape();
        if (component.samples == nullptr) TriggerEscape();
        planes[c] = component.samples;
    }
    return int64_t{first.x1 - first.x0} * (first.y1 - first.y0);
}

// The inverse ICT's real coefficients (G.3).
constexpr double ICT_R_CR_REAL = 1.402, ICT_G_CB_REAL = 0.344136, ICT_G_CR_REAL = 0.714136, ICT_B_CB_REAL = 1.772;
// Above this precision the fused import and export compute in double.
constexpr int32_t FLOAT_EXPORT_BITS = 12;

// One output of the fused export: v (in sample units) plus the bias that
// makes the clamped range [0, span] start at zero, rounded half up by
// truncation, clamped, and moved back to the shifted range.
template <typename T>
struct ExportRange {
    T bias_half;  // bias + 0.5
    T span;       // high - low
    int32_t offset;  // shift - bias

    // The ranges of up to 31-bit samples: -low, high - low and shift + low
    // fit in 32 bits (converted to T without the x87 on 32-bit x86).
    explicit ExportRange(const SampleExport& target)
        : bias_half(T(-target.low) + T(0.5)), span(T(target.high - target.low)), offset(target.shift + target.low)
    {
    }
    int32_t operator()(T v) const
    {
        v = v + bias_half;
        v = v < T(0) ? T(0) : v;
        v = v > span ? span : v;
        return static_cast<int32_t>(v) + offset;
    }
    lifting97::Int4 operator()(lifting97::Pack<T> v) const
    {
        const lifting97::Pack<T> zero = {};
        v = lifting97::ClampPack<T>(v + bias_half, zero, zero + span);
        return __builtin_convertvector(v, lifting97::Int4) + offset;
    }
};

// The inverse ICT of rows first_row to end_row - 1, each output sample
// given to the sink as it is made: out.Put4(y, x, a, b, c) for four
// columns at a time, out.Put(y, x, a, b, c) for the rest of a row.
template <typename T, typename Sink>
void InverseIctRows(const int32_t* const (&planes)[3], int32_t width, int64_t first_row, int64_t end_row,
                    const SampleExport (&targets)[3], Sink& out)
{
    using P = lifting97::Pack<T>;
    using lifting97::Int4;
    const T unit = T(1.0 / 8192);
    const T r_cr = T(ICT_R_CR_REAL), g_cb = T(-ICT_G_CB_REAL), g_cr = T(-ICT_G_CR_REAL), b_cb = T(ICT_B_CB_REAL);
    const ExportRange<T> range0(targets[0]), range1(targets[1]), range2(targets[2]);
    for (int64_t y = first_row; y < end_row; ++y) {
        const size_t in = static_cast<size_t>(y) * width;
        const int32_t* c0 = planes[0] + in;
        const int32_t* c1 = planes[1] + in;
        const int32_t* c2 = planes[2] + in;
        int32_t x = 0;
        for (; x + 4 <= width; x += 4) {
            const P luma = unit * __builtin_convertvector(lifting97::LoadPack<Int4>(c0 + x), P);
            const P cb = unit * __builtin_convertvector(lifting97::LoadPack<Int4>(c1 + x), P);
            const P cr = unit * __builtin_convertvector(lifting97::LoadPack<Int4>(c2 + x), P);
            out.Put4(y, x, range0(luma + r_cr * cr), range1(luma + g_cb * cb + g_cr * cr), range2(luma + b_cb * cb));
        }
        for (; x < width; ++x) {
            const T luma = unit * static_cast<T>(c0[x]), cb = unit * static_cast<T>(c1[x]),
                    cr = unit * static_cast<T>(c2[x]);
            out.Put(y, x, range0(luma + r_cr * cr), range1(luma + g_cb * cb + g_cr * cr), range2(luma + b_cb * cb));
        }
    }
}

// The export's sink: rows of the three image planes.
struct PlaneSink {
    const SampleExport (&targets)[3];
    void Put4(int64_t y, int32_t x, lifting97::Int4 a, lifting97::Int4 b, lifting97::Int4 c) const
    {
        lifting97::StorePack(targets[0].first + y * targets[0].stride + x, a);
        lifting97::StorePack(targets[1].first + y * targets[1].stride + x, b);
        lifting97::StorePack(targets[2].first + y * targets[2].stride + x, c);
    }
    void Put(int64_t y, int32_t x, int32_t a, int32_t b, int32_t c) const
    {
        targets[0].first[y * targets[0].stride + x] = a;
        targets[1].first[y * targets[1].stride + x] = b;
        targets[2].first[y * targets[2].stride + x] = c;
    }
};

template <typename T>
void InverseIctExportRows(const int32_t* const (&planes)[3], int32_t width, int64_t first_row, int64_t end_row,
                          const SampleExport (&targets)[3])
{
    PlaneSink sink{targets};
    InverseIctRows<T>(planes, width, first_row, end_row, targets, sink);
}

// Rows of interleaved pixels, CHANNELS samples of BYTES bytes each
// (big-endian when two), row first_row at out.
template <int32_t BYTES, int32_t CHANNELS>
struct PixelSink {
    uint8_t* out = nullptr;
    int64_t first_row = 0;
    size_t row_bytes = 0;
    int32_t width = 0;

    uint8_t* At(int64_t y, int32_t x) const
    {
        return out + static_cast<size_t>(y - first_row) * row_bytes + static_cast<size_t>(x) * (CHANNELS * BYTES);
    }
    static void Store(uint8_t* at, int32_t v)
    {
        if constexpr (BYTES == 2) {
            at[0] = static_cast<uint8_t>(v >> 8);
            at[1] = static_cast<uint8_t>(v);
        } else {
            at[0] = static_cast<uint8_t>(v);
        }
    }
    void Put(int64_t y, int32_t x, int32_t a, int32_t b = 0, int32_t c = 0) const
    {
        uint8_t* at = At(y, x);
        Store(at, a);
        if constexpr (CHANNELS == 3) {
            Store(at + BYTES, b);
            Store(at + 2 * BYTES, c);
        }
    }
    void Put4(int64_t y, int32_t x, lifting97::Int4 a, lifting97::Int4 b = {}, lifting97::Int4 c = {}) const
    {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if constexpr (BYTES == 1 && CHANNELS == 3) {
            // Four 3-byte pixels as two pairs of 6 bytes; two overlapping
            // 8-byte writes where the row has room for their 2 spare bytes
            // (the next pixel's, written after).
            typedef uint64_t UInt2x64 __attribute__((vector_size(16)));
            const lifting97::Int4 packed = a | b << 8 | c << 16;
            UInt2x64 pairs;
            std::memcpy(&pairs, &packed, sizeof pairs);
            pairs = (pairs & 0xFFFFFF) | ((pairs >> 8) & 0xFFFFFF000000);
            uint64_t words[2];
            std::memcpy(words, &pairs, sizeof words);
            uint8_t* at = At(y, x);
            if (x + 5 <= width) {
                std::memcpy(at, &words[0], 8);
                std::memcpy(at + 6, &words[1], 8);
            } else {
                std::memcpy(at, &words[0], 6);
                std::memcpy(at + 6, &words[1], 6);
            }
            return;
        }
        if constexpr (BYTES == 1 && CHANNELS == 1) {
            typedef uint8_t Byte4 __attribute__((vector_size(4)));
            const Byte4 bytes = __builtin_convertvector(a, Byte4);
            std::memcpy(At(y, x), &bytes, sizeof bytes);
            return;
        }
#endif
        for (int32_t i = 0; i < 4; ++i) Put(y, x + i, a[i], b[i], c[i]);
    }
};

// A sample of the wavelets' output as the export makes it: rounded from
// `fraction` fractional bits (halves up), clamped to the centred range
// [low, high], shifted.
struct IntExport {
    int32_t fraction = 0, low = 0, high = 0, shift = 0;

    template <typename V>
    V operator()(V v) const
    {
        if (fraction > 0) v = (v >> fraction) + ((v >> (fraction - 1)) & 1);
        v = v < low ? low : v;
        v = v > high ? high : v;
        return v + shift;
    }
    lifting97::Int4 operator()(lifting97::Int4 v) const
    {
        using lifting97::Int4;
        if (fraction > 0) v = (v >> fraction) + ((v >> (fraction - 1)) & 1);
        const Int4 lows = Int4{} + low, highs = Int4{} + high;
        v = v < lows ? lows : v;
        v = v > highs ? highs : v;
        return v + shift;
    }
};

IntExport IntExportOf(const PixelSource& source, int32_t c)
{
    const int32_t half = 1 << (source.precision - 1);
    return {source.transform == PixelTransform::NONE ? source.fraction_bits[c] : 0, -half, half - 1, half};
}

// Components exported one by one (no transform between them).
template <typename Sink>
void PlainPixelRows(const PixelSource& source, int64_t first_row, int64_t end_row, const Sink& out)
{
    const int32_t width = source.width;
    const IntExport e0 = IntExportOf(source, 0), e1 = IntExportOf(source, 1), e2 = IntExportOf(source, 2);
    for (int64_t y = first_row; y < end_row; ++y) {
        const size_t in = static_cast<size_t>(y) * width;
        const int32_t* c0 = source.planes[0] + in;
        const int32_t* c1 = source.channels == 3 ? source.planes[1] + in : c0;
        const int32_t* c2 = source.channels == 3 ? source.planes[2] + in : c0;
        int32_t x = 0;
        using lifting97::Int4;
        using lifting97::LoadPack;
        for (; x + 4 <= width; x += 4)
            out.Put4(y, x, e0(LoadPack<Int4>(c0 + x)), e1(LoadPack<Int4>(c1 + x)), e2(LoadPack<Int4>(c2 + x)));
        for (; x < width; ++x) out.Put(y, x, e0(c0[x]), e1(c1[x]), e2(c2[x]));
    }
}

// The inverse RCT and the export: 32-bit arithmetic on runs that cannot
// overflow, 64-bit arithmetic saturated to 32 bits on the others, as
// InverseRctKernel gives them.
template <typename Sink>
void RctPixelRows(const PixelSource& source, int64_t first_row, int64_t end_row, const Sink& out)
{
    using lifting97::Int4;
    using lifting97::LoadPack;
    const int32_t width = source.width;
    const IntExport e = IntExportOf(source, 0);
    for (int64_t y = first_row; y < end_row; ++y) {
        const size_t in = static_cast<size_t>(y) * width;
        const int32_t* c0 = source.planes[0] + in;
        const int32_t* c1 = source.planes[1] + in;
        const int32_t* c2 = source.planes[2] + in;
        for (int32_t start = 0; start < width; start += CHUNK) {
            const int32_t end = width - start < CHUNK ? width : start + CHUNK;
            int32_t x = start;
            if (!NeedsWide(c0 + start, c1 + start, c2 + start, end - start)) {
                for (; x + 4 <= end; x += 4) {
                    const Int4 luma = LoadPack<Int4>(c0 + x), u = LoadPack<Int4>(c1 + x), v = LoadPack<Int4>(c2 + x);
                    const Int4 g = luma - ((u + v) >> 2);
                    out.Put4(y, x, e(v + g), e(g), e(u + g));
                }
            }
            for (; x < end; ++x) {
                const int64_t luma = c0[x], u = c1[x], v = c2[x];
                const int64_t g = luma - ((u + v) >> 2);
                out.Put(y, x, e(SaturateInt32(v + g)), e(SaturateInt32(g)), e(SaturateInt32(u + g)));
            }
        }
    }
}

template <int32_t BYTES, int32_t CHANNELS>
void PixelRows(const PixelSource& source, int64_t first_row, int64_t end_row, uint8_t* out, int64_t out_row)
{
    const size_t row_bytes = static_cast<size_t>(source.width) * (CHANNELS * BYTES);
    PixelSink<BYTES, CHANNELS> sink{out, out_row, row_bytes, source.width};
    if constexpr (CHANNELS == 3) {
        if (source.transform == PixelTransform::ICT) {
            const int32_t half = 1 << (source.precision - 1);
            const SampleExport range{nullptr, 0, -half, half - 1, half};
            const SampleExport ranges[3] = {range, range, range};
            const int32_t* const planes[3] = {source.planes[0], source.planes[1], source.planes[2]};
            if (source.precision <= FLOAT_EXPORT_BITS) InverseIctRows<float>(planes, source.width, first_row, end_row, ranges, sink);
            else InverseIctRows<double>(planes, source.width, first_row, end_row, ranges, sink);
            return;
        }
        if (source.transform == PixelTransform::RCT) return RctPixelRows(source, first_row, end_row, sink);
    }
    PlainPixelRows(source, first_row, end_row, sink);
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
        y[k] = T(ICT_Y_REAL[k] * FIXED_ONE), cb[k] = T(ICT_CB_REAL[k] * FIXED_ONE), cr[k] = T(ICT_CR_REAL[k] * FIXED_ONE);
    }
    // Inputs far outside the component's range (the caller's image is not
    // checked) would leave the 32-bit range: clamped first.
    const T limit = T(1 << 16);
    auto held = [limit](T v) { return v < -limit ? -limit : v > limit ? limit : v; };
    const P low = P{} - limit, high = P{} + limit;
    const T shift[3] = {T(sources[0].shift), T(sources[1].shift), T(sources[2].shift)};
    for (int64_t row = first_row; row < end_row; ++row) {
        const int32_t* in[3];
        for (int32_t k = 0; k < 3; ++k) in[k] = sources[k].first + row * sources[k].stride;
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
            lifting97::StorePack(out0 + x, lifting97::RoundToInts<T>(y[0] * v[0] + y[1] * v[1] + y[2] * v[2]));
            lifting97::StorePack(out1 + x, lifting97::RoundToInts<T>(cb[0] * v[0] + cb[1] * v[1] + cb[2] * v[2]));
            lifting97::StorePack(out2 + x, lifting97::RoundToInts<T>(cr[0] * v[0] + cr[1] * v[1] + cr[2] * v[2]));
        }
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
    CheckedPlanes(tile, planes);
    const TileComponent& first = tile.components[0];
    const int32_t width = first.x1 - first.x0, height = first.y1 - first.y0;
    if (width <= 0 || height <= 0) return;
    SpreadWork(pool, height, 3 * int64_t{width}, [&](int32_t, int32_t, int64_t begin, int64_t end) {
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
    ForFusedPlanes(tile, precision, pool,
                   [&]<typename T>(int32_t* const (&planes)[3], int32_t width, int64_t begin, int64_t end) {
                       const int32_t* const inputs[3] = {planes[0], planes[1], planes[2]};
                       InverseIctExportRows<T>(inputs, width, begin, end, targets);
                   });
}

bool PixelSourceFits(const PixelSource& source)
{
    if (source.width <= 0 || source.precision < 1 || source.precision > 16) return false;
    if (source.channels != 1 && source.channels != 3) return false;
    if (source.channels == 1 && source.transform != PixelTransform::NONE) return false;
    for (int32_t c = 0; c < source.channels; ++c) {
        if (source.planes[c] == nullptr) return false;
        if (source.fraction_bits[c] != 0 && source.fraction_bits[c] != 13) return false;
    }
    return true;
}

void ExportPixels(const PixelSource& source, int64_t first_row, int64_t rows, uint8_t* out, WorkerPool* pool)
{
    if (!PixelSourceFits(source)) TriggerEscape();
    const bool two = source.precision > 8;
    SpreadWork(pool, rows, int64_t{source.channels} * source.width, [&](int32_t, int32_t, int64_t begin, int64_t end) {
        const int64_t from = first_row + begin, to = first_row + end;
        if (source.channels == 3) {
            if (two) PixelRows<2, 3>(source, from, to, out, first_row);
            else PixelRows<1, 3>(source, from, to, out, first_row);
        } else {
            if (two) PixelRows<2, 1>(source, from, to, out, first_row);
            else PixelRows<1, 1>(source, from, to, out, first_row);
        }
    });
}

void ForwardComponentTransform(CodedTile& tile, int32_t transform, WorkerPool* pool)
{
    int32_t* planes[3];
    const int64_t n = CheckedPlanes(tile, planes);
    if (transform == 0) ForEachRun(planes[0], planes[1], planes[2], n, ForwardIctKernel{}, pool);
    else ForEachRun(planes[0], planes[1], planes[2], n, ForwardRctKernel{}, pool);
}

void InverseComponentTransform(CodedTile& tile, int32_t transform, WorkerPool* pool)
{
    int32_t* planes[3];
    const int64_t n = CheckedPlanes(tile, planes);
    if (transform == 0) ForEachRun(planes[0], planes[1], planes[2], n, InverseIctKernel{}, pool);
    else ForEachRun(planes[0], planes[1], planes[2], n, InverseRctKernel{}, pool);
}

}  // namespace korvax
