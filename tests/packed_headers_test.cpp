// Packed packet headers: codestreams whose packet headers are moved into PPM
// segments of the main header or PPT segments of the tile-part headers decode
// to exactly the samples of the same codestream with the headers in the
// packets; and every way such segments can lie is refused.
#include <gtest/gtest.h>

#include <memory>

#include "codestream/context.h"
#include "codestream/markers.h"
#include "codestream/decoder.h"
#include "codestream_edit.h"
#include "own_codestreams.h"
#include "own_encode.h"
#include "packet_layout.h"

namespace korvax {
namespace {

using test::Codestream;
using test::HeaderPlace;
using test::Packing;

// A decode reduced to what the tests compare. A failed one has result 0 and no planes; for a good
// one the tests expect result to be the size of the codestream.
struct Samples {
    int32_t result = 0;
    std::vector<SamplePlane> planes;
};

Samples DecodeSamples(const std::vector<uint8_t>& bytes)
{
    Samples out;
    auto context = std::make_unique<CodestreamContext>();
    std::unique_ptr<Image> image;
    std::unique_ptr<CodingParameters> params;
    out.result = DecodeCodestream(*context, bytes.data(), static_cast<int32_t>(bytes.size()), image, params);
    if (out.result != 0)
        for (const ImageComponent& component : image->components) out.planes.push_back(component.samples);
    // The planes had to be copied out before this, since the image is handed over for release
    // here.
    ReleaseCodingState(*context, image, params);
    return out;
}

// Counts in the split codestream rather than in the raw bytes, so packet data or a segment body
// that happens to hold the marker's value adds nothing.
int32_t Count(const std::vector<uint8_t>& bytes, int32_t marker)
{
    Codestream cs = test::SplitCodestream(bytes);
    int32_t n = 0;
    for (const test::Segment& s : cs.main_header) n += s.code == marker;
    for (const test::TilePart& part : cs.tile_parts)
        for (const test::Segment& s : part.header) n += s.code == marker;
    return n;
}

// Several tiles of several tile-parts, layers and precincts, so that headers
// of many packets and tiles go through the segments.
test::OwnEncoded TiledStream()
{
    // Tiles of 32 by 24 cut 70 by 52 into 3 by 3, the last column 6 wide and the last row 4 high.
    // Each of the nine tiles has 1000 of the 9000 bytes, its layers ending 333, 666 and 1000 bytes
    // into that share.
    test::OwnEncode settings;
    settings.width = 70;
    settings.height = 52;
    settings.tile_width = 32;
    settings.tile_height = 24;
    settings.layers = 3;
    settings.precinct_exp = 3;
    settings.progression = PROGRESSION_RPCL;
    settings.budget = 9000;
    return test::EncodeOwn(settings);
}

// With 7 bytes a segment, the first one holds a 4-byte Nppm and 3 header bytes. Chunks raises a
// size that would need more than 256 segments, so 7 stands only up to 1792 bytes. The count at the
// end of the test below relies on there being seven entries.
const Packing PACKINGS[] = {
    test::HeadersIn(HeaderPlace::PPM, 1, 60000),
    test::HeadersIn(HeaderPlace::PPM, 3, 7),  // Nppm fields and shares straddle segments, tile-parts go round the tiles
    test::HeadersIn(HeaderPlace::PPM, 2, 5, false, true),  // segments written out of Zppm order
    test::HeadersIn(HeaderPlace::PPT, 1, 60000),
    test::HeadersIn(HeaderPlace::PPT, 3, 6),  // Zppt from 0 in every tile-part header
    test::HeadersIn(HeaderPlace::PPT, 2, 4, true),  // Zppt on over the tile's tile-parts
    test::HeadersIn(HeaderPlace::IN_PACKETS, 3, 0),  // the repacking alone changes nothing
};

TEST(PackedHeaders, DecodeAsTheHeadersInThePackets)
{
    std::vector<test::OwnCodestream> streams = test::SmallOwnCodestreams();
    test::OwnEncoded tiled = TiledStream();
    ASSERT_FALSE(tiled.bytes.empty());
    streams.push_back({"tiled_layers_precincts", tiled.bytes, 70, 52, 3});
    int32_t checked = 0;
    for (const test::OwnCodestream& stream : streams) {
        Samples reference = DecodeSamples(stream.bytes);
        ASSERT_NE(reference.result, 0) << stream.name;
        for (const Packing& packing : PACKINGS) {
            SCOPED_TRACE(stream.name + " packing " + std::to_string(static_cast<int>(packing.place)) + " parts " +
                         std::to_string(packing.parts_per_tile) + " segment " + std::to_string(packing.segment_bytes));
            std::vector<uint8_t> packed = test::RepackCodestream(stream.bytes, packing);
            // Makes sure the headers really moved: had they stayed in the packets, equal samples
            // would prove nothing about packed headers.
            if (packing.place == HeaderPlace::PPM) {
                EXPECT_GT(Count(packed, MARKER_PPM), 0);
            }
            if (packing.place == HeaderPlace::PPT) {
                EXPECT_GT(Count(packed, MARKER_PPT), 0);
            }
            Samples decoded = DecodeSamples(packed);
            EXPECT_EQ(decoded.result, static_cast<int32_t>(packed.size()));
            EXPECT_EQ(decoded.planes, reference.planes);
            ++checked;
        }
    }
    // Seven packings times at least 17 streams, the tiled one included, so that a shrunken or
    // empty stream list cannot pass with little checked.
    EXPECT_GE(checked, 7 * 17);
}

// The joined Ippm bytes of a codestream's PPM segments (in segment order),
// and the segments rebuilt from such bytes in pieces of n.
std::vector<uint8_t> PpmStream(const Codestream& cs)
{
    std::vector<uint8_t> joined;
    // Drops the first byte of each body, the Zppm, and joins the rest as the segments lie, without
    // sorting by that number. It therefore suits streams written in Zppm order, not ones packed
    // with ppm_reversed.
    for (const test::Segment& s : cs.main_header)
        if (s.code == MARKER_PPM) joined.insert(joined.end(), s.body.begin() + 1, s.body.end());
    return joined;
}

// Takes the old PPM segments out and appends the new ones at the end of the main header, numbered
// from 0. n must be above 0 or the loop never ends, and large enough for 256 pieces to do, as the
// index is one byte: pieces of 40 cover 10240 bytes.
void SetPpmStream(Codestream& cs, const std::vector<uint8_t>& joined, size_t n)
{
    std::vector<test::Segment> kept;
    for (test::Segment& s : cs.main_header)
        if (s.code != MARKER_PPM) kept.push_back(std::move(s));
    cs.main_header = std::move(kept);
    int32_t index = 0;
    for (size_t at = 0; at < joined.size(); at += n) {
        std::vector<uint8_t> body{static_cast<uint8_t>(index++)};
        body.insert(body.end(), joined.begin() + static_cast<long>(at),
                    joined.begin() + static_cast<long>(std::min(joined.size(), at + n)));
        cs.main_header.push_back(test::MakeSegment(MARKER_PPM, body));
    }
}

// Offsets of each tile-part's Nppm in a joined PPM stream.
std::vector<size_t> ShareOffsets(const std::vector<uint8_t>& joined)
{
    std::vector<size_t> offsets;
    // Hops from one length field to the next: shares of 10 and 6 bytes give the offsets 0 and 14,
    // and the hop to 24 ends the walk. An empty stream gives no offsets, so callers of back() need
    // at least one share.
    for (size_t at = 0; at + 4 <= joined.size();) {
        offsets.push_back(at);
        uint32_t n = static_cast<uint32_t>(joined[at]) << 24 | joined[at + 1] << 16 | joined[at + 2] << 8 | joined[at + 3];
        at += 4 + n;
    }
    return offsets;
}

// Overwrites the four length bytes in place, highest first (300 becomes 0, 0, 1, 44). The bytes
// they count stay as they are, so the caller has to cut them to match, or leave them to disagree.
void SetNppm(std::vector<uint8_t>& joined, size_t at, uint32_t n)
{
    for (int i = 0; i < 4; ++i) joined[at + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
}

// The pointers lead into cs itself, so edits through them reach the codestream, but they hold only
// until a header gains or loses a segment.
std::vector<test::Segment*> Segments(Codestream& cs, int32_t code)
{
    std::vector<test::Segment*> found;
    for (test::Segment& s : cs.main_header)
        if (s.code == code) found.push_back(&s);
    for (test::TilePart& part : cs.tile_parts)
        for (test::Segment& s : part.header)
            if (s.code == code) found.push_back(&s);
    return found;
}

// Zppm or Zppt of the second segment with the code.
void SetSecondIndex(std::vector<uint8_t>& bytes, int32_t code, uint8_t index)
{
    Codestream cs = test::SplitCodestream(bytes);
    // at() throws when there is no second segment. In the PPT base, where numbering restarts in
    // every tile-part, this is index 1 only if the first tile-part has more than 10 header bytes.
    Segments(cs, code).at(1)->body[0] = index;
    bytes = test::JoinCodestream(cs);
}

// The segment length field of the first segment with the code, in the bytes.
void SetFirstLength(std::vector<uint8_t>& bytes, int32_t code, uint32_t length)
{
    // Takes the first place where the marker's two bytes occur, without parsing, and changes the
    // length without moving anything else. If nothing matches, the bytes stay the same and the
    // test's EXPECT_NE reports it.
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == (code >> 8) && bytes[i + 1] == (code & 0xFF)) {
            bytes[i + 2] = static_cast<uint8_t>(length >> 8);
            bytes[i + 3] = static_cast<uint8_t>(length);
            return;
        }
    }
}

TEST(PackedHeaders, LiesAreRefused)
{
    test::OwnEncoded tiled = TiledStream();
    ASSERT_FALSE(tiled.bytes.empty());
    const std::vector<uint8_t> ppm = test::RepackCodestream(tiled.bytes, test::HeadersIn(HeaderPlace::PPM, 2, 40));
    const std::vector<uint8_t> ppt = test::RepackCodestream(tiled.bytes, test::HeadersIn(HeaderPlace::PPT, 2, 10));
    // Both bases must decode to their last byte before they are edited, so that a refusal further
    // down comes from the edit.
    ASSERT_EQ(DecodeSamples(ppm).result, static_cast<int32_t>(ppm.size()));
    ASSERT_EQ(DecodeSamples(ppt).result, static_cast<int32_t>(ppt.size()));

    struct Lie {
        const char* what;
        const std::vector<uint8_t>* base;
        void (*edit)(std::vector<uint8_t>& bytes);
    };
    // A segment's length counts its own two bytes but not the marker. So 2 leaves no room for the
    // index byte, and 0xFFFF runs past the end of streams made from a 9000 byte budget.
    const Lie lies[] = {
        {"Lppm past the end of the data", &ppm, [](std::vector<uint8_t>& b) { SetFirstLength(b, MARKER_PPM, 0xFFFF); }},
        {"Lppt past the end of the data", &ppt, [](std::vector<uint8_t>& b) { SetFirstLength(b, MARKER_PPT, 0xFFFF); }},
        {"Lppm without room for Zppm", &ppm, [](std::vector<uint8_t>& b) { SetFirstLength(b, MARKER_PPM, 2); }},
        {"Zppm skips one", &ppm, [](std::vector<uint8_t>& b) { SetSecondIndex(b, MARKER_PPM, 2); }},
        {"Zppm repeats", &ppm, [](std::vector<uint8_t>& b) { SetSecondIndex(b, MARKER_PPM, 0); }},
        {"Nppm longer than what is left",
         &ppm,
         [](std::vector<uint8_t>& b) {
             Codestream cs = test::SplitCodestream(b);
             std::vector<uint8_t> joined = PpmStream(cs);
             // Only size - 4 bytes follow the first length field, so claiming the full size asks
             // for four too many.
             SetNppm(joined, 0, static_cast<uint32_t>(joined.size()));
             SetPpmStream(cs, joined, 40);
             b = test::JoinCodestream(cs);
         }},
        {"no share for the last tile-part",
         &ppm,
         [](std::vector<uint8_t>& b) {
             Codestream cs = test::SplitCodestream(b);
             std::vector<uint8_t> joined = PpmStream(cs);
             // Cuts at the last Nppm, so the earlier shares stay whole and the final tile-part
             // finds neither length nor headers.
             joined.resize(ShareOffsets(joined).back());
             SetPpmStream(cs, joined, 40);
             b = test::JoinCodestream(cs);
         }},
        {"the last tile-part's headers run out",
         &ppm,
         [](std::vector<uint8_t>& b) {
             Codestream cs = test::SplitCodestream(b);
             std::vector<uint8_t> joined = PpmStream(cs);
             const size_t last = ShareOffsets(joined).back();
             const size_t half = (joined.size() - last - 4) / 2;
             // Length and bytes are halved together: a last share of 6 becomes a correct share of
             // 3. The segments stay consistent and only the packet headers inside end too soon.
             SetNppm(joined, last, static_cast<uint32_t>(half));
             joined.resize(last + 4 + half);
             SetPpmStream(cs, joined, 40);
             b = test::JoinCodestream(cs);
         }},
        {"Zppt skips one", &ppt, [](std::vector<uint8_t>& b) { SetSecondIndex(b, MARKER_PPT, 2); }},
        {"Zppt repeats", &ppt, [](std::vector<uint8_t>& b) { SetSecondIndex(b, MARKER_PPT, 0); }},
        {"a tile's PPT headers run out",
         &ppt,
         [](std::vector<uint8_t>& b) {
             Codestream cs = test::SplitCodestream(b);
             std::vector<test::Segment>& header = cs.tile_parts.back().header;
             header.erase(header.begin() + test::FindSegment(header, MARKER_PPT));
             // With the first segment gone the rest would start at 1. Moving each down by one
             // restores numbering from 0, so the missing headers are what gets refused, not a gap
             // in Zppt.
             for (test::Segment& s : header)
                 if (s.code == MARKER_PPT) --s.body[0];
             b = test::JoinCodestream(cs);
         }},
        {"PPM and PPT together",
         &ppm,
         [](std::vector<uint8_t>& b) {
             Codestream cs = test::SplitCodestream(b);
             // The added segment has a valid index and one header byte; what must be refused is
             // its presence beside PPM.
             cs.tile_parts[0].header.push_back(test::MakeSegment(MARKER_PPT, {0, 0x80}));
             b = test::JoinCodestream(cs);
         }},
    };
    for (const Lie& lie : lies) {
        std::vector<uint8_t> bytes = *lie.base;
        lie.edit(bytes);
        // Guards against an edit that found nothing to change, which would leave the case testing
        // the untouched base.
        EXPECT_NE(bytes, *lie.base) << lie.what;
        EXPECT_EQ(DecodeSamples(bytes).result, 0) << lie.what;
    }
}

}  // namespace
}  // namespace korvax
