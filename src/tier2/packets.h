// Packets (ISO/IEC 15444-1 B.9, B.10): headers through the bit stream and the
// precincts' tag trees, bodies as the code-blocks' contributions, in the
// order of the packet iterator.
#pragma once

#include <cstdint>
#include <vector>

#include "common/params.h"
#include "common/arena.h"
#include "common/tree.h"
#include "tier2/bit_stream.h"

namespace korvax {

// What packet writing returns when the packets do not fit in the capacity
// given: a rate allocation's trial that overflows is an outcome, not an
// error (the records it wrote are reset by the next trial's first layer).
constexpr int32_t PACKETS_DO_NOT_FIT = -1;

// Writes the tile's packets of layers below layer_limit; the byte count, or
// PACKETS_DO_NOT_FIT when they do not fit in capacity.
// With lengths, the byte count of every packet goes there in order. Without
// bodies the headers are written and the room of the bodies passed over
// (their bytes are not read: a rate allocation's trial, or blocks whose
// bytes come later), so the count and the lengths are the same.
int32_t EncodeTilePackets(BitStream& bits, const Image& image, const CodingParameters& coding_params,
                          int32_t tile_index, CodedTile& tile, int32_t layer_limit, uint8_t* output,
                          int32_t capacity, std::vector<int32_t>* lengths = nullptr, bool bodies = true);
// The packets of each layer of the tile: one per precinct of every
// resolution of every component.
int64_t PacketsPerLayer(const CodedTile& tile);
// The bytes of a layer of the tile that carries nothing: a zero bit (a
// byte) in each of its packets, with the SOP and EPH markers coding_style
// asks for.
int64_t EmptyLayerBytes(const CodedTile& tile, int32_t coding_style);
// The most bytes the tile's packets of layers layers can take when they
// carry every coded pass of every code-block, SOP and EPH markers included:
// the blocks' codewords and a bound of the headers (every bit a tag tree,
// a pass count, a comma code and a length field can take, a stuffed bit in
// every eighth, the padding of each packet). For the room a file that
// holds every pass needs, from what tier-1 coded rather than a guess.
int64_t MostPacketBytes(const CodedTile& tile, int32_t layers);
// Gives the block room for count segments in the arena (more than
// MAX_BLOCK_SEGMENTS trigger the escape): a new array, twice the old one or
// larger, holding everything the old one held.
void ReserveBlockSegments(DataArena& arena, CodeBlock& block, int32_t count);
// Reads all the tile's packets into the code-blocks' segments; the bytes
// consumed. Triggers the error escape when the data runs out, or when a
// packet would take a code-block past what its records may hold. A block's
// bytes stay where they lie in input while they are contiguous there (one
// contribution, as in a file of one layer): input must outlive the decode of
// the blocks. Bytes added by a later packet are copied, with the block's
// earlier ones, into the arena.
int32_t DecodeTilePackets(BitStream& bits, DataArena& arena, const uint8_t* input, int32_t length, const Image& image,
                          const CodingParameters& coding_params, int32_t tile_index,
                          CodedTile& tile);

// Where one packet lay: its SOP (if any) and body in the tile's data, its
// header (with its EPH) in the header stream, which is the tile's data
// itself unless the headers were packed.
struct PacketSpan {
    int32_t component = 0, resolution = 0, precinct = 0, layer = 0;
    int64_t sop_begin = 0, body_begin = 0, body_end = 0;
    int64_t header_begin = 0, header_end = 0;
};

// Where a tile's packet headers come from and which layers it keeps.
struct PacketSource {
    // The tile's packed packet headers (PPM or PPT), in packet order, when
    // packed; else the headers are in the packets.
    bool packed = false;
    const uint8_t* headers = nullptr;
    int64_t header_length = 0;
    // Layers at or above this are read (their headers shape what follows)
    // but left out by DropLayersAboveLimit.
    int32_t layer_limit = INT32_MAX;
    // Receives each packet's place, when given.
    std::vector<PacketSpan>* spans = nullptr;
    // Counts the packets read whole, when given (also when the reading ends
    // through the escape).
    int64_t* packets_read = nullptr;
};
// The packets of a tile, every layer.
int64_t CountTilePackets(const Image& image, const CodingParameters& coding_params, int32_t tile_index);
int32_t DecodeTilePackets(BitStream& bits, DataArena& arena, const uint8_t* input, int32_t length, const Image& image,
                          const CodingParameters& coding_params, int32_t tile_index, CodedTile& tile,
                          const PacketSource& source);
// Gives every code-block of the tile back the segments of the layers below
// the source's layer limit, after DecodeTilePackets with that limit
// (completed or cut short).
void DropLayersAboveLimit(CodedTile& tile);

// One packet, or PACKETS_DO_NOT_FIT; with eph an EPH marker follows its
// header. SOP markers, which precede packets, are EncodeTilePackets' (from
// the tile's coding style).
// cblk_style: the component's code-block style, which says where the
// blocks' codeword segments end.
int32_t EncodePacket(BitStream& bits, CodedTile& tile, int32_t component, int32_t resolution, int32_t precinct,
                     int32_t layer, uint8_t* output, int32_t capacity, bool eph = false,
                     int32_t cblk_style = 0, bool bodies = true);
// One packet, as DecodeTilePackets reads it (input outlives the blocks' decode).
int32_t DecodePacket(BitStream& bits, DataArena& arena, const uint8_t* input, int32_t available, CodedTile& tile,
                     const TileParameters& params, int32_t component, int32_t resolution,
                     int32_t precinct, int32_t layer);

void PutCommaCode(BitStream& bits, int32_t n);
int32_t GetCommaCode(BitStream& bits);
void PutNumPasses(BitStream& bits, int32_t n);
int32_t GetNumPasses(BitStream& bits);
// An empty segment whose first pass is first_pass of its block.
void InitSegment(CodeBlockSegment& segment, int32_t cblk_style, int32_t first_pass);

}  // namespace korvax
