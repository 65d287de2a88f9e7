// A lossless request holds every coding pass, however far the coded bytes
// pass the raw samples (one-sample code-blocks, one-sample precincts, a
// terminated segment per pass, markers per packet), or it fails with the
// reason: it never stops short of its passes with an inexact picture.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/codec_state.h"
#include "codestream/writer.h"
#include "settings_round_trip.h"

namespace korvax::test {
namespace {

struct LosslessCase {
    const char* name;
    int32_t width, height, components, precision;
    EncodeSettings settings;
};

EncodeSettings With(void (*set)(EncodeSettings&))
{
    EncodeSettings settings;
    set(settings);
    return settings;
}

TEST(LosslessEveryPass, NoiseWithFarMoreCodedBytesThanSamplesComesBackExactly)
{
    const LosslessCase cases[] = {
        {"2x2 precincts", 136, 136, 1, 8, With([](EncodeSettings& s) { s.precincts = {{1, 1}}; })},
        {"2x2 precincts, no levels", 252, 128, 1, 8, With([](EncodeSettings& s) {
             s.precincts = {{1, 1}};
             s.levels = 0;
         })},
        {"termall in 256 x 4 blocks, 16-bit RGB", 11, 651, 3, 16, With([](EncodeSettings& s) {
             s.block_width_exp = 8;
             s.block_height_exp = 2;
             s.cblk_style = CBLK_STYLE_TERMINATE_ALL;
         })},
        {"the same without the colour transform, in tiles", 11, 651, 3, 16, With([](EncodeSettings& s) {
             s.block_width_exp = 8;
             s.block_height_exp = 2;
             s.cblk_style = CBLK_STYLE_TERMINATE_ALL;
             s.use_mct = false;
             s.tile_width = 11;
             s.tile_height = 100;
         })},
        {"one-sample precincts, markers and index segments", 96, 40, 1, 8, With([](EncodeSettings& s) {
             s.precincts = {{0, 0}};
             s.levels = 0;
             s.block_width_exp = s.block_height_exp = 2;
             s.cblk_style = CBLK_STYLE_TERMINATE_ALL | CBLK_STYLE_BYPASS;
             s.sop = s.eph = s.plt = s.tlm = true;
             s.tile_width = s.tile_height = 17;
         })},
        // The PLT segments' room, reserved for three bytes a packet, is more
        // than a picture of one pixel takes with its segments and packets.
        {"one pixel with PLT segments", 1, 1, 3, 8, With([](EncodeSettings& s) { s.plt = true; })},
        {"lossy layers, then one of every pass", 136, 136, 1, 8, With([](EncodeSettings& s) {
             s.precincts = {{1, 1}};
             s.layer_bytes = {2000, 9000};
             s.lossless_last_layer = true;
         })},
    };
    for (const LosslessCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = PatternImage(c.width, c.height, c.components, c.precision, Pattern::NOISE, 3);
        for (OutputFormat format : {OutputFormat::CODESTREAM, OutputFormat::JP2}) {
            const RoundTrip trip = EncodeAndDecode(image, c.settings, format);
            ASSERT_TRUE(trip.encoded.Ok()) << trip.encoded.text;
            ASSERT_TRUE(trip.decoded.Ok()) << trip.decoded.text;
            EXPECT_EQ(trip.max_error, 0);
        }
    }
}

// Where the output cannot grow (a buffer of fixed size), a last layer that
// must take every pass is refused with the reason, not cut to a threshold.
TEST(LosslessEveryPass, AFixedOutputTooSmallForEveryPassIsRefused)
{
    Image image = PatternImage(64, 64, 1, 8, Pattern::NOISE, 7);
    for (bool last_of_several : {false, true}) {
        SCOPED_TRACE(last_of_several ? "after a lossy layer" : "one layer");
        EncodeSettings settings;
        if (last_of_several) {
            settings.layer_bytes = {1000};
            settings.lossless_last_layer = true;
        }
        CodingParameters params;
        ASSERT_TRUE(MakeCodingParameters(image, settings, params).Ok());
        ASSERT_TRUE(params.last_layer_every_pass);
        CodecHandle codec = CreateCodec();
        Image working = image;
        std::vector<uint8_t> buffer(3000);  // every pass of 4096 noise samples takes about 4300 bytes
        const int32_t length = EncodeCodestream(codec->codestream, working, params, buffer.data(),
                                                static_cast<int32_t>(buffer.size()));
        EXPECT_EQ(length, 0);
        EXPECT_EQ(codec->codestream.refusal.reason, Reason::BUDGET);
        EXPECT_NE(codec->codestream.refusal.text.find("every coding pass"), std::string::npos)
            << codec->codestream.refusal.text;
    }
}

}  // namespace
}  // namespace korvax::test
