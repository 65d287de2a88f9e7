// Files cut short or with damaged packet data, decoded with
// DecodeOptions::partial: the complete packets give the picture, the
// outcome says what was missing in the reader's words, a JP2 file whose
// codestream box is cut reads as the cut codestream, and without partial
// the same files are refused as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/container.h"
#include "codestream_edit.h"
#include "korvax/decode.h"
#include "own_encode.h"
#include "packet_layout.h"

namespace korvax {
namespace {

// Each test makes a small codestream with Layered, shortens or damages its bytes, and passes them
// through DecodeWith with partial on or off. Cut positions come from the layout of the intact
// stream, so the expected packets can be worked out before the decode. The tests then compare both
// the samples and the outcome's text, usually against a decode of the untouched bytes. DecodeWith
// creates a new codec for each call, so two decodes in one test share no codec state, and only the
// arguments can make their results differ.
Outcome DecodeWith(const std::vector<uint8_t>& bytes, bool partial, DecodedImage& image, int32_t threads = 1,
                   int32_t max_layers = 0)
{
    CodecHandle codec = CreateCodec();
    SetThreads(*codec, threads);
    DecodeOptions options;
    options.partial = partial;
    options.max_layers = max_layers;
    return Decode(*codec, bytes, options, image);
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Keeps the first length bytes. The length must not exceed bytes.size(), since the end iterator is
// formed without a check.
std::vector<uint8_t> Cut(const std::vector<uint8_t>& bytes, size_t length)
{
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// Where a one-tile-part tile's data starts in the codestream: before EOC.
size_t DataStart(const std::vector<uint8_t>& codestream)
{
    // Counts back from the end, past the two bytes of EOC and the last tile-part's data: with 1000
    // bytes and 300 of data the result is 698. It therefore needs a stream that still has its EOC,
    // and must be called before cutting.
    const test::Codestream cs = test::SplitCodestream(codestream);
    return codestream.size() - 2 - cs.tile_parts.back().data.size();
}

test::OwnEncoded Layered(int32_t tiles_across)
{
    // Integer division sets the tile width, so tiles_across has to divide 64 to give that many
    // tiles: 4 gives tiles 16 wide, but 3 would give 21 and leave a fourth tile of one column.
    test::OwnEncode settings;
    settings.width = 64;
    settings.height = 48;
    settings.tile_width = 64 / tiles_across;
    settings.tile_height = 48;
    settings.layers = 3;
    settings.budget = 3000;  // lossy layers: each adds to the picture
    return test::EncodeOwn(settings);
}

TEST(PartialDecode, ACutAtALayerBoundaryGivesThoseLayers)
{
    const test::OwnEncoded encoded = Layered(1);
    ASSERT_FALSE(encoded.bytes.empty());
    const std::vector<test::TileLayout> layout = test::PacketLayout(encoded.bytes);
    ASSERT_EQ(layout.size(), 1u);
    // body_end counts from the start of the tile's data, which is why DataStart is added to it
    // below. Taking the maximum finds the end of layer 0 whatever the order of its packets, but
    // the packet count expected later also needs all of layer 0 to come before the other layers.
    int64_t first_layer_end = 0;
    for (const PacketSpan& span : layout[0].packets) {
        if (span.layer == 0) first_layer_end = std::max(first_layer_end, span.body_end);
    }
    ASSERT_GT(first_layer_end, 0);
    const std::vector<uint8_t> cut = Cut(encoded.bytes, DataStart(encoded.bytes) + static_cast<size_t>(first_layer_end));

    DecodedImage one_layer, partial, refused;
    // The reference is the intact stream limited to one layer, decoded strictly. Cutting the bytes
    // and limiting the layers must reach the same samples by different routes.
    ASSERT_TRUE(DecodeWith(encoded.bytes, false, one_layer, 1, 1).Ok());
    const Outcome outcome = DecodeWith(cut, true, partial);
    ASSERT_TRUE(outcome.Ok()) << outcome.text;
    EXPECT_TRUE(outcome.partial);
    EXPECT_TRUE(Contains(outcome.text, "the codestream ends before EOC at byte " + std::to_string(cut.size())))
        << outcome.text;
    // Every layer has the same number of packets, so a cut after the first of three leaves a third
    // of them: 18 packets would read as "6 of 18".
    const int64_t packets = static_cast<int64_t>(layout[0].packets.size());
    EXPECT_TRUE(Contains(outcome.text, "tile 0: " + std::to_string(packets / 3) + " of " + std::to_string(packets)))
        << outcome.text;
    ASSERT_EQ(partial.components.size(), one_layer.components.size());
    for (size_t c = 0; c < partial.components.size(); ++c)
        EXPECT_EQ(partial.components[c].samples, one_layer.components[c].samples) << "component " << c;

    // Without partial: refused, in the words of before.
    const Outcome strict = DecodeWith(cut, false, refused);
    // The refused image was never filled, so its empty components show that a strict decode hands
    // out nothing from the packets it could have read.
    EXPECT_EQ(strict.reason, Reason::DAMAGED);
    EXPECT_TRUE(Contains(strict.text, "the codestream ends before EOC at byte")) << strict.text;
    EXPECT_TRUE(refused.components.empty());
}

TEST(PartialDecode, EveryPacketButNoEocIsTheWholePicture)
{
    const test::OwnEncoded encoded = Layered(1);
    ASSERT_FALSE(encoded.bytes.empty());
    DecodedImage whole, partial;
    ASSERT_TRUE(DecodeWith(encoded.bytes, true, whole).Ok());
    // Dropping two bytes removes exactly the EOC marker and leaves all packet data, so the outcome
    // is partial although no tile has anything to report.
    const Outcome outcome = DecodeWith(Cut(encoded.bytes, encoded.bytes.size() - 2), true, partial);
    ASSERT_TRUE(outcome.Ok()) << outcome.text;
    EXPECT_TRUE(outcome.partial);
    EXPECT_FALSE(Contains(outcome.text, "tile 0")) << outcome.text;  // no packet was missing
    for (size_t c = 0; c < whole.components.size(); ++c)
        EXPECT_EQ(partial.components[c].samples, whole.components[c].samples);
    // And a whole file is not partial.
    EXPECT_FALSE(DecodeWith(encoded.bytes, true, whole).partial);
}

TEST(PartialDecode, AJp2FileCutInItsCodestreamBoxReadsAsTheCutCodestream)
{
    const test::OwnEncoded encoded = Layered(1);
    ASSERT_FALSE(encoded.bytes.empty());
    const std::vector<uint8_t> jp2 = WrapJp2(encoded.bytes, *encoded.image);
    // The size difference is the length of the boxes in front of the codestream, provided nothing
    // follows it. Cutting at wrapper + keep then leaves the same keep codestream bytes as the
    // plain cut.
    const size_t wrapper = jp2.size() - encoded.bytes.size();
    for (size_t keep : {encoded.bytes.size() / 2, encoded.bytes.size() * 3 / 4}) {
        SCOPED_TRACE(keep);
        DecodedImage from_codestream, from_jp2;
        const Outcome a = DecodeWith(Cut(encoded.bytes, keep), true, from_codestream);
        const Outcome b = DecodeWith(Cut(jp2, wrapper + keep), true, from_jp2);
        ASSERT_TRUE(a.Ok() && b.Ok()) << a.text << " / " << b.text;
        EXPECT_TRUE(b.partial);
        // Equal texts also mean that the byte position reported for the JP2 file counts from the
        // start of the codestream, not from the start of the file.
        EXPECT_EQ(a.text, b.text);
        for (size_t c = 0; c < from_codestream.components.size(); ++c)
            EXPECT_EQ(from_jp2.components[c].samples, from_codestream.components[c].samples);
        // This decode reuses from_jp2, so it has to come after the samples have been compared.
        const Outcome strict = DecodeWith(Cut(jp2, wrapper + keep), false, from_jp2);
        EXPECT_EQ(strict.reason, Reason::DAMAGED) << strict.text;
    }
}

// Four tiles side by side, cut inside the second tile's data: the first
// tile is whole, the second has some of its packets, the last two none
// (their samples are those of zero coefficients), on any thread count.
TEST(PartialDecode, TilesAfterTheCutAreListedAndTheFirstIsWhole)
{
    const test::OwnEncoded encoded = Layered(4);
    ASSERT_FALSE(encoded.bytes.empty());
    const test::Codestream cs = test::SplitCodestream(encoded.bytes);
    ASSERT_EQ(cs.tile_parts.size(), 4u);
    // Walks back from the end over EOC, the fourth tile's data, the third's, and the 14 bytes that
    // precede each of these. With 1000 bytes and data of 100 and 120 this gives 750; if the second
    // tile has 80 bytes, the cut falls at 710.
    const size_t second_data_end =
        encoded.bytes.size() - 2 - cs.tile_parts[3].data.size() - 14 - cs.tile_parts[2].data.size() - 14;
    const size_t cut = second_data_end - cs.tile_parts[1].data.size() / 2;
    DecodedImage whole, one, four;
    ASSERT_TRUE(DecodeWith(encoded.bytes, false, whole).Ok());
    const Outcome outcome = DecodeWith(Cut(encoded.bytes, cut), true, one, 1);
    const Outcome spread = DecodeWith(Cut(encoded.bytes, cut), true, four, 4);
    ASSERT_TRUE(outcome.Ok() && spread.Ok()) << outcome.text;
    EXPECT_EQ(outcome.text, spread.text);
    // No count is checked for tile 1, because half of its bytes may end inside any packet. The
    // later tiles have no data left, so theirs must be 0.
    EXPECT_TRUE(Contains(outcome.text, "tile 1: ")) << outcome.text;
    EXPECT_TRUE(Contains(outcome.text, "tile 2: 0 of ")) << outcome.text;
    EXPECT_TRUE(Contains(outcome.text, "tile 3: 0 of ")) << outcome.text;
    EXPECT_FALSE(Contains(outcome.text, "tile 0")) << outcome.text;
    const DecodedComponent& w = whole.components[0];
    const DecodedComponent& p = one.components[0];
    EXPECT_EQ(p.samples, four.components[0].samples);
    // Tiles are 16 columns wide, so columns 0 to 15 belong to tile 0 and 48 to 63 to tile 3. Zero
    // coefficients give zero samples, which the level shift for 8 bits turns into 128.
    int64_t first_tile_differs = 0, last_tile_grey = 0;
    for (int32_t y = 0; y < p.height; ++y) {
        for (int32_t x = 0; x < 16; ++x) first_tile_differs += p.samples[y * p.width + x] != w.samples[y * w.width + x];
        for (int32_t x = 48; x < 64; ++x) last_tile_grey += p.samples[y * p.width + x] == 128;
    }
    EXPECT_EQ(first_tile_differs, 0);
    EXPECT_EQ(last_tile_grey, 16 * p.height);
}

// Packet data that ends early before a sound EOC (a tile-part shortened
// with its Psot): the tile keeps the packets before the fault.
TEST(PartialDecode, DamagedPacketDataBeforeASoundEoc)
{
    const test::OwnEncoded encoded = Layered(1);
    ASSERT_FALSE(encoded.bytes.empty());
    test::Codestream cs = test::SplitCodestream(encoded.bytes);
    std::vector<uint8_t>& data = cs.tile_parts[0].data;
    // A third of the data remains and the stream is joined again with its EOC, so the fault shows
    // only when packets are read, not as a missing end.
    data.resize(data.size() / 3);
    const std::vector<uint8_t> damaged = test::JoinCodestream(cs);
    DecodedImage image;
    const Outcome outcome = DecodeWith(damaged, true, image);
    ASSERT_TRUE(outcome.Ok()) << outcome.text;
    EXPECT_TRUE(outcome.partial);
    // Searching backwards from position 0 can match only at the start, so the text must open with
    // the tile and not with a message about EOC.
    EXPECT_EQ(outcome.text.rfind("tile 0: ", 0), 0u) << outcome.text;
    EXPECT_FALSE(image.components.empty());
    EXPECT_EQ(DecodeWith(damaged, false, image).reason, Reason::DAMAGED);
}

TEST(PartialDecode, ACutBeforeAnyPacketIsStillRefused)
{
    const test::OwnEncoded encoded = Layered(1);
    ASSERT_FALSE(encoded.bytes.empty());
    DecodedImage image;
    // The three lengths end inside the main header, inside the tile-part header just before SOD,
    // and right after SOD with no byte of packet data. The last shows that complete headers alone
    // do not make a partial picture.
    for (size_t keep : {size_t{20}, DataStart(encoded.bytes) - 3, DataStart(encoded.bytes)}) {
        SCOPED_TRACE(keep);
        const Outcome outcome = DecodeWith(Cut(encoded.bytes, keep), true, image);
        EXPECT_EQ(outcome.reason, Reason::DAMAGED) << outcome.text;
        EXPECT_TRUE(image.components.empty());
    }
}

}  // namespace
}  // namespace korvax
