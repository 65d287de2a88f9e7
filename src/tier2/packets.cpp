// Packets of ISO/IEC 15444-1 B.9 and B.10: one header per packet (inclusion,
// zero bit-planes, pass counts of Table B.4, Lblock and lengths) through the
// bit stream, followed by the contributions of the precinct's code-blocks.
//
// A contribution that spans codeword segments (termination on every pass,
// the bypass's raw and arithmetic-coded segments) carries one length per
// segment it reaches (B.10.7.2). Decoding walks the segments of every
// code-block style and refuses, through the error escape and before
// anything is written outside the records, any packet a code-block's
// records cannot hold.
#include "tier2/packets.h"

#include <cstring>
#include <string>

#include "common/escape.h"
#include "common/int_math.h"
#include "common/pass_segments.h"
#include "tier2/bit_stream.h"
#include "tier2/packet_iterator.h"
#include "tier2/tag_tree.h"

namespace korvax {
namespace {

constexpr int32_t INITIAL_LBLOCK = 3;
constexpr int32_t SOP_BYTES = 6;
constexpr int32_t EPH_BYTES = 2;
constexpr uint8_t SOP_MARKER[4] = {0xFF, 0x91, 0x00, 0x04};  // the marker and Lsop
constexpr uint8_t EPH_MARKER[2] = {0xFF, 0x92};
// A length field is read into an int32.
constexpr int32_t MAX_LENGTH_BITS = 31;
// Coefficient magnitudes of a code-block, region-of-interest shift included,
// fit 31 bits.
constexpr int64_t MAX_BLOCK_BITPLANES = 31;
// Smallest slice of the arena a block's decoded data starts with.
constexpr int32_t MIN_DATA_CAPACITY = 256;
// Segments a block gets at its first contribution: one is all a block without
// termination styles needs, a few cover the bypass and layer boundaries.
constexpr int32_t MIN_SEGMENT_CAPACITY = 4;

// The resolution a packet belongs to; indexes that do not name one (the
// iterator and the tree disagree) are refused.
Resolution& PacketResolution(CodedTile& tile, int32_t component, int32_t resolution)
{
    if (component < 0 || component >= static_cast<int32_t>(tile.components.size()))
        TriggerEscape(Reason::DAMAGED, "a packet of a component the tile does not have");
    TileComponent& tc = tile.components[component];
    if (resolution < 0 || resolution >= static_cast<int32_t>(tc.resolutions.size()))
        TriggerEscape(Reason::DAMAGED, "a packet of a resolution the tile-component does not have");
    Resolution& res = tc.resolutions[resolution];
    if (res.num_bands < 1 || res.num_bands > 3)
        TriggerEscape(Reason::DAMAGED, "a resolution of no band or of more than three");
    return res;
}

Precinct& BandPrecinct(Band& band, int32_t precinct)
{
    if (precinct < 0 || precinct >= static_cast<int32_t>(band.precincts.size()))
        TriggerEscape(Reason::DAMAGED, "a packet of a precinct the band does not have");
    Precinct& p = band.precincts[precinct];
    if (static_cast<int64_t>(p.blocks_wide) * p.blocks_high !=
        static_cast<int64_t>(p.code_blocks.size()))
        TriggerEscape(Reason::DAMAGED, "a precinct whose code-blocks do not match its grid");
    return p;
}

// ---- encoding ----

void ResetEncodingState(Band& band, Precinct& p)
{
    TagTreeReset(p.inclusion_tree);
    TagTreeReset(p.zero_bitplane_tree);
    const int32_t count = static_cast<int32_t>(p.code_blocks.size());
    for (int32_t k = 0; k < count; ++k) {
        CodeBlock& block = p.code_blocks[k];
        block.encoder.num_passes_sent = 0;
        TagTreeSetValue(p.zero_bitplane_tree, k, band.num_bitplanes - block.num_bitplanes);
    }
}

// Calls piece(passes, length) for each codeword segment the block's
// contribution reaches, in order: the segments' lengths from the passes'
// rates (a segment ends at an exact rate), the last one what is left of the
// contribution's length.
template <typename Piece>
void ForEachSegmentPiece(const CodeBlock& block, const CodeBlockLayer& contribution, int32_t cblk_style,
                         Piece piece)
{
    // Without termination on every pass or the bypass, all passes form one
    // segment: the common case skips the walk over the passes.
    if ((cblk_style & (CBLK_STYLE_TERMINATE_ALL | CBLK_STYLE_BYPASS)) == 0) {
        piece(contribution.num_passes, contribution.length);
        return;
    }
    const int32_t end = block.encoder.num_passes_sent + contribution.num_passes;
    int32_t left = contribution.length;
    for (int32_t start = block.encoder.num_passes_sent; start < end;) {
        int32_t last = start;
        while (last + 1 < end && !PassEndsSegment(cblk_style, last)) ++last;
        int32_t length = left;
        if (last + 1 < end)
            length = block.encoder.passes[last].rate - (start > 0 ? block.encoder.passes[start - 1].rate : 0);
        piece(last + 1 - start, length);
        left -= length;
        start = last + 1;
    }
}

void EncodeBlockHeaders(BitStream& bits, Precinct& p, int32_t layer, int32_t cblk_style)
{
    const int32_t count = static_cast<int32_t>(p.code_blocks.size());
    for (int32_t k = 0; k < count; ++k) {
        const CodeBlock& block = p.code_blocks[k];
        if (layer >= block.encoder.layer_capacity)
            TriggerEscape(Reason::INVALID_ARGUMENT, "a layer beyond the code-block layer records");
        if (block.encoder.num_passes_sent == 0 && block.encoder.layers[layer].num_passes != 0)
            TagTreeSetValue(p.inclusion_tree, k, layer);
    }
    for (int32_t k = 0; k < count; ++k) {
        CodeBlock& block = p.code_blocks[k];
        const CodeBlockLayer& contribution = block.encoder.layers[layer];
        const bool first = block.encoder.num_passes_sent == 0;
        if (first)
            TagTreeEncode(bits, p.inclusion_tree, k, layer + 1);
        else
            BitStreamPutBit(bits, contribution.num_passes != 0 ? 1 : 0);
        if (contribution.num_passes == 0) continue;
        if (first) {
            block.lblock = INITIAL_LBLOCK;
            TagTreeEncode(bits, p.zero_bitplane_tree, k, TAG_TREE_RESET_VALUE);
        }
        PutNumPasses(bits, contribution.num_passes);
        // Lblock grows until every segment's length fits its field of
        // Lblock + floor(log2(passes)) bits.
        int32_t increase = 0;
        auto widen = [&](int32_t passes, int32_t length) {
            increase = MaxInt(increase, FloorLog2(length) + 1 - block.lblock - FloorLog2(passes));
        };
        ForEachSegmentPiece(block, contribution, cblk_style, widen);
        PutCommaCode(bits, increase);
        block.lblock += increase;
        auto put = [&](int32_t passes, int32_t length) {
            BitStreamPutBits(bits, length, block.lblock + FloorLog2(passes));
        };
        ForEachSegmentPiece(block, contribution, cblk_style, put);
    }
}

// Copies the contributions after the header; the position after them, or
// PACKETS_DO_NOT_FIT when one would end beyond capacity.
int32_t EncodeBlockBodies(Precinct& p, int32_t layer, uint8_t* output, int32_t position,
                          int32_t capacity, bool bodies)
{
    for (CodeBlock& block : p.code_blocks) {
        const CodeBlockLayer& contribution = block.encoder.layers[layer];
        if (contribution.num_passes == 0) continue;
        if (contribution.length < 0)
            TriggerEscape(Reason::INVALID_ARGUMENT, "a code-block contribution of negative length");
        if (contribution.length > capacity - position) return PACKETS_DO_NOT_FIT;
        if (contribution.length > 0 && bodies)
            std::memcpy(output + position, contribution.data, contribution.length);
        block.encoder.num_passes_sent += contribution.num_passes;
        position += contribution.length;
    }
    return position;
}

// ---- decoding ----

void ResetDecodingState(Precinct& p)
{
    TagTreeReset(p.inclusion_tree);
    TagTreeReset(p.zero_bitplane_tree);
    for (CodeBlock& block : p.code_blocks) {
        block.decoder.num_segments = 0;
        block.decoder.data_length = 0;
        block.decoder.num_new_passes = 0;
        block.decoder.kept = KeptSegments{};
    }
}

// What a precinct's blocks hold now is what the layers so far gave them.
void KeepDecodedLayers(Precinct& p)
{
    for (CodeBlock& block : p.code_blocks) {
        KeptSegments& kept = block.decoder.kept;
        kept.num_segments = block.decoder.num_segments;
        kept.data_length = block.decoder.data_length;
        if (block.decoder.num_segments > 0) {
            const CodeBlockSegment& last = block.decoder.segments[block.decoder.num_segments - 1];
            kept.last_passes = last.num_passes;
            kept.last_length = last.length;
        }
    }
}

int32_t DecodedPasses(const CodeBlock& block)
{
    int32_t passes = 0;
    for (int32_t s = 0; s < block.decoder.num_segments; ++s) passes += block.decoder.segments[s].num_passes;
    return passes;
}

// The zero bit-plane count of a first inclusion (B.10.5) sets the block's
// bit-planes. A max-shift region of interest of shift s adds s planes above
// the band's Mb, so a background block may miss up to Mb + s of them; a
// larger count is refused before the tag tree is read any further.
void DecodeZeroBitplanes(BitStream& bits, CodeBlock& block, Precinct& p, int32_t k, const Band& band, int32_t roi_shift)
{
    const int64_t last = static_cast<int64_t>(band.num_bitplanes) + 1 + roi_shift;
    int64_t i = 0;
    for (;; ++i) {
        if (i > last) TriggerEscape(Reason::DAMAGED, "a code-block missing more bit-planes than its band has");
        if (TagTreeDecode(bits, p.zero_bitplane_tree, k, static_cast<int32_t>(i))) break;
    }
    block.num_bitplanes = static_cast<int32_t>(band.num_bitplanes + 1 - i);
}

// The segment a block's next contribution starts in: the first, the last one
// in use, or the one after a full last one.
int32_t ContributionSegment(const CodeBlock& block)
{
    if (block.decoder.num_segments == 0) return 0;
    const CodeBlockSegment& last = block.decoder.segments[block.decoder.num_segments - 1];
    return last.num_passes == last.max_passes ? block.decoder.num_segments : block.decoder.num_segments - 1;
}

void DecodeBlockHeader(BitStream& bits, DataArena& arena, CodeBlock& block, Precinct& p, int32_t k, const Band& band,
                       int32_t layer, const TileComponentParameters& tcp)
{
    const bool first = block.decoder.num_segments == 0;
    const int32_t included =
        first ? TagTreeDecode(bits, p.inclusion_tree, k, layer + 1) : BitStreamGetBit(bits);
    if (!included) {
        block.decoder.num_new_passes = 0;
        return;
    }
    if (first) {
        DecodeZeroBitplanes(bits, block, p, k, band, tcp.roi_shift);
        block.lblock = INITIAL_LBLOCK;
    }
    const int32_t new_passes = GetNumPasses(bits);
    block.lblock += GetCommaCode(bits);
    if (block.lblock > MAX_LENGTH_BITS) TriggerEscape(Reason::DAMAGED, "a code-block Lblock above 31 bits");

    // Three passes per bit-plane, the most significant one having only a
    // cleanup pass.
    const int64_t bitplanes = static_cast<int64_t>(block.num_bitplanes) + tcp.roi_shift;
    if (bitplanes > MAX_BLOCK_BITPLANES)
        TriggerEscape(Reason::LIMIT,
                      "a code-block of more than 31 magnitude bit-planes (region-of-interest shift included)");
    if (DecodedPasses(block) + static_cast<int64_t>(new_passes) > 3 * bitplanes - 2)
        TriggerEscape(Reason::DAMAGED, "more coding passes than the code-block bit-planes allow");
    block.decoder.num_new_passes = new_passes;

    int32_t s = ContributionSegment(block);
    if (s >= MAX_BLOCK_SEGMENTS) TriggerEscape(Reason::LIMIT, "more than 100 codeword segments in one code-block");
    int32_t pass = DecodedPasses(block);  // the first pass of a new segment
    if (s == block.decoder.num_segments) {
        ReserveBlockSegments(arena, block, s + 1);
        InitSegment(block.decoder.segments[s], tcp.cblk_style, pass);
    }
    int64_t total = block.decoder.data_length;
    for (int32_t n = new_passes;;) {
        CodeBlockSegment& segment = block.decoder.segments[s];
        segment.new_passes = MinInt(segment.max_passes - segment.num_passes, n);
        segment.new_length = BitStreamGetBits(bits, block.lblock + FloorLog2(segment.new_passes));
        total += segment.new_length;
        if (total > INT32_MAX) TriggerEscape(Reason::DAMAGED, "a code-block contribution of 2^31 bytes or more");
        n -= segment.new_passes;
        pass += segment.new_passes;
        if (n <= 0) break;
        if (++s >= MAX_BLOCK_SEGMENTS)
            TriggerEscape(Reason::LIMIT, "more than 100 codeword segments in one code-block");
        ReserveBlockSegments(arena, block, s + 1);
        InitSegment(block.decoder.segments[s], tcp.cblk_style, pass);
    }
}

// Gives the block room for needed bytes: a larger slice of the arena with the
// bytes gathered so far (segments hold offsets, so nothing else moves); a
// view's bytes are copied out of the tile's data.
void ReserveBlockData(DataArena& arena, CodeBlock& block, int32_t needed)
{
    // A view is never written: it moves into the arena first.
    if (needed <= block.data_capacity && !block.decoder.data_viewed) return;
    const int64_t doubled = static_cast<int64_t>(block.data_capacity) * 2;
    int64_t capacity = doubled > needed ? doubled : needed;
    if (capacity < MIN_DATA_CAPACITY) capacity = MIN_DATA_CAPACITY;
    if (capacity > INT32_MAX) capacity = INT32_MAX;
    uint8_t* data = ArenaAllocate(arena, static_cast<size_t>(capacity));
    if (block.decoder.data_length > 0) std::memcpy(data, block.data, block.decoder.data_length);
    block.data = data;
    block.data_capacity = static_cast<int32_t>(capacity);
    block.decoder.data_viewed = false;
}

// Takes one block's contribution into its segments, stopping through the
// escape at the first segment whose bytes the packet does not have. A segment
// counts among the block's once its bytes are in, so a cut-off contribution
// leaves no empty segment behind.
void DecodeBlockBody(DataArena& arena, CodeBlock& block, const uint8_t* input, int64_t& position, int64_t available)
{
    if (block.decoder.num_segments == 0) block.decoder.data_length = 0;
    for (int32_t s = ContributionSegment(block);; ++s) {
        CodeBlockSegment& segment = block.decoder.segments[s];
        if (position + segment.new_length > available)
            TriggerEscape(Reason::DAMAGED, "a code-block's contribution runs past the tile's data");
        const int32_t end = block.decoder.data_length + segment.new_length;
        if (block.decoder.data_length == 0 && (block.data_capacity == 0 || block.decoder.data_viewed)) {
            // The block's first bytes: viewed where they lie.
            block.data = const_cast<uint8_t*>(input + position);
            block.data_capacity = segment.new_length;
            block.decoder.data_viewed = true;
        } else if (block.decoder.data_viewed && block.data + block.decoder.data_length == input + position) {
            block.data_capacity = end;  // the view goes on over the next bytes
        } else {
            ReserveBlockData(arena, block, end);
            if (segment.new_length > 0)
                std::memcpy(block.data + block.decoder.data_length, input + position, segment.new_length);
        }
        if (segment.num_passes == 0) segment.data_offset = block.decoder.data_length;
        block.decoder.data_length += segment.new_length;
        position += segment.new_length;
        segment.length += segment.new_length;
        segment.num_passes += segment.new_passes;
        if (s == block.decoder.num_segments) block.decoder.num_segments = s + 1;
        block.decoder.num_new_passes -= segment.new_passes;
        if (block.decoder.num_new_passes <= 0) break;
    }
}

// The bytes a packet took, from the start of its SOP to the end of its EPH;
// may pass available by the EPH bytes when the data ends before them.
int32_t PacketEnd(int64_t position, int32_t extra)
{
    const int64_t end = position + extra;
    return end > INT32_MAX ? INT32_MAX : static_cast<int32_t>(end);
}

}  // namespace

void ReserveBlockSegments(DataArena& arena, CodeBlock& block, int32_t count)
{
    if (count <= block.decoder.segment_capacity) return;
    if (count > MAX_BLOCK_SEGMENTS) TriggerEscape(Reason::LIMIT, "more than 100 codeword segments in one code-block");
    const int32_t wanted = MaxInt(count, MaxInt(MIN_SEGMENT_CAPACITY, 2 * block.decoder.segment_capacity));
    const int32_t capacity = MinInt(MAX_BLOCK_SEGMENTS, wanted);
    CodeBlockSegment* segments = ArenaAllocateRecords<CodeBlockSegment>(arena, static_cast<size_t>(capacity));
    // All the old room: a packet header may have begun segments beyond
    // num_segments already.
    if (block.decoder.segment_capacity > 0)
        std::memcpy(segments, block.decoder.segments,
                    sizeof(CodeBlockSegment) * static_cast<size_t>(block.decoder.segment_capacity));
    block.decoder.segments = segments;
    block.decoder.segment_capacity = capacity;
}


// ---- Table B.4 and the comma code ----

void PutCommaCode(BitStream& bits, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) BitStreamPutBit(bits, 1);
    BitStreamPutBit(bits, 0);
}

