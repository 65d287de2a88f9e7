// The smallest file of a picture of one tile (its headers and empty
// packets), the budgets around it, and a rate's budget for pictures whose
// headers do not fit in it: every size encodes at every rate, and a budget
// below the smallest file is refused. (With several tiles each tile gets its
// share of the budget by area, which may hold less than its own headers;
// PLT segments have their room reserved before the packets are known, a
// few bytes a packet more than they take.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/encode_parameters.h"
#include "korvax/codec.h"
#include "korvax/decode.h"
#include "settings_round_trip.h"

namespace korvax::test {
namespace {

Outcome EncodeAtBudget(const Image& original, EncodeSettings settings, int64_t bytes, std::vector<uint8_t>& file)
{
    CodecHandle codec = CreateCodec();
    settings.layer_bytes = {bytes};
    Image image = original;
    return EncodeWithSettings(*codec, image, settings, OutputFormat::CODESTREAM, file);
}

TEST(SmallestFile, IsTheLeastBudgetThatEncodes)
{
    struct Case {
        int32_t width, height, components, precision;
        EncodeSettings settings;
    } cases[] = {
        {1, 1, 1, 8, {}},
        {12, 10, 3, 8, {}},
        {33, 17, 4, 12, {}},
        {40, 30, 3, 8, [] {
             EncodeSettings s;
             s.irreversible = true;
             s.sop = s.eph = true;
             return s;
         }()},
        {20, 20, 1, 16, [] {
             EncodeSettings s;
             s.levels = 0;
             s.precincts = {PrecinctSize{2, 2}};
             return s;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.components << ", "
                                        << c.precision << " bits" << (c.settings.irreversible ? ", 9/7, SOP, EPH" : ""));
        const Image image = PatternImage(c.width, c.height, c.components, c.precision, Pattern::NOISE, 5);
        CodecHandle codec = CreateCodec();
        int64_t smallest = 0;
        ASSERT_TRUE(SmallestCodestreamBytes(*codec, image, c.settings, smallest).Ok());
        std::vector<uint8_t> file;
        // At the smallest file the picture encodes, to exactly that file
        // (nothing of it fits: it decodes flat), and a byte less does not.
        const Outcome at = EncodeAtBudget(image, c.settings, smallest, file);
        ASSERT_TRUE(at.Ok()) << at.text;
        EXPECT_EQ(int64_t(file.size()), smallest);
        const Outcome below = EncodeAtBudget(image, c.settings, smallest - 1, file);
        EXPECT_EQ(below.reason, Reason::BUDGET) << below.text;
        // A few bytes more is still within its budget, whatever fits.
        ASSERT_TRUE(EncodeAtBudget(image, c.settings, smallest + 7, file).Ok());
        EXPECT_LE(int64_t(file.size()), smallest + 7);
    }
}

TEST(SmallestFile, ARateBudgetHoldsTheHeadersOfSmallPictures)
{
    for (const auto& [width, height] : std::vector<std::pair<int32_t, int32_t>>{{1, 1}, {12, 10}, {32, 32}, {64, 64}}) {
        SCOPED_TRACE(testing::Message() << width << " x " << height);
        const Image image = PatternImage(width, height, 3, 8, Pattern::RAMP_NOISE, 3);
        CodecHandle codec = CreateCodec();
        const EncodeSettings settings;
        int64_t smallest = 0, target = 0;
        ASSERT_TRUE(SmallestCodestreamBytes(*codec, image, settings, smallest).Ok());
        ASSERT_TRUE(RateTarget(*codec, image, settings, 75, 0, target).Ok());
        const int64_t rate_bytes = int64_t{75} * width * height / 600;
        // The rate's bytes when they hold the headers, else the headers and
        // the rate's bytes on top.
        EXPECT_EQ(target, rate_bytes > smallest ? rate_bytes : smallest + rate_bytes);
        std::vector<uint8_t> file;
        const Outcome o = EncodeAtBudget(image, settings, target, file);
        ASSERT_TRUE(o.Ok()) << o.text;
        EXPECT_LE(int64_t(file.size()), target);
    }
    // Large pictures keep the rate's bytes exactly: the camera frames' files
    // stay as they were.
    const Image frame = PatternImage(640, 480, 3, 8, Pattern::RAMP_NOISE, 3);
    CodecHandle codec = CreateCodec();
    int64_t target = 0;
    ASSERT_TRUE(RateTarget(*codec, frame, EncodeSettings{}, 75, 100, target).Ok());
    EXPECT_EQ(target, 75 * 640 * 480 / 600 - 100);
}

TEST(SmallestFile, AReductionThatLeavesNoRowIsRefused)
{
    // 65534 x 13 from (1, 2) by 2^4: columns 1 to 4096, rows 1 to 1 (none).
    Image image = PatternImage(65533, 11, 1, 8, Pattern::RAMP_NOISE, 2);
    image.x0 = 1, image.y0 = 2, image.x1 = 65534, image.y1 = 13;
    CodecHandle codec = CreateCodec();
    std::vector<uint8_t> file;
    EncodeSettings settings;
    ASSERT_TRUE(EncodeWithSettings(*codec, image, settings, OutputFormat::CODESTREAM, file).Ok());
    for (int32_t reduce = 1; reduce <= 5; ++reduce) {
        DecodeOptions options;
        options.reduce = reduce;
        DecodedImage decoded;
        const Outcome o = Decode(*codec, file, options, decoded);
        // ceil(13 / 2^r) - ceil(2 / 2^r): 6, 3, 1 rows, then none.
        if (reduce <= 3) {
            EXPECT_TRUE(o.Ok()) << reduce << ": " << o.text;
        } else {
            EXPECT_EQ(o.reason, Reason::INVALID_ARGUMENT) << reduce;
            EXPECT_NE(o.text.find("reduce " + std::to_string(reduce) + " leaves nothing of the 65533 x 11 image"),
                      std::string::npos)
                << o.text;
            EXPECT_TRUE(decoded.components.empty());
        }
    }
}

}  // namespace
}  // namespace korvax::test
