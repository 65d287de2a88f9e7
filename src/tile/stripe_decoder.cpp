// The decode of a tile row in stripes (stripe_decoder.h).
//
// Windows: a resolution level's low rows j (band rows of HL, the lower
// resolution's rows j beside them) and high rows i (LH beside HH) live in
// rings of rows, row j in slot j mod the ring's height. A code-block row of
// a band is decoded into its rows of the ring when the first of them is
// needed; a row gets its row pass when both its parts are in; the column
// pass reads the rows until it no longer needs them (OldestLow,
// OldestHigh), and a slot is written again only after that. A ring is the
// height of a code-block row, the rows a stripe asks of the level, and a
// margin for the lifting's reach; never more than the band's rows.
#include "tile/stripe_decoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/escape.h"
#include "common/int_math.h"
#include "common/limits.h"
#include "common/plane_memory.h"
#include "tier1/blocks.h"
#include "transforms/dwt.h"
#include "transforms/inverse_columns.h"
#include "transforms/lifting.h"

namespace korvax {
namespace {

// Rows of the highest kept resolution (on the first component's grid) that
// one stripe asks of every tile-component.
constexpr int32_t STRIPE_ROWS = 32;
// Rows a ring holds beyond a code-block row and a stripe's share: the reach
// of the lifting steps into rows still read, and some to spare.
constexpr int32_t RING_MARGIN = 16;
// The most 9/7 precision the column pass lifts in float as the plane does
// (inverse_columns.h).
constexpr int32_t FLOAT_97_MAX_PRECISION = 10;
// TileComponentParameters::transform of the 5/3.
constexpr int32_t TRANSFORM_REVERSIBLE = 1;

struct RowRing {
    SamplePlane samples;
    int32_t width = 0;
    int32_t capacity = 0;  // rows
    int32_t* Row(int32_t i) { return samples.data() + static_cast<size_t>(i % capacity) * static_cast<size_t>(width); }
};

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
    int32_t decoded = 0;  // band rows decoded, from 0
};

// Resolution r (above 0) of a tile-component.
struct LevelState {
    int32_t width = 0, height = 0, odd_x = 0, low_width = 0;
    RowRing low, high;
    BandBlocks hl, lh, hh;
    int32_t low_done = 0, high_done = 0;  // rows through the row pass
    ColumnPass pass;
};

// One tile-component's decode: the LL band (into level 1's low rows, or its
// own ring with no level), then levels 1 to the kept resolution.
struct ComponentStripes {
    int32_t tile = 0, component = 0;
    const TileParameters* params = nullptr;
    const TileComponentParameters* tcp = nullptr;
    bool reversible = true;
    Rect64 kept;  // the kept resolution's bounds
    BandBlocks ll;
    RowRing ll_ring;  // without levels
    std::vector<LevelState> levels;  // levels[r - 1] is resolution r
    int32_t produced = 0;  // rows of the kept resolution given out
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
            if (block.x0 < band.x0 || block.y0 < band.y0 || block.x1 > band.x1 || block.y1 > band.y1) TriggerEscape();
            placed.push_back({block.y0, block.x0, const_cast<CodeBlock*>(&block)});
        }
    }
    std::sort(placed.begin(), placed.end(),
              [](const Placed& a, const Placed& b) { return a.y0 != b.y0 ? a.y0 < b.y0 : a.x0 < b.x0; });
    for (size_t i = 0; i < placed.size(); ++i) {
        const CodeBlock& block = *placed[i].block;
        const int32_t first = block.y0 - band.y0, end = block.y1 - band.y0;
        if (blocks.rows.empty() || blocks.rows.back().first != first)
            blocks.rows.push_back({first, end, blocks.blocks.size(), 0});
        BlockRow& row = blocks.rows.back();
        row.end = std::max(row.end, end);
        ++row.count;
        blocks.blocks.push_back(placed[i].block);
    }
}

int32_t TallestBlockRow(const BandBlocks& blocks)
{
    int32_t tallest = 0;
    for (const BlockRow& row : blocks.rows) tallest = std::max(tallest, row.end - row.first);
    return tallest;
}

// The rows the stripes ask of each resolution (the kept one's STRIPE_ROWS
// at most; each lower one about half the next one's, and the lifting's
// reach): its low and high rows per stripe.
int32_t RowsAsked(int32_t kept, int32_t r)
{
    int32_t rows = STRIPE_ROWS;
    for (int32_t k = kept; k > r; --k) rows = rows / 2 + 8;
    return rows / 2 + 8;
}

