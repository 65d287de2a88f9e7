// One tile from image samples to packet data and back.
#pragma once

#include <cstdint>

#include "tier2/packets.h"
#include "tile/tree.h"

namespace korvax {

// Level shift, component and wavelet transforms, block coding, rate
// allocation and packet writing of tile t; the bytes written at output.
int32_t EncodeTile(TileCoder& coder, int32_t tile_index, uint8_t* output, int32_t capacity);
// The inverse chain; the samples go to the image planes. When the packet
// data runs short the tile is still reconstructed from what was read, then
// the error escape is triggered. The source gives packed packet headers, if
// the tile has them. With the tile coder's decode window, only the window's
// samples at its resolution are made and written (a tile outside it is not
// read at all), from the code-blocks that reach them.
int32_t DecodeTile(TileCoder& coder, const uint8_t* input, int32_t length, int32_t tile_index,
                   const PacketSource& source = {});

}  // namespace korvax
