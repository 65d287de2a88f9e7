// The encode of a tile row in stripes of rows.
#include "tile/stripe_encoder.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

#include "common/escape.h"
#include "common/int_math.h"
#include "common/limits.h"
#include "common/task_list.h"
#include "common/threads.h"
#include "common/workers.h"
#include "tier1/blocks.h"
#include "tile/tier1_workers.h"
#include "transforms/dwt.h"
#include "transforms/forward_columns.h"
#include "transforms/lifting.h"
#include "transforms/mct.h"

namespace korvax {
namespace {

// Rows a stripe takes: two code-block rows of the finest level's bands
// (one block row of them a round), within this many bytes for the two
// stripes of planes in flight, and at least a few rows.
constexpr int64_t STRIPE_PLANES_BYTES = int64_t{64} << 20;
constexpr int32_t MIN_STRIPE_ROWS = 8;
constexpr int32_t MAX_STRIPE_ROWS = 256;

// A row of code-blocks of one band: its rows (relative to the band's first)
// and blocks.
struct BlockRow {
    int32_t y0 = 0, y1 = 0;
    std::vector<CodeBlock*> blocks;
};

// A band's rows as they come, gathered a block row at a time.
struct BandRows {
    Band* band = nullptr;
    int32_t level = 0;  // as tier-1 weighs the band
    int32_t width = 0, height = 0;
    std::vector<BlockRow> block_rows;
    size_t next_block_row = 0;
    int32_t next_row = 0;
    std::vector<int32_t>* filling = nullptr;
};

// A block row whose rows are all there, waiting for its blocks' coding.
struct ComponentStream;
struct ReadyRow {
    ComponentStream* comp = nullptr;
    BandRows* band = nullptr;
    const BlockRow* row = nullptr;
    std::vector<int32_t>* samples = nullptr;
};

// One level of the forward transform of a tile-component: its column pass
// and where its outputs go.
struct LevelStream {
    ForwardColumns53 columns;
    int32_t width = 0, odd_x = 0, low_width = 0;
    BandRows* hl = nullptr;
    BandRows* lh = nullptr;
    BandRows* hh = nullptr;
    std::vector<int32_t> row;  // a column output under its row pass
};

struct ComponentStream {
    int32_t tile = 0;
    int32_t component = 0;
    TileComponent* tc = nullptr;
    const TileParameters* params = nullptr;
    int32_t width = 0, height = 0;
    int32_t x_offset = 0;  // of the tile-component's first column in the image's rows
    std::vector<LevelStream> levels;
    std::vector<BandRows> bands;  // LL last
    BandRows* ll = nullptr;
    int32_t rows_taken = 0;
    // The rows of the stripe being read and of the one being transformed.
    std::vector<int32_t> stripe[2];
    std::vector<std::unique_ptr<std::vector<int32_t>>> buffers;
    std::vector<std::vector<int32_t>*> free_buffers;
    std::vector<ReadyRow> ready;  // made by this round's transform
};

std::vector<int32_t>* TakeBuffer(ComponentStream& comp, size_t samples)
{
    std::vector<int32_t>* buffer = nullptr;
    if (!comp.free_buffers.empty()) {
        buffer = comp.free_buffers.back();
        comp.free_buffers.pop_back();
    } else {
        comp.buffers.push_back(std::make_unique<std::vector<int32_t>>());
        buffer = comp.buffers.back().get();
    }
    if (buffer->size() < samples) buffer->resize(samples);
    return buffer;
}

void StartBand(BandRows& rows, Band& band, int32_t level)
{
    rows.band = &band;
    rows.level = level;
    rows.width = band.x1 - band.x0;
    rows.height = band.y1 - band.y0;
    if (rows.width <= 0 || rows.height <= 0) return;
    // The blocks by their first row; blocks of one row share their last.
    std::vector<CodeBlock*> blocks;
    for (Precinct& precinct : band.precincts)
        for (CodeBlock& block : precinct.code_blocks) blocks.push_back(&block);
    std::stable_sort(blocks.begin(), blocks.end(), [](const CodeBlock* a, const CodeBlock* b) { return a->y0 < b->y0; });
    for (CodeBlock* block : blocks) {
        const int32_t y0 = block->y0 - band.y0, y1 = block->y1 - band.y0;
        if (block->x0 < band.x0 || block->x1 > band.x1 || y0 < 0 || y1 > rows.height || y1 <= y0 ||
            block->x1 <= block->x0)
            TriggerEscape(Reason::DAMAGED, "a code-block outside its band");
        if (rows.block_rows.empty() || rows.block_rows.back().y0 != y0) {
            const int32_t expected = rows.block_rows.empty() ? 0 : rows.block_rows.back().y1;
            if (y0 != expected) TriggerEscape(Reason::DAMAGED, "code-block rows that do not tile their band");
            rows.block_rows.push_back(BlockRow{y0, y1, {}});
        }
        if (rows.block_rows.back().y1 != y1) TriggerEscape(Reason::DAMAGED, "code-blocks of one row of different heights");
        rows.block_rows.back().blocks.push_back(block);
    }
    if (!rows.block_rows.empty() && rows.block_rows.back().y1 != rows.height)
        TriggerEscape(Reason::DAMAGED, "code-block rows that do not tile their band");
}

// A band row (width samples) into its block row; a block row made whole
// waits for its coding.
void TakeBandRow(ComponentStream& comp, BandRows& band, const int32_t* row, int32_t width)
{
    if (band.band == nullptr || width != band.width || band.next_row >= band.height)
        TriggerEscape(Reason::INVALID_ARGUMENT, "a wavelet row that its band does not have");
    if (band.next_block_row >= band.block_rows.size()) {
        ++band.next_row;
        return;
    }
    const BlockRow& block_row = band.block_rows[band.next_block_row];
    const size_t w = static_cast<size_t>(band.width);
    if (band.filling == nullptr) band.filling = TakeBuffer(comp, static_cast<size_t>(block_row.y1 - block_row.y0) * w);
    std::copy_n(row, w, band.filling->data() + static_cast<size_t>(band.next_row - block_row.y0) * w);
    if (++band.next_row == block_row.y1) {
        comp.ready.push_back(ReadyRow{&comp, &band, &block_row, band.filling});
        band.filling = nullptr;
        ++band.next_block_row;
    }
}

// A row of level i's region (after the level shift and the component
// transform at level 0, else the finer level's low-pass row) into its
// column pass; each row the pass makes final gets the row pass and goes to
// its bands, or its low part to level i + 1.
void PushLevelRow(ComponentStream& comp, size_t i, const int32_t* input, DwtScratch& scratch)
{
    if (i == comp.levels.size()) return TakeBandRow(comp, *comp.ll, input, comp.ll->width);
    LevelStream& level = comp.levels[i];
    ColumnOutput outputs[MOST_COLUMN_OUTPUTS];
    const int32_t made = PushForwardColumns53(level.columns, input, outputs);
    const size_t w = static_cast<size_t>(level.width);
    for (int32_t k = 0; k < made; ++k) {
        int32_t* row = level.row.data();
        std::copy_n(outputs[k].row, w, row);
        ForwardRow53(scratch, row, level.width, level.odd_x);
        const int32_t high_width = level.width - level.low_width;
        if (outputs[k].low) {
            TakeBandRow(comp, *level.hl, row + level.low_width, high_width);
            PushLevelRow(comp, i + 1, row, scratch);
        } else {
            TakeBandRow(comp, *level.lh, row, level.low_width);
            TakeBandRow(comp, *level.hh, row + level.low_width, high_width);
        }
    }
}

// The levels and bands of tile-component c of tile t.
void StartComponent(ComponentStream& comp, const Image& image, CodedTile& tile, const TileParameters& params,
                    int32_t t, int32_t c)
{
    TileComponent& tc = tile.components[static_cast<size_t>(c)];
    comp.tile = t;
    comp.component = c;
    comp.tc = &tc;
    comp.params = &params;
    comp.width = tc.x1 - tc.x0;
    comp.height = tc.y1 - tc.y0;
    comp.x_offset = tc.x0 - ComponentX0(image, c);
    const int32_t nres = tc.num_resolutions;
    if (nres < 1 || nres > MAX_RESOLUTIONS || static_cast<int32_t>(tc.resolutions.size()) < nres)
        TriggerEscape(Reason::DAMAGED, "a tile-component of no resolution level or of more than 33");
    const int32_t levels = nres - 1;
    comp.bands.resize(static_cast<size_t>(3 * levels + 1));
    comp.levels.resize(static_cast<size_t>(levels));
    for (int32_t i = 0; i < levels; ++i) {
        const int32_t rx0 = CeilDivPow2(tc.x0, i), ry0 = CeilDivPow2(tc.y0, i);
        const int32_t width = CeilDivPow2(tc.x1, i) - rx0, height = CeilDivPow2(tc.y1, i) - ry0;
        LevelStream& level = comp.levels[static_cast<size_t>(i)];
        level.width = width;
        level.odd_x = rx0 & 1;
        level.low_width = lifting::LowCount(width, level.odd_x);
        level.row.assign(static_cast<size_t>(width), 0);
        StartForwardColumns53(level.columns, width, height, ry0 & 1);
        Resolution& res = tc.resolutions[static_cast<size_t>(nres - 1 - i)];
        if (res.num_bands != 3) TriggerEscape(Reason::DAMAGED, "a resolution above the lowest without three bands");
        BandRows* rows[3] = {};
        for (int32_t b = 0; b < 3; ++b) {
            BandRows& band = comp.bands[static_cast<size_t>(3 * i + b)];
            StartBand(band, res.bands[b], i);
            const int32_t o = res.bands[b].orientation;
            if (o < 1 || o > 3) TriggerEscape(Reason::DAMAGED, "a band of no high-pass orientation");
            rows[o - 1] = &band;
        }
        level.hl = rows[0];
        level.lh = rows[1];
        level.hh = rows[2];
        if (level.hl == nullptr || level.lh == nullptr || level.hh == nullptr)
            TriggerEscape(Reason::DAMAGED, "a resolution without its three bands");
        // The bands' sizes are those of the level's outputs.
        const int32_t low_height = level.columns.low_count, high_height = level.columns.high_count;
        const int32_t high_width = width - level.low_width;
        if (level.hl->width != high_width || level.hl->height != low_height || level.lh->width != level.low_width ||
            level.lh->height != high_height || level.hh->width != high_width || level.hh->height != high_height)
            TriggerEscape(Reason::DAMAGED, "bands whose sizes are not their level's");
    }
    comp.ll = &comp.bands.back();
    StartBand(*comp.ll, tc.resolutions[0].bands[0], levels);
    const int32_t ll_width = levels == 0 ? comp.width : comp.levels.back().low_width;
    const int32_t ll_height = levels == 0 ? comp.height : comp.levels.back().columns.low_count;
    if (comp.ll->width != ll_width || comp.ll->height != ll_height)
        TriggerEscape(Reason::DAMAGED, "a lowest band whose size is not its level's");
}

void CheckComponentDone(const ComponentStream& comp)
{
    for (const BandRows& band : comp.bands) {
        if (band.band != nullptr && (band.next_row != band.height || band.next_block_row != band.block_rows.size()))
            TriggerEscape(Reason::INVALID_ARGUMENT, "a band left short of its rows");
    }
}

// ---- Rounds ----

enum class TaskKind { READ, TRANSFORM, BLOCK };

struct Task {
    TaskKind kind = TaskKind::BLOCK;
    ComponentStream* comp = nullptr;
    const ReadyRow* row = nullptr;
    size_t block = 0;
};

struct StripeRun {
    TileCoder* coder = nullptr;
    const Image* image = nullptr;
    int32_t first_row = 0;  // of the tile row, from the image's first
    int32_t rows = 0;
    int32_t stripe_rows = 0;
    std::vector<std::unique_ptr<ComponentStream>> components;  // by tile, then component
    std::vector<std::vector<int32_t>> image_rows;  // a stripe of the source's rows, per component
    int32_t image_width = 0;
};

int32_t StripeCount(const StripeRun& run) { return (run.rows + run.stripe_rows - 1) / run.stripe_rows; }
int32_t StripeHeight(const StripeRun& run, int32_t s) { return std::min(run.stripe_rows, run.rows - s * run.stripe_rows); }

// v - shift, as the plane's import takes it (unsigned arithmetic: a
// wrapped value is what the transforms get either way).
void ImportSamples(const int32_t* src, int32_t* dst, int32_t n, int32_t shift)
{
    for (int32_t i = 0; i < n; ++i)
        dst[i] = static_cast<int32_t>(static_cast<uint32_t>(src[i]) - static_cast<uint32_t>(shift));
}

// Stripe s from the source, level-shifted into each tile-component's rows
// of set s % 2, with the component transform of the tiles that take it.
void ReadStripe(StripeRun& run, int32_t s)
{
    const int32_t height = StripeHeight(run, s);
    const size_t width = static_cast<size_t>(run.image_width);
    std::vector<int32_t*> planes;
    for (std::vector<int32_t>& rows : run.image_rows) planes.push_back(rows.data());
    run.coder->rows->read(run.first_row + s * run.stripe_rows, height, planes.data());
    const Image& image = *run.image;
    for (size_t i = 0; i < run.components.size(); ++i) {
        ComponentStream& comp = *run.components[i];
        const ImageComponent& ic = image.components[static_cast<size_t>(comp.component)];
        const int32_t shift = ic.is_signed ? 0 : int32_t{1} << (ic.precision - 1);
        std::vector<int32_t>& out = comp.stripe[s & 1];
        const size_t w = static_cast<size_t>(comp.width);
        out.resize(w * static_cast<size_t>(height));
        for (int32_t y = 0; y < height; ++y)
            ImportSamples(run.image_rows[static_cast<size_t>(comp.component)].data() + y * width + comp.x_offset,
                          out.data() + y * w, comp.width, shift);
    }
    // The RCT of tiles 0 to 2's rows, per tile (their components follow one
    // another in the list).
    for (size_t i = 0; i < run.components.size(); ++i) {
        ComponentStream& comp = *run.components[i];
        if (comp.component != 0 || !comp.params->use_mct) continue;
        if (i + 2 >= run.components.size())
            TriggerEscape(Reason::DAMAGED, "a component transform of fewer than three components");
        ComponentStream& c1 = *run.components[i + 1];
        ComponentStream& c2 = *run.components[i + 2];
        if (c1.tile != comp.tile || c2.tile != comp.tile || c1.width != comp.width || c2.width != comp.width)
            TriggerEscape(Reason::DAMAGED, "a component transform of components of different sizes");
        ForwardRctSamples(comp.stripe[s & 1].data(), c1.stripe[s & 1].data(), c2.stripe[s & 1].data(),
                          int64_t{comp.width} * height);
    }
}

void TransformStripe(StripeRun& run, ComponentStream& comp, int32_t s, DwtScratch& scratch)
{
    const int32_t height = StripeHeight(run, s);
    const size_t w = static_cast<size_t>(comp.width);
    for (int32_t y = 0; y < height; ++y) PushLevelRow(comp, 0, comp.stripe[s & 1].data() + y * w, scratch);
    comp.rows_taken += height;
}

// Worker w's tier-1 context and wavelet scratch.
struct WorkerState {
    Tier1Context* tier1 = nullptr;
    DwtScratch* scratch = nullptr;
};

void CodeBlockTask(StripeRun& run, WorkerState& worker, const Task& task, WorkerPool* pool)
{
    TileCoder& coder = *run.coder;
    const ComponentStream& comp = *task.comp;
    const BandRows& band = *task.row->band;
    CodeBlock& block = *task.row->row->blocks[task.block];
    const TileBlock listed{comp.component, band.level, band.band, &block,
                           task.row->samples->data() + (block.x0 - band.band->x0), band.width, false};
    EncodeTileBlock(*worker.tier1, listed, *comp.params);
    if (pool != nullptr) LockPool(*pool);
    try {
        KeepCodeword(*worker.tier1, coder.arena, block, comp.params->num_layers);
    } catch (...) {
        if (pool != nullptr) UnlockPool(*pool);
        throw;
    }
    if (pool != nullptr) UnlockPool(*pool);
}

struct Round {
    StripeRun* run = nullptr;
    std::vector<Task> tasks;
    std::vector<WorkerState>* workers = nullptr;
    WorkerPool* pool = nullptr;
    int32_t read_stripe = 0, transform_stripe = 0;
};

// Runs the round's tasks (common/task_list.h); the failure of the first
// task that failed ends the encode.
void RunRound(Round& round)
{
    std::exception_ptr failure;
    RunTaskList(
        round.pool, round.tasks.size(),
        [&round](int32_t worker, size_t i) {
            WorkerState& state = (*round.workers)[static_cast<size_t>(worker)];
            const Task& task = round.tasks[i];
            if (task.kind == TaskKind::READ) ReadStripe(*round.run, round.read_stripe);
            else if (task.kind == TaskKind::TRANSFORM)
                TransformStripe(*round.run, *task.comp, round.transform_stripe, *state.scratch);
            else CodeBlockTask(*round.run, state, task, round.pool);
        },
        failure);
    if (failure) std::rethrow_exception(failure);
}

int32_t StripeRowsFor(const Image& image, const StripeRun& run)
{
    int32_t block_height_exp = 0;
    for (const std::unique_ptr<ComponentStream>& comp : run.components)
        block_height_exp = std::max(block_height_exp, comp->params->components[static_cast<size_t>(comp->component)].cblk_height_exp);
    int64_t rows = int64_t{2} << std::min(block_height_exp, 10);
    const int64_t row_bytes = int64_t{run.image_width} * image.num_components * int64_t{sizeof(int32_t)} * 4;
    rows = std::min<int64_t>(rows, STRIPE_PLANES_BYTES / std::max<int64_t>(row_bytes, 1));
    return static_cast<int32_t>(std::clamp<int64_t>(rows, MIN_STRIPE_ROWS, MAX_STRIPE_ROWS));
}

}  // namespace

bool EncodesFromRows(const Image& image, const CodingParameters& coding_params, int32_t first, int32_t count)
{
    for (const ImageComponent& ic : image.components)
        if (ic.dx != 1 || ic.dy != 1) return false;
    const int32_t tiles = coding_params.tiles_wide * coding_params.tiles_high;
    for (int32_t t = first; t < first + count && t < tiles; ++t) {
        const TileParameters& params = coding_params.tile_parameters[static_cast<size_t>(t)];
        if (params.components.size() < image.components.size()) return false;
        for (size_t c = 0; c < image.components.size(); ++c)
            if (params.components[c].transform != 1) return false;
    }
    return true;
}

void EncodeTileRowFromRows(TileCoder& coder, int32_t first, int32_t count)
{
    if (coder.rows == nullptr || !coder.rows->read || coder.image == nullptr || coder.coding_params == nullptr)
        TriggerEscape(Reason::INVALID_ARGUMENT, "an encode from rows without its rows");
    const Image& image = *coder.image;
    if (!EncodesFromRows(image, *coder.coding_params, first, count))
        TriggerEscape(Reason::UNSUPPORTED, "an encode from rows of other than 5/3 tiles of full-size components");
    StripeRun run;
    run.coder = &coder;
    run.image = &image;
    run.image_width = ComponentWidth(image, 0);
    int32_t y0 = INT32_MAX, y1 = 0;
    for (int32_t t = first; t < first + count; ++t) {
        CodedTile& tile = TreeTile(coder, t);
        const TileParameters& params = coder.coding_params->tile_parameters[static_cast<size_t>(t)];
        if (tile.num_components != image.num_components || static_cast<int32_t>(tile.components.size()) != tile.num_components)
            TriggerEscape(Reason::DAMAGED, "a tile whose components differ from the image");
        for (int32_t c = 0; c < tile.num_components; ++c) {
            const TileComponent& tc = tile.components[static_cast<size_t>(c)];
            if (tc.x0 < ComponentX0(image, c) || tc.x1 - ComponentX0(image, c) > run.image_width || tc.x1 <= tc.x0 ||
                tc.y1 <= tc.y0)
                TriggerEscape(Reason::DAMAGED, "a tile-component outside its image plane");
            y0 = std::min(y0, tc.y0);
            y1 = std::max(y1, tc.y1);
            run.components.push_back(std::make_unique<ComponentStream>());
            StartComponent(*run.components.back(), image, tile, params, t, c);
        }
    }
    if (run.components.empty()) return;
    for (const std::unique_ptr<ComponentStream>& comp : run.components) {
        if (comp->tc->y0 != y0 || comp->tc->y1 != y1)
            TriggerEscape(Reason::INVALID_ARGUMENT, "tiles of one row of different heights");
    }
    run.first_row = y0 - ComponentY0(image, 0);
    run.rows = y1 - y0;
    run.stripe_rows = StripeRowsFor(image, run);
    run.image_rows.resize(image.components.size());
    for (std::vector<int32_t>& rows : run.image_rows)
        rows.resize(static_cast<size_t>(run.image_width) * static_cast<size_t>(run.stripe_rows));

    WorkerPool* pool = Tier1Pool(coder);
    std::vector<WorkerState> workers(static_cast<size_t>(pool != nullptr ? PoolHelpers(*pool) + 1 : 1));
    coder.helper_scratch.resize(workers.size() - 1);
    for (size_t w = 0; w < workers.size(); ++w) {
        workers[w].tier1 = w == 0 ? &coder.tier1 : coder.tier1_helpers[w - 1].get();
        workers[w].scratch = w == 0 ? &coder.scratch : &coder.helper_scratch[w - 1];
    }
    // Round k: stripe k read, stripe k - 1 transformed, the blocks made
    // whole in round k - 1 coded.
    const int32_t stripes = StripeCount(run);
    std::vector<ReadyRow> coding;
    for (int32_t k = 0; k <= stripes || !coding.empty(); ++k) {
        Round round;
        round.run = &run;
        round.workers = &workers;
        round.pool = pool;
        round.read_stripe = k;
        round.transform_stripe = k - 1;
        if (k < stripes) round.tasks.push_back(Task{TaskKind::READ, nullptr, nullptr, 0});
        if (k >= 1 && k - 1 < stripes)
            for (const std::unique_ptr<ComponentStream>& comp : run.components)
                round.tasks.push_back(Task{TaskKind::TRANSFORM, comp.get(), nullptr, 0});
        for (const ReadyRow& row : coding)
            for (size_t b = 0; b < row.row->blocks.size(); ++b)
                round.tasks.push_back(Task{TaskKind::BLOCK, row.comp, &row, b});
        RunRound(round);
        // The rows coded go back to their components; this round's whole
        // rows are the next one's blocks.
        for (const ReadyRow& row : coding) row.comp->free_buffers.push_back(row.samples);
        coding.clear();
        for (const std::unique_ptr<ComponentStream>& comp : run.components) {
            coding.insert(coding.end(), comp->ready.begin(), comp->ready.end());
            comp->ready.clear();
        }
    }
    for (const std::unique_ptr<ComponentStream>& comp : run.components) CheckComponentDone(*comp);
}

}  // namespace korvax
