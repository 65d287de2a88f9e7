// The 9/7 lifting (ISO/IEC 15444-1 F.4.8) in floating point, float or
// double, on a signal of W lanes per sample held in a scratch buffer.
//
// Every step is one loop over the W x n values of its band, LANES values a
// vector (four with SSE2; eight in the AVX2 instance, lifting97_wide.cpp): with W = 1 (a row) the vectors run along the signal, with W a
// multiple of four (a block of columns) across the columns; either way the
// same operations in the same order give each value, so the results do not
// depend on the blocking. Each band has one extra sample at both ends, set
// before every step that reads it to the sample next to it: on the split
// signal that is the whole-sample symmetric extension (F.4.7).
//
// The plane keeps its 32-bit values with 13 fractional bits between passes:
// a pass converts them on loading and rounds to the nearest on storing (half
// away from zero); in double, whose signals may hold any value, after
// clamping into the 32-bit range, so that hostile coefficients saturate as
// the integer forms do. The scalings of the inverse
// are applied on loading, those of the forward transform on storing.
//
// The files that include this are built without contraction into fused
// multiply-adds (and no fast-math), so a value comes out the same on every
// target: x86-64, 32-bit x86 with SSE2, WebAssembly and scalar code alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__AVX__)
#include <immintrin.h>
#endif

// The bytes of a vector of 32-bit values, and the namespace that holds this
// width's instance of the kernels (so that an instance compiled for other
// instructions never stands in for this one at link time).
#ifndef KORVAX_LIFTING97_BYTES
#define KORVAX_LIFTING97_BYTES 16
#define KORVAX_LIFTING97_ISA narrow
#endif

#if !defined(__GNUC__)
#error "the lifting kernels use the vector extensions of GCC and Clang"
#endif

#pragma GCC diagnostic ignored "-Wpsabi"

