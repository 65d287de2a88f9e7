// The encoder's pass skipping at lossy rates writes exactly the bytes of the
// encode that codes every pass: a table of images, budgets, layers, tiles,
// wavelets, code-block sizes and styles and worker counts, each encoded
// both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/params.h"
#include "own_encode.h"

namespace korvax::test {
namespace {

// One row of the table. The name appears in the failure trace, and the settings are copied twice
// by the test with just skip_passes changed.
struct SkipCase {
    std::string name;
    OwnEncode settings;
};

// Starts with one tile covering the image; cases that need several tiles or layers change the copy
// returned here.
OwnEncode Settings(int32_t width, int32_t height, int32_t transform, int32_t budget)
{
    OwnEncode s;
    s.width = width;
    s.height = height;
    s.tile_width = width;
    s.tile_height = height;
    s.transform = transform;
    s.use_mct = 1;
    s.resolutions = 5;
    s.budget = budget;
    return s;
}

std::vector<SkipCase> Cases()
{
    std::vector<SkipCase> cases;
    for (const int32_t transform : {0, 1}) {
        const std::string wavelet = transform == 0 ? "97" : "53";
        for (const int32_t budget : {600, 2500, 9000, 30000}) {
            OwnEncode s = Settings(256, 192, transform, budget);
            cases.push_back({wavelet + "_budget" + std::to_string(budget), s});
            // push_back took a copy above, so the case already stored keeps its own thread count.
            s.threads = 4;
            cases.push_back({wavelet + "_budget" + std::to_string(budget) + "_threads4", s});
        }
        OwnEncode layered = Settings(256, 192, transform, 12000);
        layered.layers = 4;
        cases.push_back({wavelet + "_layers4", layered});
        // Neither side is a multiple of the tile size: 200 = 2 * 96 + 8 and 150 = 2 * 64 + 22.
        OwnEncode tiled = Settings(200, 150, transform, 8000);
        tiled.tile_width = 96;
        tiled.tile_height = 64;
        tiled.layers = 2;
        cases.push_back({wavelet + "_tiles_layers2", tiled});
        OwnEncode small_blocks = Settings(160, 120, transform, 3000);
        small_blocks.cblk_exp = 3;
        small_blocks.precinct_exp = 5;
        small_blocks.progression = PROGRESSION_RPCL;
        cases.push_back({wavelet + "_blocks8_precincts", small_blocks});
        // 200000 bytes for 128 * 96 = 12288 positions is over 16 bytes each, so this covers a
        // budget that hardly binds, on both wavelets.
        OwnEncode lossless = Settings(128, 96, transform, 200000);
        cases.push_back({wavelet + "_lossless", lossless});
        for (const int32_t style : {CBLK_STYLE_BYPASS, CBLK_STYLE_RESET | CBLK_STYLE_TERMINATE_ALL,
                                    CBLK_STYLE_PREDICTABLE | CBLK_STYLE_SEGMENTATION}) {
            OwnEncode styled = Settings(160, 120, transform, 3000);
            styled.cblk_style = style;
            cases.push_back({wavelet + "_style" + std::to_string(style), styled});
        }
    }
    return cases;
}

TEST(PassSkipping, WritesTheBytesOfTheFullEncode)
{
    for (const SkipCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Both copies set skip_passes explicitly, so the result does not depend on its default.
        OwnEncode full = c.settings;
        full.skip_passes = false;
        OwnEncode skipping = c.settings;
        skipping.skip_passes = true;
        const OwnEncoded expected = EncodeOwn(full);
        const OwnEncoded got = EncodeOwn(skipping);
        // Two empty outputs would compare equal and let the case pass without testing anything.
        ASSERT_FALSE(expected.bytes.empty());
        // Comparing inside EXPECT_TRUE makes a failure print the two lengths instead of both byte
        // arrays.
        EXPECT_TRUE(got.bytes == expected.bytes) << got.bytes.size() << " bytes against " << expected.bytes.size();
    }
}

}  // namespace
}  // namespace korvax::test
