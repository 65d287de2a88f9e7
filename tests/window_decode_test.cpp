// Decoding part of an image: a lower resolution (reduce), a window of the
// reference grid (region) and the first quality layers (max_layers), through
// Decode. A reduced lossless decode is the wavelet's low band; a window is
// exactly the same window cut from the whole decode, at every reduce; a tile
// outside the window is not read; a layer limit decodes as the stream cut to
// those layers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "api/encode_parameters.h"
#include "codestream/markers.h"
#include "codestream_edit.h"
#include "korvax/decode.h"
#include "own_encode.h"
#include "packet_layout.h"
#include "test_support.h"
#include "tile/tree_geometry.h"
#include "transforms/dwt.h"

namespace korvax {
namespace {

// Every call makes a codec of its own, so a comparison between two decodes cannot be helped or
// spoiled by state one of them left in a shared codec.
Outcome DecodeWith(const std::vector<uint8_t>& bytes, const DecodeOptions& options, DecodedImage& image)
{
    CodecHandle codec = CreateCodec();
    return Decode(*codec, bytes, options, image);
}

DecodeOptions Reduced(int32_t reduce)
{
    DecodeOptions options;
    options.reduce = reduce;
    return options;
}

// The corners stay on the full-size reference grid whatever `reduce` is, and x1, y1 lie just past
// the window, so 10 to 10 is empty.
DecodeOptions Windowed(int32_t reduce, int64_t x0, int64_t y0, int64_t x1, int64_t y1)
{
    return test::WindowOptions(reduce, x0, y0, x1, y1);
}

// Checks that `part` is `whole` cut to part's planes; the count of samples
// compared.
int64_t ExpectCutOf(const DecodedImage& part, const DecodedImage& whole)
{
    // The count lets callers demand that something was compared: two images without components
    // would pass every check here. The checks are EXPECTs because gtest's fatal ASSERTs cannot be
    // used in a function that returns a value.
    int64_t compared = 0;
    EXPECT_EQ(part.components.size(), whole.components.size());
    for (size_t c = 0; c < part.components.size() && c < whole.components.size(); ++c) {
        const DecodedComponent& p = part.components[c];
        const DecodedComponent& w = whole.components[c];
        EXPECT_GE(p.x0, w.x0);
        EXPECT_GE(p.y0, w.y0);
        EXPECT_LE(p.x0 + p.width, w.x0 + w.width);
        EXPECT_LE(p.y0 + p.height, w.y0 + w.height);
        EXPECT_EQ(p.samples.size(), static_cast<size_t>(p.width) * p.height);
        // The EXPECTs above report a plane that sticks out but do not stop, and the lookup in `w`
        // below would then read outside its samples.
        if (p.x0 < w.x0 || p.y0 < w.y0 || p.x0 + p.width > w.x0 + w.width || p.y0 + p.height > w.y0 + w.height)
            continue;
        // Mismatches are counted and reported once per component, so a badly wrong plane gives one
        // message instead of thousands.
        int64_t wrong = 0;
        for (int32_t y = 0; y < p.height; ++y) {
            for (int32_t x = 0; x < p.width; ++x) {
                const int32_t a = p.samples[static_cast<size_t>(y) * p.width + x];
                // Both planes carry their own origin, so the offset between them is added: with
                // p.x0 = 13 and w.x0 = 3, column 0 of the part is column 10 of the whole.
                const int32_t b = w.samples[static_cast<size_t>(y + p.y0 - w.y0) * w.width + (x + p.x0 - w.x0)];
                wrong += a != b;
                ++compared;
            }
        }
        EXPECT_EQ(wrong, 0) << "component " << c << " of a " << p.width << " x " << p.height << " window at ("
                            << p.x0 << ", " << p.y0 << ")";
    }
    return compared;
}

// Windows of an image's reference grid: corners, across tile borders, one
// sample, the whole image, partly outside it.
std::vector<Rect64> WindowsOf(int64_t x0, int64_t y0, int64_t x1, int64_t y1)
{
    const int64_t w = x1 - x0, h = y1 - y0;
    // For an image from (0, 0) to (90, 60) these are 0,0 to 30,15; 30,20 to 61,40; 45,30 to 46,31;
    // 83,55 to 190,160; 0,12 to 90,15; and the whole. The fifth starts at 0 and not at x0, so it
    // begins left of an image with an offset. The image must be at least 3 wide and 4 high, or the
    // first window is empty.
    return {
        {x0, y0, x0 + w / 3, y0 + h / 4},
        {x0 + w / 3, y0 + h / 3, x0 + 2 * w / 3 + 1, y0 + 2 * h / 3},
        {x0 + w / 2, y0 + h / 2, x0 + w / 2 + 1, y0 + h / 2 + 1},
        {std::max(x0, x1 - 7), std::max(y0, y1 - 5), x1 + 100, y1 + 100},
        {0, y0 + h / 5, x1, y0 + h / 5 + 3},
        {x0, y0, x1, y1},
    };
}

// Every window at every reduce the stream has, against the same reduce's
// whole decode; the samples compared.
int64_t CheckWindows(const std::vector<uint8_t>& bytes, int32_t levels, const std::string& name)
{
    int64_t compared = 0;
    // `levels` is itself tried, so it must be the highest reduce the stream can be decoded at, one
    // less than its resolutions.
    for (int32_t reduce = 0; reduce <= levels; ++reduce) {
        DecodedImage whole;
        Outcome outcome = DecodeWith(bytes, Reduced(reduce), whole);
        EXPECT_TRUE(outcome.Ok()) << name << " reduce " << reduce << ": " << outcome.text;
        if (!outcome.Ok()) continue;
        // Windows are given on the reference grid, while the corners of `whole` are already
        // divided by the reduce. The unreduced decode supplies the extent to cut the windows from.
        DecodedImage full;
        EXPECT_TRUE(DecodeWith(bytes, {}, full).Ok());
        for (const Rect64& window : WindowsOf(full.x0, full.y0, full.x1, full.y1)) {
            SCOPED_TRACE(name + " reduce " + std::to_string(reduce) + " window " + std::to_string(window.x0) + "," +
                         std::to_string(window.y0) + " to " + std::to_string(window.x1) + "," +
                         std::to_string(window.y1));
            DecodedImage part;
            outcome = DecodeWith(bytes, Windowed(reduce, window.x0, window.y0, window.x1, window.y1), part);
            EXPECT_TRUE(outcome.Ok()) << outcome.text;
            if (!outcome.Ok()) continue;
            // The window is clipped to the image first and its corners are then rounded up: 3 to
            // 28 at reduce 2 becomes 1 to 7. A one-sample window may vanish, as 41 to 42 at reduce
            // 3 gives 6 to 6; it must still decode, and adds nothing to the count.
            EXPECT_EQ(part.x0, CeilShift(std::max(window.x0, full.x0), reduce));
            EXPECT_EQ(part.x1, CeilShift(std::min(window.x1, full.x1), reduce));
            compared += ExpectCutOf(part, whole);
        }
    }
    return compared;
}

// Settings shared by the tests: `transform` 1 is the lossless 5/3 wavelet, 0 the 9/7. The odd
// origin lies inside the first tile, so border tiles are partial and corners need rounding at each
// reduce above 0.
test::OwnEncode Tiled(int32_t transform)
{
    test::OwnEncode s;
    s.width = 77;
    s.height = 61;
    s.x0 = 3;
    s.y0 = 5;
    s.tile_width = 24;
    s.tile_height = 20;
    // Four resolutions are three wavelet levels, which makes 3 the highest valid reduce.
    s.resolutions = 4;
    s.transform = transform;
    s.use_mct = 1;
    s.layers = 2;
    s.cblk_exp = 2;
    // The 5/3 stream needs room for all its data, since the low band test expects exact samples
    // from it.
    s.budget = transform == 1 ? 60000 : 20000;
    return s;
}

TEST(WindowDecode, ReducedLosslessDecodeIsTheLowBand)
{
    test::OwnEncode settings = Tiled(1);
    // One component without the colour transform keeps the expected values simple: they come
    // straight from the source samples through the wavelet alone.
    settings.components = 1;
    settings.use_mct = 0;
    test::OwnEncoded encoded = test::EncodeOwn(settings);
    ASSERT_FALSE(encoded.bytes.empty());
    const Image& image = *encoded.image;
    CodingParameters grid;
    grid.tile_width = settings.tile_width;
    grid.tile_height = settings.tile_height;
    // Tiles are counted from the grid's origin, not the image's, rounding up: an x1 of 80 with
    // tiles 24 wide gives (80 + 23) / 24 = 4.
    grid.tiles_wide = (image.x1 + grid.tile_width - 1) / grid.tile_width;
    grid.tiles_high = (image.y1 + grid.tile_height - 1) / grid.tile_height;
    for (int32_t reduce = 0; reduce < settings.resolutions; ++reduce) {
        SCOPED_TRACE("reduce " + std::to_string(reduce));
        DecodedImage decoded;
        ASSERT_TRUE(DecodeWith(encoded.bytes, Reduced(reduce), decoded).Ok());
        const DecodedComponent& plane = decoded.components[0];
        EXPECT_EQ(decoded.x0, CeilShift(image.x0, reduce));
        EXPECT_EQ(decoded.x1, CeilShift(image.x1, reduce));
        EXPECT_EQ(plane.x0, CeilShift(image.x0, reduce));
        // The size is the difference of the rounded corners, not the rounded size: 3 to 80 at
        // reduce 3 is 10 - 1 = 9 wide, while 77 / 8 rounded up would be 10.
        EXPECT_EQ(plane.width, CeilShift(image.x1, reduce) - CeilShift(image.x0, reduce));
        EXPECT_EQ(plane.height, CeilShift(image.y1, reduce) - CeilShift(image.y0, reduce));
        // Each tile's forward transform to `reduce` levels leaves its low
        // band where the reduced tile goes.
        int64_t wrong = 0;
        for (int32_t t = 0; t < grid.tiles_wide * grid.tiles_high; ++t) {
            const Rect64 tile = TileRect(image, grid, t);
            const int32_t w = static_cast<int32_t>(tile.Width()), h = static_cast<int32_t>(tile.Height());
            // The tile is copied out with 128 taken off, the level shift of unsigned 8-bit
            // samples, because the codec's wavelet runs on values centred on zero.
            std::vector<int32_t> samples(static_cast<size_t>(w) * h);
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x)
                    samples[static_cast<size_t>(y) * w + x] =
                        image.components[0].samples[static_cast<size_t>(tile.y0 + y - image.y0) * (image.x1 - image.x0) +
                                                    (tile.x0 + x - image.x0)] -
                        128;
            DwtScratch scratch;
            // The absolute corners are passed because the parity of a sample's coordinate decides
            // whether it goes to the low or the high band. At reduce 0 no level is run.
            ForwardDwt53(scratch, samples.data(), static_cast<int32_t>(tile.x0), static_cast<int32_t>(tile.y0),
                         static_cast<int32_t>(tile.x1), static_cast<int32_t>(tile.y1), reduce);
            // Tile 24,20 to 48,40 at reduce 2 gives 6,5 to 12,10. Neighbouring tiles round their
            // shared border alike, so the low bands meet without gap or overlap.
            const Rect64 low{CeilShift(tile.x0, reduce), CeilShift(tile.y0, reduce), CeilShift(tile.x1, reduce),
                             CeilShift(tile.y1, reduce)};
            for (int64_t y = low.y0; y < low.y1; ++y) {
                for (int64_t x = low.x0; x < low.x1; ++x) {
                    // The low band sits in the top left corner of the tile's buffer, with rows
                    // still `w` apart. The filter can overshoot the sample range, hence the clamp
                    // that matches the decoder's output.
                    const int32_t expected = std::clamp(samples[static_cast<size_t>((y - low.y0) * w + (x - low.x0))] + 128, 0, 255);
                    wrong += plane.samples[static_cast<size_t>((y - plane.y0) * plane.width + (x - plane.x0))] != expected;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(WindowDecode, WindowsAreCutsOfTheWholeDecodeAtEveryReduce)
{
    int64_t compared = 0;
    // Equality is exact for the 9/7 too, so a window must go through the same arithmetic as the
    // whole decode, not just come close.
    for (int32_t transform : {1, 0}) {
        test::OwnEncoded encoded = test::EncodeOwn(Tiled(transform));
        ASSERT_FALSE(encoded.bytes.empty());
        compared += CheckWindows(encoded.bytes, 3, transform == 1 ? "5/3 tiles" : "9/7 tiles");
    }
    // With sub-sampling the component planes have coordinates of their own, coarser than the grid
    // the window is given on.
    test::OwnEncode sub = Tiled(1);
    sub.dx = 2;
    sub.dy = 3;
    sub.use_mct = 0;
    sub.precinct_exp = 2;
    sub.progression = PROGRESSION_CPRL;
    test::OwnEncoded subsampled = test::EncodeOwn(sub);
    ASSERT_FALSE(subsampled.bytes.empty());
    compared += CheckWindows(subsampled.bytes, 3, "sub-sampled, precincts");
    // A floor on the samples compared keeps the test from passing on windows that came out empty.
    EXPECT_GT(compared, 50000);
}

// A 9/7 signal (a row, or a block of columns) was lifted in float unless its
// values reached the float bound, then in double. A window's decode leaves
// the code-blocks it does not need as zeros, so a row whose large values lie
// outside the window was lifted in float there and in double in the whole
// decode: samples of the window came out one apart above 10 bits (the
// campaign's 16-bit colour cases). Noise of every value left, and right
// noise whose coefficients stay just below the float bound.
TEST(WindowDecode, HighPrecision97WindowsAreCutsOfTheWholeDecode)
{
    const int32_t width = 512, height = 192;
    for (int32_t precision : {13, 16}) {
        SCOPED_TRACE(std::to_string(precision) + " bits");
        Image image;
        image.x1 = width;
        image.y1 = height;
        image.num_components = 1;
        ImageComponent component;
        component.precision = precision;
        const int32_t peak = (1 << precision) - 1;
        uint32_t noise = 12345;
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                noise = noise * 1664525u + 1013904223u;
                const int32_t loud = static_cast<int32_t>((noise >> 8) % static_cast<uint32_t>(peak + 1));
                const int32_t quiet = (peak + 1) / 2 - 800 + static_cast<int32_t>((noise >> 8) % 1600);
                component.samples.push_back(x < width / 2 ? loud : quiet);
            }
        }
        image.components.push_back(std::move(component));
        EncodeSettings settings;
        settings.irreversible = true;
        std::vector<uint8_t> file;
        CodecHandle codec = CreateCodec();
        ASSERT_TRUE(EncodeWithSettings(*codec, image, settings, OutputFormat::CODESTREAM, file).Ok());
        for (int32_t reduce : {0, 1}) {
            DecodedImage whole, part;
            ASSERT_TRUE(DecodeWith(file, Reduced(reduce), whole).Ok());
            ASSERT_TRUE(DecodeWith(file, Windowed(reduce, width / 2 + 40, 16, width - 8, height - 16), part).Ok());
            EXPECT_GT(ExpectCutOf(part, whole), 10000 >> (2 * reduce));
        }
    }
}

TEST(WindowDecode, WindowsOfOtherEncodersCodestreams)
{
    KORVAX_REQUIRE_SHARED("conformance");
    int64_t compared = 0;
    int32_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(test::SharedDir() / "conformance")) {
        if (entry.path().extension() != ".j2k") continue;
        std::vector<uint8_t> bytes = test::ReadFileBytes(entry.path());
        DecodedImage whole;
        if (!DecodeWith(bytes, {}, whole).Ok()) continue;
        // The usable reduces are found by trying, up to 3, and stop at the first refusal.
        // CheckWindows treats a failed decode as an error, so it may only be given reduces known
        // to work.
        int32_t levels = 0;
        DecodedImage probe;
        while (levels < 3 && DecodeWith(bytes, Reduced(levels + 1), probe).Ok()) ++levels;
        compared += CheckWindows(bytes, levels, entry.path().filename().string());
        ++files;
    }
    EXPECT_GE(files, 5);
    EXPECT_GT(compared, 0);
}

TEST(WindowDecode, TilesOutsideTheWindowAreNotRead)
{
    test::OwnEncoded encoded = test::EncodeOwn(Tiled(0));
    ASSERT_FALSE(encoded.bytes.empty());
    // Taking the number of tile parts less one as the last tile's index holds only while each tile
    // has a single tile part.
    test::Codestream cs = test::SplitCodestream(encoded.bytes);
    // The last tile's packets become nonsense.
    for (test::TilePart& part : cs.tile_parts)
        if (part.tile == static_cast<int32_t>(cs.tile_parts.size()) - 1)
            std::fill(part.data.begin(), part.data.end(), uint8_t{0xFF});
    const std::vector<uint8_t> damaged = test::JoinCodestream(cs);
    DecodedImage image;
    // The whole decode has to fail, which proves that the damage matters and that the window's
    // success comes from leaving that tile alone.
    EXPECT_FALSE(DecodeWith(damaged, {}, image).Ok());
    DecodedImage whole, part;
    ASSERT_TRUE(DecodeWith(encoded.bytes, {}, whole).Ok());
    // With tiles of 24 x 20 this window touches only tile columns 0 and 1 and rows 0 and 1, away
    // from the damaged tile at the bottom right.
    Outcome outcome = DecodeWith(damaged, Windowed(0, 10, 8, 40, 30), part);
    ASSERT_TRUE(outcome.Ok()) << outcome.text;
    EXPECT_GT(ExpectCutOf(part, whole), 0);
}

// The process-wide count of reconstructed tiles grows by the tiles a window
// meets (the grid of Tiled: 24 x 20 tiles from the origin, the image from
// (3, 5) to (80, 66), so 4 x 4 tiles), by every tile for a whole decode, at
// any reduce.
TEST(WindowDecode, TilesDecodedCountsTheTilesTheWindowMeets)
{
    test::OwnEncoded encoded = test::EncodeOwn(Tiled(0));
    ASSERT_FALSE(encoded.bytes.empty());
    struct Case {
        bool whole;
        int32_t reduce;
        Rect64 window;
        uint64_t tiles;
    };
    const Case cases[] = {
        {true, 0, {}, 16},
        {true, 2, {}, 16},
        {false, 0, {10, 8, 40, 30}, 4},
        {false, 0, {50, 45, 51, 46}, 1},
        {false, 1, {24, 20, 48, 40}, 1},
        {false, 0, {23, 19, 25, 21}, 4},
        {false, 0, {0, 0, 80, 21}, 8},
        // At reduce 2 the window starts at column ceil(70 / 4) = 18, where
        // the third tile column (48 to 72, so 12 to 18) has ended.
        {false, 2, {70, 50, 200, 200}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("window " + std::to_string(c.window.x0) + "," + std::to_string(c.window.y0) + " to " +
                     std::to_string(c.window.x1) + "," + std::to_string(c.window.y1) + " reduce " +
                     std::to_string(c.reduce));
        const DecodeOptions options = c.whole ? Reduced(c.reduce)
                                              : Windowed(c.reduce, c.window.x0, c.window.y0, c.window.x1, c.window.y1);
        const uint64_t before = TilesDecoded();
        DecodedImage image;
        ASSERT_TRUE(DecodeWith(encoded.bytes, options, image).Ok());
        EXPECT_EQ(TilesDecoded() - before, c.tiles);
    }
}

// The stream cut to its first layers' packets, with COD saying so.
std::vector<uint8_t> FirstLayers(const std::vector<uint8_t>& bytes, int32_t layers)
{
    test::Packing cut;
    cut.place = test::HeaderPlace::IN_PACKETS;
    cut.layer_limit = layers;
    test::Codestream cs = test::SplitCodestream(test::RepackCodestream(bytes, cut));
    auto set_layers = [&](std::vector<test::Segment>& segments) {
        for (test::Segment& s : segments) {
            if (s.code != MARKER_COD) continue;
            // Bytes 2 and 3 of a COD body hold the layer count, high byte first: 300 would be 1
            // and 44. If it kept the old count, the decoder would look for packets that were cut
            // out.
            s.body[2] = static_cast<uint8_t>(layers >> 8);
            s.body[3] = static_cast<uint8_t>(layers);
        }
    };
    set_layers(cs.main_header);
    // A COD in a tile's header overrides the main one, so both places need the new count.
    for (test::TilePart& part : cs.tile_parts) set_layers(part.header);
    return test::JoinCodestream(cs);
}

TEST(WindowDecode, LayerLimitDecodesAsTheStreamCutToThoseLayers)
{
    // LRCP has layers outermost, so a limit keeps the front of the stream. In the other two layers
    // vary fastest, and unwanted packets lie between wanted ones.
    for (int32_t progression : {PROGRESSION_LRCP, PROGRESSION_RPCL, PROGRESSION_CPRL}) {
        test::OwnEncode settings = Tiled(0);
        settings.layers = 4;
        settings.precinct_exp = 3;
        settings.progression = progression;
        test::OwnEncoded encoded = test::EncodeOwn(settings);
        ASSERT_FALSE(encoded.bytes.empty());
        DecodedImage all, previous;
        ASSERT_TRUE(DecodeWith(encoded.bytes, {}, all).Ok());
        for (int32_t layers = 1; layers <= 4; ++layers) {
            SCOPED_TRACE("progression " + std::to_string(progression) + " layers " + std::to_string(layers));
            DecodeOptions options;
            options.max_layers = layers;
            DecodedImage limited, cut;
            ASSERT_TRUE(DecodeWith(encoded.bytes, options, limited).Ok());
            ASSERT_TRUE(DecodeWith(FirstLayers(encoded.bytes, layers), {}, cut).Ok());
            EXPECT_GT(ExpectCutOf(limited, cut), 0);
            if (layers > 1) {
                // Each added layer must change the picture; otherwise the comparison with the cut
                // stream would say little about the limit.
                EXPECT_NE(limited.components[0].samples, previous.components[0].samples);
            }
            previous = limited;
        }
        // `previous` now holds the decode limited to all 4 layers, which must equal the one
        // without a limit.
        EXPECT_EQ(previous.components[0].samples, all.components[0].samples);
    }
}

TEST(WindowDecode, WhatTheCodestreamDoesNotHaveIsRefused)
{
    test::OwnEncoded encoded = test::EncodeOwn(Tiled(1));
    ASSERT_FALSE(encoded.bytes.empty());
    // A window reaching past the right or bottom edge is clipped, as CheckWindows expects, but one
    // with no overlap or a negative corner is an error.
    const DecodeOptions refused[] = {
        Reduced(4),  // the tiles have 4 resolutions: 3 may go
        Reduced(-1),
        Reduced(33),
        Windowed(0, 200, 0, 300, 10),  // outside the image
        Windowed(0, 10, 10, 10, 20),   // empty
        Windowed(0, -5, 0, 10, 10),
    };
    for (const DecodeOptions& options : refused) {
        // The image is new for each case, so the check below shows that a refused decode leaves no
        // components behind.
        DecodedImage image;
        Outcome outcome = DecodeWith(encoded.bytes, options, image);
        EXPECT_EQ(outcome.reason, Reason::INVALID_ARGUMENT) << options.reduce << " " << options.region_x0;
        EXPECT_TRUE(image.components.empty());
    }
}

}  // namespace
}  // namespace korvax
