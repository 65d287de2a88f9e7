// The 9/7 signals of lifting97.h in eight-lane vectors (AVX2), for the x86-64
// processors that have them. They run the same operations in the same order
// on every value as the four-lane kernels, without fused multiply-adds, so
// the results are the same bits either way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvax::lifting97 {

// Whether this build has the eight-lane kernels and the processor runs them.
bool HasWideKernels();

// As ForwardSignal and InverseSignal, for W = 1 (rows, stride 1) or W = 32
// (blocks of columns), T float or double.
template <typename T, int W>
bool ForwardSignalWide(int32_t* plane, ptrdiff_t stride, int32_t n, int32_t odd, T* scratch, int32_t limit_bits);
template <typename T, int W>
bool InverseSignalWide(int32_t* plane, ptrdiff_t stride, int32_t n, int32_t odd, T* scratch, int32_t limit_bits,
                       const uint8_t* high_written = nullptr);

}  // namespace korvax::lifting97
