// Ten decomposition levels and more. The band norms that weight the rate
// allocation's distortion (and set the 9/7's steps) came from tables of ten
// levels whose last level is 0.0 for HL, LH and HH, and deeper levels took
// that last entry: from the tenth level down the high bands weighed nothing,
// and no lossy file took a pass of theirs. An image origin that leaves the
// lowest band empty puts the picture's mean in such a band: a 513 x 100
// picture at (2, 0) with 10 levels decoded 107 grey levels too bright at 4
// bits per pixel, with either wavelet (found by the round-trip campaign).
#include <gtest/gtest.h>

#include <cmath>

#include "common/norms.h"
#include "settings_round_trip.h"

namespace korvax::test {
namespace {

// Beyond the tables a level's norm is twice the level's above, as within
// them from level 5 on (to 0.1 %): every band of every level weighs.
TEST(DeepLevels, BandNormsGoOnDoublingBelowTheTables)
{
    for (double (*norm)(int32_t, int32_t) : {Norm53, Norm97}) {
        for (int32_t orientation = 0; orientation < 4; ++orientation) {
            SCOPED_TRACE("orientation " + std::to_string(orientation));
            for (int32_t level = 6; level <= 32; ++level) {
                EXPECT_GT(norm(level, orientation), 0.0) << "level " << level;
                EXPECT_NEAR(norm(level, orientation) / norm(level - 1, orientation), 2.0, 0.01) << "level " << level;
            }
        }
    }
}

TEST(DeepLevels, LossyFilesOfTenLevelsKeepTheirDeepestBands)
{
    Image image = PatternImage(513, 100, 1, 8, Pattern::NOISE, 5);
    // Dark noise (0 to 31), far from the mid-grey an empty decode gives, and
    // more than 4 bits per pixel take.
    for (int32_t& v : image.components[0].samples) v /= 8;
    image.x0 = 2;
    image.x1 += 2;
    for (bool irreversible : {false, true}) {
        SCOPED_TRACE(irreversible ? "9/7" : "5/3");
        EncodeSettings settings;
        settings.levels = 10;
        settings.irreversible = irreversible;
        settings.layer_bytes = {513 * 100 / 2};  // 4 bits per pixel
        const RoundTrip trip = EncodeAndDecode(image, settings);
        ASSERT_TRUE(trip.encoded.Ok()) << trip.encoded.text;
        ASSERT_TRUE(trip.decoded.Ok()) << trip.decoded.text;
        EXPECT_GT(trip.psnr, 35.0);
        EXPECT_LE(trip.max_error, 8);
    }
}

}  // namespace
}  // namespace korvax::test
