// Ten decomposition levels and more. The band norms that weight the rate
// allocation's distortion (and set the 9/7's steps) came from tables of ten
// levels whose last level is 0.0 for HL, LH and HH, and deeper levels took
// that last entry: from the tenth level down the high bands weighed nothing,
// and no lossy file took a pass of theirs. An image origin that leaves the
// lowest band empty puts the picture's mean in such a band: a 513 x 100
// picture at (2, 0) with 10 levels decoded 107 grey levels too bright at 4
// bits per pixel, with either wavelet (found by the round-trip campaign).
//
// And 31 and 32 decomposition levels, the standard's most: after 32 levels of a
// tile-component of 64 samples, resolution r spans ceil(64 / 2^(32 - r))
// samples, so resolutions 0 to 26 are one sample each (their high bands
// empty) and the signal's detail lies in resolutions 27 to 32. This codec
// writes and reads that tree; a stream whose packets describe another tree
// leaves tile data unread, which is not decoded silently.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "codestream_edit.h"
#include "common/norms.h"
#include "settings_round_trip.h"
#include "test_support.h"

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

DecodedImage DecodeWith(const std::vector<uint8_t>& file, const DecodeOptions& options, Outcome& outcome)
{
    CodecHandle codec = CreateCodec();
    DecodedImage decoded;
    outcome = Decode(*codec, file, options, decoded);
    return decoded;
}

TEST(DeepLevels, ThirtyOneAndThirtyTwoLevelsRoundTripInEveryOrder)
{
    struct Shape {
        int32_t width, height, components;
        int32_t x0, y0;
    } shapes[] = {{1, 1, 1, 0, 0}, {3, 5, 3, 0, 0}, {64, 64, 1, 0, 0}, {129, 65, 3, 5, 3},
                  {40, 7, 1, 2147483000, 1073741824}};
    for (const Shape& shape : shapes) {
        Image image = PatternImage(shape.width, shape.height, shape.components, 8, Pattern::NOISE, 12);
        image.x0 = shape.x0;
        image.y0 = shape.y0;
        image.x1 = shape.x0 + shape.width;
        image.y1 = shape.y0 + shape.height;
        for (int32_t levels : {31, 32}) {
            for (int32_t order = PROGRESSION_LRCP; order <= PROGRESSION_CPRL; ++order) {
                SCOPED_TRACE(testing::Message() << shape.width << " x " << shape.height << " at " << shape.x0 << ", "
                                                << shape.y0 << ", " << levels << " levels, order " << order);
                EncodeSettings settings;
                settings.levels = levels;
                settings.progression = order;
                settings.tile_x0 = shape.x0 - shape.x0 % 16;
                settings.tile_y0 = shape.y0 - shape.y0 % 16;
                settings.tile_width = settings.tile_height = order == PROGRESSION_RPCL ? 32 : 0;
                const RoundTrip trip = EncodeAndDecode(image, settings);
                ASSERT_TRUE(trip.encoded.Ok()) << trip.encoded.text;
                ASSERT_TRUE(trip.decoded.Ok()) << trip.decoded.text;
                EXPECT_EQ(trip.max_error, 0);
            }
        }
    }
}

// The lowest resolutions of 32 levels over 64 samples are single samples
// up to resolution 26, and resolution 27 has two in each direction.
TEST(DeepLevels, TheLowResolutionsOfThirtyTwoLevelsAreSingleSamples)
{
    const Image image = PatternImage(64, 64, 1, 8, Pattern::NOISE, 21);
    EncodeSettings settings;
    settings.levels = 32;
    const RoundTrip trip = EncodeAndDecode(image, settings);
    ASSERT_TRUE(trip.encoded.Ok()) << trip.encoded.text;
    // Resolution r is the decode reduced by 32 - r.
    for (const auto& [reduce, side] : {std::pair{32, 1}, std::pair{7, 1}, std::pair{6, 1}, std::pair{5, 2},
                                       std::pair{1, 32}, std::pair{0, 64}}) {
        SCOPED_TRACE(testing::Message() << "reduce " << reduce);
        DecodeOptions options;
        options.reduce = reduce;
        Outcome outcome;
        const DecodedImage decoded = DecodeWith(trip.file, options, outcome);
        ASSERT_TRUE(outcome.Ok()) << outcome.text;
        EXPECT_EQ(decoded.x1 - decoded.x0, side);
        EXPECT_EQ(decoded.y1 - decoded.y0, side);
    }
}