namespace korvax::lifting97 {
inline namespace KORVAX_LIFTING97_ISA {

// Values of 32 bits a vector holds.
constexpr int LANES = KORVAX_LIFTING97_BYTES / 4;

// The lifting coefficients and the scaling K of the 9/7 filter (F.4.8.2).
constexpr double ALPHA = 1.586134342059924;
constexpr double BETA = 0.052980118572961;
constexpr double GAMMA = 0.882911075530934;
constexpr double DELTA = 0.443506852043971;
constexpr double K = 1.230174104914001;

// LANES lanes of T, and LANES 32-bit integers.
template <typename T>
struct Lanes;
template <>
struct Lanes<float> {
    typedef float Pack __attribute__((vector_size(KORVAX_LIFTING97_BYTES)));
    typedef int32_t Mask __attribute__((vector_size(KORVAX_LIFTING97_BYTES)));
    static constexpr int32_t SIGN = INT32_MIN;
};
template <>
struct Lanes<double> {
    typedef double Pack __attribute__((vector_size(2 * KORVAX_LIFTING97_BYTES)));
    typedef int64_t Mask __attribute__((vector_size(2 * KORVAX_LIFTING97_BYTES)));
    static constexpr int64_t SIGN = INT64_MIN;
};
template <typename T>
using Pack = typename Lanes<T>::Pack;
typedef int32_t Ints __attribute__((vector_size(KORVAX_LIFTING97_BYTES)));
#if KORVAX_LIFTING97_BYTES == 16
typedef Ints Int4;  // the colour transforms' name for four of them
#endif

template <typename V, typename E>
inline V LoadPack(const E* p)
{
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V, typename E>
inline void StorePack(E* p, V v)
{
    std::memcpy(p, &v, sizeof v);
}

// The largest T not above INT32_MAX (float: 2^31 - 128).
template <typename T>
constexpr T INT_CEILING = sizeof(T) == 4 ? T(2147483520.0) : T(2147483647.0);

// v held inside [low, high] lane by lane (never NaN here). SSE2 and AVX
// have the instructions; the compilers do not find them in the portable form.
template <typename T>
struct Register;
#if defined(__AVX__)
template <>
struct Register<float> { typedef __m256 Type; };
template <>
struct Register<double> { typedef __m256d Type; };
inline __m256 Clamp(__m256 x, __m256 l, __m256 h) { return _mm256_min_ps(_mm256_max_ps(x, l), h); }
inline __m256d Clamp(__m256d x, __m256d l, __m256d h) { return _mm256_min_pd(_mm256_max_pd(x, l), h); }
#elif defined(__SSE2__)
template <>
struct Register<float> { typedef __m128 Type; };
template <>
struct Register<double> { typedef __m128d Type; };
inline __m128 Clamp(__m128 x, __m128 l, __m128 h) { return _mm_min_ps(_mm_max_ps(x, l), h); }
inline __m128d Clamp(__m128d x, __m128d l, __m128d h) { return _mm_min_pd(_mm_max_pd(x, l), h); }
#endif

template <typename T>
inline Pack<T> ClampPack(Pack<T> v, Pack<T> low, Pack<T> high)
{
#if defined(__SSE2__)
    typedef typename Register<T>::Type R;
    constexpr int PARTS = sizeof v / sizeof(R);
    R x[PARTS], l[PARTS], h[PARTS];
    std::memcpy(x, &v, sizeof x), std::memcpy(l, &low, sizeof l), std::memcpy(h, &high, sizeof h);
    for (int k = 0; k < PARTS; ++k) x[k] = Clamp(x[k], l[k], h[k]);
    std::memcpy(&v, x, sizeof v);
    return v;
#else
    v = v < low ? low : v;
    return v > high ? high : v;
#endif
}

// Whether results must be clamped into the 32-bit range before converting.
// A float signal's inputs lie below 2^24 (ForwardSignal, InverseSignal) and
// one pass multiplies magnitudes by less than 40 (the product of 1 + 2|c|
// over the four steps, and the larger scaling), so its results stay below
// 2^30; a double signal may hold anything.
template <typename T>
constexpr bool NEEDS_CLAMP = sizeof(T) == 8;

// The nearest integer, halves away from zero, within the 32-bit range.
template <typename T>
inline int32_t RoundToInt(T v)
{
    if constexpr (NEEDS_CLAMP<T>) {
        v = v < T(-2147483648.0) ? T(-2147483648.0) : v;
        v = v > INT_CEILING<T> ? INT_CEILING<T> : v;
    }
    return static_cast<int32_t>(v + (v < 0 ? T(-0.5) : T(0.5)));
}

template <typename T>
inline Ints RoundToInts(Pack<T> v)
{
    using Mask = typename Lanes<T>::Mask;
    if constexpr (NEEDS_CLAMP<T>) v = ClampPack<T>(v, Pack<T>{} + T(-2147483648.0), Pack<T>{} + INT_CEILING<T>);
    // 0.5 with the sign of v.
    const Mask sign = Mask{} + Lanes<T>::SIGN;
    const Pack<T> half = (Pack<T>)(((Mask)v & sign) | (Mask)(Pack<T>{} + T(0.5)));
    return __builtin_convertvector(v + half, Ints);
}

// Magnitudes in zigzag form (2v, or -2v - 1 below zero), whose OR tells
// without a branch whether a signal is all zero (only 0 maps to 0; the one's
// complement magnitude of -1 alone would be 0 too) and, shifted right by
// one, bounds its largest one's complement magnitude (v, or -v - 1).
inline Ints Magnitudes(Ints v) { return (v << 1) ^ (v >> 31); }
inline uint32_t Magnitude(int32_t v) { return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31); }
// Whether the inputs whose Magnitudes ORed to all reach 2^limit_bits (32:
// no limit).
inline bool BeyondLimit(uint32_t all, int32_t limit_bits) { return limit_bits < 32 && ((all >> 1) >> limit_bits) != 0; }
inline uint32_t Reduce(Ints bits)
{
    int32_t all = 0;
    for (int k = 0; k < LANES; ++k) all |= bits[k];
    return static_cast<uint32_t>(all);
}

// out[k] = scale * in[k] for k < n; the inputs' magnitudes are ORed into
// bits.
template <typename T>
inline void LoadRun(const int32_t* __restrict in, int32_t n, T scale, T* __restrict out, Ints& bits)
{
    int32_t k = 0;
    for (; k + LANES <= n; k += LANES) {
        const Ints v = LoadPack<Ints>(in + k);
        bits |= Magnitudes(v);
        StorePack(out + k, scale * __builtin_convertvector(v, Pack<T>));
    }
    for (; k < n; ++k) {
        bits[0] |= static_cast<int32_t>(Magnitude(in[k]));
        out[k] = scale * static_cast<T>(in[k]);
    }
}

// out[k] = +0 for k < n, a vector at a time (a call of memset for the few
// values of one sample costs more than the stores).
template <typename T>
inline void ZeroRun(T* __restrict out, int32_t n)
{
    int32_t k = 0;
    for (; k + LANES <= n; k += LANES) StorePack(out + k, Pack<T>{});
    for (; k < n; ++k) out[k] = T(0);
}

// out[k] = the rounded scale * in[k] for k < n.
template <typename T>
inline void StoreRun(const T* __restrict in, int32_t n, T scale, int32_t* __restrict out)
{
    int32_t k = 0;
    for (; k + LANES <= n; k += LANES) StorePack(out + k, RoundToInts<T>(scale * LoadPack<Pack<T>>(in + k)));
    for (; k < n; ++k) out[k] = RoundToInt(scale * in[k]);
}

// The even and the odd lanes of a followed by b; and the inverse: the
// lanes of the first and the second half of a interleaved with b's.
#if KORVAX_LIFTING97_BYTES == 16
inline Ints EvenLanes(Ints a, Ints b) { return __builtin_shufflevector(a, b, 0, 2, 4, 6); }
inline Ints OddLanes(Ints a, Ints b) { return __builtin_shufflevector(a, b, 1, 3, 5, 7); }
inline Ints LowLanesMerged(Ints a, Ints b) { return __builtin_shufflevector(a, b, 0, 4, 1, 5); }
inline Ints HighLanesMerged(Ints a, Ints b) { return __builtin_shufflevector(a, b, 2, 6, 3, 7); }
#else
inline Ints EvenLanes(Ints a, Ints b) { return __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14); }
inline Ints OddLanes(Ints a, Ints b) { return __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15); }
inline Ints LowLanesMerged(Ints a, Ints b) { return __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11); }
inline Ints HighLanesMerged(Ints a, Ints b) { return __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15); }
#endif

