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
#include "tier1/blocks.h"
#include "tier1/context.h"

namespace korvax {

struct TileCoder;
struct CodedTile;
struct TileParameters;

// The most workers a context takes, and the most it takes by default.
constexpr int32_t MAX_WORKERS = 64;
constexpr int32_t MAX_DEFAULT_WORKERS = 16;

struct Tier1Workers {
    int32_t requested = 0;  // 0: KORVAX_THREADS, else one per hardware thread
    int32_t count = 0;  // resolved at the first tile that needs it; 0 before
    WorkerPoolHandle pool;  // started with the first parallel tile
    std::vector<std::unique_ptr<Tier1Context>> helpers;  // of workers 1 and up
    // Lossy encoding skips the passes that cannot reach the file (the
    // bytes are the same either way); off codes every pass.
    bool skip_passes = true;
};

// The worker count for a request: the request itself (at most MAX_WORKERS),
// else a valid KORVAX_THREADS, else one per hardware thread (at most
// MAX_DEFAULT_WORKERS). 1 codes in the caller's thread, without a pool.
int32_t ResolveWorkerCount(int32_t requested);
// Asks for a worker count (0: the default); a running pool of another size
// is joined, and the next tile starts what it needs.
void SetWorkerCount(Tier1Workers& workers, int32_t requested);
int32_t WorkerCount(Tier1Workers& workers);

// The tile coder's pool, started the first time, when it runs with more
// than one worker (and the system started a helper); else none.
WorkerPool* TilePool(TileCoder& coder);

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
