// The two-dimensional wavelet transforms (ISO/IEC 15444-1 F.3.2, F.4.2) and
// their one-dimensional forms.
//
// Level i works on the region of its resolution: columns ceil(x0 / 2^i) to
// ceil(x1 / 2^i) and likewise rows, held in the top-left corner of the plane.
// The forward transform lifts every column of the region, then every row; the
// inverse does rows, then columns. Columns are lifted a block of BLOCK at a
// time: the block is read into low and high rows of a scratch buffer (by the
// first lifting step itself for the 5/3), lifted there in lockstep, and
// stored back low rows first. Rows go through the scratch one at a time in
// the same way. For the 5/3 a bound on the largest magnitude of each level's
// region chooses between the 32-bit and the overflow-safe forms of the
// lifting steps for both passes; the 9/7 lifts in float, or double for a
// signal with large values (lifting97.h).
//
// On a team of workers every pass is split into consecutive ranges of
// signals (blocks of columns, strips of rows) run side by side, each worker
// in its own scratch grown before the pass; the signals are independent, so
// the results are those of one thread.
#include "transforms/dwt.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "common/escape.h"
#include "common/int_math.h"
#include "common/limits.h"
#include "common/threads.h"
#include "transforms/lifting.h"
#include "transforms/lifting53_fused.h"
#include "transforms/lifting97.h"
#include "transforms/lifting97_wide.h"

