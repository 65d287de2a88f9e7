// Encoding to a PSNR: the search ends for every output format, the file it
// gives reaches the target, and a target beyond what every pass can give
// is refused with the PSNR that can be reached.
#include <gtest/gtest.h>

#include <string>

#include "api/container.h"
#include "settings_round_trip.h"

namespace korvax::test {
namespace {

// The search compares its budgets with plain codestreams: a JP2 file is the
// same codestream in its boxes, and the search ends also where a JP2
// file's boxes are a large part of the bytes (a single pixel).
TEST(PsnrTarget, EveryFormatEndsWithTheSameCodestreamAtTheTarget)
{
    struct Case {
        int32_t width, height, components, precision;
        Pattern pattern;
    } cases[] = {
        {1, 1, 1, 8, Pattern::NOISE},         {3, 5, 3, 4, Pattern::NOISE},
        {37, 23, 1, 16, Pattern::RAMP_NOISE}, {20, 12, 4, 12, Pattern::RAMP_NOISE},
        {64, 48, 3, 8, Pattern::RAMP_NOISE},
    };
    for (const Case& c : cases) {
        const Image image = PatternImage(c.width, c.height, c.components, c.precision, c.pattern, 9);
        for (bool irreversible : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.components << ", "
                                            << c.precision << " bits, " << (irreversible ? "9/7" : "5/3"));
            EncodeSettings settings;
            settings.irreversible = irreversible;
            const RoundTrip plain = EncodeAndDecode(image, settings, OutputFormat::CODESTREAM, 40.0);
            ASSERT_TRUE(plain.encoded.Ok()) << plain.encoded.text;
            EXPECT_GE(plain.psnr, 40.0);
            const RoundTrip boxed = EncodeAndDecode(image, settings, OutputFormat::JP2, 40.0);
            ASSERT_TRUE(boxed.encoded.Ok()) << boxed.encoded.text;
            EXPECT_EQ(boxed.file, WrapJp2(plain.file, image));
            const RoundTrip scrambled = EncodeAndDecode(image, settings, OutputFormat::SCRAMBLED, 40.0);
            ASSERT_TRUE(scrambled.encoded.Ok()) << scrambled.encoded.text;
            EXPECT_EQ(scrambled.psnr, plain.psnr);
        }
    }
}

// The 9/7's default steps leave every pass of noise short of a high target
// (8-bit noise: 58.7 dB, 2-bit noise: 15.5 dB); finer steps reach it.
TEST(PsnrTarget, TheIrreversiblePathReachesHighTargetsWithFinerSteps)
{
    struct Case {
        int32_t precision;
        double target;
    } cases[] = {{8, 60.0}, {8, 75.0}, {2, 50.0}, {1, 30.0}, {16, 110.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.precision << " bits, " << c.target << " dB");
        const Image image = PatternImage(48, 40, 1, c.precision, Pattern::NOISE, 4);
        EncodeSettings settings;
        settings.irreversible = true;
        const RoundTrip trip = EncodeAndDecode(image, settings, OutputFormat::CODESTREAM, c.target);
        ASSERT_TRUE(trip.encoded.Ok()) << trip.encoded.text;
        EXPECT_GE(trip.psnr, c.target);
    }
}

// Where even the finest steps that help leave every pass below the target
// (7 guard bits leave 16-bit samples fewer bit-planes for finer steps), the
// target is refused with what every pass reaches, and no file comes out.
TEST(PsnrTarget, ATargetBeyondEveryPassIsRefusedWithTheReachablePsnr)
{
    const Image image = PatternImage(40, 36, 3, 16, Pattern::RAMP_NOISE, 6);
    EncodeSettings settings;
    settings.irreversible = true;
    settings.guard_bits = 7;
    const RoundTrip trip = EncodeAndDecode(image, settings, OutputFormat::JP2, 180.0);
    EXPECT_EQ(trip.encoded.reason, Reason::LIMIT);
    EXPECT_NE(trip.encoded.text.find("180.00 dB is out of reach"), std::string::npos) << trip.encoded.text;
    EXPECT_NE(trip.encoded.text.find("every coding pass gives"), std::string::npos) << trip.encoded.text;
    EXPECT_TRUE(trip.file.empty());
}

}  // namespace
}  // namespace korvax::test