// A run of more ones than any length field could take is refused before it
// is read to its end.
int32_t GetCommaCode(BitStream& bits)
{
    int32_t n = 0;
    while (BitStreamGetBit(bits)) {
        if (++n > MAX_LENGTH_BITS) TriggerEscape(Reason::DAMAGED, "an Lblock increase above 31 bits");
    }
    return n;
}

void PutNumPasses(BitStream& bits, int32_t n)
{
    if (n == 1) {
        BitStreamPutBit(bits, 0);
    } else if (n == 2) {
        BitStreamPutBits(bits, 0x2, 2);
    } else if (n >= 3 && n <= 5) {
        BitStreamPutBits(bits, 0xC | (n - 3), 4);
    } else if (n >= 6 && n <= 36) {
        BitStreamPutBits(bits, (0xF << 5) | (n - 6), 9);
    } else if (n >= 37 && n <= 164) {
        BitStreamPutBits(bits, (0x1FF << 7) | (n - 37), 16);
    }
}

int32_t GetNumPasses(BitStream& bits)
{
    if (!BitStreamGetBit(bits)) return 1;
    if (!BitStreamGetBit(bits)) return 2;
    int32_t v = BitStreamGetBits(bits, 2);
    if (v < 3) return 3 + v;
    v = BitStreamGetBits(bits, 5);
    if (v < 31) return 6 + v;
    return 37 + BitStreamGetBits(bits, 7);
}

