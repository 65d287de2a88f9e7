// Packed packet headers (ISO/IEC 15444-1 A.7.4, A.7.5): the headers of a
// tile's packets gathered from PPM segments of the main header or PPT
// segments of its tile-part headers, for the packet decoder to read apart
// from the packet bodies in the tile data.
//
// The main header's PPM segments, joined in Zppm order, hold for every
// tile-part of the codestream in turn a four-byte Nppm and that many bytes
// of headers; Nppm fields and header bytes may straddle segments. A tile's
// PPT segments hold its headers directly, in Zppt order within each
// tile-part header. Indexes that skip or repeat, a PPM share that runs past
// what the segments hold, a tile-part the PPM segments have no share for,
// and PPM and PPT in one codestream are refused.
#include <algorithm>
#include <string>

#include "codestream/byte_stream.h"
#include "codestream/reader_state.h"
#include "common/escape.h"

namespace korvax {
namespace {

constexpr int32_t NPPM_BYTES = 4;

// Joins the PPM pieces once the main header is complete: their indexes
// must be 0, 1, 2, ... in some order.
void JoinPpmPieces(PackedMainHeaders& ppm)
{
    std::stable_sort(ppm.pieces.begin(), ppm.pieces.end(),
                     [](const PpmPiece& a, const PpmPiece& b) { return a.index < b.index; });
    size_t total = 0;
    for (size_t i = 0; i < ppm.pieces.size(); ++i) {
        if (ppm.pieces[i].index != static_cast<int32_t>(i))
            TriggerEscape(Reason::DAMAGED, "the PPM segments' Zppm " + std::string(ppm.pieces[i].index < static_cast<int32_t>(i) ? "repeat " : "skip ") +
                                               std::to_string(i));
        total += static_cast<size_t>(ppm.pieces[i].length);
    }
    ppm.joined.reserve(total);
    for (const PpmPiece& piece : ppm.pieces) ppm.joined.insert(ppm.joined.end(), piece.bytes, piece.bytes + piece.length);
    ppm.pieces.clear();
    ppm.joined_ready = true;
}

}  // namespace

void ReadPpm(ByteStream& stream, CodestreamReader& reader)
{
    int32_t segment_end = ReadSegmentLength(stream, 3);
    PpmPiece piece;
    piece.index = StreamReadByte(stream);
    piece.bytes = StreamCurrent(stream);
    piece.length = segment_end - StreamTell(stream);
    reader.ppm.pieces.push_back(piece);
    EndSegment(stream, segment_end);
}

void ReadPpt(ByteStream& stream, CodestreamReader& reader)
{
    int32_t segment_end = ReadSegmentLength(stream, 3);
    if (reader.ppm.joined_ready)
        TriggerEscape(Reason::DAMAGED, "packed packet headers both in the main header (PPM) and a tile-part's (PPT)");
    TileData& data = reader.parsed->tiles[reader.current_tile];
    int32_t index = StreamReadByte(stream);
    // The first PPT of a tile-part header is numbered from 0, or on from
    // the tile's earlier tile-parts; each further one is the next number.
    bool in_order = reader.next_ppt < 0 ? (index == 0 || index == data.ppt_segments) : index == reader.next_ppt;
    if (!in_order)
        TriggerEscape(Reason::DAMAGED, "a PPT segment's Zppt " + std::to_string(index) + " is out of order");
    reader.next_ppt = index + 1;
    ++data.ppt_segments;
    const uint8_t* bytes = StreamCurrent(stream);
    data.headers.insert(data.headers.end(), bytes, bytes + (segment_end - StreamTell(stream)));
    data.packed = true;
    EndSegment(stream, segment_end);
}

void TakePpmForTilePart(CodestreamReader& reader)
{
    reader.next_ppt = -1;
    PackedMainHeaders& ppm = reader.ppm;
    if (!ppm.joined_ready) {
        if (ppm.pieces.empty()) return;  // no PPM in the main header
        JoinPpmPieces(ppm);
    }
    const std::vector<uint8_t>& joined = ppm.joined;
    if (joined.size() - ppm.next < NPPM_BYTES)
        TriggerEscape(Reason::DAMAGED, "the PPM segments hold no packet headers for a tile-part of tile " +
                                           std::to_string(reader.current_tile));
    uint64_t share = 0;
    for (int32_t i = 0; i < NPPM_BYTES; ++i) share = share << 8 | joined[ppm.next + i];
    ppm.next += NPPM_BYTES;
    if (share > joined.size() - ppm.next)
        TriggerEscape(Reason::DAMAGED, "Nppm " + std::to_string(share) + " runs past the PPM segments' " +
                                           std::to_string(joined.size() - ppm.next) + " bytes left");
    TileData& data = reader.parsed->tiles[reader.current_tile];
    data.headers.insert(data.headers.end(), joined.begin() + static_cast<ptrdiff_t>(ppm.next),
                        joined.begin() + static_cast<ptrdiff_t>(ppm.next + share));
    ppm.next += static_cast<size_t>(share);
    data.packed = true;
}

}  // namespace korvax
