// Tiles decoded side by side: the packets of every tile in the caller's
// thread, one tile after another, then the tiles' reconstructions spread
// over the pool's workers, each tile whole on one worker with that worker's
// tier-1 context and wavelet scratch (the lanes). What a decode gives, and
// which failure it reports, are those of the tiles decoded one by one.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <vector>

#include "common/escape.h"
#include "common/threads.h"
#include "tile/pipeline.h"
#include "tile/tier1_workers.h"
#include "tile/tree.h"

namespace korvax {
namespace {

// The bytes of tile t's sample planes while it is reconstructed.
uint64_t TilePlaneBytes(const CodedTile& tile)
{
    uint64_t bytes = 0;
    for (const TileComponent& tc : tile.components)
        bytes += uint64_t{4} * static_cast<uint64_t>(int64_t{tc.x1 - tc.x0} * (tc.y1 - tc.y0));
    return bytes;
}

// How many tiles of the batch may be reconstructed at once: one per worker,
// when every worker gets a tile of its own (with fewer tiles, the stages of
// one tile spread better over the pool), and as many as the memory limit
// leaves planes for beside the tree (which counts one tile's) and the coded
// data. Below 2, the tiles go one after another.
int32_t LaneCount(const TileCoder& coder, const WorkerPool* pool, int32_t first, int32_t count)
{
    if (pool == nullptr) return 1;
    const int32_t workers = PoolHelpers(*pool) + 1;
    if (count < workers) return 1;
    uint64_t largest = 0;
    for (int32_t i = 0; i < count; ++i)
        largest = std::max(largest, TilePlaneBytes(TreeTile(coder, first + i)));
    const uint64_t used = coder.arena.reserved + coder.arena.total;
    const uint64_t headroom = coder.memory_limit > used ? coder.memory_limit - used : 0;
    const uint64_t extra = largest == 0 ? uint64_t(workers) : headroom / largest;
    return static_cast<int32_t>(std::min<uint64_t>(uint64_t(workers), 1 + extra));
}

// The reconstructions of tiles [0, end) of the batch on the lanes. A failed
// tile's exception stays in its slot; tiles after the first failed one are
// not started, as one thread would not reach them.
struct LaneRun {
    TileCoder* coder = nullptr;
    int32_t first = 0;
    int32_t end = 0;
    std::atomic<int32_t> next{0};
    std::atomic<int32_t> failed_at{INT32_MAX};
    const uint8_t* reached = nullptr;  // tiles outside the window have nothing to reconstruct
    std::vector<std::exception_ptr> failures;
    std::vector<uint8_t> done;
};

void RunLane(LaneRun& run, int32_t worker)
{
    TileCoder& coder = *run.coder;
    const size_t helper = static_cast<size_t>(worker - 1);
    const TileLane lane{nullptr, worker == 0 ? &coder.tier1 : coder.tier1_helpers[helper].get(),
                        worker == 0 ? &coder.scratch : &coder.helper_scratch[helper],
                        worker == 0 ? &coder.planes : &coder.helper_planes[helper]};
    for (;;) {
        const int32_t i = run.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= run.end || i > run.failed_at.load(std::memory_order_relaxed)) return;
        if (!run.reached[i]) continue;
        try {
            ReconstructTile(coder, run.first + i, lane);
            run.done[static_cast<size_t>(i)] = 1;
        } catch (...) {
            run.failures[static_cast<size_t>(i)] = std::current_exception();
            int32_t seen = run.failed_at.load(std::memory_order_relaxed);
            while (i < seen && !run.failed_at.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
            }
        }
    }
}

// Reconstructs tiles [0, end) of the batch; the index of the first that
// failed (its exception in failure), or end. Tiles after a failed one that
// were reconstructed anyway are cleared from the image again.
int32_t ReconstructTiles(TileCoder& coder, WorkerPool* pool, int32_t first, int32_t end, const uint8_t* reached,
                         std::exception_ptr& failure)
{
    const int32_t lanes = LaneCount(coder, pool, first, end);
    if (lanes < 2) {
        const TileLane lane{pool, &coder.tier1, &coder.scratch, &coder.planes};
        for (int32_t i = 0; i < end; ++i) {
            if (!reached[i]) continue;
            try {
                ReconstructTile(coder, first + i, lane);
            } catch (...) {
                failure = std::current_exception();
                return i;
            }
        }
        return end;
    }
    coder.helper_scratch.resize(static_cast<size_t>(PoolHelpers(*pool)));
    coder.helper_planes.resize(static_cast<size_t>(PoolHelpers(*pool)));
    LaneRun run;
    run.coder = &coder;
    run.first = first;
    run.end = end;
    run.reached = reached;
    run.failures.resize(static_cast<size_t>(end));
    run.done.assign(static_cast<size_t>(end), 0);
    RunJobs(*pool, lanes, [](void* context, int32_t worker, int32_t) { RunLane(*static_cast<LaneRun*>(context), worker); },
            &run);
    const int32_t failed = run.failed_at.load(std::memory_order_relaxed);
    if (failed >= end) return end;
    failure = run.failures[static_cast<size_t>(failed)];
    for (int32_t i = failed + 1; i < end; ++i) {
        if (run.done[static_cast<size_t>(i)]) ClearTileFromImage(coder, first + i);
    }
    return failed;
}

}  // namespace

void DecodeTiles(TileCoder& coder, int32_t first, int32_t count, const TileInput* inputs, int32_t& decoding_tile)
{
    WorkerPool* pool = Tier1Pool(coder);
    if (pool == nullptr || count < 2) {
        for (int32_t i = 0; i < count; ++i) {
            decoding_tile = first + i;
            DecodeTile(coder, inputs[i].bytes, inputs[i].length, first + i, inputs[i].source);
        }
        return;
    }
    // The packets in tile order, up to the first tile whose packets fail:
    // one refused on the way is still reconstructed from what was read (as
    // DecodeTile does), one whose records escape is not.
    std::vector<uint8_t> reached(static_cast<size_t>(count), 0);
    std::exception_ptr packet_failure;
    EscapeSignal refusal;
    bool refused = false;
    int32_t stop = count;  // the tile whose packets end the decode
    for (int32_t i = 0; i < count && stop == count; ++i) {
        try {
            const TilePackets packets = ReadTilePackets(coder, inputs[i].bytes, inputs[i].length, first + i,
                                                        inputs[i].source);
            reached[static_cast<size_t>(i)] = packets.reached;
            if (!packets.complete && !SalvageTile(coder, first + i, packets)) {
                refusal = packets.refusal;
                refused = true;
                stop = i;
            }
        } catch (...) {
            packet_failure = std::current_exception();
            stop = i;
        }
    }
    const int32_t end = refused ? stop + 1 : stop;
    if (end > 0) PopulateWaitingPlanes(coder);
    std::exception_ptr failure;
    const int32_t failed = ReconstructTiles(coder, pool, first, end, reached.data(), failure);
    if (failed < end) {
        decoding_tile = first + failed;
        std::rethrow_exception(failure);
    }
    if (stop < count) {
        decoding_tile = first + stop;
        if (packet_failure) std::rethrow_exception(packet_failure);
        TriggerEscape(refusal);
    }
}

}  // namespace korvax
