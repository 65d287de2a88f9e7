// The lifting steps of the 5/3 wavelet (ISO/IEC 15444-1 F.3.8) on a signal
// already split into its low-pass samples s[0 .. nl) and high-pass samples
// d[0 .. nh); the 9/7 lifts in floating point (lifting97.h). Also the
// fixed-point product the component transforms use.
//
// Each sample is a group of W lanes: W signals of the same length lifted in
// lockstep (a block of columns of a plane), held as vectors of four lanes, so
// that each step is a handful of vector operations per sample; with W = 1
// the samples are plain integers and the compiler vectorises along the
// signal instead. `odd` is the parity of the signal's first coordinate: an
// even start begins with a low-pass sample (s[j] sits between d[j - 1] and
// d[j]), an odd start with a high-pass one (d[i] sits between s[i - 1] and
// s[i]). Neighbours beyond either end are those of the whole-sample
// symmetric extension (F.3.7), which on the split signal is the
// nearest sample of the same kind. A signal of one sample is left alone at
// an even start and doubled at an odd start (a lone high-pass sample; halved
// by the inverse).
//
// Every step is written once, for any arithmetic type: 32-bit lanes when all
// input magnitudes lie below 2^SAFE_BITS so that no sum or product can leave
// the 32-bit range, and 64-bit lanes whose stored results saturate
// otherwise; both give the same values whenever nothing overflows.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#if !defined(__GNUC__)
#error "the lifting kernels use the vector extensions of GCC and Clang"
#endif

// Vectors pass only between inline functions of this header, so their
// calling convention, which differs on targets without SSE (the compiler
// warns of it there, also where the including file instantiates them),
// never matters.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace korvax {

enum class Wavelet { REVERSIBLE_53, IRREVERSIBLE_97 };

// With every input magnitude below 2^bits the 32-bit forms cannot overflow:
// the 5/3 steps grow values at most 2.5 times, the 9/7 steps at most 17 times
// and form their neighbour sums from values 13 times the input.
constexpr int32_t SAFE_BITS_53 = 28;
constexpr int32_t SAFE_BITS_97 = 26;
// How many bits one pass may add to the largest magnitude: the 5/3 makes
// values at most 2.5 times larger (plus one), the 9/7 at most 17 times.
constexpr int32_t GROWTH_BITS_53 = 2;
constexpr int32_t GROWTH_BITS_97 = 5;

// One's complement magnitude: v for v >= 0, -v - 1 below; OR-ing these
// gives the highest magnitude bit of a set of values without a branch.
inline uint32_t MagnitudeBits(int32_t v) { return static_cast<uint32_t>(v ^ (v >> 31)); }

inline int32_t SaturateInt32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

// floor(a * c / 2^13) for a constant 0 < c < 2^14, in the width of a: with
// a = 2^13 q + r, 0 <= r < 2^13, the product is 2^13 q c + r c, where r c
// stays below 2^27 and q c within 32 bits for |a| < 2^31 / c * 2^13. Equal to
// FixMul13(a, c) for 32-bit a in that range, and exact for 64-bit a.
template <typename V>
inline V MulFix13(V a, int32_t c)
{
    return (a >> 13) * c + (((a & 8191) * c) >> 13);
}

