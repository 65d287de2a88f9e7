// The decode of a tile row in stripes (stripe_decoder.h).
//
// Windows: a resolution level's low rows j (band rows of HL, the lower
// resolution's rows j beside them) and high rows i (LH beside HH) live in
// rings of rows, row j in slot j mod the ring's height. A code-block row of
// a band is decoded into its rows of the ring ahead of the stripe that first
// needs them; a row gets its row pass when both its parts are in; the
// column pass reads the rows until it no longer needs them (OldestLow,
// OldestHigh), and a slot is written again only after that. A ring is the
// height of a code-block row, the rows two stripes ask of the level, and a
// margin for the lifting's reach; never more than the band's rows.
//
// Rounds: the decode goes stripe by stripe, each in one round of tasks on
// the workers, taken in list order from one counter: the synthesis of the
// stripe for every tile-component (its levels' row and column passes, in
// order, on rows decoded in earlier rounds), then every code-block the next
// stripe needs. The stripe's export and sink follow in the caller's thread.
// A task that fails ends the decode with the failure of the first failed
// task in the list (a block's only after the stripe before it went to the
// sink), so that what a decode gives, and why it stops, are those of one
// thread.
#include "tile/stripe_decoder.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "common/escape.h"
#include "common/int_math.h"
#include "common/limits.h"
#include "common/plane_memory.h"
#include "common/task_list.h"
#include "common/threads.h"
#include "common/workers.h"
#include "tier1/blocks.h"
#include "tile/tier1_workers.h"
#include "transforms/dwt.h"
#include "transforms/inverse_columns.h"
#include "transforms/lifting.h"