int32_t RingRows(int32_t band_rows, int32_t block_rows, int32_t asked)
{
    return std::max(1, std::min(band_rows, block_rows + asked + RING_MARGIN));
}

// The bytes of a tile-component's rings and stripe rows in a decode in
// stripes, from its parameters (rings sized for code-block rows of the
// full code-block height, at least what StartComponent gives them).
uint64_t ComponentStripeBytes(const Rect64& tc, const TileComponentParameters& p, int32_t reduce)
{
    const int32_t kept = p.num_resolutions - 1 - reduce;
    if (p.num_resolutions < 1 || p.num_resolutions > MAX_RESOLUTIONS || kept < 0) return UINT64_MAX;
    uint64_t rows_bytes = 0;
    for (int32_t r = 1; r <= kept; ++r) {
        const ResolutionShape shape = ShapeResolution(tc, p, r);
        const uint64_t width = static_cast<uint64_t>(shape.bounds.Width());
        const int64_t height = shape.bounds.Height();
        const int64_t low = height / 2 + (height & 1 & ((shape.bounds.y0 & 1) ^ 1));
        const int32_t asked = RowsAsked(kept, r);
        int64_t low_blocks = int64_t{1} << shape.block_yexp;
        if (r == 1) low_blocks = std::max(low_blocks, int64_t{1} << ShapeResolution(tc, p, 0).block_yexp);
        const int64_t high_blocks = int64_t{1} << shape.block_yexp;
        const auto ring = [&](int64_t band_rows, int64_t block_rows) {
            return static_cast<uint64_t>(std::max<int64_t>(1, std::min(band_rows, block_rows + asked + RING_MARGIN)));
        };
        rows_bytes += width * (ring(low, low_blocks) + ring(height - low, high_blocks));
    }
    const ResolutionShape top = ShapeResolution(tc, p, kept);
    rows_bytes += static_cast<uint64_t>(top.bounds.Width()) * (STRIPE_ROWS + 1);  // the stripe's rows
    if (kept == 0)
        rows_bytes += static_cast<uint64_t>(top.bounds.Width()) *
                      static_cast<uint64_t>((int64_t{1} << top.block_yexp) + STRIPE_ROWS + RING_MARGIN);
    return 4 * rows_bytes;
}

void SizeRing(RowRing& ring, int32_t width, int32_t rows)
{
    ring.width = width;
    ring.capacity = std::max(rows, 1);
    ring.samples.assign(static_cast<size_t>(ring.capacity) * static_cast<size_t>(std::max(width, 0)), 0);
}

// Sets comp up for component c of tile t (in place: its bands point into
// its own rings).
void StartComponent(ComponentStripes& comp, CodedTile& tile, int32_t t, int32_t c, const TileParameters& params,
                    int32_t reduce)
{
    TileComponent& tc = tile.components[static_cast<size_t>(c)];
    comp.tile = t;
    comp.component = c;
    comp.params = &params;
    comp.tcp = &params.components[static_cast<size_t>(c)];
    comp.reversible = comp.tcp->transform == TRANSFORM_REVERSIBLE;
    const int32_t kept = tc.num_resolutions - 1 - reduce;
    if (kept < 0 || kept >= static_cast<int32_t>(tc.resolutions.size())) TriggerEscape();
    comp.kept = BoundsOf(tc.resolutions[static_cast<size_t>(kept)]);
    const Resolution& lowest = tc.resolutions[0];
    ListBlockRows(comp.ll, lowest.bands[0], tc.num_resolutions - 1);
    if (BoundsOf(lowest.bands[0]).Width() != BoundsOf(lowest).Width() ||
        BoundsOf(lowest.bands[0]).Height() != BoundsOf(lowest).Height())
        TriggerEscape();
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
        // The bands must fill the level's region as the plane's layout has
        // them: the lower resolution, then HL, beside each other; LH, HH.
        if (res.num_bands != 3 || lower.x1 - lower.x0 != level.low_width ||
            lower.y1 - lower.y0 != level.pass.low_count)
            TriggerEscape();
        const int32_t band_level = tc.num_resolutions - 1 - r;
        ListBlockRows(level.hl, res.bands[0], band_level);
        ListBlockRows(level.lh, res.bands[1], band_level);
        ListBlockRows(level.hh, res.bands[2], band_level);
        const Rect64 hl = BoundsOf(res.bands[0]), lh = BoundsOf(res.bands[1]), hh = BoundsOf(res.bands[2]);
        const int32_t high_width = level.width - level.low_width;
        if (hl.Width() != high_width || hl.Height() != level.pass.low_count || lh.Width() != level.low_width ||
            lh.Height() != level.pass.high_count || hh.Width() != high_width || hh.Height() != level.pass.high_count)
            TriggerEscape();
        const int32_t asked = RowsAsked(kept, r);
        int32_t low_blocks = TallestBlockRow(level.hl);
        if (r == 1) low_blocks = std::max(low_blocks, TallestBlockRow(comp.ll));
        const int32_t high_blocks = std::max(TallestBlockRow(level.lh), TallestBlockRow(level.hh));
        SizeRing(level.low, level.width, RingRows(level.pass.low_count, low_blocks, asked));
        SizeRing(level.high, level.width, RingRows(level.pass.high_count, high_blocks, asked));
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
        const int32_t height = lowest.y1 - lowest.y0;
        SizeRing(comp.ll_ring, lowest.x1 - lowest.x0,
                 std::min(height, TallestBlockRow(comp.ll) + STRIPE_ROWS + RING_MARGIN));
        comp.ll.ring = &comp.ll_ring;
    }
    comp.ll.x_offset = 0;
}