void InitSegment(CodeBlockSegment& segment, int32_t cblk_style, int32_t first_pass)
{
    segment.num_passes = 0;
    segment.length = 0;
    segment.max_passes = SegmentPassLimit(cblk_style, first_pass);
}

// ---- one packet ----

// Appends n bytes at position; the position after them, or
// PACKETS_DO_NOT_FIT.
int32_t PutMarkerBytes(const uint8_t* bytes, int32_t n, uint8_t* output, int32_t position, int32_t capacity)
{
    if (n > capacity - position) return PACKETS_DO_NOT_FIT;
    std::memcpy(output + position, bytes, static_cast<size_t>(n));
    return position + n;
}

int32_t EncodePacket(BitStream& bits, CodedTile& tile, int32_t component, int32_t resolution, int32_t precinct,
                     int32_t layer, uint8_t* output, int32_t capacity, bool eph, int32_t cblk_style, bool bodies)
{
    Resolution& res = PacketResolution(tile, component, resolution);
    if (layer < 0 || layer >= MAX_BLOCK_LAYERS)
        TriggerEscape(Reason::INVALID_ARGUMENT, "a layer index outside the code-block layer records");
    Precinct* precincts[3];
    for (int32_t b = 0; b < res.num_bands; ++b) {
        precincts[b] = &BandPrecinct(res.bands[b], precinct);
        if (layer == 0) ResetEncodingState(res.bands[b], *precincts[b]);
    }

    BitStreamStartWriting(bits, output, capacity);
    BitStreamPutBit(bits, 1);
    for (int32_t b = 0; b < res.num_bands; ++b) EncodeBlockHeaders(bits, *precincts[b], layer, cblk_style);
    BitStreamFlush(bits);
    if (bits.overflowed) return PACKETS_DO_NOT_FIT;

    int32_t position = BitStreamBytesUsed(bits);
    if (eph) position = PutMarkerBytes(EPH_MARKER, EPH_BYTES, output, position, capacity);
    for (int32_t b = 0; b < res.num_bands && position != PACKETS_DO_NOT_FIT; ++b)
        position = EncodeBlockBodies(*precincts[b], layer, output, position, capacity, bodies);
    return position;
}

