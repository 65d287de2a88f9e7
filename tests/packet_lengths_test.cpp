// PLT segments (the packets' lengths in each tile-part header) are written
// for any packets, however small: the room reserved for them before the
// tile is coded (three bytes a packet) is given back when they come out
// smaller. A tile whose packets were nearly all empty (one byte each, one
// byte of PLT each) asked the output for a negative room and was refused as
// "no room for the PLT segments" (found by the round-trip campaign: flat
// pictures, small tiles or precincts).
#include <gtest/gtest.h>

#include "settings_round_trip.h"

namespace korvax::test {
namespace {

TEST(PacketLengths, TilesOfEmptyPacketsKeepTheirPltSegments)
{
    const struct {
        const char* name;
        int32_t width, height;
        int32_t tile_width, tile_height;
        int32_t precinct_exp;  // 15: the default
        int64_t budget;  // 0: every pass
    } cases[] = {
        {"one-sample-wide tiles, every pass", 54, 6, 1, 5, 15, 0},
        {"8 x 8 precincts at a budget", 64, 64, 0, 0, 3, 1365},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EncodeSettings settings;
        settings.plt = true;
        settings.tile_width = c.tile_width;
        settings.tile_height = c.tile_height;
        if (c.precinct_exp != 15) settings.precincts = {{c.precinct_exp, c.precinct_exp}};
        if (c.budget > 0) settings.layer_bytes = {c.budget};
        const Image image = PatternImage(c.width, c.height, 1, 8, Pattern::ZERO, 1);
        const RoundTrip trip = EncodeAndDecode(image, settings);
        ASSERT_TRUE(trip.encoded.Ok()) << trip.encoded.text;
        ASSERT_TRUE(trip.decoded.Ok()) << trip.decoded.text;
        EXPECT_EQ(trip.max_error, 0);
        if (c.budget > 0) EXPECT_LE(static_cast<int64_t>(trip.file.size()), c.budget);
    }
}

}  // namespace
}  // namespace korvax::test