// Decodes the band's code-block rows until its rows up to end are in its
// ring; oldest is the first of its ring's rows still to be read, which the
// new rows may not overwrite.
void DecodeBlockRows(Tier1Context& tier1, const ComponentStripes& comp, BandBlocks& blocks, int32_t end,
                     int32_t oldest, std::vector<int32_t>& scratch)
{
    const Band& band = *blocks.band;
    RowRing& ring = *blocks.ring;
    while (blocks.decoded < end && blocks.next < blocks.rows.size()) {
        const BlockRow& row = blocks.rows[blocks.next];
        if (row.first != blocks.decoded || row.end - oldest > ring.capacity) TriggerEscape();
        for (size_t k = row.begin; k < row.begin + row.count; ++k) {
            CodeBlock& block = *blocks.blocks[k];
            const int32_t first = block.y0 - band.y0, height = block.y1 - block.y0, width = block.x1 - block.x0;
            const int32_t x = blocks.x_offset + (block.x0 - band.x0);
            const bool wraps = first % ring.capacity + height > ring.capacity;
            TileBlock listed{comp.component, blocks.level, &band, &block, nullptr, ring.width, false};
            if (!wraps) {
                listed.origin = ring.Row(first) + x;
                DecodeTileBlock(tier1, listed, *comp.params);
                continue;
            }
            scratch.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
            listed.origin = scratch.data();
            listed.stride = width;
            DecodeTileBlock(tier1, listed, *comp.params);
            for (int32_t y = 0; y < height; ++y)
                std::memcpy(ring.Row(first + y) + x, scratch.data() + static_cast<size_t>(y) * width,
                            sizeof(int32_t) * static_cast<size_t>(width));
        }
        blocks.decoded = row.end;
        ++blocks.next;
    }
    if (blocks.decoded < end) TriggerEscape();
}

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

// The workspace of one thread's decode.
struct StripeWork {
    Tier1Context* tier1 = nullptr;
    DwtScratch* scratch = nullptr;
    std::vector<int32_t> block_scratch;
};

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

// The row pass of rows first to end - 1 of a ring (in place).
void RowPasses(StripeWork& work, const ComponentStripes& comp, LevelState& level, RowRing& ring, int32_t first,
               int32_t end)
{
    for (int32_t j = first; j < end; ++j) {
        int32_t* row = ring.Row(j);
        if (comp.reversible) {
            InverseRow53(*work.scratch, row, level.width, level.odd_x);
            if (!level.pass.wide && RowNeedsWideLift(row, level.width)) level.pass.wide = true;
        } else {
            InverseRow97(*work.scratch, row, level.width, level.odd_x);
        }
    }
}

void ProduceRows(StripeWork& work, ComponentStripes& comp, int32_t r, int32_t end, const Destination& destination);