// first[j] = in[2j], second[j] = in[2j + 1] (and first[n / 2] = in[n - 1]
// for odd n), as T: a row split by the kind of its samples; the inputs'
// magnitudes are ORed into bits.
template <typename T>
inline void LoadSplitRow(const int32_t* __restrict in, int32_t n, T* __restrict first, T* __restrict second, Ints& bits)
{
    const int32_t pairs = n >> 1;
    int32_t j = 0;
    for (; j + LANES <= pairs; j += LANES) {
        const Ints a = LoadPack<Ints>(in + 2 * j), b = LoadPack<Ints>(in + 2 * j + LANES);
        bits |= Magnitudes(a) | Magnitudes(b);
        StorePack(first + j, __builtin_convertvector(EvenLanes(a, b), Pack<T>));
        StorePack(second + j, __builtin_convertvector(OddLanes(a, b), Pack<T>));
    }
    for (; j < pairs; ++j) {
        bits[0] |= static_cast<int32_t>(Magnitude(in[2 * j]) | Magnitude(in[2 * j + 1]));
        first[j] = static_cast<T>(in[2 * j]);
        second[j] = static_cast<T>(in[2 * j + 1]);
    }
    if (n & 1) {
        bits[0] |= static_cast<int32_t>(Magnitude(in[n - 1]));
        first[pairs] = static_cast<T>(in[n - 1]);
    }
}

