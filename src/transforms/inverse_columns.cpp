// The inverse column pass of a level, a few rows at a time (inverse_columns.h).
//
// The steps are those of the plane's pass (lifting.h, lifting97.h), written
// along rows: on the split column the whole-sample symmetric extension is
// the nearest sample of the same kind, so a neighbour index is clamped into
// its band. The 5/3 undoes its update step into the low rows in place
// (s1), then makes each high output row from its high row and the two
// low rows beside it. The 9/7 loads the high rows with their scaling (d0),
// the low rows with theirs and the first step (s1), lifts the middle two
// steps in place (d2, s3), and gives out the low rows rounded and the high
// rows with the last step, rounded. A step runs on a row once the rows it
// reads are done; each row's float values are held in its own 32-bit slots.
#include "transforms/inverse_columns.h"

#include <algorithm>
#include <cstring>

#include "common/escape.h"
#include "transforms/lifting.h"
#include "transforms/lifting97.h"

namespace korvax {
namespace {

using lifting97::LANES;
using lifting97::LoadPack;
using lifting97::StorePack;
using FloatPack = lifting97::Pack<float>;
using lifting97::Ints;

int32_t Clamp(int32_t i, int32_t n) { return i < 0 ? 0 : i >= n ? n - 1 : i; }

// The rows NeedsForOutput and PlanColumns work out: each step's count, as
// the output rows up to out_end need it, never below what is done.
ColumnPass Required(const ColumnPass& pass, int32_t out_end)
{
    ColumnPass next = pass;
    out_end = std::clamp(out_end, pass.out, pass.height);
    next.out = out_end;
    if (pass.height <= 1 || out_end == 0) return next;
    const int32_t nl = pass.low_count, nh = pass.high_count, odd = pass.odd;
    // The low and high output rows among rows 0 to out_end - 1.
    const int32_t lows = lifting::LowCount(out_end, odd);
    const int32_t highs = out_end - lows;
    // The last step of the low rows, and the last step of the high rows'
    // neighbours on the low side.
    int32_t low_final = lows;
    if (highs > 0) low_final = std::max(low_final, Clamp(highs - 1 - odd + 1, nl) + 1);
    if (pass.reversible) {
        next.s1 = std::max(next.s1, low_final);
        next.d0 = std::max(next.d0, highs);
        if (next.s1 > 0) next.d0 = std::max(next.d0, Clamp(next.s1 - 1 + odd, nh) + 1);
        return next;
    }
    next.s3 = std::max(next.s3, low_final);
    next.d2 = std::max(next.d2, highs);
    if (next.s3 > 0) next.d2 = std::max(next.d2, Clamp(next.s3 - 1 + odd, nh) + 1);
    next.s1 = std::max(next.s1, next.s3);
    if (next.d2 > 0) next.s1 = std::max(next.s1, Clamp(next.d2 - odd, nl) + 1);
    next.d0 = std::max(next.d0, next.d2);
    if (next.s1 > 0) next.d0 = std::max(next.d0, Clamp(next.s1 - 1 + odd, nh) + 1);
    return next;
}

// ---- 5/3 ----

template <bool WIDE>
void UndoUpdate(int32_t* s, const int32_t* a, const int32_t* b, int32_t x0, int32_t x1)
{
    for (int32_t x = x0; x < x1; ++x) {
        if constexpr (WIDE) s[x] = SaturateInt32(int64_t{s[x]} - ((int64_t{a[x]} + b[x] + 2) >> 2));
        else s[x] = s[x] - ((a[x] + b[x] + 2) >> 2);
    }
}

template <bool WIDE>
void UndoPredict(int32_t* out, const int32_t* d, const int32_t* a, const int32_t* b, int32_t x0, int32_t x1)
{
    for (int32_t x = x0; x < x1; ++x) {
        if constexpr (WIDE) out[x] = SaturateInt32(int64_t{d[x]} + ((int64_t{a[x]} + b[x]) >> 1));
        else out[x] = d[x] + ((a[x] + b[x]) >> 1);
    }
}

template <bool WIDE>
void Run53(const ColumnPass& pass, const ColumnPass& next, const LevelRows& rows, int32_t x0, int32_t x1)
{
    const int32_t nl = pass.low_count, nh = pass.high_count, odd = pass.odd;
    void* context = rows.context;
    for (int32_t j = pass.s1; j < next.s1; ++j)
        UndoUpdate<WIDE>(rows.low(context, j), rows.high(context, Clamp(j + odd - 1, nh)),
                         rows.high(context, Clamp(j + odd, nh)), x0, x1);
    for (int32_t p = pass.out; p < next.out; ++p) {
        int32_t* out = rows.out(context, p);
        if ((p & 1) == odd) {
            const int32_t* s = rows.low(context, p >> 1);
            std::memcpy(out + x0, s + x0, sizeof(int32_t) * static_cast<size_t>(x1 - x0));
        } else {
            const int32_t i = p >> 1;
            UndoPredict<WIDE>(out, rows.high(context, i), rows.low(context, Clamp(i - odd, nl)),
                              rows.low(context, Clamp(i - odd + 1, nl)), x0, x1);
        }
    }
}

// ---- 9/7 ----

constexpr float INVERSE_LOW = lifting97::INVERSE_LOW<float>;
constexpr float INVERSE_HIGH = lifting97::INVERSE_HIGH<float>;
constexpr float MINUS_DELTA = float(-lifting97::DELTA);
constexpr float MINUS_GAMMA = float(-lifting97::GAMMA);
constexpr float BETA = float(lifting97::BETA);
constexpr float ALPHA = float(lifting97::ALPHA);
// The plane's pass lifts a column in float while its inputs stay below
// 2^24 (dwt.cpp).
constexpr int32_t FLOAT_LIMIT_BITS = 24;

// Refuses inputs whose magnitudes (their Magnitudes OR) reach the float
// limit.
void CheckFloatInputs(uint32_t bits)
{
    if (lifting97::BeyondLimit(bits, FLOAT_LIMIT_BITS))
        TriggerEscape(Reason::DAMAGED, "9/7 coefficients beyond the range of the component's samples");
}

// t[x] = scale * in[x] (+ c * (a[x] + b[x]) when STEP), the inputs' float
// values stored over them: the plane's LoadRun and LoadRunStep.
template <bool STEP>
void Load(int32_t* row, const int32_t* a, const int32_t* b, float scale, float c, int32_t x0, int32_t x1)
{
    Ints bits = {};
    int32_t x = x0;
    for (; x + LANES <= x1; x += LANES) {
        const Ints v = LoadPack<Ints>(row + x);
        bits |= lifting97::Magnitudes(v);
        FloatPack t = scale * __builtin_convertvector(v, FloatPack);
        if constexpr (STEP) t = t + c * (LoadPack<FloatPack>(a + x) + LoadPack<FloatPack>(b + x));
        StorePack(row + x, t);
    }
    for (; x < x1; ++x) {
        bits[0] |= static_cast<int32_t>(lifting97::Magnitude(row[x]));
        float t = scale * static_cast<float>(row[x]);
        if constexpr (STEP) {
            float fa, fb;
            std::memcpy(&fa, a + x, sizeof fa);
            std::memcpy(&fb, b + x, sizeof fb);
            t = t + c * (fa + fb);
        }
        std::memcpy(row + x, &t, sizeof t);
    }
    CheckFloatInputs(lifting97::Reduce(bits));
}

// t[x] += c * (a[x] + b[x]) on float values: the plane's Step.
void Step(int32_t* t, const int32_t* a, const int32_t* b, float c, int32_t x0, int32_t x1)
{
    int32_t x = x0;
    for (; x + LANES <= x1; x += LANES)
        StorePack(t + x, LoadPack<FloatPack>(t + x) + c * (LoadPack<FloatPack>(a + x) + LoadPack<FloatPack>(b + x)));
    for (; x < x1; ++x) {
        float ft, fa, fb;
        std::memcpy(&ft, t + x, sizeof ft);
        std::memcpy(&fa, a + x, sizeof fa);
        std::memcpy(&fb, b + x, sizeof fb);
        ft = ft + c * (fa + fb);
        std::memcpy(t + x, &ft, sizeof ft);
    }
}

// out[x] = the rounded t[x] (+ c * (a[x] + b[x]) when STEP): the plane's
// StoreRun and StoreRunStep with the scale 1.
template <bool STEP>
void Store(int32_t* out, const int32_t* t, const int32_t* a, const int32_t* b, float c, int32_t x0, int32_t x1)
{
    int32_t x = x0;
    for (; x + LANES <= x1; x += LANES) {
        FloatPack v = LoadPack<FloatPack>(t + x);
        if constexpr (STEP) v = v + c * (LoadPack<FloatPack>(a + x) + LoadPack<FloatPack>(b + x));
        StorePack(out + x, lifting97::RoundToInts<float>(float(1) * v));
    }
    for (; x < x1; ++x) {
        float v;
        std::memcpy(&v, t + x, sizeof v);
        if constexpr (STEP) {
            float fa, fb;
            std::memcpy(&fa, a + x, sizeof fa);
            std::memcpy(&fb, b + x, sizeof fb);
            v = v + c * (fa + fb);
        }
        out[x] = lifting97::RoundToInt(float(1) * v);
    }
}

void Run97(const ColumnPass& pass, const ColumnPass& next, const LevelRows& rows, int32_t x0, int32_t x1)
{
    const int32_t nl = pass.low_count, nh = pass.high_count, odd = pass.odd;
    void* context = rows.context;
    auto low = [&](int32_t j) { return rows.low(context, Clamp(j, nl)); };
    auto high = [&](int32_t i) { return rows.high(context, Clamp(i, nh)); };
    for (int32_t i = pass.d0; i < next.d0; ++i)
        Load<false>(rows.high(context, i), nullptr, nullptr, INVERSE_HIGH, 0.0f, x0, x1);
    for (int32_t j = pass.s1; j < next.s1; ++j)
        Load<true>(rows.low(context, j), high(j + odd - 1), high(j + odd), INVERSE_LOW, MINUS_DELTA, x0, x1);
    for (int32_t i = pass.d2; i < next.d2; ++i)
        Step(rows.high(context, i), low(i - odd), low(i - odd + 1), MINUS_GAMMA, x0, x1);
    for (int32_t j = pass.s3; j < next.s3; ++j)
        Step(rows.low(context, j), high(j + odd - 1), high(j + odd), BETA, x0, x1);
    for (int32_t p = pass.out; p < next.out; ++p) {
        int32_t* out = rows.out(context, p);
        if ((p & 1) == odd) {
            Store<false>(out, rows.low(context, p >> 1), nullptr, nullptr, 0.0f, x0, x1);
        } else {
            const int32_t i = p >> 1;
            Store<true>(out, rows.high(context, i), low(i - odd), low(i - odd + 1), ALPHA, x0, x1);
        }
    }
}

// A level of one row: the 5/3 leaves a low-pass row as it is and halves a
// lone high-pass one; the 9/7 leaves either as it is.
void RunSingleRow(const ColumnPass& pass, const LevelRows& rows, int32_t x0, int32_t x1)
{
    int32_t* out = rows.out(rows.context, 0);
    const int32_t* in = pass.low_count == 1 ? rows.low(rows.context, 0) : rows.high(rows.context, 0);
    const bool halve = pass.reversible && pass.low_count == 0;
    for (int32_t x = x0; x < x1; ++x) out[x] = halve ? in[x] >> 1 : in[x];
}

}  // namespace

ColumnPass StartColumnPass(bool reversible, int32_t width, int32_t height, int32_t odd)
{
    ColumnPass pass;
    pass.reversible = reversible;
    pass.width = width;
    pass.height = height;
    pass.odd = odd & 1;
    pass.low_count = lifting::LowCount(height, pass.odd);
    pass.high_count = height - pass.low_count;
    return pass;
}

ColumnNeeds NeedsForOutput(const ColumnPass& pass, int32_t out_end)
{
    ColumnNeeds needs;
    out_end = std::clamp(out_end, pass.out, pass.height);
    if (pass.height == 1 && out_end == 1) return {pass.low_count, pass.high_count};
    const ColumnPass next = Required(pass, out_end);
    needs.low = next.s1;
    needs.high = pass.reversible ? std::max(next.d0, out_end - lifting::LowCount(out_end, pass.odd)) : next.d0;
    return needs;
}

int32_t OldestLow(const ColumnPass& pass)
{
    if (pass.height <= 1) return pass.out > 0 ? pass.low_count : 0;
    const int32_t next_low = lifting::LowCount(pass.out, pass.odd);
    const int32_t next_high = pass.out - next_low;
    int32_t oldest = std::min({pass.s1, next_low, next_high - pass.odd});
    if (!pass.reversible) oldest = std::min({oldest, pass.d2 - pass.odd, pass.s3});
    return std::max(oldest, 0);
}

int32_t OldestHigh(const ColumnPass& pass)
{
    if (pass.height <= 1) return pass.out > 0 ? pass.high_count : 0;
    const int32_t next_high = pass.out - lifting::LowCount(pass.out, pass.odd);
    int32_t oldest = std::min(pass.s1 + pass.odd - 1, next_high);
    if (!pass.reversible) oldest = std::min({oldest, pass.d0, pass.d2, pass.s3 + pass.odd - 1});
    return std::max(oldest, 0);
}

ColumnPass PlanColumns(const ColumnPass& pass, int32_t out_end) { return Required(pass, out_end); }

void RunColumns(const ColumnPass& pass, const ColumnPass& next, const LevelRows& rows, int32_t x0, int32_t x1)
{
    if (x0 >= x1 || next.out <= pass.out) return;
    if (pass.height == 1) return RunSingleRow(pass, rows, x0, x1);
    if (!pass.reversible) return Run97(pass, next, rows, x0, x1);
    if (pass.wide) return Run53<true>(pass, next, rows, x0, x1);
    Run53<false>(pass, next, rows, x0, x1);
}

bool RowNeedsWideLift(const int32_t* row, int32_t width)
{
    return NeedsWideLift<Wavelet::REVERSIBLE_53>(lifting::RowMagnitudeBits(row, width));
}

}  // namespace korvax
