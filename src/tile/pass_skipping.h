// Encoding at lossy rates without the coding passes that cannot reach the
// file: blocks coded down to a bit-plane below an estimate of the final
// slope threshold, a rate allocation that checks each decision against
// bounds of the passes left, and blocks coded further (going on where they
// stopped) where a decision needs them. The bytes are those of coding
// every pass.
#pragma once

#include <cstdint>

#include "tile/tree.h"

namespace korvax {

// EncodeBlocksOnWorkers and AllocateRate for the tile coder's current tile,
// skipping passes where the tile coder's workers allow it (skip_passes)
// and the rate is lossy. A last layer that takes every pass first gets the
// room they need from the tile coder's output_room: output and capacity
// are then where the tile's packets go.
void EncodeBlocksAndAllocate(TileCoder& coder, CodedTile& tile, const TileParameters& params, uint8_t*& output,
                             int32_t& capacity);

// The same for a tile whose code-blocks are coded already, every pass of
// them (an encode from rows).
void AllocateCodedBlocks(TileCoder& coder, CodedTile& tile, const TileParameters& params, uint8_t*& output,
                         int32_t& capacity);

}  // namespace korvax
