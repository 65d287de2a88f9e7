// Pass skipping for lossy encoding. Passes at bit-plane p of a block have
// slopes of about SLOPE_PER_WEIGHT times the weighted distortion of a unit
// there, which falls by four from plane to plane: from the bit-plane
// statistics of the blocks a first threshold is estimated that the budget
// just holds, and every block is coded down to a plane below it. The rate
// allocation then checks each decision against bounds of the passes left
// (rate/rate.h); the blocks it names go on further, and it runs again.
#include "tile/pass_skipping.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/int_math.h"
#include "common/threads.h"
#include "rate/rate.h"
#include "tier1/blocks.h"
#include "tier2/packets.h"
#include "tile/tier1_workers.h"

namespace korvax {
namespace {

constexpr double SLOPE_PER_WEIGHT = 2.0;
// Bits a coefficient costs in a bit-plane: as it becomes significant (its
// bit, its sign and the zeros around it), and in each plane after.
constexpr double BITS_NEWLY_SIGNIFICANT = 4.0;
constexpr double BITS_REFINED = 1.0;
// The estimate falls short of the final threshold (by 1.7 to 2.4 times on
// 1024 x 768 photos at rate 75: the packet headers and the coder's
// compression are not in it), so blocks stop at planes from three times
// it, less a margin; a named block goes on one plane at a time, which
// codes the fewest passes its checks need in about as few rounds.
constexpr double ESTIMATE_RAISE = 3.0;
// Planes coded below the raised estimate's, and those a named block goes on.
constexpr int32_t MARGIN_PLANES = 2;
constexpr int32_t FURTHER_PLANES = 1;
// Rounds of coding further before every pass is coded.
constexpr int32_t MAX_ROUNDS = 8;
// At this many budget bytes per tile sample and above every pass is coded.
constexpr double HIGH_RATE_BYTES_PER_SAMPLE = 0.5;
constexpr int32_t MOST_PLANES = 32;
// The samples the statistics read of a 64 x 64 block (one in 16).
constexpr int64_t ESTIMATE_SAMPLES_PER_BLOCK = 256;

bool SkippingApplies(const TileCoder& coder, const CodedTile& tile, const TileParameters& params, int32_t capacity)
{
    if (!coder.skip_passes || coder.coding_params->last_layer_every_pass) return false;
    double samples = 0.0;
    for (int32_t c = 0; c < tile.num_components; ++c) {
        if (params.components[c].cblk_style != 0) return false;
        const TileComponent& tc = tile.components[c];
        samples += double(tc.x1 - tc.x0) * double(tc.y1 - tc.y0);
    }
    const int32_t budget = MinInt(params.layer_budgets[params.num_layers - 1], capacity);
    return budget < samples * HIGH_RATE_BYTES_PER_SAMPLE;
}

// What the estimate reads of a block: the estimated slope of its passes at
// each bit-plane, which grows with the plane, and the estimated bits of its
// passes at each plane and above, from the bit-plane statistics.
struct PlaneEstimate {
    double slope[MOST_PLANES];
    double bits_from[MOST_PLANES + 1];
};

PlaneEstimate EstimatePlanes(const TileBlock& listed, const TileParameters& params)
{
    int32_t top[MOST_PLANES];  // coefficients whose top plane is p
    CountTopPlanes(listed, params, top);
    PlaneEstimate estimate;
    estimate.bits_from[MOST_PLANES] = 0.0;
    int32_t significant = 0;
    for (int32_t p = MOST_PLANES - 1; p >= 0; --p) {
        estimate.slope[p] = PlaneWeight(listed, params, p) * SLOPE_PER_WEIGHT;
        significant += top[p];
        estimate.bits_from[p] = estimate.bits_from[p + 1] + top[p] * BITS_NEWLY_SIGNIFICANT +
                                (significant - top[p]) * BITS_REFINED;
    }
    return estimate;
}

// The lowest bit-plane of the block with an estimated slope above t.
int32_t StopPlaneFor(const PlaneEstimate& estimate, double t)
{
    for (int32_t p = 0; p < MOST_PLANES; ++p)
        if (estimate.slope[p] > t) return p;
    return MOST_PLANES;
}

// The estimated bytes of every pass whose estimated slope exceeds t (the
// bits are whole numbers, so their sum is exact in any order).
double EstimatedBytes(const std::vector<PlaneEstimate>& estimates, double t)
{
    double bits = 0.0;
    for (const PlaneEstimate& estimate : estimates) bits += estimate.bits_from[StopPlaneFor(estimate, t)];
    return bits / 8.0;
}

// The threshold whose estimated bytes just fill the budget, by bisection on
// its logarithm.
double EstimateThreshold(const std::vector<PlaneEstimate>& estimates, double budget)
{
    double low = -60.0;
    double high = 120.0;
    for (int32_t step = 0; step < 40; ++step) {
        const double middle = (low + high) * 0.5;
        if (EstimatedBytes(estimates, std::exp2(middle)) > budget)
            low = middle;
        else
            high = middle;
    }
    return std::exp2(low);
}

// A last layer that takes every pass: room for all of them where the
// output can grow (the bound holds the packets of every layer, the passes
// of the earlier ones included). Where it cannot, the room stays as it is
// and the rate allocation refuses the tile if the passes do not fit.
void MakeRoomForEveryPass(TileCoder& coder, const CodedTile& tile, const TileParameters& params, uint8_t*& output,
                          int32_t& capacity)
{
    const OutputRoom& room = coder.output_room;
    if (!coder.coding_params->last_layer_every_pass || room.reserve == nullptr) return;
    const int64_t most = std::min<int64_t>(MostPacketBytes(tile, params.num_layers), INT32_MAX);
    if (most <= capacity) return;
    if (uint8_t* place = room.reserve(room.owner, most)) {
        output = place;
        capacity = static_cast<int32_t>(most);
    }
}

void CodeOn(TileCoder& coder, const TileParameters& params, BlockParts& parts)
{
    EncodeBlockParts(coder, params, parts);
    parts.indexes.clear();
}

// Every block coded down to its first stop: planes below the threshold
// estimated from the blocks' statistics (on the tile coder's workers:
// nothing there throws or allocates, the reads of the planes are what
// costs).
void CodeToFirstStops(TileCoder& coder, const TileParameters& params, int32_t capacity, BlockParts& parts)
{
    const std::vector<TileBlock>& blocks = coder.tier1.blocks;
    const size_t n = blocks.size();
    std::vector<PlaneEstimate> estimates(n);
    SpreadWork(WorkersPool(coder.workers), static_cast<int64_t>(n), ESTIMATE_SAMPLES_PER_BLOCK,
               [&](int32_t, int32_t, int64_t begin, int64_t end) {
                   for (int64_t i = begin; i < end; ++i)
                       estimates[static_cast<size_t>(i)] = EstimatePlanes(blocks[static_cast<size_t>(i)], params);
               });
    const double budget = MinInt(params.layer_budgets[params.num_layers - 1], capacity);
    const double estimate = EstimateThreshold(estimates, budget) * ESTIMATE_RAISE;
    parts.stop_planes.resize(n);
    parts.progress.assign(n, BlockProgress{});
    parts.bounds.assign(n, UncodedBounds{});
    parts.measured.assign(n, PlaneDistortions{});
    for (size_t i = 0; i < n; ++i) {
        parts.indexes.push_back(i);
        parts.stop_planes[i] = MaxInt(0, StopPlaneFor(estimates[i], estimate) - MARGIN_PLANES);
    }
    CodeOn(coder, params, parts);
}

// Every stopped block coded to its end, then the rate allocation on them all.
void CodeEverythingAndAllocate(TileCoder& coder, const TileParameters& params, uint8_t* output, int32_t capacity,
                               BlockParts& parts)
{
    for (size_t i = 0; i < parts.progress.size(); ++i) {
        if (parts.progress[i].plane <= 0) continue;
        parts.indexes.push_back(i);
        parts.stop_planes[i] = 0;
    }
    CodeOn(coder, params, parts);
    AllocateRate(CurrentRateTile(coder), output, capacity);
}

// Rounds of the checked rate allocation, the blocks it names coded further
// between them. True when a round's layers hold (they are the exact run's);
// false when every pass had to be coded (the layers are then made).
bool AllocateUntilCertain(TileCoder& coder, const TileParameters& params, uint8_t* output, int32_t capacity,
                          BlockParts& parts)
{
    const std::vector<TileBlock>& blocks = coder.tier1.blocks;
    const size_t n = blocks.size();
    std::vector<PartialBlock> partials(n);
    std::vector<TrialOutcome> replay;
    for (int32_t round = 0;; ++round) {
        for (size_t i = 0; i < n; ++i)
            partials[i] = PartialBlock{blocks[i].block, parts.progress[i].plane > 0, parts.bounds[i]};
        SkipCheck check;
        check.blocks = &partials;
        check.replay = &replay;
        if (AllocateRate(CurrentRateTile(coder), output, capacity, &check)) return true;
        if (check.code_everything || check.deepen.empty() || round + 1 >= MAX_ROUNDS) {
            CodeEverythingAndAllocate(coder, params, output, capacity, parts);
            return false;
        }
        std::sort(check.deepen.begin(), check.deepen.end());
        check.deepen.erase(std::unique(check.deepen.begin(), check.deepen.end()), check.deepen.end());
        for (const size_t i : check.deepen) {
            if (parts.progress[i].plane <= 0) continue;
            parts.indexes.push_back(i);
            parts.stop_planes[i] = MaxInt(0, parts.progress[i].plane - FURTHER_PLANES);
        }
        CodeOn(coder, params, parts);
    }
}

// The layers of a stopped block read only its final bytes, or the block is
// coded to its end; its layers then point into the new bytes.
void CodeLayeredBlocksToTheirEnd(TileCoder& coder, const TileParameters& params, BlockParts& parts)
{
    const std::vector<TileBlock>& blocks = coder.tier1.blocks;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (parts.progress[i].plane <= 0) continue;
        CodeBlock& block = *blocks[i].block;
        const int32_t cut = block.encoder.num_passes_in_layers;
        if (cut == 0 || block.encoder.passes[cut - 1].rate <= parts.progress[i].mq.written) continue;
        parts.indexes.push_back(i);
        parts.stop_planes[i] = 0;
    }
    if (parts.indexes.empty()) return;
    std::vector<std::vector<CodeBlockLayer>> layers;
    std::vector<const uint8_t*> data;
    for (const size_t i : parts.indexes) {
        const CodeBlock& block = *blocks[i].block;
        layers.emplace_back(block.encoder.layers, block.encoder.layers + block.encoder.layer_capacity);
        data.push_back(block.data);
    }
    const std::vector<size_t> coded = parts.indexes;
    CodeOn(coder, params, parts);
    for (size_t k = 0; k < coded.size(); ++k) {
        CodeBlock& block = *blocks[coded[k]].block;
        for (int32_t l = 0; l < block.encoder.layer_capacity; ++l) {
            block.encoder.layers[l] = layers[k][static_cast<size_t>(l)];
            if (block.encoder.layers[l].num_passes > 0)
                block.encoder.layers[l].data = block.data + (layers[k][l].data - data[k]);
        }
    }
}

}  // namespace

void AllocateCodedBlocks(TileCoder& coder, CodedTile& tile, const TileParameters& params, uint8_t*& output,
                         int32_t& capacity)
{
    MakeRoomForEveryPass(coder, tile, params, output, capacity);
    AllocateRate(CurrentRateTile(coder), output, capacity);
}

void EncodeBlocksAndAllocate(TileCoder& coder, CodedTile& tile, const TileParameters& params, uint8_t*& output,
                             int32_t& capacity)
{
    if (!SkippingApplies(coder, tile, params, capacity)) {
        EncodeBlocksOnWorkers(coder, tile, params);
        MakeRoomForEveryPass(coder, tile, params, output, capacity);
        AllocateRate(CurrentRateTile(coder), output, capacity);
        return;
    }
    ListTileBlocks(tile, params, coder.tier1.blocks);
    BlockParts parts;
    CodeToFirstStops(coder, params, capacity, parts);
    if (AllocateUntilCertain(coder, params, output, capacity, parts)) CodeLayeredBlocksToTheirEnd(coder, params, parts);
}

}  // namespace korvax
