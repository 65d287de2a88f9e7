// The tile coder's tier-1 workers.
#include "tile/tier1_workers.h"

#include <atomic>
#include <exception>

#include "common/int_math.h"
#include "tier1/blocks.h"
#include "tile/tree.h"

namespace korvax {
namespace {

// Below this many blocks a tile is coded in the caller's thread.
constexpr size_t MIN_PARALLEL_BLOCKS = 2;

struct PoolLockGuard {
    WorkerPool& pool;
    explicit PoolLockGuard(WorkerPool& p) : pool(p) { LockPool(pool); }
    ~PoolLockGuard() { UnlockPool(pool); }
    PoolLockGuard(const PoolLockGuard&) = delete;
    PoolLockGuard& operator=(const PoolLockGuard&) = delete;
};

// One tile's blocks on the workers.
struct BlockRun {
    TileCoder* coder = nullptr;
    const TileParameters* params = nullptr;
    bool encode = false;
    BlockParts* parts = nullptr;  // encoding only these blocks, in parts
    std::atomic<size_t> next{0};
    // The first block that failed (SIZE_MAX: none); blocks after it are
    // left, as a single thread leaves them.
    std::atomic<size_t> failed_at{SIZE_MAX};
    std::exception_ptr failure;  // of failed_at, under the pool's lock
};

// Codes block b of the parts and keeps it, under the pool's lock when
// there is one.
void CodeBlockPart(Tier1Context& tier1, TileCoder& coder, const TileParameters& params, BlockParts& parts, size_t b,
                   WorkerPool* pool)
{
    const TileBlock& listed = coder.tier1.blocks[b];
    BlockProgress& progress = parts.progress[b];
    EncodeBlockPart(tier1, listed, params, progress, parts.stop_planes[b]);
    if (progress.plane > 0) {
        PlaneDistortions& measured = parts.measured[b];
        if (measured.planes == 0) MeasurePlanes(tier1, listed, params, progress.plane, measured);
        parts.bounds[b] = BoundUncodedPasses(measured, progress.plane);
    }
    if (pool == nullptr) return KeepBlockPart(tier1, coder.arena, *listed.block, progress, params.num_layers);
    PoolLockGuard lock(*pool);
    KeepBlockPart(tier1, coder.arena, *listed.block, progress, params.num_layers);
}

void RunBlocks(void* context, int32_t worker)
{
    BlockRun& run = *static_cast<BlockRun*>(context);
    TileCoder& coder = *run.coder;
    Tier1Context& tier1 = worker == 0 ? coder.tier1 : *coder.tier1_helpers[static_cast<size_t>(worker - 1)];
    WorkerPool& pool = *coder.workers.pool;
    const std::vector<TileBlock>& blocks = coder.tier1.blocks;
    const size_t count = run.parts != nullptr ? run.parts->indexes.size() : blocks.size();
    for (;;) {
        const size_t i = run.next.fetch_add(1, std::memory_order_relaxed);
        // Blocks are handed out in list order: every block before a failed
        // one was already taken.
        if (i >= count || i > run.failed_at.load(std::memory_order_relaxed)) return;
        try {
            if (run.parts != nullptr) {
                CodeBlockPart(tier1, coder, *run.params, *run.parts, run.parts->indexes[i], &pool);
            } else if (run.encode) {
                EncodeTileBlock(tier1, blocks[i], *run.params);
                PoolLockGuard lock(pool);
                KeepCodeword(tier1, coder.arena, *blocks[i].block, run.params->num_layers);
            } else {
                DecodeTileBlock(tier1, blocks[i], *run.params);
            }
        } catch (...) {
            PoolLockGuard lock(pool);
            if (i < run.failed_at.load(std::memory_order_relaxed)) {
                run.failure = std::current_exception();
                run.failed_at.store(i, std::memory_order_relaxed);
            }
        }
    }
}

// Whether the tile's listed blocks go to the pool.
bool UsePool(TileCoder& coder)
{
    return coder.tier1.blocks.size() >= MIN_PARALLEL_BLOCKS && Tier1Pool(coder) != nullptr;
}

void RunOnPool(TileCoder& coder, const TileParameters& params, bool encode, BlockParts* parts = nullptr)
{
    BlockRun run;
    run.coder = &coder;
    run.params = &params;
    run.encode = encode;
    run.parts = parts;
    // One job per worker, each taking blocks until none are left: a helper
    // that wakes late finds the jobs gone and is not waited for.
    WorkerPool& pool = *coder.workers.pool;
    RunJobs(pool, PoolHelpers(pool) + 1, [](void* context, int32_t worker, int32_t) { RunBlocks(context, worker); },
            &run);
    if (run.failure) std::rethrow_exception(run.failure);
}

}  // namespace

WorkerPool* Tier1Pool(TileCoder& coder)
{
    WorkerPool* pool = WorkersPool(coder.workers);
    if (pool == nullptr) return nullptr;
    std::vector<std::unique_ptr<Tier1Context>>& helpers = coder.tier1_helpers;
    helpers.resize(static_cast<size_t>(PoolHelpers(*pool)));
    for (std::unique_ptr<Tier1Context>& helper : helpers)
        if (!helper) helper = std::make_unique<Tier1Context>();
    return pool;
}

void EncodeBlocksOnWorkers(TileCoder& coder, CodedTile& tile, const TileParameters& params)
{
    ListTileBlocks(tile, params, coder.tier1.blocks);
    if (UsePool(coder)) return RunOnPool(coder, params, true);
    for (const TileBlock& listed : coder.tier1.blocks) {
        EncodeTileBlock(coder.tier1, listed, params);
        KeepCodeword(coder.tier1, coder.arena, *listed.block, params.num_layers);
    }
}

void EncodeBlockParts(TileCoder& coder, const TileParameters& params, BlockParts& parts)
{
    if (parts.indexes.empty()) return;
    if (parts.indexes.size() >= MIN_PARALLEL_BLOCKS && UsePool(coder)) return RunOnPool(coder, params, true, &parts);
    for (const size_t b : parts.indexes) CodeBlockPart(coder.tier1, coder, params, parts, b, nullptr);
}

void DecodeBlocksOnWorkers(TileCoder& coder, CodedTile& tile, const TileParameters& params)
{
    ListTileBlocks(tile, params, coder.tier1.blocks);
    if (UsePool(coder)) return RunOnPool(coder, params, false);
    for (const TileBlock& listed : coder.tier1.blocks) DecodeTileBlock(coder.tier1, listed, params);
}

}  // namespace korvax
