// The 9/7 lifting (ISO/IEC 15444-1 F.4.8) in floating point, float or
// double, on a signal of W lanes per sample held in a scratch buffer.
//
// Every step is one loop over the W x n values of its band, four lanes a
// vector: with W = 1 (a row) the vectors run along the signal, with W a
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

#if !defined(__GNUC__)
#error "the lifting kernels use the vector extensions of GCC and Clang"
#endif

#pragma GCC diagnostic ignored "-Wpsabi"

namespace korvax::lifting97 {

// The lifting coefficients and the scaling K of the 9/7 filter (F.4.8.2).
constexpr double ALPHA = 1.586134342059924;
constexpr double BETA = 0.052980118572961;
constexpr double GAMMA = 0.882911075530934;
constexpr double DELTA = 0.443506852043971;
constexpr double K = 1.230174104914001;

// Four lanes of T, and four 32-bit integers.
template <typename T>
struct Lanes;
template <>
struct Lanes<float> {
    typedef float Pack __attribute__((vector_size(16)));
    typedef int32_t Mask __attribute__((vector_size(16)));
    static constexpr int32_t SIGN = INT32_MIN;
};
template <>
struct Lanes<double> {
    typedef double Pack __attribute__((vector_size(32)));
    typedef int64_t Mask __attribute__((vector_size(32)));
    static constexpr int64_t SIGN = INT64_MIN;
};
template <typename T>
using Pack = typename Lanes<T>::Pack;
typedef int32_t Int4 __attribute__((vector_size(16)));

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

// v held inside [low, high] lane by lane (never NaN here). SSE2 has the
// instructions; the compilers do not find them in the portable form.
template <typename T>
inline Pack<T> ClampPack(Pack<T> v, Pack<T> low, Pack<T> high)
{
#if defined(__SSE2__)
    if constexpr (sizeof(T) == 4) {
        __m128 x, l, h;
        std::memcpy(&x, &v, sizeof x), std::memcpy(&l, &low, sizeof l), std::memcpy(&h, &high, sizeof h);
        x = _mm_min_ps(_mm_max_ps(x, l), h);
        std::memcpy(&v, &x, sizeof v);
        return v;
    } else {
        __m128d x[2], l[2], h[2];
        std::memcpy(x, &v, sizeof x), std::memcpy(l, &low, sizeof l), std::memcpy(h, &high, sizeof h);
        for (int k = 0; k < 2; ++k) x[k] = _mm_min_pd(_mm_max_pd(x[k], l[k]), h[k]);
        std::memcpy(&v, x, sizeof v);
        return v;
    }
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
inline Int4 RoundToInts(Pack<T> v)
{
    using Mask = typename Lanes<T>::Mask;
    if constexpr (NEEDS_CLAMP<T>) v = ClampPack<T>(v, Pack<T>{} + T(-2147483648.0), Pack<T>{} + INT_CEILING<T>);
    // 0.5 with the sign of v.
    const Mask sign = Mask{} + Lanes<T>::SIGN;
    const Pack<T> half = (Pack<T>)(((Mask)v & sign) | (Mask)(Pack<T>{} + T(0.5)));
    return __builtin_convertvector(v + half, Int4);
}

// One's complement magnitudes (v, or -v - 1 below zero), whose OR bounds
// the largest input of a signal without a branch.
inline Int4 Magnitudes(Int4 v) { return v ^ (v >> 31); }
inline uint32_t Magnitude(int32_t v) { return static_cast<uint32_t>(v ^ (v >> 31)); }
inline uint32_t Reduce(Int4 bits) { return static_cast<uint32_t>(bits[0] | bits[1] | bits[2] | bits[3]); }

// out[k] = scale * in[k] for k < n; the inputs' magnitudes are ORed into
// bits.
template <typename T>
inline void LoadRun(const int32_t* __restrict in, int32_t n, T scale, T* __restrict out, Int4& bits)
{
    int32_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const Int4 v = LoadPack<Int4>(in + k);
        bits |= Magnitudes(v);
        StorePack(out + k, scale * __builtin_convertvector(v, Pack<T>));
    }
    for (; k < n; ++k) {
        bits[0] |= static_cast<int32_t>(Magnitude(in[k]));
        out[k] = scale * static_cast<T>(in[k]);
    }
}

// out[k] = the rounded scale * in[k] for k < n.
template <typename T>
inline void StoreRun(const T* __restrict in, int32_t n, T scale, int32_t* __restrict out)
{
    int32_t k = 0;
    for (; k + 4 <= n; k += 4) StorePack(out + k, RoundToInts<T>(scale * LoadPack<Pack<T>>(in + k)));
    for (; k < n; ++k) out[k] = RoundToInt(scale * in[k]);
}

// first[j] = in[2j], second[j] = in[2j + 1] (and first[n / 2] = in[n - 1]
// for odd n), as T: a row split by the kind of its samples; the inputs'
// magnitudes are ORed into bits.
template <typename T>
inline void LoadSplitRow(const int32_t* __restrict in, int32_t n, T* __restrict first, T* __restrict second, Int4& bits)
{
    const int32_t pairs = n >> 1;
    int32_t j = 0;
    for (; j + 4 <= pairs; j += 4) {
        const Int4 a = LoadPack<Int4>(in + 2 * j), b = LoadPack<Int4>(in + 2 * j + 4);
        bits |= Magnitudes(a) | Magnitudes(b);
        StorePack(first + j, __builtin_convertvector(__builtin_shufflevector(a, b, 0, 2, 4, 6), Pack<T>));
        StorePack(second + j, __builtin_convertvector(__builtin_shufflevector(a, b, 1, 3, 5, 7), Pack<T>));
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

// The inverse of LoadSplitRow, rounding: out[2j] = first[j], out[2j + 1] =
// second[j].
template <typename T>
inline void StoreMergedRow(const T* __restrict first, const T* __restrict second, int32_t n, int32_t* __restrict out)
{
    const int32_t pairs = n >> 1;
    int32_t j = 0;
    for (; j + 4 <= pairs; j += 4) {
        const Int4 a = RoundToInts<T>(LoadPack<Pack<T>>(first + j));
        const Int4 b = RoundToInts<T>(LoadPack<Pack<T>>(second + j));
        StorePack(out + 2 * j, __builtin_shufflevector(a, b, 0, 4, 1, 5));
        StorePack(out + 2 * j + 4, __builtin_shufflevector(a, b, 2, 6, 3, 7));
    }
    for (; j < pairs; ++j) {
        out[2 * j] = RoundToInt(first[j]);
        out[2 * j + 1] = RoundToInt(second[j]);
    }
    if (n & 1) out[n - 1] = RoundToInt(first[pairs]);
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
    for (; k + 4 <= n; k += 4)
        StorePack(t + k, LoadPack<Pack<T>>(t + k) + c * (LoadPack<Pack<T>>(a + k) + LoadPack<Pack<T>>(a + k + W)));
    for (; k < n; ++k) t[k] = t[k] + c * (a[k] + a[k + W]);
}

// The neighbour offsets: a high-pass sample's left low-pass neighbour, a
// low-pass sample's left high-pass neighbour (odd: the parity of the
// signal's first coordinate).
inline int32_t PredictOffset(int32_t odd) { return -odd; }
inline int32_t UpdateOffset(int32_t odd) { return odd - 1; }

// The four lifting steps on the split signal, without the scalings.
template <typename T, int W>
inline void ForwardSteps(T* s, int32_t nl, T* d, int32_t nh, int32_t odd)
{
    Step<T, W>(d, nh, s, nl, PredictOffset(odd), T(-ALPHA));
    Step<T, W>(s, nl, d, nh, UpdateOffset(odd), T(-BETA));
    Step<T, W>(d, nh, s, nl, PredictOffset(odd), T(GAMMA));
    Step<T, W>(s, nl, d, nh, UpdateOffset(odd), T(DELTA));
}

template <typename T, int W>
inline void InverseSteps(T* s, int32_t nl, T* d, int32_t nh, int32_t odd)
{
    Step<T, W>(s, nl, d, nh, UpdateOffset(odd), T(-DELTA));
    Step<T, W>(d, nh, s, nl, PredictOffset(odd), T(-GAMMA));
    Step<T, W>(s, nl, d, nh, UpdateOffset(odd), T(BETA));
    Step<T, W>(d, nh, s, nl, PredictOffset(odd), T(ALPHA));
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
// then lifts it in double.
template <typename T, int W>
bool ForwardSignal(int32_t* plane, ptrdiff_t stride, int32_t n, int32_t odd, T* scratch, int32_t limit_bits)
{
    const int32_t nl = (n >> 1) + (n & 1 & (odd ^ 1));
    const int32_t nh = n - nl;
    Bands<T, W> b(scratch, nl);
    T* first = odd ? b.d : b.s;
    T* second = odd ? b.s : b.d;
    Int4 bits = {};
    if (W == 1 && stride == 1) {
        LoadSplitRow(plane, n, first, second, bits);
    } else {
        for (int32_t p = 0; p < n; ++p)
            LoadRun(plane + p * stride, W, T(1), (p & 1 ? second : first) + (p >> 1) * W, bits);
    }
    if (limit_bits < 32 && (Reduce(bits) >> limit_bits) != 0) return false;
    ForwardSteps<T, W>(b.s, nl, b.d, nh, odd);
    if (W == 1 && stride == 1) {
        StoreRun(b.s, nl, FORWARD_LOW<T>, plane);
        StoreRun(b.d, nh, FORWARD_HIGH<T>, plane + nl);
    } else {
        for (int32_t j = 0; j < nl; ++j) StoreRun(b.s + j * W, W, FORWARD_LOW<T>, plane + j * stride);
        for (int32_t i = 0; i < nh; ++i) StoreRun(b.d + i * W, W, FORWARD_HIGH<T>, plane + (nl + i) * stride);
    }
    return true;
}

template <typename T, int W>
bool InverseSignal(int32_t* plane, ptrdiff_t stride, int32_t n, int32_t odd, T* scratch, int32_t limit_bits)
{
    const int32_t nl = (n >> 1) + (n & 1 & (odd ^ 1));
    const int32_t nh = n - nl;
    Bands<T, W> b(scratch, nl);
    Int4 bits = {};
    if (W == 1 && stride == 1) {
        LoadRun(plane, nl, INVERSE_LOW<T>, b.s, bits);
        LoadRun(plane + nl, nh, INVERSE_HIGH<T>, b.d, bits);
    } else {
        for (int32_t j = 0; j < nl; ++j) LoadRun(plane + j * stride, W, INVERSE_LOW<T>, b.s + j * W, bits);
        for (int32_t i = 0; i < nh; ++i) LoadRun(plane + (nl + i) * stride, W, INVERSE_HIGH<T>, b.d + i * W, bits);
    }
    if (limit_bits < 32 && (Reduce(bits) >> limit_bits) != 0) return false;
    InverseSteps<T, W>(b.s, nl, b.d, nh, odd);
    const T* first = odd ? b.d : b.s;
    const T* second = odd ? b.s : b.d;
    if (W == 1 && stride == 1) {
        StoreMergedRow(first, second, n, plane);
    } else {
        for (int32_t p = 0; p < n; ++p) StoreRun((p & 1 ? second : first) + (p >> 1) * W, W, T(1), plane + p * stride);
    }
    return true;
}

}  // namespace korvax::lifting97
