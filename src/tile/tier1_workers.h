// Code-block-parallel tier-1: the tile coder's workers, each with its own
// tier-1 context kept from call to call, take the blocks of a tile from one
// atomic counter over the tile's block list. Every block's results go only
// to its own records (and its own samples of the plane), so the output is
// the same for every worker count.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/threads.h"
#include "common/workers.h"
#include "tier1/blocks.h"
#include "tier1/context.h"

namespace korvax {

struct TileCoder;
struct CodedTile;
struct TileParameters;

// The tile coder's pool (WorkersPool) with a tier-1 context of its own for
// each helper (worker 0, the caller's thread, codes with the tile coder's).
WorkerPool* Tier1Pool(TileCoder& coder);

// EncodeTileBlocks and DecodeTileBlocks of the tile coder's current tile on
// its workers. An escape (or any exception) of a block reaches the caller's
// thread; with several, the one of the first block in the list, as in a
// single thread.
void EncodeBlocksOnWorkers(TileCoder& coder, CodedTile& tile, const TileParameters& params);
void DecodeBlocksOnWorkers(TileCoder& coder, CodedTile& tile, const TileParameters& params);

// Some blocks of the tile coder's block list (already listed), each coded
// on from where its progress stopped down to its stop plane
// (EncodeBlockPart) and kept; a block that stops early gets the bounds of
// the passes it left. All vectors are indexed by the block list.
struct BlockParts {
    std::vector<size_t> indexes;  // the blocks to code
    std::vector<int32_t> stop_planes;
    std::vector<BlockProgress> progress;
    std::vector<UncodedBounds> bounds;
    std::vector<PlaneDistortions> measured;  // at the block's first stop
};
void EncodeBlockParts(TileCoder& coder, const TileParameters& params, BlockParts& parts);

}  // namespace korvax