namespace {

// A stream of packet headers or bodies, read from position on.
struct PacketCursor {
    const uint8_t* data = nullptr;
    int64_t length = 0;
    int64_t position = 0;
};

// Reads one packet: its SOP and body from bodies, its header and EPH from
// headers (the same cursor when the headers are in the packets). The
// packet's place in the streams goes to span when one is given.
void DecodePacketFrom(BitStream& bits, DataArena& arena, PacketCursor& headers, PacketCursor& bodies, CodedTile& tile,
                      const TileParameters& params, int32_t component, int32_t resolution, int32_t precinct,
                      int32_t layer, PacketSpan* span)
{
    Resolution& res = PacketResolution(tile, component, resolution);
    if (component >= static_cast<int32_t>(params.components.size()))
        TriggerEscape(Reason::DAMAGED, "a packet of a component without parameters");
    const TileComponentParameters& tcp = params.components[component];
    Precinct* precincts[3];
    for (int32_t b = 0; b < res.num_bands; ++b) {
        precincts[b] = &BandPrecinct(res.bands[b], precinct);
        if (layer == 0) ResetDecodingState(*precincts[b]);
    }

    // SOP and EPH are stepped over, not examined.
    const int32_t eph = (params.coding_style & CODING_STYLE_EPH) ? EPH_BYTES : 0;
    if (span != nullptr) span->sop_begin = bodies.position;
    if (params.coding_style & CODING_STYLE_SOP) bodies.position += SOP_BYTES;
    if (bodies.position > bodies.length) TriggerEscape(Reason::DAMAGED, "a packet's SOP runs past the tile's data");
    if (headers.position > headers.length)
        TriggerEscape(Reason::DAMAGED, "the packed packet headers end before the tile's last packet");
    if (span != nullptr) span->header_begin = headers.position;
    BitStreamStartReading(bits, headers.data + headers.position, static_cast<int32_t>(headers.length - headers.position));
    const bool empty = !BitStreamGetBit(bits);
    if (!empty) {
        for (int32_t b = 0; b < res.num_bands; ++b) {
            Precinct& p = *precincts[b];
            const int32_t count = static_cast<int32_t>(p.code_blocks.size());
            for (int32_t k = 0; k < count; ++k)
                DecodeBlockHeader(bits, arena, p.code_blocks[k], p, k, res.bands[b], layer, tcp);
        }
    }
    BitStreamAlignInput(bits);
    headers.position += BitStreamBytesUsed(bits) + eph;
    if (span != nullptr) {
        span->header_end = headers.position;
        span->body_begin = bodies.position;
    }
    if (!empty) {
        for (int32_t b = 0; b < res.num_bands; ++b) {
            for (CodeBlock& block : precincts[b]->code_blocks) {
                if (block.decoder.num_new_passes != 0)
                    DecodeBlockBody(arena, block, bodies.data, bodies.position, bodies.length);
            }
        }
    }
    if (span != nullptr) span->body_end = bodies.position;
}

}  // namespace