// Low rows up to n of level r: the lower resolution's rows and the HL
// band's, then their row pass.
void FillLow(StripeWork& work, ComponentStripes& comp, int32_t r, int32_t n)
{
    LevelState& level = comp.levels[static_cast<size_t>(r - 1)];
    if (n <= level.low_done) return;
    const int32_t oldest = OldestLow(level.pass);
    if (n - oldest > level.low.capacity) TriggerEscape();
    if (r == 1) DecodeBlockRows(*work.tier1, comp, comp.ll, n, oldest, work.block_scratch);
    else ProduceRows(work, comp, r - 1, n, Destination{&level.low});
    DecodeBlockRows(*work.tier1, comp, level.hl, n, oldest, work.block_scratch);
    RowPasses(work, comp, level, level.low, level.low_done, n);
    level.low_done = n;
}

// High rows up to n of level r: the LH and HH bands', then their row pass.
void FillHigh(StripeWork& work, ComponentStripes& comp, int32_t r, int32_t n)
{
    LevelState& level = comp.levels[static_cast<size_t>(r - 1)];
    if (n <= level.high_done) return;
    const int32_t oldest = OldestHigh(level.pass);
    DecodeBlockRows(*work.tier1, comp, level.lh, n, oldest, work.block_scratch);
    DecodeBlockRows(*work.tier1, comp, level.hh, n, oldest, work.block_scratch);
    RowPasses(work, comp, level, level.high, level.high_done, n);
    level.high_done = n;
}

// Rows of level r (its resolution) up to end, given out to destination.
void ProduceRows(StripeWork& work, ComponentStripes& comp, int32_t r, int32_t end, const Destination& destination)
{
    LevelState& level = comp.levels[static_cast<size_t>(r - 1)];
    if (end <= level.pass.out) return;
    const ColumnNeeds needs = NeedsForOutput(level.pass, end);
    FillLow(work, comp, r, needs.low);
    FillHigh(work, comp, r, needs.high);
    const ColumnPass next = PlanColumns(level.pass, end);
    ColumnRows columns{&level, &destination};
    RunColumns(level.pass, next, LevelRows{&columns, LowRow, HighRow, OutRow}, 0, level.width);
    level.pass = next;
}

// Rows first to end - 1 of the kept resolution into rows (its width a row).
void ProduceKeptRows(StripeWork& work, ComponentStripes& comp, int32_t first, int32_t end, int32_t* rows)
{
    if (first != comp.produced || end < first) TriggerEscape();
    const int32_t width = static_cast<int32_t>(comp.kept.Width());
    if (comp.levels.empty()) {
        // No level: the LL band's rows themselves.
        DecodeBlockRows(*work.tier1, comp, comp.ll, end, first, work.block_scratch);
        for (int32_t p = first; p < end; ++p)
            std::memcpy(rows + static_cast<size_t>(p - first) * static_cast<size_t>(width), comp.ll_ring.Row(p),
                        sizeof(int32_t) * static_cast<size_t>(width));
    } else {
        ProduceRows(work, comp, static_cast<int32_t>(comp.levels.size()), end,
                    Destination{nullptr, rows, first, width});
    }
    comp.produced = end;
}

// One row of stripes: the tile-components of the tiles and where the
// stripe goes.
struct TileRowStripes {
    std::vector<std::unique_ptr<ComponentStripes>> components;  // tile by tile, component by component
    std::vector<SamplePlane> stripe_rows;  // of each entry of components
    std::vector<int32_t> tiles;  // the tiles, in order
};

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

}  // namespace

bool DecodesInStripes(const Image& image, const CodingParameters& cp, int32_t first, int32_t count,
                      const DecodeWindow& rows)
{
    if (count < 1) return false;
    const Rect64 area = WindowArea(image, rows);
    if (area.x0 != image.x0 || area.x1 != image.x1) return false;
    uint64_t stripe_bytes = 0, plane_bytes = 0;
    for (int32_t c = 0; c < image.num_components; ++c)
        plane_bytes += 4 * static_cast<uint64_t>(WindowPlane(image, c, rows).Area());
    for (int32_t t = first; t < first + count; ++t) {
        const TileParameters& params = cp.tile_parameters[static_cast<size_t>(t)];
        const Rect64 tile = TileRect(image, cp, t);
        for (int32_t c = 0; c < image.num_components; ++c) {
            const TileComponentParameters& tcp = params.components[static_cast<size_t>(c)];
            const ImageComponent& component = image.components[static_cast<size_t>(c)];
            if (tcp.transform != TRANSFORM_REVERSIBLE && component.precision > FLOAT_97_MAX_PRECISION) return false;
            const uint64_t bytes = ComponentStripeBytes(ComponentRect(tile, component), tcp, rows.reduce);
            if (bytes == UINT64_MAX || bytes > UINT64_MAX / 2 - stripe_bytes) return false;
            stripe_bytes += bytes;
        }
    }
    // Stripes for what they save: never more than the row's planes.
    return stripe_bytes < plane_bytes;
}