// Bytes after a tile's last packet: its packets describe other code-blocks
// than its data holds. The decode is refused, or partial with the reason;
// filler bytes of one kind are padding and change nothing.
TEST(DeepLevels, TileDataLeftAfterTheLastPacketIsNotDecodedSilently)
{
    const Image image = PatternImage(32, 24, 1, 8, Pattern::RAMP_NOISE, 4);
    const RoundTrip trip = EncodeAndDecode(image, EncodeSettings{});
    ASSERT_TRUE(trip.encoded.Ok());
    for (const auto& [extra, refused] : {std::pair{std::vector<uint8_t>{0x12, 0x34, 0x56}, true},
                                         std::pair{std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00}, false},
                                         std::pair{std::vector<uint8_t>{0xFF, 0xFF}, false},
                                         std::pair{std::vector<uint8_t>{0xFF, 0x00}, true}}) {
        SCOPED_TRACE(testing::Message() << extra.size() << " bytes, the first " << int{extra[0]});
        Codestream parts = SplitCodestream(trip.file);
        ASSERT_EQ(parts.tile_parts.size(), 1u);
        std::vector<uint8_t>& data = parts.tile_parts[0].data;
        data.insert(data.end(), extra.begin(), extra.end());
        const std::vector<uint8_t> longer = JoinCodestream(parts);
        Outcome strict, partial;
        const DecodedImage whole = DecodeWith(longer, DecodeOptions{}, strict);
        DecodeOptions salvage;
        salvage.partial = true;
        const DecodedImage kept = DecodeWith(longer, salvage, partial);
        ASSERT_TRUE(partial.Ok()) << partial.text;
        ASSERT_EQ(kept.components.size(), 1u);
        EXPECT_TRUE(kept.components[0].samples == image.components[0].samples);
        if (refused) {
            EXPECT_EQ(strict.reason, Reason::DAMAGED);
            EXPECT_NE(strict.text.find("follow its last packet"), std::string::npos) << strict.text;
            EXPECT_TRUE(partial.partial);
            EXPECT_NE(partial.text.find("follow its last packet"), std::string::npos) << partial.text;
        } else {
            EXPECT_TRUE(strict.Ok()) << strict.text;
            EXPECT_FALSE(partial.partial);
        }
    }
}

// The streams of another writer in ../shared/interop-d: with 31 levels
// every sample comes back; the one of 32 levels places its resolutions
// otherwise than the standard's geometry and leaves all but 36 of its 4591
// bytes of tile data unread, so its decode is refused as damaged.
TEST(DeepLevels, AnotherWritersThirtyTwoLevelStreamIsRefusedWithTheReason)
{
    KORVAX_REQUIRE_SHARED("interop-d");
    const std::filesystem::path folder = SharedDir() / "interop-d";
    const ReferenceImage source = ReadPnm(folder / "d02_rev53_lossless_numrlvls32.pgm");
    ASSERT_EQ(source.width, 64);
    Outcome outcome;
    const DecodedImage exact = DecodeWith(ReadFileBytes(folder / "d02_rev53_lossless_numrlvls32.j2k"), {}, outcome);
    ASSERT_TRUE(outcome.Ok()) << outcome.text;
    ASSERT_EQ(exact.components.size(), 1u);
    EXPECT_TRUE(std::equal(source.samples.begin(), source.samples.end(), exact.components[0].samples.begin(),
                           exact.components[0].samples.end()));

    const std::vector<uint8_t> deep = ReadFileBytes(folder / "d01_rev53_lossless_numrlvls33.j2k");
    DecodeWith(deep, {}, outcome);
    EXPECT_EQ(outcome.reason, Reason::DAMAGED);
    EXPECT_NE(outcome.text.find("4555 of its 4591 bytes of packet data follow its last packet"), std::string::npos)
        << outcome.text;
    DecodeOptions salvage;
    salvage.partial = true;
    DecodeWith(deep, salvage, outcome);
    EXPECT_TRUE(outcome.Ok() && outcome.partial) << outcome.text;
}

}  // namespace
}  // namespace korvax::test