namespace korvax {
namespace {

// Rows of the highest kept resolution (of the component of the finest rows)
// that one stripe asks of every tile-component: the height of a code-block
// row of its high-pass bands (half of it in band rows: every other stripe
// decodes a block row of them for the next), within these bounds.
constexpr int32_t MIN_STRIPE_ROWS = 32;
constexpr int32_t MAX_STRIPE_ROWS = 128;
// Rows a ring holds beyond a code-block row and a stripe's share: the reach
// of the lifting steps into rows still read, and some to spare.
constexpr int32_t RING_MARGIN = 16;
// TileComponentParameters::transform of the 5/3.
constexpr int32_t TRANSFORM_REVERSIBLE = 1;

struct RowRing {
    SamplePlane samples;
    int32_t width = 0;
    int32_t capacity = 0;  // rows
    int32_t most = 0;  // the rows it may grow to (its band's)
    int32_t filled = 0;  // rows 0 to filled - 1 have been given to it
    int32_t* Row(int32_t i) { return samples.data() + static_cast<size_t>(i % capacity) * static_cast<size_t>(width); }
};

// A plane that holds count samples (its size still to be set): the
// smallest of the spares that does, or a new one.
SamplePlane TakePlane(StripeSpares& spares, size_t count)
{
    size_t best = spares.planes.size();
    for (size_t i = 0; i < spares.planes.size(); ++i) {
        const size_t capacity = spares.planes[i].capacity();
        if (capacity >= count && (best == spares.planes.size() || capacity < spares.planes[best].capacity())) best = i;
    }
    SamplePlane plane;
    if (best < spares.planes.size()) {
        plane.swap(spares.planes[best]);
        spares.planes[best].swap(spares.planes.back());
        spares.planes.pop_back();
    }
    return plane;
}

// Makes room in the ring for rows oldest to end - 1 at once: a ring whose
// rows from oldest on would be overwritten grows (at most to its band's
// rows), its rows from oldest to filled - 1 kept. Only between rounds.
void MakeRoom(RowRing& ring, int32_t oldest, int32_t end)
{
    if (end - oldest <= ring.capacity) return;
    const int32_t rows = std::min(ring.most, end - oldest + RING_MARGIN);
    if (end - oldest > rows) TriggerEscape(Reason::DAMAGED, "a stripe's rows beyond its band's");
    SamplePlane grown(static_cast<size_t>(rows) * static_cast<size_t>(ring.width));
    for (int32_t i = oldest; i < ring.filled; ++i)
        std::memcpy(grown.data() + static_cast<size_t>(i % rows) * static_cast<size_t>(ring.width), ring.Row(i),
                    sizeof(int32_t) * static_cast<size_t>(ring.width));
    ring.samples.swap(grown);
    ring.capacity = rows;
}

// The code-blocks of one band, a code-block row at a time: rows of the band
// (from its first, 0) first to end - 1, blocks begin to begin + count - 1.
struct BlockRow {
    int32_t first = 0, end = 0;
    size_t begin = 0, count = 0;
};

struct BandBlocks {
    const Band* band = nullptr;
    int32_t level = 0;
    RowRing* ring = nullptr;  // where its rows go
    int32_t x_offset = 0;  // the column of the ring its first column is at
    std::vector<CodeBlock*> blocks;
    std::vector<BlockRow> rows;
    size_t next = 0;  // the next block row to decode
    int32_t planned = 0;  // band rows whose blocks are decoded, or given to a round to decode
};

// Resolution r (above 0) of a tile-component.
struct LevelState {
    int32_t width = 0, height = 0, odd_x = 0, low_width = 0;
    RowRing low, high;
    BandBlocks hl, lh, hh;
    int32_t low_done = 0, high_done = 0;  // rows through the row pass
    ColumnPass pass;  // as synthesised
    ColumnPass planned;  // as the stripes given to rounds will leave it
};

// One tile-component's decode: the LL band (into level 1's low rows, or its
// own ring with no level), then levels 1 to the kept resolution.
struct ComponentStripes {
    int32_t tile = 0, component = 0;
    const TileParameters* params = nullptr;
    bool reversible = true;
    Rect64 kept;  // the kept resolution's bounds
    BandBlocks ll;
    RowRing ll_ring;  // without levels
    std::vector<LevelState> levels;  // levels[r - 1] is resolution r
    int32_t produced = 0;  // rows of the kept resolution given out
    // The rows of two stripes: the one being made (stripes[made % 2]) and
    // the one being exported, rows first to end - 1 of the kept resolution.
    struct StripeRowsOf {
        SamplePlane samples;
        int32_t first = 0, end = 0;
    };
    StripeRowsOf stripes[2];
    int64_t made = 0;  // the stripe the next synthesis makes
    int32_t planned_end = 0;  // the end of the last stripe planned
};

Rect64 BoundsOf(const Band& band) { return {band.x0, band.y0, band.x1, band.y1}; }
Rect64 BoundsOf(const Resolution& res) { return {res.x0, res.y0, res.x1, res.y1}; }

// The band's blocks grouped into code-block rows, top to bottom.
void ListBlockRows(BandBlocks& blocks, const Band& band, int32_t level)
{
    blocks.band = &band;
    blocks.level = level;
    struct Placed {
        int32_t y0, x0;
        CodeBlock* block;
    };
    std::vector<Placed> placed;
    for (const Precinct& precinct : band.precincts) {
        for (const CodeBlock& block : precinct.code_blocks) {
            if (block.x1 <= block.x0 || block.y1 <= block.y0) continue;
            if (block.x0 < band.x0 || block.y0 < band.y0 || block.x1 > band.x1 || block.y1 > band.y1)
                TriggerEscape(Reason::DAMAGED, "a code-block outside its band");
            placed.push_back({block.y0, block.x0, const_cast<CodeBlock*>(&block)});
        }
    }
    std::sort(placed.begin(), placed.end(),
              [](const Placed& a, const Placed& b) { return a.y0 != b.y0 ? a.y0 < b.y0 : a.x0 < b.x0; });
    for (const Placed& p : placed) {
        const int32_t first = p.block->y0 - band.y0, end = p.block->y1 - band.y0;
        if (blocks.rows.empty() || blocks.rows.back().first != first)
            blocks.rows.push_back({first, end, blocks.blocks.size(), 0});
        BlockRow& row = blocks.rows.back();
        row.end = std::max(row.end, end);
        ++row.count;
        blocks.blocks.push_back(p.block);
    }
}

int32_t TallestBlockRow(const BandBlocks& blocks)
{
    int32_t tallest = 0;
    for (const BlockRow& row : blocks.rows) tallest = std::max(tallest, row.end - row.first);
    return tallest;
}

// The stripe's rows for code-blocks of that height at the kept resolution.
int32_t StripeRowsFor(int64_t block_rows)
{
    return static_cast<int32_t>(std::clamp<int64_t>(block_rows, MIN_STRIPE_ROWS, MAX_STRIPE_ROWS));
}

// The low (or high) rows a stripe of stripe_rows rows of the kept
// resolution asks of level r: about half the level's rows a stripe asks,
// and the lifting's reach; a level's rows are the low rows the level above
// asks.
int32_t RowsAsked(int32_t stripe_rows, int32_t kept, int32_t r)
{
    int32_t rows = stripe_rows + 1;
    for (int32_t k = kept; k > r; --k) rows = rows / 2 + 8;
    return rows / 2 + 8;
}

// A ring's rows to start with: a code-block row, what a stripe asks, and
// the margin; at most the band's rows. (It grows where the next stripe's
// blocks, decoded while one is made, need more: MakeRoom.)
int64_t RingRows(int64_t band_rows, int64_t block_rows, int64_t asked)
{
    return std::max<int64_t>(1, std::min(band_rows, block_rows + asked + RING_MARGIN));
}

// The stripe rows of a tile-component's tiles from their parameters: the
// code-block height its kept resolution's high-pass bands (or, without
// levels, its LL band) can have.
int64_t KeptBlockRows(const Rect64& tc, const TileComponentParameters& p, int32_t kept)
{
    return int64_t{1} << ShapeResolution(tc, p, kept).block_yexp;
}

// The bytes of a tile-component's rings and stripe rows in a decode in
// stripes of stripe_rows rows, from its parameters (rings sized for
// code-block rows of the full code-block height, at least what
// StartComponent gives them).
uint64_t ComponentStripeBytes(const Rect64& tc, const TileComponentParameters& p, int32_t reduce, int32_t stripe_rows)
{
    const int32_t kept = p.num_resolutions - 1 - reduce;
    uint64_t rows_bytes = 0;
    for (int32_t r = 1; r <= kept; ++r) {
        const ResolutionShape shape = ShapeResolution(tc, p, r);
        const uint64_t width = static_cast<uint64_t>(shape.bounds.Width());
        const int64_t height = shape.bounds.Height();
        const int64_t low = height / 2 + (height & 1 & ((shape.bounds.y0 & 1) ^ 1));
        const int32_t asked = RowsAsked(stripe_rows, kept, r);
        int64_t low_blocks = int64_t{1} << shape.block_yexp;
        if (r == 1) low_blocks = std::max(low_blocks, int64_t{1} << ShapeResolution(tc, p, 0).block_yexp);
        const int64_t high_blocks = int64_t{1} << shape.block_yexp;
        rows_bytes += width * static_cast<uint64_t>(RingRows(low, low_blocks, asked) +
                                                    RingRows(height - low, high_blocks, asked));
    }
    const ResolutionShape top = ShapeResolution(tc, p, kept);
    const uint64_t top_width = static_cast<uint64_t>(top.bounds.Width());
    rows_bytes += top_width * static_cast<uint64_t>(stripe_rows + 1);  // the stripe's rows
    if (kept == 0)
        rows_bytes += top_width * static_cast<uint64_t>(RingRows(top.bounds.Height(), int64_t{1} << top.block_yexp,
                                                                 stripe_rows + 1));
    return 4 * rows_bytes;
}

// A ring of at least rows rows (the band has band_rows); a spare plane of
// more serves whole, up to the band's rows (a ring grown in the last tile
// row then need not grow again).
void SizeRing(RowRing& ring, int32_t width, int64_t rows, int64_t band_rows, StripeSpares& spares)
{
    ring.width = width;
    ring.capacity = static_cast<int32_t>(std::max<int64_t>(rows, 1));
    ring.most = static_cast<int32_t>(std::max<int64_t>(band_rows, ring.capacity));
    const size_t row_samples = static_cast<size_t>(std::max(width, 0));
    ring.samples = TakePlane(spares, static_cast<size_t>(ring.capacity) * row_samples);
    if (row_samples > 0)
        ring.capacity = static_cast<int32_t>(
            std::clamp<size_t>(ring.samples.capacity() / row_samples, static_cast<size_t>(ring.capacity),
                               static_cast<size_t>(ring.most)));
    ring.samples.assign(static_cast<size_t>(ring.capacity) * row_samples, 0);
}

// The tallest code-block row of the kept resolution's high-pass bands (of
// the LL band without levels).
int32_t KeptBlockRows(const TileComponent& tc, int32_t reduce)
{
    const int32_t kept = tc.num_resolutions - 1 - reduce;
    if (kept < 0 || kept >= static_cast<int32_t>(tc.resolutions.size()))
        TriggerEscape(Reason::DAMAGED, "a kept resolution the tile-component does not have");
    const Resolution& res = tc.resolutions[static_cast<size_t>(kept)];
    int32_t tallest = 0;
    for (int32_t b = 0; b < res.num_bands && b < 3; ++b)
        for (const Precinct& precinct : res.bands[b].precincts)
            for (const CodeBlock& block : precinct.code_blocks) tallest = std::max(tallest, block.y1 - block.y0);
    return tallest;
}

// Sets comp up for component c of tile t, for stripes of stripe_rows rows
// (in place: its bands point into its own rings).
void StartComponent(ComponentStripes& comp, CodedTile& tile, int32_t t, int32_t c, const TileParameters& params,
                    int32_t reduce, int32_t stripe_rows, StripeSpares& spares)
{
    TileComponent& tc = tile.components[static_cast<size_t>(c)];
    comp.tile = t;
    comp.component = c;
    comp.params = &params;
    comp.reversible = params.components[static_cast<size_t>(c)].transform == TRANSFORM_REVERSIBLE;
    const int32_t kept = tc.num_resolutions - 1 - reduce;
    if (kept < 0 || kept >= static_cast<int32_t>(tc.resolutions.size()))
        TriggerEscape(Reason::DAMAGED, "a kept resolution the tile-component does not have");
    comp.kept = BoundsOf(tc.resolutions[static_cast<size_t>(kept)]);
    const Resolution& lowest = tc.resolutions[0];
    ListBlockRows(comp.ll, lowest.bands[0], tc.num_resolutions - 1);
    if (BoundsOf(lowest.bands[0]).Width() != BoundsOf(lowest).Width() ||
        BoundsOf(lowest.bands[0]).Height() != BoundsOf(lowest).Height())
        TriggerEscape(Reason::DAMAGED, "an LL band of other bounds than its resolution");
    comp.levels.resize(static_cast<size_t>(kept));
    for (int32_t r = 1; r <= kept; ++r) {
        const Resolution& res = tc.resolutions[static_cast<size_t>(r)];
        const Resolution& lower = tc.resolutions[static_cast<size_t>(r - 1)];
        LevelState& level = comp.levels[static_cast<size_t>(r - 1)];
        level.width = res.x1 - res.x0;
        level.height = res.y1 - res.y0;
        level.odd_x = res.x0 & 1;
        level.low_width = lifting::LowCount(level.width, level.odd_x);
        level.pass = StartColumnPass(comp.reversible, level.width, level.height, res.y0 & 1);
        level.planned = level.pass;
        // The bands must fill the level's region as the plane's layout has
        // them: the lower resolution, then HL, beside each other; LH, HH.
        if (res.num_bands != 3 || lower.x1 - lower.x0 != level.low_width ||
            lower.y1 - lower.y0 != level.pass.low_count)
            TriggerEscape(Reason::DAMAGED, "a resolution of other bounds than its level's low-pass samples");
        const int32_t band_level = tc.num_resolutions - 1 - r;
        ListBlockRows(level.hl, res.bands[0], band_level);
        ListBlockRows(level.lh, res.bands[1], band_level);
        ListBlockRows(level.hh, res.bands[2], band_level);
        const Rect64 hl = BoundsOf(res.bands[0]), lh = BoundsOf(res.bands[1]), hh = BoundsOf(res.bands[2]);
        const int32_t high_width = level.width - level.low_width;
        if (hl.Width() != high_width || hl.Height() != level.pass.low_count || lh.Width() != level.low_width ||
            lh.Height() != level.pass.high_count || hh.Width() != high_width || hh.Height() != level.pass.high_count)
            TriggerEscape(Reason::DAMAGED, "high-pass bands of other bounds than their level's");
        const int32_t asked = RowsAsked(stripe_rows, kept, r);
        int32_t low_blocks = TallestBlockRow(level.hl);
        if (r == 1) low_blocks = std::max(low_blocks, TallestBlockRow(comp.ll));
        const int32_t high_blocks = std::max(TallestBlockRow(level.lh), TallestBlockRow(level.hh));
        SizeRing(level.low, level.width, RingRows(level.pass.low_count, low_blocks, asked), level.pass.low_count,
                 spares);
        SizeRing(level.high, level.width, RingRows(level.pass.high_count, high_blocks, asked), level.pass.high_count,
                 spares);
        level.hl.ring = &level.low;
        level.hl.x_offset = level.low_width;
        level.lh.ring = &level.high;
        level.lh.x_offset = 0;
        level.hh.ring = &level.high;
        level.hh.x_offset = level.low_width;
    }
    if (kept > 0) {
        comp.ll.ring = &comp.levels[0].low;
    } else {
        SizeRing(comp.ll_ring, lowest.x1 - lowest.x0,
                 RingRows(lowest.y1 - lowest.y0, TallestBlockRow(comp.ll), stripe_rows + 1), lowest.y1 - lowest.y0,
                 spares);
        comp.ll.ring = &comp.ll_ring;
    }
    comp.ll.x_offset = 0;
    const size_t stripe_samples = static_cast<size_t>(comp.kept.Width()) * static_cast<size_t>(stripe_rows + 1);
    for (ComponentStripes::StripeRowsOf& stripe : comp.stripes) {
        stripe.samples = TakePlane(spares, stripe_samples);
        stripe.samples.assign(stripe_samples, 0);
    }
}

// Its rows to the spares, for the next tile row's stripes.
void SpareComponent(ComponentStripes& comp, StripeSpares& spares)
{
    spares.planes.push_back(std::move(comp.ll_ring.samples));
    for (LevelState& level : comp.levels) {
        spares.planes.push_back(std::move(level.low.samples));
        spares.planes.push_back(std::move(level.high.samples));
    }
    for (ComponentStripes::StripeRowsOf& stripe : comp.stripes) spares.planes.push_back(std::move(stripe.samples));
}

uint64_t ComponentBytes(const ComponentStripes& comp)
{
    uint64_t samples = comp.ll_ring.samples.size() + comp.stripes[0].samples.size() + comp.stripes[1].samples.size();
    for (const LevelState& level : comp.levels) samples += level.low.samples.size() + level.high.samples.size();
    return 4 * samples;
}

// ---- Tasks ----

// A round's task: the export of a tile's stripe, the synthesis of a
// tile-component's stripe, or the decode of one code-block into its band's
// ring.
enum class TaskKind { EXPORT, SYNTHESIS, BLOCK };

struct Task {
    TaskKind kind = TaskKind::BLOCK;
    ComponentStripes* comp = nullptr;  // the synthesis's, the block's, or the tile's first
    BandBlocks* band = nullptr;
    CodeBlock* block = nullptr;
    int32_t tile = 0;
};


// What one worker decodes with.
struct WorkerState {
    Tier1Context* tier1 = nullptr;
    DwtScratch* scratch = nullptr;
    std::vector<int32_t> block_scratch;  // a block whose rows wrap around its ring
};

// Decodes one code-block into its band's ring (through the worker's scratch
// when its rows wrap around the ring's end).
void DecodeBlockTask(WorkerState& worker, const Task& task)
{
    const ComponentStripes& comp = *task.comp;
    const BandBlocks& blocks = *task.band;
    const Band& band = *blocks.band;
    RowRing& ring = *blocks.ring;
    CodeBlock& block = *task.block;
    const int32_t first = block.y0 - band.y0, height = block.y1 - block.y0, width = block.x1 - block.x0;
    const int32_t x = blocks.x_offset + (block.x0 - band.x0);
    TileBlock listed{comp.component, blocks.level, &band, &block, nullptr, ring.width, false};
    if (first % ring.capacity + height <= ring.capacity) {
        listed.origin = ring.Row(first) + x;
        DecodeTileBlock(*worker.tier1, listed, *comp.params);
    } else {
        std::vector<int32_t>& scratch = worker.block_scratch;
        scratch.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
        listed.origin = scratch.data();
        listed.stride = width;
        DecodeTileBlock(*worker.tier1, listed, *comp.params);
        for (int32_t y = 0; y < height; ++y)
            std::memcpy(ring.Row(first + y) + x, scratch.data() + static_cast<size_t>(y) * width,
                        sizeof(int32_t) * static_cast<size_t>(width));
    }
}

// Gives the band's code-block rows to the round until its rows up to end
// are decoded; oldest is the first of its ring's rows still to be read,
// which the new rows may not overwrite.
void PlanBlockRows(ComponentStripes& comp, BandBlocks& blocks, int32_t end, int32_t oldest, std::vector<Task>& tasks)
{
    // A band of no columns has rows of nothing.
    if (blocks.band->x1 <= blocks.band->x0) blocks.planned = std::max(blocks.planned, end);
    while (blocks.planned < end && blocks.next < blocks.rows.size()) {
        const BlockRow& row = blocks.rows[blocks.next];
        if (row.first != blocks.planned) TriggerEscape(Reason::DAMAGED, "code-block rows that leave rows of a band out");
        MakeRoom(*blocks.ring, oldest, row.end);
        blocks.ring->filled = std::max(blocks.ring->filled, row.end);
        for (size_t k = row.begin; k < row.begin + row.count; ++k)
            tasks.push_back({TaskKind::BLOCK, &comp, &blocks, blocks.blocks[k], comp.tile});
        blocks.planned = row.end;
        ++blocks.next;
    }
    if (blocks.planned < end) TriggerEscape(Reason::DAMAGED, "a band of fewer code-block rows than its rows");
}

// The code-blocks the kept resolution's rows up to end need, given to the
// round: the levels' needs from the top down, as their planned passes say.
void PlanStripe(ComponentStripes& comp, int32_t end, std::vector<Task>& tasks)
{
    if (comp.levels.empty()) return PlanBlockRows(comp, comp.ll, end, comp.produced, tasks);
    const int32_t kept = static_cast<int32_t>(comp.levels.size());
    std::vector<ColumnNeeds> needs(static_cast<size_t>(kept) + 1);
    int32_t out = end;
    for (int32_t r = kept; r >= 1; --r) {
        LevelState& level = comp.levels[static_cast<size_t>(r - 1)];
        needs[static_cast<size_t>(r)] = NeedsForOutput(level.planned, out);
        level.planned = PlanColumns(level.planned, out);
        out = needs[static_cast<size_t>(r)].low;
    }
    PlanBlockRows(comp, comp.ll, needs[1].low, OldestLow(comp.levels[0].pass), tasks);
    for (int32_t r = 1; r <= kept; ++r) {
        LevelState& level = comp.levels[static_cast<size_t>(r - 1)];
        const ColumnNeeds& n = needs[static_cast<size_t>(r)];
        PlanBlockRows(comp, level.hl, n.low, OldestLow(level.pass), tasks);
        PlanBlockRows(comp, level.lh, n.high, OldestHigh(level.pass), tasks);
        PlanBlockRows(comp, level.hh, n.high, OldestHigh(level.pass), tasks);
    }
}

// ---- Synthesis ----

// Where a level's output rows go: the next level's low rows (their lower
// resolution's part), or the stripe's rows (row p at rows + (p - first)
// rows).
struct Destination {
    RowRing* ring = nullptr;
    int32_t* rows = nullptr;
    int32_t first = 0;
    int32_t width = 0;
};

int32_t* DestinationRow(const Destination& d, int32_t p)
{
    if (d.ring != nullptr) return d.ring->Row(p);
    return d.rows + static_cast<size_t>(p - d.first) * static_cast<size_t>(d.width);
}

struct ColumnRows {
    LevelState* level;
    const Destination* destination;
};

int32_t* LowRow(void* context, int32_t j) { return static_cast<ColumnRows*>(context)->level->low.Row(j); }
int32_t* HighRow(void* context, int32_t i) { return static_cast<ColumnRows*>(context)->level->high.Row(i); }
int32_t* OutRow(void* context, int32_t p)
{
    return DestinationRow(*static_cast<ColumnRows*>(context)->destination, p);
}

// The row pass of rows first to end - 1 of a ring (in place), whose band
// parts are decoded (planned in an earlier round) up to decoded.
void RowPasses(WorkerState& worker, const ComponentStripes& comp, LevelState& level, RowRing& ring, int32_t first,
               int32_t end, int32_t decoded)
{
    if (end > decoded) TriggerEscape(Reason::INVALID_ARGUMENT, "a row pass on rows not decoded");
    for (int32_t j = first; j < end; ++j) {
        int32_t* row = ring.Row(j);
        if (comp.reversible) {
            InverseRow53(*worker.scratch, row, level.width, level.odd_x);
            if (!level.pass.wide && RowNeedsWideLift(row, level.width)) level.pass.wide = true;
        } else {
            // Components above FLOAT_97_MAX_PRECISION are not decoded in stripes.
            InverseRow97(*worker.scratch, row, level.width, level.odd_x, false);
        }
    }
}

// Rows of level r (its resolution) up to end, given out to destination:
// the lower resolution's rows into the low rows, the row passes, the column
// pass.
void SynthesiseRows(WorkerState& worker, ComponentStripes& comp, int32_t r, int32_t end,
                    const Destination& destination)
{
    LevelState& level = comp.levels[static_cast<size_t>(r - 1)];
    if (end <= level.pass.out) return;
    const ColumnNeeds needs = NeedsForOutput(level.pass, end);
    if (needs.low > level.low_done) {
        if (r == 1) {
            if (needs.low > comp.ll.planned) TriggerEscape(Reason::INVALID_ARGUMENT, "LL rows not decoded");
        } else {
            SynthesiseRows(worker, comp, r - 1, needs.low, Destination{&level.low});
        }
        RowPasses(worker, comp, level, level.low, level.low_done, needs.low, level.hl.planned);
        level.low_done = needs.low;
    }
    if (needs.high > level.high_done) {
        RowPasses(worker, comp, level, level.high, level.high_done, needs.high,
                  std::min(level.lh.planned, level.hh.planned));
        level.high_done = needs.high;
    }
    const ColumnPass next = PlanColumns(level.pass, end);
    ColumnRows columns{&level, &destination};
    RunColumns(level.pass, next, LevelRows{&columns, LowRow, HighRow, OutRow}, 0, level.width);
    level.pass = next;
}

// The kept resolution's rows of the next stripe into its rows.
void SynthesiseStripe(WorkerState& worker, ComponentStripes& comp)
{
    ComponentStripes::StripeRowsOf& stripe = comp.stripes[comp.made % 2];
    const int32_t first = stripe.first, end = stripe.end;
    if (first != comp.produced || end < first)
        TriggerEscape(Reason::INVALID_ARGUMENT, "a stripe that does not follow the one before");
    const int32_t width = static_cast<int32_t>(comp.kept.Width());
    int32_t* rows = stripe.samples.data();
    if (comp.levels.empty()) {
        // No level: the LL band's rows themselves.
        if (end > comp.ll.planned) TriggerEscape(Reason::INVALID_ARGUMENT, "LL rows not decoded");
        for (int32_t p = first; p < end; ++p)
            std::memcpy(rows + static_cast<size_t>(p - first) * static_cast<size_t>(width), comp.ll_ring.Row(p),
                        sizeof(int32_t) * static_cast<size_t>(width));
    } else {
        SynthesiseRows(worker, comp, static_cast<int32_t>(comp.levels.size()), end,
                       Destination{nullptr, rows, first, width});
    }
    comp.produced = end;
    ++comp.made;
}

// ---- Rounds ----

// The most bytes between two tiles' data that go back with them.
constexpr ptrdiff_t RELEASE_GAP = ptrdiff_t{64} << 10;

// What one tile row's decode in stripes shares with its tasks.
struct StripeRun {
    TileCoder* coder = nullptr;
    std::vector<std::unique_ptr<ComponentStripes>> components;  // tile by tile, component by component
    std::vector<int32_t> tiles;
    std::vector<size_t> first_component;  // of each tile in components
    // The tiles' data in the codestream, given back after each round
    // (DecodeWindow::release_input): the system brings in pages around
    // each one read, hundreds of KiB of them, and keeps them; given back
    // whole, the data holds only what the next round reads, and a page
    // read again comes back from the file (from the page cache, as a rule).
    std::vector<std::pair<const uint8_t*, const uint8_t*>> released;
    bool deferred = false;  // the image planes get the inverse wavelets' rows, for the pixel export
    // The stripe the export tasks give the image planes: its window, which
    // of each tile-component's two stripes' rows hold it, and those rows.
    DecodeWindow exported;
    size_t exported_buffer = 0;
    std::vector<std::pair<int32_t, int32_t>> exported_rows;

