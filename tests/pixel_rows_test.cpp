// DecodeRows' pixel rows (DecodeOptions::pixel_rows): where they are
// offered, the bytes are Decode's samples interleaved (one byte each up to
// 8 bits, else two, big-endian), for both transforms with and without the
// component transform, one and three components, 8 to 16 bits, rows asked
// in pieces; where they are not (several tiles, reduce, region, signed
// samples), the samples are given as before. Every shared codestream is
// checked the same way.
#include <gtest/gtest.h>

#include <filesystem>

#include "korvax/decode.h"
#include "korvax/decode.h"
#include "own_encode.h"
#include "test_support.h"

namespace korvax {
namespace {

namespace fs = std::filesystem;

// Decode's planes as the pixel rows should hold them.
std::vector<uint8_t> ExpectedPixels(const DecodedImage& image)
{
    std::vector<uint8_t> bytes;
    const DecodedComponent& first = image.components[0];
    // One component decides the sample size and the sample count for all, so the components must
    // agree in precision and dimensions.
    const bool two = first.precision > 8;
    for (size_t i = 0; i < first.samples.size(); ++i) {
        for (const DecodedComponent& component : image.components) {
            const int32_t v = component.samples[i];
            if (two) bytes.push_back(static_cast<uint8_t>(v >> 8));
            bytes.push_back(static_cast<uint8_t>(v));
        }
    }
    return bytes;
}

// The two flags about pieces and outside rows are set only in bands that offer pixels, so they say
// something only when offered is above zero.
struct PixelDecode {
    Outcome outcome;
    int32_t bands = 0, offered = 0;
    std::vector<uint8_t> pixels;  // of the bands that offered them, in order
    bool samples_given = true;    // every band without pixels gave samples
    bool pieces_agree = true;     // rows asked in two pieces give the same bytes
    bool outside_refused = true;  // rows beyond the band are refused
};

// The options are taken by value, so switching pixel_rows on here leaves the caller's set
// unchanged for the plain Decode it is compared with.
PixelDecode DecodePixels(const std::vector<uint8_t>& bytes, DecodeOptions options)
{
    PixelDecode out;
    options.pixel_rows = true;
    CodecHandle codec = test::CreateRowCodec();
    out.outcome = DecodeRows(*codec, bytes, options, [&](const RowBand& band) {
        ++out.bands;
        // Zero channels mark a band without pixels. Its components must then point to samples,
        // except those that have no rows in this band.
        if (band.pixels.channels == 0) {
            for (const BandComponent& part : band.components)
                out.samples_given = out.samples_given && (part.rows == 0 || part.samples != nullptr);
            return true;
        }
        ++out.offered;
        const BandComponent& part = band.components[0];
        // A row has no padding: 97 columns of three channels at two bytes each take 582 bytes.
        const size_t row_bytes = static_cast<size_t>(part.plane.width) * band.pixels.channels * band.pixels.sample_bytes;
        // The extra byte at the end of pieces keeps its 0xA5 unless a write runs past the band.
        std::vector<uint8_t> whole(row_bytes * part.rows), pieces(row_bytes * part.rows + 1, 0xA5);
        if (!band.pixels.write(0, part.rows, whole.data())) return false;
        // 43 rows are asked for as 14 and 29. A band of fewer than three rows makes the first
        // piece empty, and a write of zero rows has to succeed too.
        const int32_t split = part.rows / 3;
        out.pieces_agree = band.pixels.write(0, split, pieces.data()) &&
                           band.pixels.write(split, part.rows - split, pieces.data() + split * row_bytes) &&
                           std::equal(whole.begin(), whole.end(), pieces.begin()) && pieces.back() == 0xA5;
        // The first request starts on the last row and runs one row past the end, the second
        // starts one row above the band. This has to follow the comparison of the pieces, as it
        // passes the same buffer.
        out.outside_refused = !band.pixels.write(part.rows - 1, 2, pieces.data()) &&
                              !band.pixels.write(-1, 1, pieces.data()) && pieces.back() == 0xA5;
        // Bands are appended as they arrive, so the result equals the interleaved image only if
        // they come from top to bottom and each spans the full width.
        out.pixels.insert(out.pixels.end(), whole.begin(), whole.end());
        return true;
    });
    return out;
}

// Decodes bytes both ways; whether DecodeRows offered pixels.
bool ExpectPixelsOfWholeDecode(const std::vector<uint8_t>& bytes, const DecodeOptions& options, const std::string& what)
{
    DecodedImage whole;
    CodecHandle codec = CreateCodec();
    const Outcome expected = Decode(*codec, bytes, options, whole);
    const PixelDecode rows = DecodePixels(bytes, options);
    // Reasons must match even when the decode fails, so damaged files can go through here as well;
    // the texts are not compared.
    EXPECT_EQ(rows.outcome.reason, expected.reason) << what << ": " << rows.outcome.text;
    EXPECT_TRUE(rows.samples_given) << what;
    // Bands with samples only end the check here. Whether that is right depends on the input, so
    // the caller judges the returned value.
    if (rows.offered == 0) return false;
    EXPECT_EQ(rows.offered, rows.bands) << what << ": pixels for every band, or none";
    EXPECT_TRUE(rows.pieces_agree) << what;
    EXPECT_TRUE(rows.outside_refused) << what;
    // After a failure there may be only some of the bands, so the bytes are compared only when
    // both decodes succeeded.
    if (expected.Ok() && rows.outcome.Ok()) {
        EXPECT_TRUE(rows.pixels == ExpectedPixels(whole)) << what << ": the pixels differ";
    }
    return true;
}

struct Case {
    const char* name;
    test::OwnEncode settings;
};

std::vector<Case> OneTileCases()
{
    std::vector<Case> cases;
    // Each case starts as a single tile of 97 by 43, and edit runs last so that it can override
    // anything. A case that changes the width has to change tile_width with it, or it may no
    // longer be one tile.
    auto add = [&](const char* name, auto edit) {
        test::OwnEncode s;
        s.width = s.tile_width = 97;
        s.height = s.tile_height = 43;
        edit(s);
        cases.push_back({name, s});
    };
    auto lossy = [](test::OwnEncode& s) { s.transform = 0, s.budget = 1500; };
    add("8-bit 5/3 with the RCT", [](test::OwnEncode& s) { s.use_mct = 1; });
    add("8-bit 9/7 with the ICT, low rate", [&](test::OwnEncode& s) { lossy(s), s.use_mct = 1; });
    // 64 columns divide evenly into groups of four, while the usual 97 leave one column over, so
    // both the vector loop alone and its remainder are reached.
    add("8-bit 9/7 with the ICT, width 4n", [&](test::OwnEncode& s) { lossy(s), s.use_mct = 1, s.width = s.tile_width = 64; });
    add("12-bit 9/7 with the ICT", [&](test::OwnEncode& s) { lossy(s), s.use_mct = 1, s.precision = 12; });
    add("14-bit 9/7 with the ICT", [&](test::OwnEncode& s) { lossy(s), s.use_mct = 1, s.precision = 14; });
    add("16-bit 5/3 with the RCT", [](test::OwnEncode& s) { s.use_mct = 1, s.precision = 16; });
    add("8-bit 5/3, no component transform", [](test::OwnEncode&) {});
    add("10-bit 9/7, no component transform", [&](test::OwnEncode& s) { lossy(s), s.precision = 10; });
    add("grey 8-bit 9/7", [&](test::OwnEncode& s) { lossy(s), s.components = 1; });
    add("grey 16-bit 5/3", [](test::OwnEncode& s) { s.components = 1, s.precision = 16; });
    add("grey 3-bit 5/3, one column", [](test::OwnEncode& s) {
        s.components = 1, s.precision = 3, s.width = s.tile_width = 1, s.resolutions = 2;
    });
    return cases;
}

TEST(PixelRows, OneTileImagesGiveTheWholeDecodesSamplesInterleaved)
{
    for (const Case& c : OneTileCases()) {
        const test::OwnEncoded encoded = test::EncodeOwn(c.settings);
        ASSERT_FALSE(encoded.bytes.empty()) << c.name;
        EXPECT_TRUE(ExpectPixelsOfWholeDecode(encoded.bytes, {}, c.name)) << c.name << ": no pixels offered";
        // The same bytes are decoded again from their first layer only; pixels must still be
        // offered, and must match a Decode with the same limit.
        DecodeOptions layer;
        layer.max_layers = 1;
        EXPECT_TRUE(ExpectPixelsOfWholeDecode(encoded.bytes, layer, std::string(c.name) + ", first layer"));
    }
}

TEST(PixelRows, SamplesAreGivenWhereThePixelsCannotBe)
{
    test::OwnEncode s;
    s.width = s.tile_width = 97;
    s.height = s.tile_height = 43;
    s.use_mct = 1;
    const test::OwnEncoded one_tile = test::EncodeOwn(s);
    // 97 columns in tiles of 32 make four tiles across, the last one column wide.
    s.tile_width = 32;
    const test::OwnEncoded tiles = test::EncodeOwn(s);
    // Back to one tile, so that the sub-sampling alone is the reason for withholding pixels. The
    // component transform is switched off because it needs components of equal size.
    s.tile_width = 97;
    s.use_mct = 0;
    s.dx = 2;
    const test::OwnEncoded sub_sampled = test::EncodeOwn(s);
    ASSERT_FALSE(one_tile.bytes.empty() || tiles.bytes.empty() || sub_sampled.bytes.empty());
    DecodeOptions reduced;
    reduced.reduce = 1;
    const DecodeOptions region = test::WindowOptions(0, 10, 5, 60, 30);
    EXPECT_FALSE(ExpectPixelsOfWholeDecode(one_tile.bytes, reduced, "reduce 1"));
    EXPECT_FALSE(ExpectPixelsOfWholeDecode(one_tile.bytes, region, "region"));
    EXPECT_FALSE(ExpectPixelsOfWholeDecode(tiles.bytes, {}, "several tiles"));
    EXPECT_FALSE(ExpectPixelsOfWholeDecode(sub_sampled.bytes, {}, "sub-sampled components"));
    // Damaged: whatever the decode gives is Decode's.
    std::vector<uint8_t> cut(one_tile.bytes.begin(), one_tile.bytes.end() - 40);
    // The result is ignored, as pixels may or may not be offered for a damaged stream; the helper
    // still checks that the reasons agree.
    ExpectPixelsOfWholeDecode(cut, {}, "cut short");
}

// Tile rows decoded in stripes offer their stripes as pixels too, the
// tiles of a row side by side: the whole decode's samples.
TEST(PixelRows, StripesGiveTheWholeDecodesSamples)
{
    // Nothing refers to this object again, so it acts through its lifetime and must stay in scope
    // for all the decodes below.
    const test::StripesEverywhere stripes;
    std::vector<Case> cases;
    auto add = [&](const char* name, auto edit) {
        test::OwnEncode s;
        s.width = s.tile_width = 520;
        s.height = s.tile_height = 440;
        s.resolutions = 6;
        s.cblk_exp = 4;
        s.budget = 2000000;
        edit(s);
        cases.push_back({name, s});
    };
    add("8-bit 5/3 with the RCT", [](test::OwnEncode& s) { s.use_mct = 1; });
    add("8-bit 9/7 with the ICT", [](test::OwnEncode& s) { s.use_mct = 1, s.transform = 0, s.budget = 40000; });
    // The tile height grows by the vertical origin, 440 + 9 = 449, so the image still fits in one
    // row of tiles.
    add("odd origins, no component transform", [](test::OwnEncode& s) { s.x0 = 5, s.y0 = 9, s.tile_height = 449; });
    // Tiles of 260 by 440 in 520 by 880 give two across and two down, so each band has to join
    // rows from two tiles.
    add("grey 16-bit, tiles side by side", [](test::OwnEncode& s) {
        s.components = 1, s.precision = 16, s.height = 880, s.tile_width = 260, s.tile_height = 440;
    });
    for (const Case& c : cases) {
        const test::OwnEncoded encoded = test::EncodeOwn(c.settings);
        ASSERT_FALSE(encoded.bytes.empty()) << c.name;
        EXPECT_TRUE(ExpectPixelsOfWholeDecode(encoded.bytes, {}, c.name)) << c.name << ": no pixels offered";
        // There are at most two rows of tiles, so more than four bands can only come from
        // splitting those rows into stripes.
        EXPECT_GT(DecodePixels(encoded.bytes, {}).bands, 4) << c.name << ": stripes";
    }
}

TEST(PixelRows, SharedCodestreamsGiveTheWholeDecodesSamples)
{
    KORVAX_REQUIRE_SHARED("conformance");
    int32_t files = 0, offered = 0;
    for (const char* folder : {"conformance", "conformance-b", "interop", "interop-c"}) {
        // Only the conformance folder is required; the others are passed over when absent.
        if (!test::HaveShared(folder)) continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(test::SharedDir() / folder)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".j2k" && ext != ".j2c" && ext != ".jp2" && ext != ".jpc") continue;
            ++files;
            if (ExpectPixelsOfWholeDecode(test::ReadFileBytes(entry.path()), {}, entry.path().filename().string()))
                ++offered;
        }
    }
    // Without these minimums the test would also pass if no file was found, or if pixels were
    // never offered and so never compared.
    EXPECT_GT(files, 20);
    EXPECT_GT(offered, 5) << "shared files given as pixels";
}

}  // namespace
}  // namespace korvax