int32_t DecodePacket(BitStream& bits, DataArena& arena, const uint8_t* input, int32_t available, CodedTile& tile,
                     const TileParameters& params, int32_t component, int32_t resolution,
                     int32_t precinct, int32_t layer)
{
    PacketCursor packets{input, available, 0};
    DecodePacketFrom(bits, arena, packets, packets, tile, params, component, resolution, precinct, layer, nullptr);
    return PacketEnd(packets.position, 0);
}

// ---- a tile's packets ----

namespace {

// Bytes of a tile's data after its last packet mean that the packet headers
// describe the tile otherwise than its writer did (another tile tree: a
// stream of 32 levels whose writer placed its resolutions elsewhere leaves
// all but 36 of its 4591 bytes unread), and its picture would be wrong: the
// tile is refused (a partial decode keeps what its packets gave). A run of
// one filler byte, 0x00 or 0xFF, is padding and no such sign.
void RefuseUnreadTileData(const uint8_t* input, int64_t position, int64_t length)
{
    if (position >= length) return;
    const uint8_t filler = input[position];
    if (filler == 0x00 || filler == 0xFF) {
        int64_t k = position;
        while (k < length && input[k] == filler) ++k;
        if (k == length) return;
    }
    TriggerEscape(Reason::DAMAGED, std::to_string(length - position) + " of its " + std::to_string(length) +
                                       " bytes of packet data follow its last packet: its packet headers describe "
                                       "other code-blocks than its data holds");
}

}  // namespace