namespace korvax {
namespace {

// Columns lifted together: two 64-byte cache lines of each row. Narrower
// blocks leave most of each line to be fetched again for the next block, and
// with a power-of-two row length the rows of a block fall into few cache sets
// and do not stay cached long enough; wider ones need more scratch.
constexpr int32_t BLOCK = 32;
// A larger scratch (from a huge plane) is given back when the call ends.
constexpr size_t RETAINED_SCRATCH = size_t{1} << 20;

// Below this bound on the magnitudes of its input (13 fractional bits: 2048
// sample units, more than any 9- or 10-bit image's coefficients reach) a 9/7
// signal is lifted in float, whose 24 bits then keep every value within a
// few 1e-5 of a sample per step; above it (12- and 16-bit images, hostile
// coefficients) in double.
constexpr int32_t FLOAT_BITS_97 = 24;

int32_t* ScratchOf(DwtScratch& scratch, size_t n)
{
    if (scratch.buffer.size() < n) std::vector<int32_t>(n).swap(scratch.buffer);
    return scratch.buffer.data();
}

// Room for n floating-point values of either width; a count whose bytes
// would not fit in size_t (32-bit hosts) is out of memory.
std::byte* ValueScratchOf(DwtScratch& scratch, size_t n)
{
    if (n > SIZE_MAX / sizeof(double)) throw std::bad_alloc();
    if (scratch.values.size() < n * sizeof(double)) std::vector<UnclearedByte>(n * sizeof(double)).swap(scratch.values);
    return &scratch.values.data()->value;
}

void TrimScratch(DwtScratch& scratch)
{
    if (scratch.buffer.size() > RETAINED_SCRATCH) std::vector<int32_t>().swap(scratch.buffer);
    if (scratch.values.size() > RETAINED_SCRATCH * sizeof(int32_t)) std::vector<UnclearedByte>().swap(scratch.values);
    if (scratch.written.size() > RETAINED_SCRATCH) std::vector<uint8_t>().swap(scratch.written);
}

// Signals in the plane: n samples of W lanes, sample p at plane + p *
// stride, where the stride is STRIDE when that is not 0 (a row: the compiler
// then sees the samples side by side), else the run-time one.
template <int STRIDE>
ptrdiff_t StrideOf(ptrdiff_t stride)
{
    return STRIDE != 0 ? STRIDE : stride;
}

// Copies a signal into s and d by the kind of each sample: a row (W = 1) in
// pairs, which the compiler turns into shuffles; samples of several lanes a
// sample at a time.
template <int W, int STRIDE>
void SplitSignal(const int32_t* plane, ptrdiff_t run_stride, int32_t n, int32_t odd, int32_t* __restrict s,
                 int32_t* __restrict d)
{
    const ptrdiff_t stride = StrideOf<STRIDE>(run_stride);
    int32_t* __restrict first = odd ? d : s;
    int32_t* __restrict second = odd ? s : d;
    for (int32_t j = 0; j < n >> 1; ++j) {
        const int32_t* a = plane + 2 * j * stride;
        if constexpr (W == 1) {
            first[j] = a[0];
            second[j] = a[stride];
        } else {
            std::memcpy(first + j * W, a, sizeof(int32_t) * W);
            std::memcpy(second + j * W, a + stride, sizeof(int32_t) * W);
        }
    }
    if (n & 1) std::memcpy(first + (n >> 1) * W, plane + (n - 1) * stride, sizeof(int32_t) * W);
}

// Writes s and d back into the signal by the kind of each sample.
template <int W, int STRIDE>
void MergeSignal(const int32_t* __restrict s, const int32_t* __restrict d, int32_t n, int32_t odd, int32_t* plane,
                 ptrdiff_t run_stride)
{
    const ptrdiff_t stride = StrideOf<STRIDE>(run_stride);
    const int32_t* __restrict first = odd ? d : s;
    const int32_t* __restrict second = odd ? s : d;
    for (int32_t j = 0; j < n >> 1; ++j) {
        int32_t* a = plane + 2 * j * stride;
        if constexpr (W == 1) {
            a[0] = first[j];
            a[stride] = second[j];
        } else {
            std::memcpy(a, first + j * W, sizeof(int32_t) * W);
            std::memcpy(a + stride, second + j * W, sizeof(int32_t) * W);
        }
    }
    if (n & 1) std::memcpy(plane + (n - 1) * stride, first + (n >> 1) * W, sizeof(int32_t) * W);
}

// Copies a signal into the scratch in its order, and back.
template <int W, int STRIDE>
void LoadSignal(const int32_t* plane, ptrdiff_t run_stride, int32_t n, int32_t* out)
{
    const ptrdiff_t stride = StrideOf<STRIDE>(run_stride);
    if (stride == W) return void(std::memcpy(out, plane, sizeof(int32_t) * W * static_cast<size_t>(n)));
    for (int32_t p = 0; p < n; ++p) std::memcpy(out + p * W, plane + p * stride, sizeof(int32_t) * W);
}

template <int W, int STRIDE>
void StoreSignal(const int32_t* in, int32_t n, int32_t* plane, ptrdiff_t run_stride)
{
    const ptrdiff_t stride = StrideOf<STRIDE>(run_stride);
    if (stride == W) return void(std::memcpy(plane, in, sizeof(int32_t) * W * static_cast<size_t>(n)));
    for (int32_t p = 0; p < n; ++p) std::memcpy(plane + p * stride, in + p * W, sizeof(int32_t) * W);
}

// The OR of the magnitude bits of a region's values (or of one strided
// signal, with width 1), from which the lifting picks its arithmetic.
uint32_t RegionBits(const int32_t* plane, ptrdiff_t stride, int32_t width, int32_t height)
{
    uint32_t bits = 0;
    for (int32_t y = 0; y < height; ++y) bits |= lifting::RowMagnitudeBits(plane + y * stride, width);
    return bits;
}

// A bound on the magnitude bits after one pass of lifting.
template <Wavelet F>
uint32_t GrownBits(uint32_t bits)
{
    const uint64_t grown = uint64_t{bits} << (F == Wavelet::REVERSIBLE_53 ? GROWTH_BITS_53 : GROWTH_BITS_97);
    return grown > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(grown);
}

// One signal of W lanes, forward and inverse, through a scratch of n x W
// values (low samples first). The 5/3 in 32 bits goes the fused way, and
// for a block of columns writes half its results straight into the plane.
template <Wavelet F, int W, int STRIDE>
void ForwardSignal(int32_t* plane, ptrdiff_t run_stride, int32_t n, int32_t odd, int32_t* work, uint32_t bits)
{
    const ptrdiff_t stride = StrideOf<STRIDE>(run_stride);
    const int32_t nl = lifting::LowCount(n, odd);
    if (F == Wavelet::REVERSIBLE_53 && n >= 2 && !NeedsWideLift<F>(bits)) {
        if constexpr (W > 1) {
            lifting::Forward53Fused<W, STRIDE>(plane, stride, n, odd, plane, stride, work);
            StoreSignal<W, STRIDE>(work, n - nl, plane + nl * stride, stride);
            return;
        }
        lifting::Forward53Fused<W, STRIDE>(plane, stride, n, odd, work, W, work + nl * W);
    } else {
        SplitSignal<W, STRIDE>(plane, stride, n, odd, work, work + nl * W);
        Lift<F, W, true>(work, nl, work + nl * W, n - nl, odd, bits);
    }
    StoreSignal<W, STRIDE>(work, n, plane, stride);
}

template <Wavelet F, int W, int STRIDE>
void InverseSignal(int32_t* plane, ptrdiff_t run_stride, int32_t n, int32_t odd, int32_t* work, uint32_t bits)
{
    const ptrdiff_t stride = StrideOf<STRIDE>(run_stride);
    const int32_t nl = lifting::LowCount(n, odd);
    if (F == Wavelet::REVERSIBLE_53 && n >= 2 && !NeedsWideLift<F>(bits)) {
        if constexpr (W > 1) {
            lifting::Inverse53Fused<W, STRIDE>(plane, stride, n, odd, work, plane + (1 - odd) * stride, 2 * stride);
            for (int32_t j = 0; j < nl; ++j)
                std::memcpy(plane + (2 * j + odd) * stride, work + j * W, sizeof(int32_t) * W);
            return;
        }
        lifting::Inverse53Fused<W, STRIDE>(plane, stride, n, odd, work, work + nl * W, W);
    } else {
        LoadSignal<W, STRIDE>(plane, stride, n, work);
        Lift<F, W, false>(work, nl, work + nl * W, n - nl, odd, bits);
    }
    MergeSignal<W, STRIDE>(work, work + nl * W, n, odd, plane, stride);
}

// Each worker's scratch, and the number of workers.
DwtScratch& ScratchFor(const DwtTeam& team, int32_t worker)
{
    return worker == 0 ? *team.scratch : team.helper_scratch[worker - 1];
}

int32_t TeamSize(const DwtTeam& team) { return team.pool != nullptr ? PoolHelpers(*team.pool) + 1 : 1; }

// Grows every worker's scratch before a pass, so that no job allocates.
template <typename Grow>
void PrepareScratch(const DwtTeam& team, Grow grow)
{
    for (int32_t w = 0; w < TeamSize(team); ++w) grow(ScratchFor(team, w));
}

void TrimScratch(const DwtTeam& team)
{
    for (int32_t w = 0; w < TeamSize(team); ++w) TrimScratch(ScratchFor(team, w));
}

// RegionBits of a region, by strips of rows on the team.
uint32_t RegionBits(const DwtTeam& team, const int32_t* plane, ptrdiff_t stride, int32_t width, int32_t height)
{
    uint32_t found[MAX_SPREAD_JOBS] = {};
    SpreadWork(team.pool, height, width, [&](int32_t, int32_t job, int64_t begin, int64_t end) {
        found[job] = RegionBits(plane + begin * stride, stride, width, static_cast<int32_t>(end - begin));
    });
    uint32_t bits = 0;
    for (uint32_t part : found) bits |= part;
    return bits;
}

// The columns of a region as units of work: every block of BLOCK columns,
// then one unit with the columns right of the last block (four at a time,
// one vector, then one by one).
template <typename Signal>
void SpreadColumns(const DwtTeam& team, int32_t width, int32_t height, Signal signal)
{
    const int32_t blocks = width / BLOCK;
    const int32_t units = blocks + (width % BLOCK != 0 ? 1 : 0);
    SpreadWork(team.pool, units, int64_t{BLOCK} * height, [&](int32_t worker, int32_t, int64_t begin, int64_t end) {
        for (int64_t u = begin; u < end; ++u) {
            if (u < blocks) {
                signal.template operator()<BLOCK>(worker, static_cast<int32_t>(u) * BLOCK);
                continue;
            }
            int32_t x = blocks * BLOCK;
            for (; x + 4 <= width; x += 4) signal.template operator()<4>(worker, x);
            for (; x < width; ++x) signal.template operator()<1>(worker, x);
        }
    });
}

// The lanes of a column pass's scratch: a narrow region's columns take four
// lanes or one.
size_t ColumnLanes(int32_t width) { return width >= BLOCK ? BLOCK : width >= 4 ? 4 : 1; }

template <Wavelet F, bool FORWARD>
void LiftColumns(const DwtTeam& team, int32_t* plane, ptrdiff_t stride, int32_t width, int32_t height, int32_t odd, uint32_t bits)
{
    const size_t n = static_cast<size_t>(height) * ColumnLanes(width);
    PrepareScratch(team, [n](DwtScratch& scratch) { ScratchOf(scratch, n); });
    SpreadColumns(team, width, height, [&]<int W>(int32_t worker, int32_t x) {
        int32_t* work = ScratchFor(team, worker).buffer.data();
        if constexpr (FORWARD) ForwardSignal<F, W, 0>(plane + x, stride, height, odd, work, bits);
        else InverseSignal<F, W, 0>(plane + x, stride, height, odd, work, bits);
    });
}

// The rows of a region, in strips.
template <Wavelet F, bool FORWARD>
void LiftRows(const DwtTeam& team, int32_t* plane, ptrdiff_t stride, int32_t width, int32_t height, int32_t odd, uint32_t bits)
{
    PrepareScratch(team, [width](DwtScratch& scratch) { ScratchOf(scratch, static_cast<size_t>(width)); });
    SpreadWork(team.pool, height, width, [&](int32_t worker, int32_t, int64_t begin, int64_t end) {
        int32_t* work = ScratchFor(team, worker).buffer.data();
        for (int64_t y = begin; y < end; ++y) {
            if constexpr (FORWARD) ForwardSignal<F, 1, 1>(plane + y * stride, 1, width, odd, work, bits);
            else InverseSignal<F, 1, 1>(plane + y * stride, 1, width, odd, work, bits);
        }
    });
}

// The 9/7 passes. Each signal (a row, or a block of columns) is lifted in
// float unless one of its inputs reaches 2^FLOAT_BITS_97, then in double
// (loading it into float finds that out, before anything is stored); an
// inverse in_double lifts in double alone (DwtTeam::inverse97_in_double). A
// signal of one sample is left alone at either start: unlike the 5/3's, the
// 9/7's lone high-pass sample is not doubled, as the decoder conformance
// streams with tiles at odd coordinates show (their reference images match
// only so).
template <bool FORWARD, int W>
void Lift97Signal(int32_t* plane, ptrdiff_t stride, int32_t n, int32_t odd, std::byte* work, bool in_double,
                  const uint8_t* high_written = nullptr)
{
    if (n == 1) return;
    // Rows and whole blocks go to the eight-lane kernels where the processor
    // has them (the same results); four columns stay with one vector.
    static constexpr bool WIDE_FORM = W == 1 || W == BLOCK;
    const bool wide = WIDE_FORM && (W == BLOCK || stride == 1) && lifting97::HasWideKernels();
    auto run = [&]<typename T>(T* values, int32_t limit_bits) {
        if constexpr (WIDE_FORM) {
            if (wide && FORWARD) return lifting97::ForwardSignalWide<T, W>(plane, stride, n, odd, values, limit_bits);
            if (wide) return lifting97::InverseSignalWide<T, W>(plane, stride, n, odd, values, limit_bits, high_written);
        }
        if constexpr (FORWARD) return lifting97::ForwardSignal<T, W>(plane, stride, n, odd, values, limit_bits);
        else return lifting97::InverseSignal<T, W>(plane, stride, n, odd, values, limit_bits, high_written);
    };
    if ((!FORWARD && in_double) || !run(reinterpret_cast<float*>(work), FLOAT_BITS_97))
        run(reinterpret_cast<double*>(work), 32);
}

// What the inverse 9/7 knows of a level's zeros (HighBandsWritten), as
// flags, 0 for zero: rows[y] for row y of the region, covering its part in
// the level's high-pass bands (the HL part of a low row, the whole of a
// high row); and, for the column pass, units[u * height + y] for high row y
// after the row pass, in the columns of unit u of SpreadColumns.
struct LevelZeros {
    const uint8_t* rows = nullptr;
    const uint8_t* units = nullptr;
};

// A coefficient moves at most this many samples away in one inverse pass:
// four lifting steps of one neighbour each (the symmetric extension
// mirrors, which stays as close to the ends); one more to spare.
constexpr int32_t REACH_97 = 5;

// The flags of level i of a region (width x height, parities odd_x, odd_y)
// from the rectangles, in the first worker's scratch.
LevelZeros ZerosOfLevel(const DwtTeam& team, const HighBandsWritten& written, int32_t i, int32_t width, int32_t height,
                        int32_t odd_x, int32_t odd_y)
{
    if (static_cast<size_t>(i) + 1 >= written.level_begin.size()) return {};
    const size_t units = static_cast<size_t>(width / BLOCK) + 1;
    std::vector<uint8_t>& flags = team.scratch->written;
    flags.assign(static_cast<size_t>(height) * (units + 1), 0);
    uint8_t* rows = flags.data();
    uint8_t* unit_rows = rows + height;
    const int32_t low_x = lifting::LowCount(width, odd_x), low_y = lifting::LowCount(height, odd_y);
    const size_t end = std::min(written.level_begin[static_cast<size_t>(i) + 1], written.rects.size());
    for (size_t k = written.level_begin[static_cast<size_t>(i)]; k < end; ++k) {
        const PlaneRect& r = written.rects[k];
        const int32_t x0 = std::max(r.x0, 0), x1 = std::min(r.x1, width);
        const int32_t y0 = std::max(r.y0, 0), y1 = std::min(r.y1, height);
        if (x0 >= x1 || y0 >= y1) continue;
        std::memset(rows + y0, 1, static_cast<size_t>(y1 - y0));
        if (y1 <= low_y) continue;
        // The columns the row pass can make non-zero: low-pass sample j sits
        // at 2j + odd_x, high-pass sample j at 2j + 1 - odd_x.
        int32_t first = width, last = -1;
        if (x0 < low_x) first = 2 * x0 + odd_x, last = 2 * (std::min(x1, low_x) - 1) + odd_x;
        if (x1 > low_x) {
            first = std::min(first, 2 * (std::max(x0, low_x) - low_x) + 1 - odd_x);
            last = std::max(last, 2 * (x1 - 1 - low_x) + 1 - odd_x);
        }
        first = std::max(first - REACH_97, 0), last = std::min(last + REACH_97, width - 1);
        for (int32_t u = first / BLOCK; u <= last / BLOCK; ++u)
            std::memset(unit_rows + static_cast<size_t>(u) * height + std::max(y0, low_y), 1,
                        static_cast<size_t>(y1 - std::max(y0, low_y)));
    }
    return {rows, unit_rows};
}

// zeros (the inverse's, or none): the high rows the row pass left as zeros
// are not read.
template <bool FORWARD>
void Lift97Columns(const DwtTeam& team, int32_t* plane, ptrdiff_t stride, int32_t width, int32_t height, int32_t odd,
                   LevelZeros zeros = {})
{
    const size_t n = lifting97::ScratchValues<1>(height) * ColumnLanes(width);
    const int32_t low = lifting::LowCount(height, odd);
    PrepareScratch(team, [n](DwtScratch& scratch) { ValueScratchOf(scratch, n); });
    SpreadColumns(team, width, height, [&]<int W>(int32_t worker, int32_t x) {
        const uint8_t* unit = zeros.units != nullptr ? zeros.units + static_cast<size_t>(x / BLOCK) * height : nullptr;
        // A plane one sample wide has its column lifted as a row, whose one
        // flag covers the whole high band.
        if (unit != nullptr && stride == 1 && std::any_of(unit + low, unit + height, [](uint8_t f) { return f != 0; }))
            unit = nullptr;
        Lift97Signal<FORWARD, W>(plane + x, stride, height, odd, &ScratchFor(team, worker).values.data()->value,
                                 team.inverse97_in_double, unit != nullptr ? unit + low : nullptr);
    });
}

// zeros (the inverse's, or none): high rows of zeros are left as they are,
// and of low rows whose HL part is zero only the low band is read.
template <bool FORWARD>
void Lift97Rows(const DwtTeam& team, int32_t* plane, ptrdiff_t stride, int32_t width, int32_t height, int32_t odd,
                int32_t low_rows = 0, const uint8_t* high_rows = nullptr)
{
    const size_t n = lifting97::ScratchValues<1>(width);
    PrepareScratch(team, [n](DwtScratch& scratch) { ValueScratchOf(scratch, n); });
    SpreadWork(team.pool, height, width, [&](int32_t worker, int32_t, int64_t begin, int64_t end) {
        std::byte* work = &ScratchFor(team, worker).values.data()->value;
        for (int64_t y = begin; y < end; ++y) {
            const uint8_t* high_written = high_rows != nullptr ? high_rows + y : nullptr;
            if (high_written != nullptr && *high_written == 0 && y >= low_rows) continue;
            Lift97Signal<FORWARD, 1>(plane + y * stride, 1, width, odd, work, team.inverse97_in_double, high_written);
        }
    });
}

// The region of level i of a tile-component, on that level's grid.
struct LevelRegion {
    int32_t width = 0, height = 0;
    int32_t odd_x = 0, odd_y = 0;
};

LevelRegion RegionOf(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t level)
{
    const int32_t rx0 = CeilDivPow2(x0, level);
    const int32_t ry0 = CeilDivPow2(y0, level);
    return {CeilDivPow2(x1, level) - rx0, CeilDivPow2(y1, level) - ry0, rx0 & 1, ry0 & 1};
}

// Checks the bounds and returns the number of levels that can change the
// plane. A plane of more than 2^31 - 1 samples is refused, so that every
// offset into a block's scratch fits in 32 bits.
int32_t EffectiveLevels(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels)
{
    if (x0 < 0 || y0 < 0 || x1 < x0 || y1 < y0)
        TriggerEscape(Reason::DAMAGED, "a wavelet transform of a plane with negative bounds");
    if (int64_t{x1 - x0} * (y1 - y0) > INT32_MAX)
        TriggerEscape(Reason::LIMIT, "a tile-component plane of 2^31 samples or more");
    if (x1 == x0 || y1 == y0) return 0;
    // Beyond the codec's most levels every region is at most one sample wide
    // and high with an even start (or empty), which the lifting leaves alone.
    return ClampInt(levels, 0, MAX_DECOMPOSITION_LEVELS);
}

template <Wavelet F>
void ForwardDwt(const DwtTeam& team, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels)
{
    levels = EffectiveLevels(x0, y0, x1, y1, levels);
    const ptrdiff_t stride = x1 - x0;
    // A bound on the magnitudes of the current region: scanned at the finest
    // level, then carried through the growth of each pass, and scanned again
    // only when the carried bound would cost the fast path.
    uint32_t bits = 0;
    for (int32_t i = 0; i < levels; ++i) {
        const LevelRegion region = RegionOf(x0, y0, x1, y1, i);
        if (region.width == 0 || region.height == 0) break;
        if (i == 0 || NeedsWideLift<F>(GrownBits<F>(bits))) bits = RegionBits(team, plane, stride, region.width, region.height);
        LiftColumns<F, true>(team, plane, stride, region.width, region.height, region.odd_y, bits);
        bits = GrownBits<F>(bits);
        LiftRows<F, true>(team, plane, stride, region.width, region.height, region.odd_x, bits);
        bits = GrownBits<F>(bits);
    }
    TrimScratch(team);
}

template <Wavelet F>
void InverseDwt(const DwtTeam& team, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels)
{
    levels = EffectiveLevels(x0, y0, x1, y1, levels);
    const ptrdiff_t stride = x1 - x0;
    if (levels == 0) return;
    // The coefficients as read bound every level's high bands; the low band
    // of a level is what the coarser level made of its region. The region is
    // scanned again only when that bound would cost the fast path.
    const uint32_t input_bits = RegionBits(team, plane, stride, x1 - x0, y1 - y0);
    uint32_t bits = input_bits;
    for (int32_t i = levels - 1; i >= 0; --i) {
        const LevelRegion region = RegionOf(x0, y0, x1, y1, i);
        if (region.width == 0 || region.height == 0) continue;
        if (NeedsWideLift<F>(GrownBits<F>(bits))) bits = RegionBits(team, plane, stride, region.width, region.height);
        LiftRows<F, false>(team, plane, stride, region.width, region.height, region.odd_x, bits);
        bits = GrownBits<F>(bits);
        LiftColumns<F, false>(team, plane, stride, region.width, region.height, region.odd_y, bits);
        bits = GrownBits<F>(bits) | input_bits;
    }
    TrimScratch(team);
}

// The 9/7 over its levels, finest first forward (columns, then rows),
// coarsest first inverse (rows, then columns).
template <bool FORWARD>
void Dwt97(const DwtTeam& team, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels,
           const HighBandsWritten* written = nullptr)
{
    levels = EffectiveLevels(x0, y0, x1, y1, levels);
    const ptrdiff_t stride = x1 - x0;
    for (int32_t k = 0; k < levels; ++k) {
        const int32_t i = FORWARD ? k : levels - 1 - k;
        const LevelRegion region = RegionOf(x0, y0, x1, y1, i);
        if (region.width == 0 || region.height == 0) continue;
        const LevelZeros zeros = written != nullptr ? ZerosOfLevel(team, *written, i, region.width, region.height,
                                                                   region.odd_x, region.odd_y)
                                                    : LevelZeros{};
        if (FORWARD) Lift97Columns<true>(team, plane, stride, region.width, region.height, region.odd_y);
        Lift97Rows<FORWARD>(team, plane, stride, region.width, region.height, region.odd_x,
                            lifting::LowCount(region.height, region.odd_y), zeros.rows);
        if (!FORWARD) Lift97Columns<false>(team, plane, stride, region.width, region.height, region.odd_y, zeros);
    }
    TrimScratch(team);
}

}  // namespace

void ForwardDwt53(const DwtTeam& team, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels)
{
    ForwardDwt<Wavelet::REVERSIBLE_53>(team, plane, x0, y0, x1, y1, levels);
}

void InverseDwt53(const DwtTeam& team, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels)
{
    InverseDwt<Wavelet::REVERSIBLE_53>(team, plane, x0, y0, x1, y1, levels);
}

void ForwardDwt97(const DwtTeam& team, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels)
{
    Dwt97<true>(team, plane, x0, y0, x1, y1, levels);
}

void InverseDwt97(const DwtTeam& team, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels)
{
    Dwt97<false>(team, plane, x0, y0, x1, y1, levels);
}

void InverseDwt97(const DwtTeam& team, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels,
                  const HighBandsWritten& written)
{
    Dwt97<false>(team, plane, x0, y0, x1, y1, levels, &written);
}

void ForwardDwt53(DwtScratch& scratch, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels)
{
    ForwardDwt53(DwtTeam{nullptr, &scratch}, plane, x0, y0, x1, y1, levels);
}

void InverseDwt53(DwtScratch& scratch, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels)
{
    InverseDwt53(DwtTeam{nullptr, &scratch}, plane, x0, y0, x1, y1, levels);
}

void ForwardDwt97(DwtScratch& scratch, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels)
{
    ForwardDwt97(DwtTeam{nullptr, &scratch}, plane, x0, y0, x1, y1, levels);
}

void InverseDwt97(DwtScratch& scratch, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels)
{
    InverseDwt97(DwtTeam{nullptr, &scratch}, plane, x0, y0, x1, y1, levels);
}

void InverseRow53(DwtScratch& scratch, int32_t* row, int32_t n, int32_t odd)
{
    if (n < 1) return;
    const uint32_t bits = lifting::RowMagnitudeBits(row, n);
    InverseSignal<Wavelet::REVERSIBLE_53, 1, 1>(row, 1, n, odd, ScratchOf(scratch, static_cast<size_t>(n)), bits);
}

void ForwardRow53(DwtScratch& scratch, int32_t* row, int32_t n, int32_t odd)
{
    if (n < 1) return;
    const uint32_t bits = lifting::RowMagnitudeBits(row, n);
    ForwardSignal<Wavelet::REVERSIBLE_53, 1, 1>(row, 1, n, odd, ScratchOf(scratch, static_cast<size_t>(n)), bits);
}

void InverseRow97(DwtScratch& scratch, int32_t* row, int32_t n, int32_t odd, bool in_double)
{
    if (n < 1) return;
    Lift97Signal<false, 1>(row, 1, n, odd, ValueScratchOf(scratch, lifting97::ScratchValues<1>(n)), in_double);
}

}  // namespace korvax
