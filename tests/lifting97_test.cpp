// The eight-lane 9/7 kernels give the same bits as the four-lane ones on
// every kind of signal: rows and blocks of columns, both parities, lengths
// around the vector widths, float and double, inputs beyond float's limit,
// and the sparse signals of low rates (zero high bands, all zero).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "transforms/lifting97.h"
#include "transforms/lifting97_wide.h"

namespace korvax {
namespace {

// Which parts of a signal hold values: everything, the low-pass samples
// only (the high bands of a low rate), or nothing.
enum class Fill { ALL, LOW_ONLY, NONE };

std::vector<int32_t> MakeSignal(std::mt19937& random, int32_t n, int32_t lanes, int32_t odd, int32_t bits, Fill fill,
                                bool split)
{
    std::uniform_int_distribution<int32_t> value(-(1 << (bits - 1)), (1 << (bits - 1)) - 1);
    std::vector<int32_t> plane(static_cast<size_t>(n) * lanes);
    const int32_t nl = (n >> 1) + (n & 1 & (odd ^ 1));
    for (int32_t p = 0; p < n; ++p) {
        // Low-pass samples come first in a split (inverse) signal and at the
        // positions of the parity in natural (forward) order.
        const bool low = split ? p < nl : ((p & 1) == odd);
        const bool filled = fill == Fill::ALL || (fill == Fill::LOW_ONLY && low);
        for (int32_t x = 0; x < lanes; ++x) plane[static_cast<size_t>(p) * lanes + x] = filled ? value(random) : 0;
    }
    return plane;
}

template <typename T, int W>
void ExpectSameBits(std::mt19937& random, bool forward, int32_t n, int32_t odd, int32_t bits, Fill fill)
{
    const std::vector<int32_t> input = MakeSignal(random, n, W, odd, bits, fill, !forward);
    std::vector<int32_t> narrow = input, wide = input;
    std::vector<T> scratch(lifting97::ScratchValues<W>(n));
    const int32_t limit = sizeof(T) == 4 ? 24 : 32;
    const bool narrow_done = forward ? lifting97::ForwardSignal<T, W>(narrow.data(), W, n, odd, scratch.data(), limit)
                                     : lifting97::InverseSignal<T, W>(narrow.data(), W, n, odd, scratch.data(), limit);
    const bool wide_done = forward ? lifting97::ForwardSignalWide<T, W>(wide.data(), W, n, odd, scratch.data(), limit)
                                   : lifting97::InverseSignalWide<T, W>(wide.data(), W, n, odd, scratch.data(), limit);
    ASSERT_EQ(narrow_done, wide_done);
    ASSERT_EQ(narrow, wide) << (forward ? "forward" : "inverse") << " n " << n << " odd " << odd << " W " << W << " bits "
                            << bits << " T " << sizeof(T);
    if (fill == Fill::NONE || !narrow_done) {
        EXPECT_EQ(narrow, input);
    } else if (bits > 8) {
        EXPECT_NE(narrow, input);
    }
}

TEST(Lifting97, WideKernelsGiveTheSameBits)
{
    if (!lifting97::HasWideKernels()) GTEST_SKIP() << "no eight-lane kernels in this build or on this processor";
    std::mt19937 random(97);
    const int32_t lengths[] = {2, 3, 5, 8, 15, 16, 17, 31, 33, 47, 64, 77};
    for (bool forward : {false, true})
        for (int32_t n : lengths)
            for (int32_t odd : {0, 1})
                for (Fill fill : {Fill::ALL, Fill::LOW_ONLY, Fill::NONE}) {
                    // Small and large float inputs, and inputs past float's
                    // limit (refused in float, lifted in double).
                    for (int32_t bits : {8, 20, 26}) {
                        ExpectSameBits<float, 1>(random, forward, n, odd, bits, fill);
                        ExpectSameBits<float, 32>(random, forward, n, odd, bits, fill);
                    }
                    ExpectSameBits<double, 1>(random, forward, n, odd, 31, fill);
                    ExpectSameBits<double, 32>(random, forward, n, odd, 31, fill);
                }
}

// The lifting and its rounding (halves away from zero) are symmetric in
// sign, so a negated signal gives the negated result. Signals of zeros and
// ones, in both bands or in the high band alone, and their negations (zeros
// and -1, whose one's complement magnitudes are all 0) must both be lifted:
// neither may pass for all zero.
template <typename T, int W>
void ExpectNegationSymmetry(std::mt19937& random, int32_t n, int32_t odd, bool high_only, bool wide)
{
    std::bernoulli_distribution one(0.3);
    const int32_t nl = (n >> 1) + (n & 1 & (odd ^ 1));
    std::vector<int32_t> positive(static_cast<size_t>(n) * W);
    for (int32_t p = 0; p < n; ++p)
        for (int32_t x = 0; x < W; ++x)
            positive[static_cast<size_t>(p) * W + x] = (!high_only || p >= nl) && one(random) ? 1 : 0;
    positive[static_cast<size_t>(n - 1) * W] = 1;  // never all zero
    std::vector<int32_t> negative(positive.size());
    for (size_t i = 0; i < positive.size(); ++i) negative[i] = -positive[i];
    std::vector<T> scratch(lifting97::ScratchValues<W>(n));
    auto lift = [&](std::vector<int32_t>& v) {
        if constexpr (W == 1 || W == 32) {
            if (wide) return lifting97::InverseSignalWide<T, W>(v.data(), W, n, odd, scratch.data(), 24);
        }
        return lifting97::InverseSignal<T, W>(v.data(), W, n, odd, scratch.data(), 24);
    };
    const std::vector<int32_t> negative_input = negative;
    ASSERT_TRUE(lift(positive));
    ASSERT_TRUE(lift(negative));
    for (int32_t& v : negative) v = -v;
    EXPECT_EQ(negative, positive) << "n " << n << " odd " << odd << " W " << W << (high_only ? " high only" : "")
                                  << (wide ? " wide" : "");
    EXPECT_NE(negative_input, std::vector<int32_t>(negative.size(), 0));
}

TEST(Lifting97, NegatedSignalsGiveNegatedResults)
{
    std::mt19937 random(97);
    const bool has_wide = lifting97::HasWideKernels();
    for (int32_t n : {2, 3, 5, 8, 17, 40})
        for (int32_t odd : {0, 1})
            for (bool high_only : {false, true})
                for (bool wide : {false, true}) {
                    if (wide && !has_wide) continue;
                    ExpectNegationSymmetry<float, 1>(random, n, odd, high_only, wide);
                    ExpectNegationSymmetry<float, 32>(random, n, odd, high_only, wide);
                    ExpectNegationSymmetry<double, 4>(random, n, odd, high_only, false);
                }
}

// Float takes inputs whose one's complement magnitude is below 2^24 (so
// -2^24 still, -2^24 - 1 no longer) of either sign, in any place; past that
// the signal is refused and left as it is, for double to lift.
TEST(Lifting97, FloatLimitHoldsForEitherSignInAnyPlace)
{
    constexpr int32_t N = 9, W = 32;
    const int32_t limits[][2] = {{(1 << 24) - 1, 1}, {-(1 << 24), 1}, {1 << 24, 0}, {-(1 << 24) - 1, 0}};
    for (const auto& [value, accepted] : limits)
        for (int32_t place : {0, 4, N - 1}) {
            std::vector<int32_t> block(N * W, 3), row(N, 3);
            block[place * W + 17] = value;
            row[place] = value;
            const std::vector<int32_t> block_input = block, row_input = row;
            std::vector<float> scratch(lifting97::ScratchValues<W>(N));
            const bool block_done = lifting97::InverseSignal<float, W>(block.data(), W, N, 0, scratch.data(), 24);
            const bool row_done = lifting97::InverseSignal<float, 1>(row.data(), 1, N, 0, scratch.data(), 24);
            EXPECT_EQ(block_done, accepted != 0) << value << " at " << place;
            EXPECT_EQ(row_done, accepted != 0) << value << " at " << place;
            EXPECT_EQ(block == block_input, accepted == 0) << value << " at " << place;
            EXPECT_EQ(row == row_input, accepted == 0) << value << " at " << place;
        }
}

}  // namespace
}  // namespace korvax