namespace {

// The levels of a tag tree over a grid of leaves: the longest path a leaf's
// bits take from the root.
int64_t TagTreeLevels(int64_t wide, int64_t high)
{
    int64_t levels = 1;
    for (; wide > 1 || high > 1; ++levels) {
        wide = (wide + 1) / 2;
        high = (high + 1) / 2;
    }
    return levels;
}

// Header bits of a pass count (Table B.4), of a length field (Lblock of at
// most MAX_LENGTH_BITS and the log2 of the segment's passes, below 8), and
// of a packet's padding, empty-packet bit and markers in bytes.
constexpr int64_t MOST_PASS_COUNT_BITS = 16;
constexpr int64_t MOST_LENGTH_FIELD_BITS = MAX_LENGTH_BITS + 7;
constexpr int64_t MOST_PACKET_FRAMING_BYTES = 3 + SOP_BYTES + EPH_BYTES;

}  // namespace

int64_t PacketsPerLayer(const CodedTile& tile)
{
    int64_t packets = 0;
    for (const TileComponent& tc : tile.components) {
        for (const Resolution& res : tc.resolutions) packets += int64_t{res.precincts_wide} * res.precincts_high;
    }
    return packets;
}

int64_t EmptyLayerBytes(const CodedTile& tile, int32_t coding_style)
{
    const int64_t markers = ((coding_style & CODING_STYLE_SOP) ? SOP_BYTES : 0) +
                            ((coding_style & CODING_STYLE_EPH) ? EPH_BYTES : 0);
    return PacketsPerLayer(tile) * (1 + markers);
}

