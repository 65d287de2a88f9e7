// Semantics of the shared integer helpers that the codec's exactness rests
// on: truncation toward zero, arithmetic shifts of negative values, 64-bit
// products, and no overflow near the int32 limits.
#include <gtest/gtest.h>

#include "common/int_math.h"

namespace korvax {
namespace {

struct DivCase {
    int32_t a, b, ceil_div, ceil_pow2, floor_pow2;
};

TEST(IntMath, DivisionsFollowTruncationAndArithmeticShifts)
{
    // CeilDiv truncates (a + b - 1) / b toward zero, so for negative a it is
    // not the mathematical ceiling; the power-of-two forms shift
    // arithmetically and round toward minus infinity.
    const DivCase cases[] = {
        {0, 1, 0, 0, 0},       {7, 2, 4, 4, 3},      {8, 2, 4, 4, 4},
        {-7, 2, -3, -3, -4},   {-8, 2, -3, -4, -4},  {-1, 4, 0, 0, -1},
        {-5, 4, 0, -1, -2},   {641, 2, 321, 321, 320},
    };
    for (const DivCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
        EXPECT_EQ(CeilDiv(c.a, c.b), c.ceil_div);
        if (c.b == 1 || c.b == 2 || c.b == 4) {
            int32_t k = c.b == 1 ? 0 : (c.b == 2 ? 1 : 2);
            EXPECT_EQ(CeilDivPow2(c.a, k), c.ceil_pow2);
            EXPECT_EQ(FloorDivPow2(c.a, k), c.floor_pow2);
        }
    }
}

TEST(IntMath, DivisionsDoNotOverflowNearTheLimits)
{
    EXPECT_EQ(CeilDiv(INT32_MAX, 2), 1073741824);
    EXPECT_EQ(CeilDiv(INT32_MAX, 1), INT32_MAX);
    EXPECT_EQ(CeilDivPow2(INT32_MAX, 31), 1);
    EXPECT_EQ(CeilDivPow2(INT32_MAX, 1), 1073741824);
    EXPECT_EQ(FloorDivPow2(INT32_MIN, 31), -1);
}

TEST(IntMath, MinMaxClampAbs)
{
    EXPECT_EQ(MinInt(-3, 2), -3);
    EXPECT_EQ(MaxInt(-3, 2), 2);
    EXPECT_EQ(ClampInt(-1, 0, 255), 0);
    EXPECT_EQ(ClampInt(256, 0, 255), 255);
    EXPECT_EQ(ClampInt(17, 0, 255), 17);
    EXPECT_EQ(AbsInt(-5), 5);
    EXPECT_EQ(AbsInt(5), 5);
    EXPECT_EQ(AbsInt(INT32_MIN), INT32_MAX);
}

TEST(IntMath, FloorLog2CountsHalvings)
{
    const int32_t values[][2] = {{-4, 0}, {0, 0},  {1, 0},  {2, 1},          {3, 1},
                                 {4, 2},  {63, 5}, {64, 6}, {INT32_MAX, 30}};
    for (const auto& v : values) EXPECT_EQ(FloorLog2(v[0]), v[1]) << v[0];
}

TEST(IntMath, FixMul13UsesTheFull64BitProductAndFloors)
{
    EXPECT_EQ(FixMul13(8192, 8192), 8192);
    EXPECT_EQ(FixMul13(100 << 13, 12993), 100 * 12993);
    // -1 * 1 / 8192 floors to -1, not 0: no rounding term, arithmetic shift.
    EXPECT_EQ(FixMul13(-1, 1), -1);
    EXPECT_EQ(FixMul13(-8193, 4096), -4097);
    // 2^30 * 13320 needs 44 bits before the shift.
    EXPECT_EQ(FixMul13(1 << 30, 13320), static_cast<int32_t>((int64_t{1} << 30) * 13320 >> 13));
    EXPECT_EQ(FixMul13(-(1 << 30), 13320), static_cast<int32_t>((-(int64_t{1} << 30) * 13320) >> 13));
}

}  // namespace
}  // namespace korvax