namespace lifting {

typedef int32_t Int32x4 __attribute__((vector_size(16)));

// The value of a group of lanes of one sample: four lanes as a vector when W
// is a multiple of four, else one.
template <int W>
using Group = std::conditional_t<W % 4 == 0, Int32x4, int32_t>;
template <int W>
constexpr int32_t GROUP_LANES = W % 4 == 0 ? 4 : 1;

template <typename V>
inline V LoadGroup(const int32_t* p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V>
inline void StoreGroup(int32_t* p, V v)
{
    std::memcpy(p, &v, sizeof v);
}

// f(q) for the first lane q of every group of a sample.
template <int W, typename F>
inline void ForEachGroup(F f)
{
    for (int32_t q = 0; q < W; q += GROUP_LANES<W>) f(q);
}

// The OR of the magnitude bits of n consecutive values, four vectors a turn.
inline uint32_t RowMagnitudeBits(const int32_t* row, int32_t n)
{
    constexpr int32_t UNROLL = 16;
    Int32x4 lanes[UNROLL / 4] = {};
    uint32_t bits = 0;
    int32_t x = 0;
    for (; x + UNROLL <= n; x += UNROLL) {
        for (int32_t q = 0; q < UNROLL / 4; ++q) {
            const Int32x4 v = LoadGroup<Int32x4>(row + x + 4 * q);
            lanes[q] |= v ^ (v >> 31);
        }
    }
    for (; x < n; ++x) bits |= MagnitudeBits(row[x]);
    for (const Int32x4& v : lanes)
        for (int32_t k = 0; k < 4; ++k) bits |= static_cast<uint32_t>(v[k]);
    return bits;
}

// The low-pass samples of n samples from parity odd: half of them, and the
// last one too when n is odd and the signal starts low (written so that n
// up to INT32_MAX does not overflow).
inline int32_t LowCount(int32_t n, int32_t odd) { return (n >> 1) + (n & 1 & (odd ^ 1)); }

inline int32_t ClampIndex(int32_t i, int32_t n) { return i < 0 ? 0 : i >= n ? n - 1 : i; }

// interior(i) for i in [begin, end) and edge(i) for the others below count;
// the interior needs no index checks, the edges (at most one sample at each
// end) do.
template <typename Interior, typename Edge>
inline void RunStep(int32_t count, int32_t begin, int32_t end, Interior interior, Edge edge)
{
    if (end > count) end = count;
    if (end < begin) end = begin;
    for (int32_t i = 0; i < begin && i < count; ++i) edge(i);
    for (int32_t i = begin; i < end; ++i) interior(i);
    for (int32_t i = end; i < count; ++i) edge(i);
}

// The steps as operations on a sample x and its two neighbours a, b (or on
// x alone), for any arithmetic type V.
struct Predict53 {
    template <typename V>
    V operator()(V x, V a, V b) const { return x - ((a + b) >> 1); }
};
struct Update53 {
    template <typename V>
    V operator()(V x, V a, V b) const { return x + ((a + b + 2) >> 2); }
};
struct UndoUpdate53 {
    template <typename V>
    V operator()(V x, V a, V b) const { return x - ((a + b + 2) >> 2); }
};
struct UndoPredict53 {
    template <typename V>
    V operator()(V x, V a, V b) const { return x + ((a + b) >> 1); }
};
// out = op(c, a, b) for every lane of one sample; WIDE: each lane in 64
// bits, saturated on storing.
template <int W, bool WIDE, typename Op>
inline void ApplyToSample(int32_t* out, const int32_t* c, const int32_t* a, const int32_t* b, Op op)
{
    if constexpr (WIDE) {
        for (int32_t k = 0; k < W; ++k) out[k] = SaturateInt32(op(int64_t{c[k]}, int64_t{a[k]}, int64_t{b[k]}));
    } else {
        using V = Group<W>;
        ForEachGroup<W>([&](int32_t q) {
            StoreGroup(out + q, op(LoadGroup<V>(c + q), LoadGroup<V>(a + q), LoadGroup<V>(b + q)));
        });
    }
}

// t[i] = op(t[i], U(i + offset), U(i + offset + 1)) for every i < nt, where
// U is u with its index held inside 0 .. nu - 1 (nu >= 1).
template <int W, bool WIDE, typename Op>
inline void Step(int32_t* __restrict t, int32_t nt, const int32_t* __restrict u, int32_t nu, int32_t offset, Op op)
{
    RunStep(
        nt, offset < 0 ? -offset : 0, nu - 1 - offset,
        [&](int32_t i) {
            const int32_t* a = u + (i + offset) * W;
            ApplyToSample<W, WIDE>(t + i * W, t + i * W, a, a + W, op);
        },
        [&](int32_t i) {
            ApplyToSample<W, WIDE>(t + i * W, t + i * W, u + ClampIndex(i + offset, nu) * W,
                                   u + ClampIndex(i + offset + 1, nu) * W, op);
        });
}

template <int W, bool WIDE, typename Op>
inline void Scale(int32_t* __restrict t, int32_t n, Op op)
{
    if constexpr (WIDE) {
        for (int32_t i = 0; i < n * W; ++i) t[i] = SaturateInt32(op(int64_t{t[i]}));
    } else {
        using V = Group<W>;
        for (int32_t i = 0; i < n * W; i += GROUP_LANES<W>) StoreGroup(t + i, op(LoadGroup<V>(t + i)));
    }
}

// The neighbour offsets of the two kinds of step: a high-pass sample's left
// low-pass neighbour and a low-pass sample's left high-pass neighbour.
inline int32_t PredictOffset(int32_t odd) { return -odd; }
inline int32_t UpdateOffset(int32_t odd) { return odd - 1; }

template <int W, bool WIDE>
void Forward53(int32_t* s, int32_t nl, int32_t* d, int32_t nh, int32_t odd)
{
    Step<W, WIDE>(d, nh, s, nl, PredictOffset(odd), Predict53{});
    Step<W, WIDE>(s, nl, d, nh, UpdateOffset(odd), Update53{});
}

template <int W, bool WIDE>
void Inverse53(int32_t* s, int32_t nl, int32_t* d, int32_t nh, int32_t odd)
{
    Step<W, WIDE>(s, nl, d, nh, UpdateOffset(odd), UndoUpdate53{});
    Step<W, WIDE>(d, nh, s, nl, PredictOffset(odd), UndoPredict53{});
}

// A lone high-pass sample at an odd coordinate (F.3.7, F.4.7).
template <int W>
inline void DoubleLone(int32_t* d)
{
    for (int32_t k = 0; k < W; ++k) d[k] = SaturateInt32(int64_t{d[k]} * 2);
}

template <int W>
inline void HalveLone(int32_t* d)
{
    for (int32_t k = 0; k < W; ++k) d[k] >>= 1;
}

}  // namespace lifting

template <Wavelet F>
inline bool NeedsWideLift(uint32_t bits)
{
    return (bits >> (F == Wavelet::REVERSIBLE_53 ? SAFE_BITS_53 : SAFE_BITS_97)) != 0;
}

// The lifting of W signals split into s and d, forward or inverse; `bits`
// bounds the inputs' MagnitudeBits (an OR of them, or more) and picks the
// 32-bit or the 64-bit form.
template <Wavelet F, int W, bool FORWARD>
void Lift(int32_t* s, int32_t nl, int32_t* d, int32_t nh, int32_t odd, uint32_t bits)
{
    if (nh == 0) return;
    if (nl == 0) return FORWARD ? lifting::DoubleLone<W>(d) : lifting::HalveLone<W>(d);
    auto run = [&]<bool WIDE>() {
        static_assert(F == Wavelet::REVERSIBLE_53, "the 9/7 lifts in floating point (lifting97.h)");
        if constexpr (FORWARD) lifting::Forward53<W, WIDE>(s, nl, d, nh, odd);
        else lifting::Inverse53<W, WIDE>(s, nl, d, nh, odd);
    };
    if (NeedsWideLift<F>(bits)) run.template operator()<true>();
    else run.template operator()<false>();
}

}  // namespace korvax
