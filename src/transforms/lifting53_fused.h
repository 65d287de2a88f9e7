// The 5/3 lifting (F.3.8) fused with the reordering of the signal: the
// forward form reads the signal in its natural order from the plane and
// writes the low results to `s` and the high ones to the scratch `d`; the
// inverse form reads the low and high parts from the plane and writes the
// restored low samples to the scratch `s` and the high ones to `d`. Each
// sample thus passes through memory half as often as with a separate
// reordering, which matters most for the 5/3, the encoder's filter.
//
// The outputs may be the plane itself, at their final places (s_out sample j
// at s + j * s_stride, and likewise d): the forward form writes low result j
// only after reading every sample at or before 2j + odd, which is all it
// still needs of rows up to j; the inverse form writes high result i at
// 2i + 1 - odd, past which no high sample it still has to read lies. A row
// (W = 1) goes through a separate scratch instead, so that its loops stay free
// of aliasing and vectorise.
//
// Same conventions as lifting.h: W lanes per sample, sample p of the plane
// signal at x + p * stride (STRIDE if not 0, else the run-time stride), parity
// `odd` of the first coordinate, ends by whole-sample symmetric extension.
// These are the 32-bit steps, for signals of two or more samples whose
// magnitudes lie below 2^SAFE_BITS_53; their results are those of
// lifting::Forward53 and Inverse53.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transforms/lifting.h"

namespace korvax::lifting {

template <int W, int STRIDE>
void Forward53Fused(const int32_t* x, ptrdiff_t run_stride, int32_t n, int32_t odd, int32_t* s, ptrdiff_t s_stride,
                    int32_t* d)
{
    const ptrdiff_t stride = STRIDE != 0 ? STRIDE : run_stride;
    const int32_t nl = LowCount(n, odd);
    const int32_t nh = n - nl;
    // d[i] sits at p = 2i + 1 - odd between the samples at p - 1 and p + 1;
    // at an end the one neighbour stands for both.
    RunStep(
        nh, odd, (n - 1 + odd) >> 1,
        [&](int32_t i) {
            const int32_t* c = x + (2 * i + 1 - odd) * stride;
            ApplyToSample<W, false>(d + i * W, c, c - stride, c + stride, Predict53{});
        },
        [&](int32_t i) {
            const int32_t p = 2 * i + 1 - odd;
            ApplyToSample<W, false>(d + i * W, x + p * stride, x + (p > 0 ? p - 1 : p + 1) * stride,
                                    x + (p + 1 < n ? p + 1 : p - 1) * stride, Predict53{});
        });
    // s[j] sits at p = 2j + odd between d[j - 1 + odd] and d[j + odd].
    RunStep(
        nl, 1 - odd, nh - odd,
        [&](int32_t j) {
            const int32_t* a = d + (j - 1 + odd) * W;
            ApplyToSample<W, false>(s + j * s_stride, x + (2 * j + odd) * stride, a, a + W, Update53{});
        },
        [&](int32_t j) {
            ApplyToSample<W, false>(s + j * s_stride, x + (2 * j + odd) * stride, d + ClampIndex(j - 1 + odd, nh) * W,
                                    d + ClampIndex(j + odd, nh) * W, Update53{});
        });
}

template <int W, int STRIDE>
void Inverse53Fused(const int32_t* x, ptrdiff_t run_stride, int32_t n, int32_t odd, int32_t* s, int32_t* d,
                    ptrdiff_t d_stride)
{
    const ptrdiff_t stride = STRIDE != 0 ? STRIDE : run_stride;
    const int32_t nl = LowCount(n, odd);
    const int32_t nh = n - nl;
    const int32_t* low = x;
    const int32_t* high = x + nl * stride;
    RunStep(
        nl, 1 - odd, nh - odd,
        [&](int32_t j) {
            const int32_t* a = high + (j - 1 + odd) * stride;
            ApplyToSample<W, false>(s + j * W, low + j * stride, a, a + stride, UndoUpdate53{});
        },
        [&](int32_t j) {
            ApplyToSample<W, false>(s + j * W, low + j * stride, high + ClampIndex(j - 1 + odd, nh) * stride,
                                    high + ClampIndex(j + odd, nh) * stride, UndoUpdate53{});
        });
    // d[i] between s[i - odd] and s[i + 1 - odd].
    RunStep(
        nh, odd, nl - 1 + odd,
        [&](int32_t i) {
            const int32_t* a = s + (i - odd) * W;
            ApplyToSample<W, false>(d + i * d_stride, high + i * stride, a, a + W, UndoPredict53{});
        },
        [&](int32_t i) {
            ApplyToSample<W, false>(d + i * d_stride, high + i * stride, s + ClampIndex(i - odd, nl) * W,
                                    s + ClampIndex(i + 1 - odd, nl) * W, UndoPredict53{});
        });
}

}  // namespace korvax::lifting