int64_t MostPacketBytes(const CodedTile& tile, int32_t layers)
{
    int64_t data = 0, bits = 0;
    const int64_t packets = PacketsPerLayer(tile) * layers;
    for (const TileComponent& tc : tile.components) {
        for (const Resolution& res : tc.resolutions) {
            for (int32_t b = 0; b < res.num_bands && b < 3; ++b) {
                const Band& band = res.bands[b];
                for (const Precinct& p : band.precincts) {
                    const int64_t levels = TagTreeLevels(p.blocks_wide, p.blocks_high);
                    for (const CodeBlock& block : p.code_blocks) {
                        const int64_t passes = ClampInt(block.encoder.num_passes, 0, MAX_BLOCK_PASSES);
                        const int64_t contributions = passes < layers ? passes : layers;
                        const int64_t missing = MaxInt(0, band.num_bitplanes - block.num_bitplanes);
                        if (passes > 0) data += block.encoder.passes[passes - 1].rate;
                        // Inclusion: each node of the leaf's path says 0 up
                        // to its value and 1 once, then a bit a layer; zero
                        // bit-planes likewise once; per contribution a pass
                        // count, a comma code (whose ones add up to Lblock's
                        // growth) and a length field per segment.
                        bits += levels * (layers + 2) + layers + levels * (missing + 1) +
                                contributions * (MOST_PASS_COUNT_BITS + 1) + MAX_LENGTH_BITS +
                                (passes + contributions) * MOST_LENGTH_FIELD_BITS;
                    }
                }
            }
        }
    }
    // After a 0xFF byte only seven bits go into the next: at most one byte
    // for seven bits.
    return data + (bits + 6) / 7 + packets * MOST_PACKET_FRAMING_BYTES;
}

