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

// Writes the tile's packets of layers below layer_limit; the byte count.
// Triggers the error escape when they do not fit in capacity.
// With lengths, the byte count of every packet goes there in order.
int32_t EncodeTilePackets(BitStream& bits, const Image& image, const CodingParameters& coding_params,
                          int32_t tile_index, CodedTile& tile, int32_t layer_limit, uint8_t* output,
                          int32_t capacity, std::vector<int32_t>* lengths = nullptr);
// Reads all the tile's packets into the code-blocks' segments; the bytes
// consumed. Triggers the error escape when the data runs out, or when a
// packet would take a code-block past what its records may hold.
int32_t DecodeTilePackets(BitStream& bits, DataArena& arena, const uint8_t* input, int32_t length, const Image& image,
                          const CodingParameters& coding_params, int32_t tile_index,
                          CodedTile& tile);

// One packet; with eph an EPH marker follows its header. SOP markers, which
// precede packets, are EncodeTilePackets' (from the tile's coding style).
// cblk_style: the component's code-block style, which says where the
// blocks' codeword segments end.
int32_t EncodePacket(BitStream& bits, CodedTile& tile, int32_t component, int32_t resolution, int32_t precinct,
                     int32_t layer, uint8_t* output, int32_t capacity, bool eph = false,
                     int32_t cblk_style = 0);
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