    void ReleaseInput() const noexcept
    {
        for (const auto& [begin, end] : released) ReleaseFilePages(begin, end);
    }
};

// A tile's rows of the stripe being exported (the older of its two) into
// the image planes of that stripe: through the colour transform and each
// component's export, or, for the pixel export, as they are.
void ExportTask(StripeRun& run, int32_t tile_at)
{
    TileCoder& coder = *run.coder;
    Image& image = *coder.image;
    const int32_t t = run.tiles[static_cast<size_t>(tile_at)];
    const CodedTile& tile = TreeTile(coder, t);
    const DecodeWindow& stripe = run.exported;
    CodedTile part;
    part.x0 = tile.x0, part.x1 = tile.x1, part.y0 = tile.y0, part.y1 = tile.y1;
    part.num_components = tile.num_components;
    part.components.resize(static_cast<size_t>(tile.num_components));
    for (int32_t c = 0; c < tile.num_components; ++c) {
        const size_t k = run.first_component[static_cast<size_t>(tile_at)] + static_cast<size_t>(c);
        ComponentStripes& comp = *run.components[k];
        const std::pair<int32_t, int32_t>& rows = run.exported_rows[k];
        TileComponent& tc = part.components[static_cast<size_t>(c)];
        tc.x0 = static_cast<int32_t>(comp.kept.x0);
        tc.x1 = static_cast<int32_t>(comp.kept.x1);
        tc.y0 = static_cast<int32_t>(comp.kept.y0) + rows.first;
        tc.y1 = static_cast<int32_t>(comp.kept.y0) + rows.second;
        tc.num_resolutions = 1;
        tc.samples = comp.stripes[run.exported_buffer].samples.data();
        if (!run.deferred) continue;
        // The pixel export's planes: the tile's columns of each row.
        const Rect64 plane = WindowPlane(image, c, stripe);
        SamplePlane& samples = image.components[static_cast<size_t>(c)].samples;
        const size_t width = static_cast<size_t>(tc.x1 - tc.x0);
        if (tc.x0 < plane.x0 || tc.x1 > plane.x1 || tc.y0 < plane.y0 || tc.y1 > plane.y1 ||
            static_cast<int64_t>(samples.size()) < plane.Area())
            TriggerEscape(Reason::DAMAGED, "a tile-component outside its stripe's plane");
        for (int32_t y = tc.y0; y < tc.y1; ++y)
            std::memcpy(samples.data() + static_cast<size_t>((y - plane.y0) * plane.Width() + (tc.x0 - plane.x0)),
                        tc.samples + static_cast<size_t>(y - tc.y0) * width, sizeof(int32_t) * width);
    }
    if (!run.deferred)
        ExportTileSamples(image, part, coder.coding_params->tile_parameters[static_cast<size_t>(t)], stripe, nullptr);
}

struct Round {
    StripeRun* run = nullptr;
    std::vector<Task> tasks;
    std::vector<WorkerState>* workers = nullptr;
    WorkerPool* pool = nullptr;
    size_t failed_at = SIZE_MAX;  // the first task that failed
    std::exception_ptr failure;  // its exception
};

// Runs the round's tasks (common/task_list.h): on the pool's workers, or one
// after another.
void RunRound(Round& round)
{
    round.failed_at = RunTaskList(
        round.pool, round.tasks.size(),
        [&round](int32_t worker, size_t i) {
            WorkerState& state = (*round.workers)[static_cast<size_t>(worker)];
            const Task& task = round.tasks[i];
            if (task.kind == TaskKind::EXPORT) ExportTask(*round.run, task.tile);
            else if (task.kind == TaskKind::SYNTHESIS) SynthesiseStripe(state, *task.comp);
            else DecodeBlockTask(state, task);
        },
        round.failure);
}

// The rows of component c's kept resolution a stripe of the window gives,
// relative to its first row (kept.y0): first to end - 1, maybe none.
void StripeRows(const Image& image, int32_t c, const DecodeWindow& stripe, const Rect64& kept, int32_t& first,
                int32_t& end)
{
    const Rect64 plane = WindowPlane(image, c, stripe);
    first = static_cast<int32_t>(std::max(plane.y0, kept.y0) - kept.y0);
    end = static_cast<int32_t>(std::min(plane.y1, kept.y1) - kept.y0);
    if (end < first) end = first;
}

// Stripe k of the window: its rows on the reference grid.
DecodeWindow StripeWindow(const DecodeWindow& rows, const Rect64& area, int64_t step, int64_t k)
{
    DecodeWindow stripe = rows;
    stripe.has_region = true;
    stripe.x0 = area.x0;
    stripe.x1 = area.x1;
    stripe.y0 = area.y0 + k * step;
    stripe.y1 = std::min(area.y1, stripe.y0 + step);
    return stripe;
}

// Gives every tile-component its rows of stripe k (into the stripe's rows
// it makes next but one) and the round the code-blocks they need.
void PlanStripes(const Image& image, StripeRun& run, const DecodeWindow& stripe, int64_t k, int32_t stripe_rows,
                 std::vector<Task>& tasks)
{
    for (std::unique_ptr<ComponentStripes>& comp : run.components) {
        int32_t first = 0, end = 0;
        StripeRows(image, comp->component, stripe, comp->kept, first, end);
        if (end - first > stripe_rows + 1 || first != comp->planned_end)
            TriggerEscape(Reason::INVALID_ARGUMENT, "a stripe that does not follow the one before");
        ComponentStripes::StripeRowsOf& rows = comp->stripes[k % 2];
        rows.first = first;
        rows.end = end;
        comp->planned_end = end;
        PlanStripe(*comp, end, tasks);
    }
}

// Whether the stripes' rows may reach the image planes as the inverse
// wavelets made them, for the pixel export (Image::export_deferred): what
// the pixel export takes (one or three unsigned components of one size and
// precision of at most 16 bits), and every tile of the row transformed as
// the first of the image, whose parameters the pixel export reads.
bool DefersStripeExport(const TileCoder& coder, const std::vector<int32_t>& tiles, const DecodeWindow& rows)
{
    if (!rows.defer_export || rows.reduce != 0) return false;
    const Image& image = *coder.image;
    const int32_t n = image.num_components;
    const std::vector<TileParameters>& all = coder.coding_params->tile_parameters;
    if ((n != 1 && n != 3) || all.empty()) return false;
    const TileParameters& first = all[0];
    if (first.use_mct && n != 3) return false;
    for (int32_t c = 0; c < n; ++c) {
        const ImageComponent& ic = image.components[static_cast<size_t>(c)];
        if (ic.is_signed || ic.precision > 16 || ic.precision != image.components[0].precision) return false;
        if (ic.dx != image.components[0].dx || ic.dy != image.components[0].dy) return false;
    }
    for (const int32_t t : tiles) {
        const TileParameters& params = all[static_cast<size_t>(t)];
        if (params.use_mct != first.use_mct) return false;
        for (int32_t c = 0; c < n; ++c) {
            const int32_t transform = params.components[static_cast<size_t>(c)].transform;
            if (transform != first.components[static_cast<size_t>(c)].transform) return false;
            if (first.use_mct && transform != first.components[0].transform) return false;
        }
    }
    return true;
}

}  // namespace

bool DecodesInStripes(const Image& image, const CodingParameters& cp, int32_t first, int32_t count,
                      const DecodeWindow& rows, uint64_t from_bytes)
{
    if (count < 1) return false;
    const Rect64 area = WindowArea(image, rows);
    if (area.x0 != image.x0 || area.x1 != image.x1) return false;
    int64_t block_rows = 1;
    for (int32_t t = first; t < first + count; ++t) {
        const TileParameters& params = cp.tile_parameters[static_cast<size_t>(t)];
        for (int32_t c = 0; c < image.num_components; ++c) {
            const TileComponentParameters& tcp = params.components[static_cast<size_t>(c)];
            const ImageComponent& component = image.components[static_cast<size_t>(c)];
            const int32_t kept = tcp.num_resolutions - 1 - rows.reduce;
            if (tcp.num_resolutions < 1 || tcp.num_resolutions > MAX_RESOLUTIONS || kept < 0) return false;
            if (tcp.transform != TRANSFORM_REVERSIBLE && component.precision > FLOAT_97_MAX_PRECISION) return false;
            block_rows = std::max(block_rows, KeptBlockRows(ComponentRect(TileRect(image, cp, t), component), tcp, kept));
        }
    }
    const int32_t stripe_rows = StripeRowsFor(block_rows);
    uint64_t stripe_bytes = 0, plane_bytes = 0;
    for (int32_t c = 0; c < image.num_components; ++c)
        plane_bytes += 4 * static_cast<uint64_t>(WindowPlane(image, c, rows).Area());
    for (int32_t t = first; t < first + count; ++t) {
        const TileParameters& params = cp.tile_parameters[static_cast<size_t>(t)];
        const Rect64 tile = TileRect(image, cp, t);
        for (int32_t c = 0; c < image.num_components; ++c) {
            const uint64_t bytes = ComponentStripeBytes(ComponentRect(tile, image.components[static_cast<size_t>(c)]),
                                                        params.components[static_cast<size_t>(c)], rows.reduce,
                                                        stripe_rows);
            if (bytes > UINT64_MAX / 2 - stripe_bytes) return false;
            stripe_bytes += bytes;
        }
    }
    // Stripes for what they save: large planes, never more memory.
    return plane_bytes >= from_bytes && stripe_bytes < plane_bytes;
}

void DecodeTilesInStripes(TileCoder& coder, int32_t first, int32_t count, const TileInput* inputs,
                          const DecodeWindow& rows, const StripeSink& sink, int32_t& decoding_tile,
                          StripeSpares& spares)
{
    Image& image = *coder.image;
    StripeRun run;
    run.coder = &coder;
    // Every tile's packets first, in tile order.
    for (int32_t i = 0; i < count; ++i) {
        decoding_tile = first + i;
        const TilePackets packets =
            ReadTilePackets(coder, inputs[i].bytes, inputs[i].length, first + i, inputs[i].source);
        if (!packets.reached) continue;
        if (!packets.complete && !SalvageTile(coder, first + i, packets)) TriggerEscape(packets.refusal);
        run.tiles.push_back(first + i);
    }
    int32_t block_rows = 1;
    for (const int32_t t : run.tiles) {
        const CodedTile& tile = TreeTile(coder, t);
        for (const TileComponent& tc : tile.components) block_rows = std::max(block_rows, KeptBlockRows(tc, rows.reduce));
    }
    const int32_t stripe_rows = StripeRowsFor(block_rows);
    uint64_t bytes = 0;
    for (const int32_t t : run.tiles) {
        decoding_tile = t;
        CodedTile& tile = TreeTile(coder, t);
        const TileParameters& params = coder.coding_params->tile_parameters[static_cast<size_t>(t)];
        run.first_component.push_back(run.components.size());
        for (int32_t c = 0; c < tile.num_components; ++c) {
            run.components.push_back(std::make_unique<ComponentStripes>());
            StartComponent(*run.components.back(), tile, t, c, params, rows.reduce, stripe_rows, spares);
            bytes += ComponentBytes(*run.components.back());
        }
    }
    spares.planes.clear();  // those this row has no use for
    for (size_t i = 0; i < run.tiles.size() && rows.release_input; ++i) {
        const TileInput& input = inputs[run.tiles[i] - first];
        if (input.in_codestream && input.length > 0) run.released.emplace_back(input.bytes, input.bytes + input.length);
    }
    // Tiles one after another in the file go back together, with the few
    // header bytes between them (read by now): one call a round, not one a
    // tile.
    std::sort(run.released.begin(), run.released.end());
    size_t kept = 0;
    for (size_t i = 0; i < run.released.size(); ++i) {
        if (kept > 0 && run.released[i].first >= run.released[kept - 1].first &&
            run.released[i].first - run.released[kept - 1].second <= RELEASE_GAP) {
            run.released[kept - 1].second = std::max(run.released[kept - 1].second, run.released[i].second);
        } else {
            run.released[kept++] = run.released[i];
        }
    }
    run.released.resize(kept);
    run.ReleaseInput();  // the packet headers' pages, read by now
    const uint64_t used = coder.arena.reserved + coder.arena.total;
    if (bytes > coder.memory_limit || used > coder.memory_limit - bytes)
        TriggerEscape(Reason::LIMIT, "the stripes need " + std::to_string(bytes) + " bytes beside the " +
                                         std::to_string(used) + " of the tile structures and coded data, more than " +
                                         "the memory limit of " + std::to_string(coder.memory_limit));
    // The workers' states: the caller's thread's, then each helper's.
    WorkerPool* pool = Tier1Pool(coder);
    const size_t helpers = pool != nullptr ? static_cast<size_t>(PoolHelpers(*pool)) : 0;
    coder.helper_scratch.resize(helpers);
    std::vector<WorkerState> workers(helpers + 1);
    workers[0] = WorkerState{&coder.tier1, &coder.scratch, {}};
    for (size_t w = 1; w <= helpers; ++w)
        workers[w] = WorkerState{coder.tier1_helpers[w - 1].get(), &coder.helper_scratch[w - 1], {}};

    run.deferred = DefersStripeExport(coder, run.tiles, rows);
    image.export_deferred = run.deferred;
    int32_t finest_dy = 1 << 30;
    for (const ImageComponent& component : image.components) finest_dy = std::min(finest_dy, component.dy);
    const Rect64 area = WindowArea(image, rows);
    const int64_t step = (int64_t{stripe_rows} * finest_dy) << std::clamp(rows.reduce, 0, MAX_REDUCE);
    const int64_t stripes = area.Height() > 0 ? CeilDiv64(area.Height(), step) : 0;
    // Round k: the export of stripe k - 2, the synthesis of stripe k - 1 and
    // the code-blocks of stripe k; then stripe k - 2 goes to the sink. A
    // failure ends the decode once the stripes before the one it belongs to
    // have gone to the sink (an export's, its stripe; a synthesis's, its
    // stripe; a block's, the stripe that needs it).
    auto give = [&](int64_t k) {
        decoding_tile = -1;
        sink(image, StripeWindow(rows, area, step, k));
    };
    // The export of stripe k: its planes, and its rows before the planning
    // of a later stripe changes them.
    auto prepare_export = [&](int64_t k) {
        const DecodeWindow stripe = StripeWindow(rows, area, step, k);
        for (int32_t c = 0; c < image.num_components; ++c)
            image.components[static_cast<size_t>(c)].samples.resize(
                static_cast<size_t>(WindowPlane(image, c, stripe).Area()));
        run.exported = stripe;
        run.exported_buffer = static_cast<size_t>(k % 2);
        run.exported_rows.clear();
        for (const std::unique_ptr<ComponentStripes>& comp : run.components)
            run.exported_rows.push_back({comp->stripes[k % 2].first, comp->stripes[k % 2].end});
    };
    for (int64_t k = 0; k <= stripes + 1; ++k) {
        Round round;
        round.run = &run;
        round.workers = &workers;
        round.pool = pool;
        if (k >= 2) {
            prepare_export(k - 2);
            for (size_t i = 0; i < run.tiles.size(); ++i)
                round.tasks.push_back({TaskKind::EXPORT, run.components[run.first_component[i]].get(), nullptr, nullptr,
                                       static_cast<int32_t>(i)});
        }
        const size_t exports = round.tasks.size();
        if (k >= 1 && k <= stripes)
            for (std::unique_ptr<ComponentStripes>& comp : run.components)
                round.tasks.push_back({TaskKind::SYNTHESIS, comp.get(), nullptr, nullptr, comp->tile});
        const size_t syntheses = round.tasks.size();
        if (k < stripes) PlanStripes(image, run, StripeWindow(rows, area, step, k), k, stripe_rows, round.tasks);
        RunRound(round);
        run.ReleaseInput();
        const size_t failed = round.failed_at;
        if (failed < exports) {
            decoding_tile = run.tiles[static_cast<size_t>(round.tasks[failed].tile)];
            std::rethrow_exception(round.failure);
        }
        if (k >= 2) give(k - 2);
        if (failed == SIZE_MAX) continue;
        decoding_tile = round.tasks[failed].comp->tile;
        if (failed >= syntheses && k >= 1) {
            // A block of stripe k: stripe k - 1 is made, and goes first.
            Round last;
            last.run = &run;
            last.workers = &workers;
            last.pool = pool;
            prepare_export(k - 1);
            for (size_t i = 0; i < run.tiles.size(); ++i)
                last.tasks.push_back({TaskKind::EXPORT, run.components[run.first_component[i]].get(), nullptr, nullptr,
                                      static_cast<int32_t>(i)});
            RunRound(last);
            if (last.failed_at != SIZE_MAX) {
                decoding_tile = run.tiles[static_cast<size_t>(last.tasks[last.failed_at].tile)];
                std::rethrow_exception(last.failure);
            }
            give(k - 1);
            decoding_tile = round.tasks[failed].comp->tile;
        }
        std::rethrow_exception(round.failure);
    }
    for (std::unique_ptr<ComponentStripes>& comp : run.components) SpareComponent(*comp, spares);
}

}  // namespace korvax