// A band of n samples of W lanes at `at`, with room for one sample before
// and one after.
template <typename T, int W>
inline void ExtendBand(T* at, int32_t n)
{
    std::memcpy(at - W, at, sizeof(T) * W);
    std::memcpy(at + n * W, at + (n - 1) * W, sizeof(T) * W);
}

// t[i] += c * (u[i + offset] + u[i + offset + 1]) for i < nt, lane by lane,
// u extended at both ends first.
template <typename T, int W>
inline void Step(T* __restrict t, int32_t nt, T* __restrict u, int32_t nu, int32_t offset, T c)
{
    ExtendBand<T, W>(u, nu);
    const T* a = u + offset * W;
    const int32_t n = nt * W;
    int32_t k = 0;
    for (; k + LANES <= n; k += LANES)
        StorePack(t + k, LoadPack<Pack<T>>(t + k) + c * (LoadPack<Pack<T>>(a + k) + LoadPack<Pack<T>>(a + k + W)));
    for (; k < n; ++k) t[k] = t[k] + c * (a[k] + a[k + W]);
}

// The neighbour offsets: a high-pass sample's left low-pass neighbour, a
// low-pass sample's left high-pass neighbour (odd: the parity of the
// signal's first coordinate).
inline int32_t PredictOffset(int32_t odd) { return -odd; }
inline int32_t UpdateOffset(int32_t odd) { return odd - 1; }

// The inverse's first step fused with loading its band: out[k] = scale *
// in[k] + c * (a[k] + a[k + W]) for k < n, each product and sum rounded as
// in LoadRun and Step; the inputs' magnitudes are ORed into bits.
template <typename T, int W>
inline void LoadRunStep(const int32_t* __restrict in, int32_t n, T scale, const T* a, T c, T* __restrict out, Ints& bits)
{
    int32_t k = 0;
    for (; k + LANES <= n; k += LANES) {
        const Ints v = LoadPack<Ints>(in + k);
        bits |= Magnitudes(v);
        const Pack<T> t = scale * __builtin_convertvector(v, Pack<T>);
        StorePack(out + k, t + c * (LoadPack<Pack<T>>(a + k) + LoadPack<Pack<T>>(a + k + W)));
    }
    for (; k < n; ++k) {
        bits[0] |= static_cast<int32_t>(Magnitude(in[k]));
        const T t = scale * static_cast<T>(in[k]);
        out[k] = t + c * (a[k] + a[k + W]);
    }
}

// A last step fused with storing its band: out[k] = the rounded scale *
// (t[k] + c * (a[k] + a[k + W])) for k < n (the inverse's scale is 1, which
// the compilers drop: the product is exact).
template <typename T, int W>
inline void StoreRunStep(const T* __restrict t, int32_t n, const T* a, T c, T scale, int32_t* __restrict out)
{
    int32_t k = 0;
    for (; k + LANES <= n; k += LANES)
        StorePack(out + k, RoundToInts<T>(scale * (LoadPack<Pack<T>>(t + k) +
                                                   c * (LoadPack<Pack<T>>(a + k) + LoadPack<Pack<T>>(a + k + W)))));
    for (; k < n; ++k) out[k] = RoundToInt(scale * (t[k] + c * (a[k] + a[k + W])));
}