int32_t EncodeTilePackets(BitStream& bits, const Image& image, const CodingParameters& coding_params,
                          int32_t tile_index, CodedTile& tile, int32_t layer_limit, uint8_t* output,
                          int32_t capacity, std::vector<int32_t>* lengths, bool bodies)
{
    if (lengths != nullptr) lengths->clear();
    if (tile_index < 0 || tile_index >= static_cast<int32_t>(coding_params.tile_parameters.size()))
        TriggerEscape(Reason::INVALID_ARGUMENT, "a tile index outside the tile parameters");
    const TileParameters& params = coding_params.tile_parameters[tile_index];
    const int32_t style = params.coding_style;
    PacketIterator it = PacketIteratorCreate(image, coding_params, tile_index);
    int32_t position = 0;
    // SOP's sequence number counts every packet of the tile, modulo 2^16.
    int32_t sequence = 0;
    while (PacketIteratorNext(it)) {
        if (it.layer >= layer_limit) continue;
        const int32_t start = position;
        if (style & CODING_STYLE_SOP) {
            const uint8_t sop[SOP_BYTES] = {SOP_MARKER[0], SOP_MARKER[1], SOP_MARKER[2], SOP_MARKER[3],
                                            static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
            position = PutMarkerBytes(sop, SOP_BYTES, output, position, capacity);
            if (position == PACKETS_DO_NOT_FIT) return PACKETS_DO_NOT_FIT;
        }
        sequence = (sequence + 1) & 0xFFFF;
        if (it.component >= static_cast<int32_t>(params.components.size()))
            TriggerEscape(Reason::INVALID_ARGUMENT, "a packet of a component without parameters");
        const int32_t written = EncodePacket(bits, tile, it.component, it.resolution, it.precinct, it.layer,
                                             output + position, capacity - position, (style & CODING_STYLE_EPH) != 0,
                                             params.components[it.component].cblk_style, bodies);
        if (written == PACKETS_DO_NOT_FIT) return PACKETS_DO_NOT_FIT;
        position += written;
        if (lengths != nullptr) lengths->push_back(position - start);
    }
    PacketIteratorDestroy(it);
    return position;
}

// A packet that starts beyond the data (the EPH of the one before was cut
// off) fails at its first header bit; it is refused without forming a
// pointer past the buffer.
int32_t DecodeTilePackets(BitStream& bits, DataArena& arena, const uint8_t* input, int32_t length, const Image& image,
                          const CodingParameters& coding_params, int32_t tile_index, CodedTile& tile,
                          const PacketSource& source)
{
    if (tile_index < 0 || tile_index >= static_cast<int32_t>(coding_params.tile_parameters.size()))
        TriggerEscape(Reason::DAMAGED, "a tile index outside the tile parameters");
    const TileParameters& params = coding_params.tile_parameters[tile_index];
    PacketIterator it = PacketIteratorCreate(image, coding_params, tile_index);
    PacketCursor bodies{input, length, 0};
    PacketCursor packed{source.headers, source.header_length, 0};
    PacketCursor& headers = source.packed ? packed : bodies;
    const bool limited = source.layer_limit < params.num_layers;
    while (PacketIteratorNext(it)) {
        if (headers.position >= headers.length)
            TriggerEscape(Reason::DAMAGED, source.packed ? "the packed packet headers end before the tile's last packet"
                                                         : "the tile's data ends before its last packet");
        PacketSpan* span = nullptr;
        if (source.spans != nullptr) {
            source.spans->push_back(PacketSpan{it.component, it.resolution, it.precinct, it.layer});
            span = &source.spans->back();
        }
        DecodePacketFrom(bits, arena, headers, bodies, tile, params, it.component, it.resolution, it.precinct,
                         it.layer, span);
        if (limited && it.layer < source.layer_limit) {
            Resolution& res = PacketResolution(tile, it.component, it.resolution);
            for (int32_t b = 0; b < res.num_bands; ++b) KeepDecodedLayers(BandPrecinct(res.bands[b], it.precinct));
        }
        if (source.packets_read != nullptr) ++*source.packets_read;
    }
    PacketIteratorDestroy(it);
    RefuseUnreadTileData(input, bodies.position, length);
    return PacketEnd(bodies.position, 0);
}

int64_t CountTilePackets(const Image& image, const CodingParameters& coding_params, int32_t tile_index)
{
    PacketIterator it = PacketIteratorCreate(image, coding_params, tile_index);
    int64_t count = 0;
    while (PacketIteratorNext(it)) ++count;
    PacketIteratorDestroy(it);
    return count;
}

int32_t DecodeTilePackets(BitStream& bits, DataArena& arena, const uint8_t* input, int32_t length, const Image& image,
                          const CodingParameters& coding_params, int32_t tile_index, CodedTile& tile)
{
    return DecodeTilePackets(bits, arena, input, length, image, coding_params, tile_index, tile, PacketSource{});
}

void DropLayersAboveLimit(CodedTile& tile)
{
    for (TileComponent& tc : tile.components) {
        for (Resolution& res : tc.resolutions) {
            for (int32_t b = 0; b < res.num_bands && b < 3; ++b) {
                for (Precinct& p : res.bands[b].precincts) {
                    for (CodeBlock& block : p.code_blocks) {
                        const KeptSegments& kept = block.decoder.kept;
                        if (kept.num_segments < 0 || kept.num_segments > block.decoder.num_segments)
                            TriggerEscape(Reason::DAMAGED, "a code-block keeps more segments than it has");
                        block.decoder.num_segments = kept.num_segments;
                        block.decoder.data_length = MinInt(block.decoder.data_length, kept.data_length);
                        if (kept.num_segments > 0) {
                            CodeBlockSegment& last = block.decoder.segments[kept.num_segments - 1];
                            last.num_passes = kept.last_passes;
                            last.length = kept.last_length;
                        }
                    }
                }
            }
        }
    }
}

}  // namespace korvax
