// Integer and fixed-point helpers shared by every module.
//
// All helpers work on signed 32-bit values. Where an intermediate sum could
// leave the 32-bit range (a + b - 1 near INT32_MAX), it is formed in 64 bits,
// so the helpers never overflow; for every input whose 32-bit intermediate
// fits they give exactly the plain 32-bit result.
#pragma once

#include <cstdint>

namespace korvax {

inline int32_t MinInt(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t MaxInt(int32_t a, int32_t b) { return a > b ? a : b; }

inline int32_t ClampInt(int32_t a, int32_t low, int32_t high)
{
    if (a < low) return low;
    if (a > high) return high;
    return a;
}

// -INT32_MIN does not exist; it saturates to INT32_MAX instead of overflowing.
inline int32_t AbsInt(int32_t a)
{
    if (a >= 0) return a;
    return a == INT32_MIN ? INT32_MAX : -a;
}

// (a + b - 1) / b, quotient truncated toward zero, for b > 0.
inline int32_t CeilDiv(int32_t a, int32_t b)
{
    return static_cast<int32_t>((static_cast<int64_t>(a) + b - 1) / b);
}

// (a + 2^b - 1) >> b with an arithmetic shift, for 0 <= b <= 31.
inline int32_t CeilDivPow2(int32_t a, int32_t b)
{
    return static_cast<int32_t>((static_cast<int64_t>(a) + (int64_t{1} << b) - 1) >> b);
}

// a >> b with an arithmetic shift (rounds toward minus infinity), 0 <= b <= 31.
inline int32_t FloorDivPow2(int32_t a, int32_t b) { return a >> b; }

// How many times a can be halved while it is greater than 1; 0 for a <= 1.
inline int32_t FloorLog2(int32_t a)
{
    if (a <= 1) return 0;
    return 31 - __builtin_clz(static_cast<uint32_t>(a));
}

// The exact 64-bit product shifted right arithmetically by 13, truncated to
// 32 bits; no rounding term. Both operands carry 13 fractional bits or one
// of them is an integer.
inline int32_t FixMul13(int32_t a, int32_t b)
{
    return static_cast<int32_t>((static_cast<int64_t>(a) * b) >> 13);
}

}  // namespace korvax
