// The eight-lane instance of the 9/7 kernels. This file alone is built with
// AVX2 (CMakeLists.txt), and without contraction into fused multiply-adds;
// the kernels live in their own namespace, so the four-lane ones built for
// every x86-64 processor are never replaced by these at link time. Builds
// for other targets get the four-lane code here, which is never chosen.
#include "transforms/lifting97_wide.h"

#include "common/cpu_features.h"

#if defined(__AVX2__)
#define KORVAX_LIFTING97_BYTES 32
#define KORVAX_LIFTING97_ISA wide
#endif
#include "transforms/lifting97.h"

namespace korvax::lifting97 {

bool HasWideKernels()
{
#if defined(__AVX2__)
    return CpuHasAvx2();
#else
    return false;
#endif
}

template <typename T, int W>
bool ForwardSignalWide(int32_t* plane, ptrdiff_t stride, int32_t n, int32_t odd, T* scratch, int32_t limit_bits)
{
    return ForwardSignal<T, W>(plane, stride, n, odd, scratch, limit_bits);
}

template <typename T, int W>
bool InverseSignalWide(int32_t* plane, ptrdiff_t stride, int32_t n, int32_t odd, T* scratch, int32_t limit_bits,
                       const uint8_t* high_written)
{
    return InverseSignal<T, W>(plane, stride, n, odd, scratch, limit_bits, high_written);
}

#define KORVAX_WIDE_SIGNALS(T, W)                                                                         \
    template bool ForwardSignalWide<T, W>(int32_t*, ptrdiff_t, int32_t, int32_t, T*, int32_t); \
    template bool InverseSignalWide<T, W>(int32_t*, ptrdiff_t, int32_t, int32_t, T*, int32_t, const uint8_t*);
KORVAX_WIDE_SIGNALS(float, 1)
KORVAX_WIDE_SIGNALS(float, 32)
KORVAX_WIDE_SIGNALS(double, 1)
KORVAX_WIDE_SIGNALS(double, 32)
#undef KORVAX_WIDE_SIGNALS

}  // namespace korvax::lifting97
