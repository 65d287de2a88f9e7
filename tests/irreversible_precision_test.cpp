// The 9/7 path at 14 to 16 bits: the forward transform's coefficients,
// quantised by the steps the codestream signals, stay within the encoder's
// 32-bit arithmetic at every level count and with the colour transform, so
// that every pass gives back a near-exact picture and a budget gives what
// the 5/3 gives at least.
#include <gtest/gtest.h>

#include "korvax/encode.h"
#include "settings_round_trip.h"

namespace korvax::test {
namespace {

EncodeSettings Irreversible(int32_t levels, int32_t guard_bits = 2)
{
    EncodeSettings settings;
    settings.irreversible = true;
    settings.levels = levels;
    settings.guard_bits = guard_bits;
    return settings;
}

// Every pass of the 9/7 is within a few units of the 16-bit samples: the
// steps are below a sample at every level (with 2 guard bits at most 2^-7
// of one from five levels down; 7 guard bits leave room for coarser ones),
// so what is left is the rounding of the transforms.
TEST(Irreversible16Bit, EveryPassIsNearlyExactAtEveryLevelCount)
{
    for (int32_t precision : {14, 15, 16}) {
        for (int32_t components : {1, 3}) {
            const Image image = PatternImage(40, 36, components, precision, Pattern::RAMP_NOISE, 5);
            for (int32_t guard_bits : {1, 2, 7}) {
                for (int32_t levels : {0, 1, 2, 3, 5, 8, 9, 10, 17, 30}) {
                    SCOPED_TRACE(testing::Message() << precision << " bits, " << components << " components, "
                                                    << guard_bits << " guard bits, " << levels << " levels");
                    const RoundTrip trip = EncodeAndDecode(image, Irreversible(levels, guard_bits));
                    ASSERT_TRUE(trip.encoded.Ok()) << trip.encoded.text;
                    ASSERT_TRUE(trip.decoded.Ok()) << trip.decoded.text;
                    EXPECT_LE(trip.max_error, 8);
                }
            }
        }
    }
}

// The darkest picture has the largest coefficients a level shift gives:
// its low band, 2^15 on the 13 fractional bits of the 9/7 path, grows by
// the band's norm into the quantised value.
TEST(Irreversible16Bit, BlackPicturesDecodeBlackUnderABudget)
{
    for (const auto& [size, precision] : {std::pair{8, 16}, std::pair{16, 15}}) {
        const Image image = PatternImage(size, size, 1, precision, Pattern::ZERO, 0);
        for (int32_t levels = 0; levels <= 30; ++levels) {
            SCOPED_TRACE(testing::Message() << precision << " bits, " << levels << " levels");
            EncodeSettings settings = Irreversible(levels);
            settings.layer_bytes = {2000};
            const RoundTrip trip = EncodeAndDecode(image, settings);
            ASSERT_TRUE(trip.encoded.Ok()) << trip.encoded.text;
            EXPECT_LE(trip.max_error, 1);
        }
    }
}

// At a budget the 9/7 is at least about as good as the 5/3 on a smooth
// 16-bit picture, grey and in colour.
TEST(Irreversible16Bit, ABudgetGivesAtLeastTheQualityOfTheReversiblePath)
{
    for (int32_t components : {1, 3}) {
        const Image image = PatternImage(128, 96, components, 16, Pattern::RAMP_NOISE, 11);
        for (int32_t levels : {3, 5, 9}) {
            SCOPED_TRACE(testing::Message() << components << " components, " << levels << " levels");
            EncodeSettings settings = Irreversible(levels);
            settings.layer_bytes = {128 * 96 / 8 * components};
            const RoundTrip irreversible = EncodeAndDecode(image, settings);
            settings.irreversible = false;
            const RoundTrip reversible = EncodeAndDecode(image, settings);
            ASSERT_TRUE(irreversible.encoded.Ok() && reversible.encoded.Ok());
            EXPECT_GT(irreversible.psnr, reversible.psnr - 1.0);
            EXPECT_GT(irreversible.psnr, 60.0);
        }
    }
}

}  // namespace
}  // namespace korvax::test
