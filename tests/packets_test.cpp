// Packet headers and bodies: the bytes of known headers, the pass-count code,
// empty packets with SOP and EPH, write/read round trips and the refusal of
// packets a code-block's records cannot hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/escape.h"
#include "tier1/blocks.h"
#include "tier2/bit_stream.h"
#include "tier2/packets.h"
#include "tier2/tag_tree.h"
#include "tile/tree.h"

namespace korvax {
namespace {

// One component, one resolution of 1 or 3 bands, one precinct per band with
// a grid of code-blocks.
struct PacketTile {
    CodedTile tile;
    TileParameters params;
    // TryDecode reads through this stream; the tests that encode declare a separate one of their
    // own.
    BitStream bits;
    DataArena arena;  // the decoded blocks' data, the encoded blocks' layers

    Resolution& resolution() { return tile.components[0].resolutions[0]; }
    Band& band(int32_t b) { return resolution().bands[b]; }
    CodeBlock& block(int32_t b, int32_t k) { return band(b).precincts[0].code_blocks[k]; }
    // Counts band 0 alone, which stands for the other bands because MakePacketTile gives them the
    // same grid.
    int32_t blocks() { return static_cast<int32_t>(band(0).precincts[0].code_blocks.size()); }
};

// Builds by hand the part of a tile that EncodePacket and DecodePacket walk. Bands, trees and
// code-blocks get no sample positions, so a test controls a packet purely through the grid, the
// bit-plane counts and the layers it fills in. The blocks' own num_bitplanes is left for the
// caller to set before encoding; when decoding it comes out of the header.
PacketTile MakePacketTile(int32_t num_bands, int32_t blocks_wide, int32_t blocks_high,
                          int32_t band_bitplanes, int32_t cblk_style = 0)
{
    PacketTile t;
    t.tile.num_components = 1;
    t.tile.components.resize(1);
    t.tile.components[0].num_resolutions = 1;
    t.tile.components[0].resolutions.resize(1);
    Resolution& res = t.resolution();
    res.num_bands = num_bands;
    res.precincts_wide = res.precincts_high = 1;
    for (int32_t b = 0; b < num_bands; ++b) {
        Band& band = res.bands[b];
        // A lone band is orientation 0, as in the lowest resolution; three bands become 1, 2 and
        // 3, as in the resolutions above it.
        band.orientation = num_bands == 1 ? 0 : b + 1;
        band.num_bitplanes = band_bitplanes;
        band.precincts.resize(1);
        Precinct& p = band.precincts[0];
        p.blocks_wide = blocks_wide;
        p.blocks_high = blocks_high;
        p.code_blocks.resize(static_cast<size_t>(blocks_wide) * blocks_high);
        // Room for the largest number of layers lets a test fill any layer record directly,
        // without first saying how many it will use.
        for (CodeBlock& block : p.code_blocks) GiveEncodingRoom(t.arena, block, 0, MAX_BLOCK_LAYERS);
        // One leaf per code-block. The trees carry state from packet to packet, so the layers of
        // one tile have to be coded in order on the same PacketTile.
        p.inclusion_tree = TagTreeCreate(blocks_wide, blocks_high);
        p.zero_bitplane_tree = TagTreeCreate(blocks_wide, blocks_high);
    }
    // Tests still hand DecodePacket layers above 0 on such a tile; the layer is an argument there
    // and is not taken from this count.
    t.params.num_layers = 1;
    t.params.components.resize(1);
    t.params.components[0].cblk_style = cblk_style;
    return t;
}

// Header bits written with the library's bit stream (stuffing included),
// followed by body bytes.
std::vector<uint8_t> PacketBytes(const std::string& pattern, const std::vector<uint8_t>& body = {})
{
    BitStream bits;
    // Deliberately more than needed: a byte carries at least 7 pattern bits even after stuffing,
    // and this counts only 4 to a byte. 100 bits get 25 + 8 bytes where 15 would do.
    std::vector<uint8_t> out(pattern.size() / 4 + 8 + body.size());
    BitStreamStartWriting(bits, out.data(), static_cast<int32_t>(out.size()));
    for (char c : pattern) {
        // Characters other than 0 and 1 are skipped, so a pattern can be spaced out without
        // changing its bits.
        if (c == '0' || c == '1') BitStreamPutBit(bits, c - '0');
    }
    BitStreamFlush(bits);
    // Cutting at the flushed length makes the body start on the byte right after the header, where
    // the decoder looks for it.
    out.resize(BitStreamBytesUsed(bits));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::string Ones(int32_t n) { return std::string(n, '1'); }

// Decodes one packet; -1 when the escape was triggered.
int32_t TryDecode(PacketTile& t, const std::vector<uint8_t>& bytes, int32_t layer = 0)
{
    // The -1 stays in place if DecodePacket escapes before returning, and the return below also
    // maps a false RunArmed to -1, so callers can tell a refusal from any byte count.
    int32_t used = -1;
    bool ok = RunArmed([&] {
        used = DecodePacket(t.bits, t.arena, bytes.data(), static_cast<int32_t>(bytes.size()), t.tile, t.params, 0,
                            0, 0, layer);
    });
    return ok ? used : -1;
}

using PacketTest = ::testing::Test;

// ---- header bytes of known packets ----

TEST_F(PacketTest, FirstInclusionThenSecondLayerGiveTheKnownHeaderBytes)
{
    BitStream bits;
    PacketTile t = MakePacketTile(1, 1, 1, 10);
    // 5 bytes for layer 0 followed by 300 for layer 1; the varying values let the comparisons
    // below notice a body copied from the wrong offset.
    std::vector<uint8_t> data(305);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    CodeBlock& block = t.block(0, 0);
    block.num_bitplanes = 8;  // 2 zero bit-planes
    block.encoder.layers[0] = {1, 5, data.data()};
    block.encoder.layers[1] = {2, 300, data.data() + 5};

    uint8_t out[400];
    // The header bits are 1 (packet not empty), 1 (included), 001 (2 zero bit-planes), 0 (one
    // pass), 0 (Lblock stays 3) and 101 (5 bytes). Together 11001001 01 gives 0xC9 0x40, and 2
    // header bytes plus 5 body bytes make 7.
    ASSERT_EQ(EncodePacket(bits, t.tile, 0, 0, 0, 0, out, sizeof out), 7);
    EXPECT_EQ(out[0], 0xC9);
    EXPECT_EQ(out[1], 0x40);
    EXPECT_EQ(0, std::memcmp(out + 2, data.data(), 5));
    EXPECT_EQ(block.encoder.num_passes_sent, 1);

    // Now 1 (not empty), 1 (included again, no zero bit-planes this time), 10 (two passes), 111110
    // (Lblock raised by 5) and 100101100 (300). Two passes lengthen the field by one bit, so the 9
    // bits that 300 needs take an Lblock of 8. The 19 bits fill 0xEF 0xA5 0x80, and 3 + 300 is
    // 303.
    ASSERT_EQ(EncodePacket(bits, t.tile, 0, 0, 0, 1, out, sizeof out), 303);
    EXPECT_EQ(out[0], 0xEF);
    EXPECT_EQ(out[1], 0xA5);
    EXPECT_EQ(out[2], 0x80);
    EXPECT_EQ(0, std::memcmp(out + 3, data.data() + 5, 300));
    EXPECT_EQ(block.lblock, 8);
    // The count is cumulative: 1 pass from layer 0 and 2 from layer 1.
    EXPECT_EQ(block.encoder.num_passes_sent, 3);
}

// The encoder does not use the one-bit empty form here: 0x80 is a 1 for a packet that is present,
// then a 0 from the inclusion tree saying the block is not in this layer. The decoder's test of
// empty packets below uses the other form, with a first bit of 0.
TEST_F(PacketTest, PacketWithoutContributionsIsOneByte)
{
    BitStream bits;
    PacketTile t = MakePacketTile(1, 1, 1, 10);
    t.block(0, 0).num_bitplanes = 8;
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    ASSERT_EQ(EncodePacket(bits, t.tile, 0, 0, 0, 0, out, sizeof out), 1);
    EXPECT_EQ(out[0], 0x80);
    EXPECT_EQ(t.block(0, 0).encoder.num_passes_sent, 0);
}

// The packet is the 2 header bytes and 5 body bytes of the first test, so 7 is the exact fit. A
// capacity of 6 or 2 has room for the header but not the whole body, while 1 and 0 cannot even
// take the header.
TEST_F(PacketTest, ContributionMustEndWithinCapacity)
{
    BitStream bits;
    uint8_t data[5] = {1, 2, 3, 4, 5};
    struct Case {
        int32_t capacity;
        int32_t expected;  // PACKETS_DO_NOT_FIT: the packet does not fit
    };
    for (Case c : {Case{7, 7}, Case{8, 7}, Case{6, PACKETS_DO_NOT_FIT}, Case{2, PACKETS_DO_NOT_FIT},
                   Case{1, PACKETS_DO_NOT_FIT}, Case{0, PACKETS_DO_NOT_FIT}}) {
        // A new tile for each capacity, because a packet that fits advances the block's pass count
        // and its trees, and the next case would then be coded as a later contribution.
        PacketTile t = MakePacketTile(1, 1, 1, 10);
        t.block(0, 0).num_bitplanes = 8;
        t.block(0, 0).encoder.layers[0] = {1, 5, data};
        uint8_t out[8] = {};
        const int32_t written = EncodePacket(bits, t.tile, 0, 0, 0, 0, out, c.capacity);
        EXPECT_EQ(written, c.expected) << "capacity " << c.capacity;
        if (written == PACKETS_DO_NOT_FIT) {
            // A packet that did not fit must not count its passes as sent, or the block would look
            // as if it had already contributed.
            EXPECT_EQ(t.block(0, 0).encoder.num_passes_sent, 0) << "capacity " << c.capacity;
        }
    }
}

// ---- Table B.4 ----

TEST(PassCountCode, CodewordsOfTableB4)
{
    BitStream bits;
    struct Case {
        int32_t n;
        const char* bits;
    };
    // Each longer code is a prefix and an offset from the first count of its range: 36 is 1111 and
    // 36 - 6 = 30 as 11110, while 100 is nine ones and 100 - 37 = 63 as 0111111. The counts chosen
    // sit at the ends of the ranges, plus one in the middle of the last.
    const Case cases[] = {
        {1, "0"},
        {2, "10"},
        {3, "1100"},
        {5, "1110"},
        {6,
         "1111"
         "00000"},
        {36,
         "1111"
         "11110"},
        {37,
         "111111111"
         "0000000"},
        {100,
         "111111111"
         "0111111"},
        {164,
         "111111111"
         "1111111"},
    };
    for (const Case& c : cases) {
        uint8_t out[4];
        BitStreamStartWriting(bits, out, sizeof out);
        PutNumPasses(bits, c.n);
        BitStreamFlush(bits);
        // The expected bits go through the same stream writer, so the stuffed bit that follows a
        // byte of eight ones appears on both sides of the comparison.
        std::vector<uint8_t> expected = PacketBytes(c.bits);
        std::vector<uint8_t> got(out, out + BitStreamBytesUsed(bits));
        EXPECT_EQ(got, expected) << "n = " << c.n;

        BitStreamStartReading(bits, expected.data(), static_cast<int32_t>(expected.size()));
        EXPECT_EQ(GetNumPasses(bits), c.n);
    }
}

// The codewords stand back to back in one stream, so one that was written or read with the wrong
// length would shift those after it and the later counts would come out wrong. 165 is past the
// largest code, nine ones with an offset of 127 for 164, and is expected to add no bits.
TEST(PassCountCode, EveryCountReadsBackAndNothingIsWrittenAbove164)
{
    BitStream bits;
    uint8_t out[512];
    BitStreamStartWriting(bits, out, sizeof out);
    for (int32_t n = 1; n <= 165; ++n) PutNumPasses(bits, n);
    BitStreamPutBit(bits, 1);  // marks where 165 would have been
    BitStreamFlush(bits);
    BitStreamStartReading(bits, out, BitStreamBytesUsed(bits));
    for (int32_t n = 1; n <= 164; ++n) ASSERT_EQ(GetNumPasses(bits), n);
    EXPECT_EQ(BitStreamGetBit(bits), 1);
}

TEST(CommaCode, RunsOfOnesEndedByZero)
{
    BitStream bits;
    uint8_t out[16];
    BitStreamStartWriting(bits, out, sizeof out);
    for (int32_t n : {0, 1, 5, 28}) PutCommaCode(bits, n);
    // A negative count is written like 0, as a single 0 bit, which is why the list read back below
    // ends with a 0.
    PutCommaCode(bits, -3);
    BitStreamFlush(bits);
    BitStreamStartReading(bits, out, BitStreamBytesUsed(bits));
    for (int32_t n : {0, 1, 5, 28, 0}) EXPECT_EQ(GetCommaCode(bits), n);
}

// ---- decoding ----

TEST_F(PacketTest, EmptyPacketConsumesHeaderSopAndEph)
{
    struct Case {
        int32_t coding_style;
        int32_t consumed;
    };
    // SOP adds 6 bytes before the header and EPH 2 after it, so with both the packet takes 6 + 1 +
    // 2 = 9 bytes.
    const Case cases[] = {
        {0, 1},
        {CODING_STYLE_SOP, 7},
        {CODING_STYLE_EPH, 3},
        {CODING_STYLE_SOP | CODING_STYLE_EPH, 9},
    };
    for (const Case& c : cases) {
        PacketTile t = MakePacketTile(1, 1, 1, 10);
        t.params.coding_style = c.coding_style;
        // The marker positions hold zeros rather than marker codes, and the packet is still
        // accepted: the bytes are passed over by count. 12 bytes leave some to spare after the
        // longest case, so consuming too many would show in the result.
        std::vector<uint8_t> bytes(12, 0x00);
        // With SOP the header byte comes after the 6 marker bytes. Its first bit, 0, ends the
        // header at once, and the ones after it must not be read as anything.
        bytes[(c.coding_style & CODING_STYLE_SOP) ? 6 : 0] = 0x7F;  // first bit 0
        EXPECT_EQ(TryDecode(t, bytes), c.consumed) << "coding style " << c.coding_style;
        EXPECT_EQ(t.block(0, 0).decoder.num_segments, 0);
    }
}

TEST_F(PacketTest, ThreePassesMakeThreeSegmentsOnlyWithTerminationOnEachPass)
{
    // Inclusion 1, zero bit-planes 2 ("001"), 3 passes ("1100"), no Lblock
    // increase, then the lengths.
    const std::string head =
        "1"
        "1"
        "001"
        "1100"
        "0";
    const std::vector<uint8_t> body = {10, 11, 12, 13, 14, 15};

    // With termination on each pass the header carries one length per pass, each in Lblock = 3
    // bits since it covers a single pass.
    PacketTile term = MakePacketTile(1, 1, 1, 10, CBLK_STYLE_TERMINATE_ALL);
    std::vector<uint8_t> bytes = PacketBytes(head +
                                                 "001"
                                                 "010"
                                                 "011",
                                             body);  // 1, 2, 3 bytes
    ASSERT_EQ(TryDecode(term, bytes), static_cast<int32_t>(bytes.size()));
    const CodeBlock& tb = term.block(0, 0);
    // 10 bit-planes in the band less the 2 zero ones that 001 codes.
    EXPECT_EQ(tb.num_bitplanes, 8);
    ASSERT_EQ(tb.decoder.num_segments, 3);
    for (int32_t s = 0; s < 3; ++s) {
        EXPECT_EQ(tb.decoder.segments[s].num_passes, 1);
        // A segment that can hold one pass is full at once, so the next pass has to open another.
        EXPECT_EQ(tb.decoder.segments[s].max_passes, 1);
        EXPECT_EQ(tb.decoder.segments[s].length, s + 1);
    }
    // Each offset is the sum of the lengths before it: 0, then 1, then 1 + 2 = 3.
    EXPECT_EQ(tb.decoder.segments[0].data_offset, 0);
    EXPECT_EQ(tb.decoder.segments[1].data_offset, 1);
    EXPECT_EQ(tb.decoder.segments[2].data_offset, 3);
    ASSERT_EQ(tb.decoder.data_length, 6);
    // This has to come before bytes is assigned again below, since the block's data may still be a
    // view of those packet bytes.
    EXPECT_EQ(0, std::memcmp(tb.data, body.data(), 6));

    PacketTile plain = MakePacketTile(1, 1, 1, 10);
    // Three passes sharing one length widen its field by floor(log2(3)) = 1 bit, from 3 to 4, so 6
    // is written 0110.
    bytes = PacketBytes(head + "0110", body);  // 6 bytes in Lblock + 1 bits
    ASSERT_EQ(TryDecode(plain, bytes), static_cast<int32_t>(bytes.size()));
    const CodeBlock& pb = plain.block(0, 0);
    ASSERT_EQ(pb.decoder.num_segments, 1);
    EXPECT_EQ(pb.decoder.segments[0].num_passes, 3);
    // Without termination the segment stays open, so passes of later packets join it; 3 of its 100
    // places are taken so far.
    EXPECT_EQ(pb.decoder.segments[0].max_passes, 100);
    EXPECT_EQ(pb.decoder.segments[0].length, 6);
    EXPECT_EQ(pb.decoder.data_length, 6);
}

TEST_F(PacketTest, ContributionBeyondTheDataKeepsWhatCameBefore)
{
    PacketTile t = MakePacketTile(1, 2, 1, 10);
    // Block 0: 1 pass of 3 bytes; block 1: 1 pass of 7 bytes, of which the
    // data holds 4. Inclusion and zero bit-planes code the root of each tree
    // once, then each leaf.
    const std::string bits =
        "1"
        "11"
        "11"
        "0"
        "0"
        "011"
        "1"
        "1"
        "0"
        "0"
        "111";
    std::vector<uint8_t> bytes = PacketBytes(bits, {1, 2, 3, 4, 5, 6, 7});
    // The 17 header bits take 3 bytes, leaving 7 body bytes. Block 0 takes 3, and block 1 asks for
    // 7 of the remaining 4, which escapes. Block 0 was complete by then and keeps its segment, so
    // a caller that catches the escape may find a tile that is partly filled.
    EXPECT_EQ(TryDecode(t, bytes), -1);
    EXPECT_EQ(t.block(0, 0).decoder.num_segments, 1);
    EXPECT_EQ(t.block(0, 0).decoder.data_length, 3);
    EXPECT_EQ(t.block(0, 1).decoder.num_segments, 0);

    bytes.insert(bytes.end(), {8, 9, 10});  // now it all fits
    // The first tile cannot be used again: block 0 is already included there, and its tree and
    // inclusion bits would be read as those of a second contribution.
    PacketTile whole = MakePacketTile(1, 2, 1, 10);
    EXPECT_EQ(TryDecode(whole, bytes), static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(whole.block(0, 1).decoder.data_length, 7);
}

TEST_F(PacketTest, DataGrowsAcrossPacketsWithoutMovingSegments)
{
    PacketTile t = MakePacketTile(1, 1, 1, 20, CBLK_STYLE_TERMINATE_ALL);
    // Layer 0: 1 pass of 200 bytes (Lblock raised to 8); layers 1..3: one
    // pass of 200 bytes each. The packets outlive the block's decode, as a
    // tile's data does: its first contribution is a view of them, and the
    // next ones copy it into the arena.
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> expected;
    for (int32_t layer = 0; layer < 4; ++layer) {
        std::vector<uint8_t> body(200);
        // The starting value differs from layer to layer, so blocks of 200 bytes copied in the
        // wrong order or twice would fail the comparison at the end.
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(layer * 50 + i);
        std::string bits = layer == 0 ? "1"
                                        "1"
                                        "1"
                                        "0"
                                        "11111"
                                        "0"
                                        "11001000"
                                      : "1"
                                        "1"
                                        "0"
                                        "0"
                                        "11001000";
        // When the outer vector grows it moves the inner ones, whose buffers stay where they are.
        // Layer 0's view therefore stays valid until layer 1 makes the decoder copy it.
        packets.push_back(PacketBytes(bits, body));
        ASSERT_GT(TryDecode(t, packets.back(), layer), 0) << "layer " << layer;
        expected.insert(expected.end(), body.begin(), body.end());
        const CodeBlock& block = t.block(0, 0);
        // The view lasts for one contribution: from layer 1 on the pieces lie in separate packets
        // and have to be joined in memory of the block's own.
        EXPECT_EQ(block.decoder.data_viewed, layer == 0) << "layer " << layer;
    }
    const CodeBlock& block = t.block(0, 0);
    ASSERT_EQ(block.decoder.num_segments, 4);
    ASSERT_EQ(block.decoder.data_length, 800);
    // At least 800 rather than exactly 800, since the buffer may grow in larger steps than the
    // data does.
    EXPECT_GE(block.data_capacity, 800);
    // Offsets count from the start of the block's data, not from an address, so they survive the
    // move from the packet into the arena.
    for (int32_t s = 0; s < 4; ++s) EXPECT_EQ(block.decoder.segments[s].data_offset, 200 * s);
    EXPECT_EQ(0, std::memcmp(block.data, expected.data(), 800));
}

// ---- refusals ----

struct RefusalCase {
    const char* what;
    int32_t band_bitplanes;
    // Added to the block's bit-planes when the pass limit is worked out: 3 bit-planes allow 7
    // passes, and a shift of 2 raises that to 3 * 5 - 2 = 13.
    int32_t roi_shift;
    int32_t cblk_style;
    // The whole header from its first bit, before stuffing; the test appends the body itself.
    std::string bits;
    bool refused;
};

// Most limits are tried on both sides, with the last accepted value next to the first refused one.
// For lengths, Lblock starts at 3, so 28 ones give 31 and 29 give 32, one too many. In the int32
// case the two terminated passes each have a length of 2^31 - 1 that fits by itself, but their sum
// does not.
TEST_F(PacketTest, RefusesWhatTheBlockRecordsCannotHold)
{
    // The packet is not empty and its one block is included; with a single code-block each tag
    // tree is one node, so one bit settles the inclusion.
    const std::string include =
        "1"
        "1";
    // With 2 band bit-planes, 01 codes one zero bit-plane and leaves 1, while 001 leaves none.
    // With 3, 1111 00001 codes 6 + 1 = 7 passes, exactly 3 * 3 - 2, and 1111 00010 codes 8. Seven
    // passes widen the length field by 2 bits and eight by 3, hence 00001 and 000001 for the same
    // 1 byte. A band of 30 with a shift of 2 makes 32, above the 31 allowed.
    const RefusalCase cases[] = {
        // zero bit-planes: i - 1 of them; the block keeps band - (i - 1)
        {"one bit-plane left", 2, 0, 0,
         include + "01"
                   "0"
                   "0"
                   "001",
         false},
        {"no bit-plane left", 2, 0, 0,
         include + "001"
                   "0"
                   "0"
                   "001",
         true},
        {"negative bit-planes", 2, 0, 0,
         include + "0001"
                   "0"
                   "0"
                   "001",
         true},
        {"zero bit-planes never ending", 2, 0, 0, include + std::string(60, '0'), true},
        // passes: at most 3 * (bit-planes + roi shift) - 2
        {"7 passes of 3 bit-planes", 3, 0, 0,
         include + "1"
                   "1111"
                   "00001"
                   "0"
                   "00001",
         false},
        {"8 passes of 3 bit-planes", 3, 0, 0,
         include + "1"
                   "1111"
                   "00010"
                   "0"
                   "000001",
         true},
        {"8 passes with roi shift", 3, 2, 0,
         include + "1"
                   "1111"
                   "00010"
                   "0"
                   "000001",
         false},
        {"bit-planes and shift above 31", 30, 2, 0,
         include + "1"
                   "0"
                   "0"
                   "001",
         true},
        // length fields
        {"Lblock 31", 10, 0, 0,
         include +
             "1"
             "0" +
             Ones(28) + "0" + std::string(30, '0') + "1",
         false},
        {"Lblock 32", 10, 0, 0,
         include +
             "1"
             "0" +
             Ones(29) + "0" + std::string(31, '0') + "1",
         true},
        {"comma code without end", 10, 0, 0,
         include +
             "1"
             "0" +
             Ones(40),
         true},
        {"bytes beyond int32", 10, 0, CBLK_STYLE_TERMINATE_ALL,
         include +
             "1"
             "10" +
             Ones(28) + "0" + Ones(31) + Ones(31),
         true},
    };
    for (const RefusalCase& c : cases) {
        PacketTile t = MakePacketTile(1, 1, 1, c.band_bitplanes, c.cblk_style);
        t.params.components[0].roi_shift = c.roi_shift;
        std::vector<uint8_t> bytes = PacketBytes(c.bits, std::vector<uint8_t>(8, 0x55));
        // Spare bytes after the body. In the cases whose length field says 1 byte there is plenty
        // to read, so a refusal comes from the limit under test and not from running out of data.
        bytes.resize(bytes.size() + 16, 0x00);
        const int32_t used = TryDecode(t, bytes);
        EXPECT_EQ(used < 0, c.refused) << c.what;
        if (c.refused) {
            // The limits are checked before anything is recorded, so a refused block is left
            // without segments or data.
            EXPECT_EQ(t.block(0, 0).decoder.num_segments, 0) << c.what;
            EXPECT_EQ(t.block(0, 0).decoder.data_length, 0) << c.what;
        }
    }
}

TEST_F(PacketTest, PassesAcrossLayersMayNotExceedTheBitPlanes)
{
    // 3 bit-planes allow 3 * 3 - 2 = 7 passes over all layers together, so what layer 1 may add
    // depends on what layer 0 already used.
    PacketTile t = MakePacketTile(1, 1, 1, 3);
    // Layer 0: 7 passes (all that 3 bit-planes allow) of 1 byte.
    ASSERT_GT(TryDecode(t,
                        PacketBytes("1"
                                    "1"
                                    "1"
                                    "1111"
                                    "00001"
                                    "0"
                                    "00001",
                                    {9}),
                        0),
              0);
    // Layer 1: one pass more is refused.
    EXPECT_EQ(TryDecode(t,
                        PacketBytes("1"
                                    "1"
                                    "0"
                                    "0"
                                    "001",
                                    {9}),
                        1),
              -1);
    // The refused eighth pass is not added to the segment, which keeps the 7 passes of layer 0.
    EXPECT_EQ(t.block(0, 0).decoder.segments[0].num_passes, 7);
}

// ---- round trips ----

struct RoundTripCase {
    int32_t num_bands;
    int32_t blocks_wide;
    int32_t blocks_high;
    int32_t num_layers;
    // Sets the style that terminates each pass, which also restricts a layer to one pass per
    // block.
    bool terminated;
};

// Random passes, pass lengths, zero bit-planes and layer assignments written
// with EncodePacket and read with DecodePacket.
void CheckRoundTrip(const RoundTripCase& c, uint32_t seed)
{
    BitStream bits;
    DataArena arena;
    // The seed alone drives the choices, so a failing case can be run again from the seed in its
    // trace.
    std::mt19937 rng(seed);
    auto uniform = [&](int32_t lo, int32_t hi) {
        return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
    };
    constexpr int32_t BAND_BITPLANES = 14;
    const int32_t style = c.terminated ? CBLK_STYLE_TERMINATE_ALL : 0;
    PacketTile enc =
        MakePacketTile(c.num_bands, c.blocks_wide, c.blocks_high, BAND_BITPLANES, style);
    PacketTile dec =
        MakePacketTile(c.num_bands, c.blocks_wide, c.blocks_high, BAND_BITPLANES, style);

    // The layer records point into these buffers, so they must stay alive and unresized until the
    // last packet is written.
    std::vector<std::vector<uint8_t>> data(c.num_bands * enc.blocks());
    std::vector<std::vector<int32_t>> pass_ends(data.size());  // cumulative bytes per pass
    std::vector<std::vector<int32_t>> layer_passes(data.size());
    for (int32_t b = 0; b < c.num_bands; ++b) {
        for (int32_t k = 0; k < enc.blocks(); ++k) {
            const size_t i = b * enc.blocks() + k;
            CodeBlock& block = enc.block(b, k);
            // Between 8 and 14 bit-planes, which puts 0 to 6 zero ones in the header and allows 22
            // to 40 passes.
            block.num_bitplanes = BAND_BITPLANES - uniform(0, 6);
            const int32_t max_passes = 3 * block.num_bitplanes - 2;
            int32_t passes = 0;
            for (int32_t l = 0; l < c.num_layers; ++l) {
                // About a quarter of the layers leave the block out. With termination a layer gets
                // one pass at most: its record has a single length, whereas the decoder then
                // expects a length for each pass.
                int32_t n = uniform(0, 3) == 0 ? 0 : uniform(1, c.terminated ? 1 : 12);
                // The decoder refuses passes beyond the limit, so the last layers of a block that
                // has used them up may get 0.
                n = std::min(n, max_passes - passes);
                layer_passes[i].push_back(n);
                passes += n;
            }
            int32_t total = 0;
            for (int32_t p = 0; p < passes; ++p) {
                // A quarter of the passes are empty, and about one in five of the others may run
                // to 3000 bytes instead of 40. The jumps in size make Lblock grow in the middle of
                // a stream.
                total += uniform(0, 3) == 0 ? 0 : uniform(1, uniform(0, 4) == 0 ? 3000 : 40);
                pass_ends[i].push_back(total);
            }
            data[i].resize(total);
            for (uint8_t& v : data[i]) v = static_cast<uint8_t>(uniform(0, 255));
            // Passes given to layers so far. With pass ends 10, 10 and 50 and layers of 1 and 2
            // passes, the first record covers bytes 0 to 10 and the second starts at 10 with a
            // length of 40.
            int32_t cut = 0;
            for (int32_t l = 0; l < c.num_layers; ++l) {
                const int32_t n = layer_passes[i][l];
                if (n == 0) continue;
                const int32_t start = cut == 0 ? 0 : pass_ends[i][cut - 1];
                block.encoder.layers[l] = {n, pass_ends[i][cut + n - 1] - start, data[i].data() + start};
                cut += n;
            }
        }
    }

    // Sized once and not resized later, because the decoded blocks may hold views of it until they
    // are compared.
    std::vector<uint8_t> stream(1 << 24);
    int32_t written = 0, read = 0;
    for (int32_t l = 0; l < c.num_layers; ++l) {
        // Each layer is written and read back before the next one, through the same bit stream
        // object. What has to last from one layer to the next lives in the two tiles, which is why
        // the encoding and decoding tiles are separate.
        const int32_t n = EncodePacket(bits, enc.tile, 0, 0, 0, l, stream.data() + written,
                                       static_cast<int32_t>(stream.size()) - written);
        int32_t used = -1;
        ASSERT_TRUE(RunArmed([&] {
            used = DecodePacket(bits, arena, stream.data() + read, written + n - read, dec.tile, dec.params, 0,
                                0, 0, l);
        })) << "layer "
            << l;
        written += n;
        read += used;
        // Checked after each layer, so a packet that reads too much or too little is caught where
        // it happens and not as damage in a later one.
        ASSERT_EQ(read, written) << "layer " << l;
    }

    for (int32_t b = 0; b < c.num_bands; ++b) {
        for (int32_t k = 0; k < enc.blocks(); ++k) {
            const size_t i = b * enc.blocks() + k;
            const CodeBlock& out = dec.block(b, k);
            const int32_t passes = static_cast<int32_t>(pass_ends[i].size());
            // The decoder learns the bit-planes from a block's first inclusion; a block that was
            // never included has nothing to compare.
            if (passes > 0) {
                EXPECT_EQ(out.num_bitplanes, enc.block(b, k).num_bitplanes);
            }
            ASSERT_EQ(out.decoder.data_length, static_cast<int32_t>(data[i].size()));
            // An empty block may have no data pointer at all, so memcmp is not called for it.
            if (!data[i].empty()) {
                EXPECT_EQ(0, std::memcmp(out.data, data[i].data(), data[i].size()));
            }
            int32_t decoded_passes = 0;
            for (int32_t s = 0; s < out.decoder.num_segments; ++s)
                decoded_passes += out.decoder.segments[s].num_passes;
            EXPECT_EQ(decoded_passes, passes);
            if (c.terminated) {
                // One segment per pass, with the pass's bytes.
                ASSERT_EQ(out.decoder.num_segments, passes);
                for (int32_t s = 0; s < passes; ++s) {
                    const int32_t start = s == 0 ? 0 : pass_ends[i][s - 1];
                    EXPECT_EQ(out.decoder.segments[s].data_offset, start);
                    EXPECT_EQ(out.decoder.segments[s].length, pass_ends[i][s] - start);
                }
            } else {
                // Without termination the contributions of all layers join in one segment, and a
                // block without passes has none.
                ASSERT_EQ(out.decoder.num_segments, passes > 0 ? 1 : 0);
                if (passes > 0) {
                    EXPECT_EQ(out.decoder.segments[0].length, out.decoder.data_length);
                }
            }
        }
    }
}

TEST_F(PacketTest, RandomLayerAssignmentsRoundTrip)
{
    // Grids with sides such as 3, 5, 7, 13 and 17 give tag trees whose levels do not halve evenly,
    // where a node has fewer than four children.
    const RoundTripCase cases[] = {
        {1, 1, 1, 1, false}, {1, 1, 1, 6, false},  {3, 2, 3, 4, false},  {3, 5, 4, 3, false},
        {1, 8, 8, 5, false}, {3, 1, 17, 2, false}, {1, 16, 9, 8, false}, {1, 1, 1, 6, true},
        {3, 3, 2, 5, true},  {1, 7, 7, 9, true},   {3, 13, 1, 4, true},
    };
    uint32_t seed = 1;
    for (const RoundTripCase& c : cases) {
        // The seed runs on from case to case, so no two of the 44 round trips share one.
        for (int32_t repeat = 0; repeat < 4; ++repeat, ++seed) {
            SCOPED_TRACE(::testing::Message()
                         << c.num_bands << " bands of " << c.blocks_wide << " x " << c.blocks_high
                         << " blocks, " << c.num_layers << " layers"
                         << (c.terminated ? ", terminated" : "") << ", seed " << seed);
            CheckRoundTrip(c, seed);
            // A failed ASSERT leaves CheckRoundTrip but not this loop, so the test has to stop
            // itself.
            if (HasFatalFailure()) return;
        }
    }
}

// ---- a tile's packets ----

// Two components of 16 x 16 samples with two resolutions (one precinct each,
// 2 x 1 code-blocks per band) and the parameters of the same tile, so that
// the packet iterator walks this tree.
struct TwoLevelTile {
    Image image;
    CodingParameters params;
    CodedTile tile;
    // The layer records point into these bytes, so the vector must not be resized once the tile is
    // filled.
    std::vector<uint8_t> data;
    DataArena arena;  // the blocks' layers

    // Lists the 16 blocks by component, resolution, band and position. Two tiles built alike give
    // matching lists, which lets a test compare them by index. The pointers hold as long as the
    // tile's vectors are not resized.
    std::vector<CodeBlock*> blocks()
    {
        std::vector<CodeBlock*> all;
        for (TileComponent& tc : tile.components)
            for (Resolution& res : tc.resolutions)
                for (int32_t b = 0; b < res.num_bands; ++b)
                    for (CodeBlock& block : res.bands[b].precincts[0].code_blocks)
                        all.push_back(&block);
        return all;
    }
};

// Describes the same tile twice, as parameters for the packet iterator and as a tree for the
// packet coder. The numbers of components, resolutions and precincts must agree, or the iterator
// would name packets the tree does not have.
void MakeTwoLevelTile(TwoLevelTile& t, int32_t progression, int32_t num_layers)
{
    t.image.x1 = t.image.y1 = 16;
    t.image.num_components = 2;
    t.image.components.resize(2);
    t.params.tile_width = t.params.tile_height = 16;
    t.params.tiles_wide = t.params.tiles_high = 1;
    TileParameters tp;
    tp.progression = progression;
    tp.num_layers = num_layers;
    tp.components.resize(2);
    for (TileComponentParameters& tcp : tp.components) {
        tcp.num_resolutions = 2;
        tcp.cblk_width_exp = 3;
        tcp.cblk_height_exp = 4;
    }
    t.params.tile_parameters.assign(1, tp);

    t.tile.num_components = 2;
    t.tile.components.resize(2);
    for (TileComponent& tc : t.tile.components) {
        tc.num_resolutions = 2;
        tc.resolutions.resize(2);
        for (int32_t r = 0; r < 2; ++r) {
            Resolution& res = tc.resolutions[r];
            res.num_bands = r == 0 ? 1 : 3;
            res.precincts_wide = res.precincts_high = 1;
            for (int32_t b = 0; b < res.num_bands; ++b) {
                Band& band = res.bands[b];
                band.num_bitplanes = 9;
                band.precincts.resize(1);
                Precinct& p = band.precincts[0];
                p.blocks_wide = 2;
                p.blocks_high = 1;
                p.code_blocks.resize(2);
                p.inclusion_tree = TagTreeCreate(2, 1);
                p.zero_bitplane_tree = TagTreeCreate(2, 1);
            }
        }
    }
    // A layer record below starts at offset 39 at most and has 19 bytes at most, so it ends by
    // byte 58 of these 64.
    t.data.resize(64);
    for (size_t i = 0; i < t.data.size(); ++i) t.data[i] = static_cast<uint8_t>(200 - i);
    // Seeded from the arguments alone, so two tiles made with the same progression and layer count
    // carry the same passes, lengths and bytes.
    std::mt19937 rng(progression * 10 + num_layers);
    for (CodeBlock* block : t.blocks()) {
        GiveEncodingRoom(t.arena, *block, 0, num_layers);
        // 7 to 9 of the band's 9 bit-planes, so up to 2 zero ones. Even 7 allow 19 passes, far
        // more than the 2 a layer may get here.
        block->num_bitplanes = 7 + static_cast<int32_t>(rng() % 3);
        for (int32_t l = 0; l < num_layers; ++l) {
            // 0 leaves the block out of the layer. With 1 or 2 passes the length may still be 0,
            // so contributions without bytes are covered too.
            const int32_t n = static_cast<int32_t>(rng() % 3);
            if (n)
                block->encoder.layers[l] = {n, static_cast<int32_t>(rng() % 20),
                                    t.data.data() + rng() % 40};
        }
    }
}

TEST_F(PacketTest, LayerLimitWritesTheLowerLayersInProgressionOrder)
{
    BitStream bits;
    // LRCP: layer, then resolution, then component; RLCP: resolution first.
    struct Case {
        int32_t progression;
        int32_t order[8][3];  // layer, resolution, component
    };
    const Case cases[] = {
        {PROGRESSION_LRCP,
         {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}, {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}}},
        {PROGRESSION_RLCP,
         {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 0, 1}, {0, 1, 0}, {0, 1, 1}, {1, 1, 0}, {1, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "progression " << c.progression);
        TwoLevelTile t;
        MakeTwoLevelTile(t, c.progression, 2);
        // A twin of t, encoded packet by packet in the order of the table; the bytes from
        // EncodeTilePackets must match it.
        TwoLevelTile reference;
        MakeTwoLevelTile(reference, c.progression, 2);

        // The tiles are not rebuilt between the limits, so the second round codes layer 0 again on
        // blocks that were already sent. Starting over must reset their state: a block with 2
        // passes in layer 0 and 1 in layer 1 ends at 3, not at 2 + 3 = 5.
        for (int32_t limit : {1, 2}) {
            std::vector<uint8_t> expected(4096), got(4096);
            int32_t expected_size = 0;
            for (const auto& packet : c.order) {
                // Leaving out the higher layers keeps the order of the rest, so RLCP with a limit
                // of 1 still gives both components of resolution 0 before resolution 1.
                if (packet[0] >= limit) continue;
                // The table lists layer, resolution, component, while EncodePacket takes
                // component, resolution, precinct, layer, hence the reversed indices.
                expected_size +=
                    EncodePacket(bits, reference.tile, packet[2], packet[1], 0, packet[0],
                                 expected.data() + expected_size, 4096 - expected_size);
            }
            const int32_t size =
                EncodeTilePackets(bits, t.image, t.params, 0, t.tile, limit, got.data(), 4096);
            ASSERT_EQ(size, expected_size) << "limit " << limit;
            EXPECT_EQ(0, std::memcmp(got.data(), expected.data(), size)) << "limit " << limit;
            for (CodeBlock* block : t.blocks()) {
                const int32_t sent =
                    block->encoder.layers[0].num_passes + (limit == 2 ? block->encoder.layers[1].num_passes : 0);
                EXPECT_EQ(block->encoder.num_passes_sent, sent) << "limit " << limit;
            }
        }
    }
}

TEST_F(PacketTest, TilePacketsReadBackAndRunningShortEscapes)
{
    BitStream bits;
    DataArena arena;
    TwoLevelTile t;
    MakeTwoLevelTile(t, PROGRESSION_LRCP, 3);
    std::vector<uint8_t> stream(4096);
    const int32_t size = EncodeTilePackets(bits, t.image, t.params, 0, t.tile, 3, stream.data(), 4096);

    TwoLevelTile read;
    // Supplies the tree, trees' state and parameters that decoding needs. Its random encoder
    // records play no part in the result, since the comparison below reads only the decoder's
    // lengths from it.
    MakeTwoLevelTile(read, PROGRESSION_LRCP, 3);
    int32_t consumed = -1;
    ASSERT_TRUE(RunArmed([&] {
        consumed = DecodeTilePackets(bits, arena, stream.data(), size, read.image, read.params, 0, read.tile);
    }));
    EXPECT_EQ(consumed, size);
    std::vector<CodeBlock*> written = t.blocks(), decoded = read.blocks();
    for (size_t i = 0; i < written.size(); ++i) {
        // What the block should have received: the lengths of the layers in which it has passes.
        int32_t bytes = 0;
        for (int32_t l = 0; l < 3; ++l)
            bytes += written[i]->encoder.layers[l].num_passes ? written[i]->encoder.layers[l].length : 0;
        EXPECT_EQ(decoded[i]->decoder.data_length, bytes) << "block " << i;
    }

    // Every packet of this tile has at least one header byte.
    for (int32_t keep : {0, 1, size / 2, size - 1}) {
        // A fresh tile for each length, because an escape leaves the packets read before it in the
        // blocks.
        TwoLevelTile cut;
        MakeTwoLevelTile(cut, PROGRESSION_LRCP, 3);
        EXPECT_FALSE(RunArmed([&] {
            DecodeTilePackets(bits, arena, stream.data(), keep, cut.image, cut.params, 0, cut.tile);
        })) << keep
            << " of " << size << " bytes";
    }

    // EPH announced: the tile's last 2 bytes may be missing and nothing
    // else; a packet that would start past the end escapes.
    TwoLevelTile eph;
    // One layer, two resolutions and two components make 4 packets of one header byte and 2 EPH
    // bytes, 12 bytes in all.
    MakeTwoLevelTile(eph, PROGRESSION_LRCP, 1);
    eph.params.tile_parameters[0].coding_style = CODING_STYLE_EPH;
    const std::vector<uint8_t> empty_packets(12, 0x00);  // 4 empty packets, each with its EPH
    for (int32_t length : {12, 10, 9}) {
        consumed = -1;
        const bool ok = RunArmed([&] {
            consumed =
                DecodeTilePackets(bits, arena, empty_packets.data(), length, eph.image, eph.params, 0, eph.tile);
        });
        // The fourth packet starts at byte 9. With 10 bytes its header is there and just the EPH
        // is missing, which is accepted; with 9 the packet itself would start at the end, which
        // escapes.
        EXPECT_EQ(ok, length >= 10) << length << " bytes";
        if (ok) {
            // The missing EPH is still counted, so consumed can be up to 2 more than the length
            // passed in, and a caller must not take it as a position inside its data.
            EXPECT_EQ(consumed, 12) << length << " bytes";
        }
    }
}

}  // namespace
}  // namespace korvax