void DecodeTilesInStripes(TileCoder& coder, int32_t first, int32_t count, const TileInput* inputs,
                          const DecodeWindow& rows, const StripeSink& sink, int32_t& decoding_tile)
{
    Image& image = *coder.image;
    TileRowStripes row;
    // Every tile's packets first, in tile order.
    for (int32_t i = 0; i < count; ++i) {
        decoding_tile = first + i;
        const TilePackets packets =
            ReadTilePackets(coder, inputs[i].bytes, inputs[i].length, first + i, inputs[i].source);
        if (!packets.reached) continue;
        if (!packets.complete && !SalvageTile(coder, first + i, packets)) TriggerEscape(packets.refusal);
        row.tiles.push_back(first + i);
    }
    for (const int32_t t : row.tiles) {
        CodedTile& tile = TreeTile(coder, t);
        const TileParameters& params = coder.coding_params->tile_parameters[static_cast<size_t>(t)];
        for (int32_t c = 0; c < tile.num_components; ++c) {
            decoding_tile = t;
            row.components.push_back(std::make_unique<ComponentStripes>());
            StartComponent(*row.components.back(), tile, t, c, params, rows.reduce);
            SamplePlane stripe;
            stripe.resize(static_cast<size_t>(row.components.back()->kept.Width()) * (STRIPE_ROWS + 1));
            row.stripe_rows.push_back(std::move(stripe));
        }
    }
    StripeWork work;
    work.tier1 = &coder.tier1;
    work.scratch = &coder.scratch;
    image.export_deferred = false;
    // Stripes of STRIPE_ROWS rows of the component of the finest rows.
    int32_t finest_dy = 1 << 30;
    for (const ImageComponent& component : image.components) finest_dy = std::min(finest_dy, component.dy);
    const Rect64 area = WindowArea(image, rows);
    const int64_t step = (int64_t{STRIPE_ROWS} * finest_dy) << std::clamp(rows.reduce, 0, MAX_REDUCE);
    for (int64_t y = area.y0; y < area.y1; y += step) {
        DecodeWindow stripe = rows;
        stripe.has_region = true;
        stripe.x0 = area.x0;
        stripe.x1 = area.x1;
        stripe.y0 = y;
        stripe.y1 = std::min(area.y1, y + step);
        for (int32_t c = 0; c < image.num_components; ++c)
            image.components[static_cast<size_t>(c)].samples.resize(
                static_cast<size_t>(WindowPlane(image, c, stripe).Area()));
        size_t k = 0;
        for (const int32_t t : row.tiles) {
            decoding_tile = t;
            const CodedTile& tile = TreeTile(coder, t);
            const TileParameters& params = coder.coding_params->tile_parameters[static_cast<size_t>(t)];
            CodedTile part;
            part.x0 = tile.x0, part.x1 = tile.x1, part.y0 = tile.y0, part.y1 = tile.y1;
            part.num_components = tile.num_components;
            part.components.resize(static_cast<size_t>(tile.num_components));
            for (int32_t c = 0; c < tile.num_components; ++c, ++k) {
                ComponentStripes& comp = *row.components[k];
                int32_t a = 0, b = 0;
                StripeRows(image, c, stripe, comp.kept, a, b);
                if (b - a > STRIPE_ROWS + 1) TriggerEscape();
                ProduceKeptRows(work, comp, a, b, row.stripe_rows[k].data());
                TileComponent& tc = part.components[static_cast<size_t>(c)];
                tc.x0 = static_cast<int32_t>(comp.kept.x0);
                tc.x1 = static_cast<int32_t>(comp.kept.x1);
                tc.y0 = static_cast<int32_t>(comp.kept.y0) + a;
                tc.y1 = static_cast<int32_t>(comp.kept.y0) + b;
                tc.num_resolutions = 1;
                tc.samples = row.stripe_rows[k].data();
            }
            ExportTileSamples(image, part, params, stripe, nullptr);
        }
        decoding_tile = -1;
        sink(image, stripe);
    }
}

}  // namespace korvax