// The inverse of LoadSplitRow with the last step, rounding: the high-pass
// values d[j] + c * (s[j - odd] + s[j - odd + 1]) and the low-pass s[j]
// merged into a row of n samples starting with the kind the parity gives,
// s extended.
template <typename T>
inline void StoreMergedRowStep(const T* __restrict s, const T* __restrict d, int32_t n, int32_t odd, T c,
                               int32_t* __restrict out)
{
    const int32_t pairs = n >> 1;
    const T* a = s - odd;
    int32_t j = 0;
    for (; j + LANES <= pairs; j += LANES) {
        const Ints low = RoundToInts<T>(LoadPack<Pack<T>>(s + j));
        const Ints high = RoundToInts<T>(LoadPack<Pack<T>>(d + j) +
                                         c * (LoadPack<Pack<T>>(a + j) + LoadPack<Pack<T>>(a + j + 1)));
        const Ints first = odd ? high : low, second = odd ? low : high;
        StorePack(out + 2 * j, LowLanesMerged(first, second));
        StorePack(out + 2 * j + LANES, HighLanesMerged(first, second));
    }
    for (; j < pairs; ++j) {
        const int32_t low = RoundToInt(s[j]), high = RoundToInt(d[j] + c * (a[j] + a[j + 1]));
        out[2 * j] = odd ? high : low;
        out[2 * j + 1] = odd ? low : high;
    }
    if (n & 1) out[n - 1] = odd ? RoundToInt(d[pairs] + c * (a[pairs] + a[pairs + 1])) : RoundToInt(s[pairs]);
}

// The scalings: forward low 1 / K and high K / 2, inverse their inverses.
template <typename T>
constexpr T FORWARD_LOW = T(1.0 / K);
template <typename T>
constexpr T FORWARD_HIGH = T(K / 2.0);
template <typename T>
constexpr T INVERSE_LOW = T(K);
template <typename T>
constexpr T INVERSE_HIGH = T(2.0 / K);

// Values of scratch a signal of n samples of W lanes needs: both bands with
// their extensions.
template <int W>
constexpr size_t ScratchValues(int32_t n)
{
    return (static_cast<size_t>(n) + 4) * W;
}

// The two bands in the scratch: s after one extension sample, d after s and
// its two.
template <typename T, int W>
struct Bands {
    T* s;
    T* d;
    Bands(T* scratch, int32_t nl) : s(scratch + W), d(scratch + (nl + 3) * W) {}
};

// A signal of n >= 2 samples of W lanes at plane, plane + stride, ...: the
// forward transform from natural order to low samples first, and the
// inverse. A row is W = 1 with stride 1, its samples split and merged a
// vector at a time. When an input's magnitude reaches 2^limit_bits (32: no
// limit) the signal is left untouched and the result is false: the caller
// then lifts it in double. A signal whose inputs are all zero has all-zero
// results, which it already holds: it is not lifted.
template <typename T, int W>
bool ForwardSignal(int32_t* plane, ptrdiff_t stride, int32_t n, int32_t odd, T* scratch, int32_t limit_bits)
{
    const int32_t nl = (n >> 1) + (n & 1 & (odd ^ 1));
    const int32_t nh = n - nl;
    Bands<T, W> b(scratch, nl);
    T* first = odd ? b.d : b.s;
    T* second = odd ? b.s : b.d;
    Ints bits = {};
    if (W == 1 && stride == 1) {
        LoadSplitRow(plane, n, first, second, bits);
    } else {
        for (int32_t p = 0; p < n; ++p)
            LoadRun(plane + p * stride, W, T(1), (p & 1 ? second : first) + (p >> 1) * W, bits);
    }
    const uint32_t all = Reduce(bits);
    if (BeyondLimit(all, limit_bits)) return false;
    if (all == 0) return true;
    // The first three steps, then the last with storing the low band.
    Step<T, W>(b.d, nh, b.s, nl, PredictOffset(odd), T(-ALPHA));
    Step<T, W>(b.s, nl, b.d, nh, UpdateOffset(odd), T(-BETA));
    Step<T, W>(b.d, nh, b.s, nl, PredictOffset(odd), T(GAMMA));
    ExtendBand<T, W>(b.d, nh);
    const T* update = b.d + UpdateOffset(odd) * W;
    if (W == 1 && stride == 1) {
        StoreRunStep<T, W>(b.s, nl, update, T(DELTA), FORWARD_LOW<T>, plane);
        StoreRun(b.d, nh, FORWARD_HIGH<T>, plane + nl);
    } else {
        for (int32_t i = 0; i < nh; ++i) StoreRun(b.d + i * W, W, FORWARD_HIGH<T>, plane + (nl + i) * stride);
        for (int32_t j = 0; j < nl; ++j)
            StoreRunStep<T, W>(b.s + j * W, W, update + j * W, T(DELTA), FORWARD_LOW<T>, plane + j * stride);
    }
    return true;
}

