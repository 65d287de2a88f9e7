// Quality layers whose budgets do not grow: a layer with the budget of the
// one before it, or one whose budget holds not even its packets' headers,
// is an empty layer (legal, and what a list of rates that round to the same
// bytes asks for); only the last budget binds the file.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "api/container.h"
#include "settings_round_trip.h"

namespace korvax::test {
namespace {

DecodedImage DecodeLayers(const std::vector<uint8_t>& file, int32_t layers)
{
    CodecHandle codec = CreateCodec();
    DecodeOptions options;
    options.max_layers = layers;
    DecodedImage decoded;
    EXPECT_TRUE(Decode(*codec, file, options, decoded).Ok());
    return decoded;
}

TEST(LayerBudgets, AnEqualBudgetMakesAnEmptyLayer)
{
    const Image image = PatternImage(64, 48, 3, 8, Pattern::RAMP_NOISE, 2);
    // The equal pair below the last layer, and as the last two layers.
    for (const std::vector<int64_t>& budgets : {std::vector<int64_t>{500, 900, 900, 2000}, {500, 900, 900}}) {
        for (OutputFormat format : {OutputFormat::CODESTREAM, OutputFormat::JP2}) {
            SCOPED_TRACE(testing::Message() << budgets.size() << " layers, format " << static_cast<int>(format));
            EncodeSettings settings;
            settings.layer_bytes = budgets;
            const RoundTrip trip = EncodeAndDecode(image, settings, format);
            ASSERT_TRUE(trip.encoded.Ok()) << trip.encoded.text;
            const int64_t boxes = format == OutputFormat::JP2 ? Jp2WrapperBytes(image) : 0;
            EXPECT_LE(static_cast<int64_t>(trip.file.size()), budgets.back() + boxes);
            const DecodedImage two = DecodeLayers(trip.file, 2), three = DecodeLayers(trip.file, 3);
            ASSERT_EQ(two.components.size(), 3u);
            ASSERT_EQ(three.components.size(), 3u);
            for (size_t c = 0; c < 3; ++c) EXPECT_TRUE(two.components[c].samples == three.components[c].samples) << c;
        }
    }
}

// The rates of a small picture whose byte budgets round to the same
// numbers, and to less than the main header holds.
TEST(LayerBudgets, RatesThatRoundToTheSameBytesEncode)
{
    const Image image = PatternImage(153, 7, 1, 8, Pattern::NOISE, 8);
    EncodeSettings settings;
    for (double bpp : {0.0188, 0.0281, 0.0288, 1.34})
        settings.layer_bytes.push_back(static_cast<int64_t>(std::floor(bpp * 153 * 7 / 8)));
    ASSERT_EQ(settings.layer_bytes, (std::vector<int64_t>{2, 3, 3, 179}));
    const RoundTrip trip = EncodeAndDecode(image, settings);
    ASSERT_TRUE(trip.encoded.Ok()) << trip.encoded.text;
    EXPECT_LE(trip.file.size(), 179u);
    EXPECT_GE(trip.max_error, 0) << "decodes";
    // Lower layers that hold nothing at all may come from a budget of 0.
    settings.layer_bytes = {0, 0, 179};
    EXPECT_TRUE(EncodeAndDecode(image, settings).encoded.Ok());
}

TEST(LayerBudgets, FallingBudgetsAndALastOneBelowTwoBytesAreRefused)
{
    const Image image = PatternImage(16, 16, 1, 8, Pattern::NOISE, 1);
    EncodeSettings settings;
    settings.layer_bytes = {900, 800};
    EXPECT_EQ(EncodeAndDecode(image, settings).encoded.reason, Reason::INVALID_ARGUMENT);
    settings.layer_bytes = {0, 1};
    EXPECT_EQ(EncodeAndDecode(image, settings).encoded.reason, Reason::INVALID_ARGUMENT);
    settings.layer_bytes = {-1, 900};
    EXPECT_EQ(EncodeAndDecode(image, settings).encoded.reason, Reason::INVALID_ARGUMENT);
}

}  // namespace
}  // namespace korvax::test