// The inverse loads the high band, then the low band with the first step
// (skipped when the high band is all zero: it would add -DELTA * (0 + 0) =
// -0 to each value, which leaves it as it is), lifts the middle two steps,
// and stores the low band with the high band's last step.
//
// high_written, when not null, tells which high-pass inputs the caller
// knows to be zero (0), so that they are not read: for a row, high_written[0]
// covers its whole high band; for a signal of several lanes, high_written[i]
// covers high sample i. A zero input loads as +0 either way.
template <typename T, int W>
bool InverseSignal(int32_t* plane, ptrdiff_t stride, int32_t n, int32_t odd, T* scratch, int32_t limit_bits,
                   const uint8_t* high_written = nullptr)
{
    const int32_t nl = (n >> 1) + (n & 1 & (odd ^ 1));
    const int32_t nh = n - nl;
    Bands<T, W> b(scratch, nl);
    const bool row = W == 1 && stride == 1;
    Ints low_bits = {}, high_bits = {};
    if (row && high_written != nullptr && high_written[0] == 0) ZeroRun(b.d, nh);
    else if (row) LoadRun(plane + nl, nh, INVERSE_HIGH<T>, b.d, high_bits);
    else
        for (int32_t i = 0; i < nh; ++i) {
            if (high_written != nullptr && high_written[i] == 0) ZeroRun(b.d + i * W, W);
            else LoadRun(plane + (nl + i) * stride, W, INVERSE_HIGH<T>, b.d + i * W, high_bits);
        }
    const uint32_t high = Reduce(high_bits);
    const T* update = b.d + UpdateOffset(odd) * W;
    if (high != 0) ExtendBand<T, W>(b.d, nh);
    if (row && high != 0) LoadRunStep<T, W>(plane, nl, INVERSE_LOW<T>, update, T(-DELTA), b.s, low_bits);
    else if (row) LoadRun(plane, nl, INVERSE_LOW<T>, b.s, low_bits);
    else
        for (int32_t j = 0; j < nl; ++j) {
            if (high != 0) LoadRunStep<T, W>(plane + j * stride, W, INVERSE_LOW<T>, update + j * W, T(-DELTA), b.s + j * W, low_bits);
            else LoadRun(plane + j * stride, W, INVERSE_LOW<T>, b.s + j * W, low_bits);
        }
    const uint32_t all = Reduce(low_bits) | high;
    if (BeyondLimit(all, limit_bits)) return false;
    if (all == 0) return true;
    Step<T, W>(b.d, nh, b.s, nl, PredictOffset(odd), T(-GAMMA));
    Step<T, W>(b.s, nl, b.d, nh, UpdateOffset(odd), T(BETA));
    ExtendBand<T, W>(b.s, nl);
    if (row) return StoreMergedRowStep(b.s, b.d, n, odd, T(ALPHA), plane), true;
    const T* predict = b.s + PredictOffset(odd) * W;
    for (int32_t p = 0; p < n; ++p) {
        const int32_t j = p >> 1;
        if ((p & 1) == odd) StoreRun(b.s + j * W, W, T(1), plane + p * stride);
        else StoreRunStep<T, W>(b.d + j * W, W, predict + j * W, T(ALPHA), T(1), plane + p * stride);
    }
    return true;
}

}  // namespace KORVAX_LIFTING97_ISA
}  // namespace korvax::lifting97
