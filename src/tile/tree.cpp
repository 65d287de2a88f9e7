// Construction of the tile tree (ISO/IEC 15444-1 B.3 to B.7): tiles,
// tile-components, resolutions, sub-bands, precincts and code-blocks, with
// each band's step size and bit-plane count.
//
// The decoder builds this tree from codestream fields, so every parameter is
// checked before it is used, all geometry is formed in 64 bits, and the
// memory the tree will take is added up and held to the limit before
// anything is allocated. A refused tree leaves no tree behind.
#include "tile/tree.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "common/escape.h"
#include "common/limits.h"
#include "common/norms.h"
#include "common/workers.h"
#include "tier2/tag_tree.h"
#include "tile/tree_geometry.h"

namespace korvax {
namespace {

// Bounds of the standard: guard bits 0 to 7, step exponents 5 bits and
// mantissas 11 bits, precinct exponents 4 bits.
constexpr int32_t MAX_GUARD_BITS = 7;
constexpr int32_t MAX_STEP_EXPONENT = 31;
constexpr int32_t MAX_STEP_MANTISSA = 2047;
constexpr int32_t MAX_PRECINCT_EXP = 15;

// A check of the records the tree is built from: those the reader let
// through, or an encoder's parameters.
void Require(bool condition, const char* what)
{
    if (!condition) TriggerEscape(Reason::DAMAGED, what);
}

// What the tree will take, held to the limit as it is added up. Each charge
// is checked before it is added, so the sum never wraps, and a loop that
// charges at least one record per turn ends soon after the limit is passed.
// A tree beyond the limit is refused as beyond the codec's limits, with the
// figures: the records it needs (at least the sum reached) and what the
// limit leaves them beside the image.
struct MemoryBudget {
    uint64_t used = 0;
    uint64_t limit = 0;
    uint64_t memory_limit = 0;  // the tile coder's, for the refusal's words
    uint64_t image_bytes = 0;
};

[[noreturn]] void RefuseBeyondLimit(const MemoryBudget& budget, uint64_t more)
{
    const uint64_t needed = more > UINT64_MAX - budget.used ? UINT64_MAX : budget.used + more;
    TriggerEscape(Reason::LIMIT, "the tile structures need more than " + std::to_string(needed) +
                                     " bytes, and the memory limit of " + std::to_string(budget.memory_limit) +
                                     " leaves them " + std::to_string(budget.limit) + " beside the image's " +
                                     std::to_string(budget.image_bytes));
}

void Charge(MemoryBudget& budget, uint64_t count, uint64_t unit)
{
    if (count != 0 && unit > (budget.limit - budget.used) / count)
        RefuseBeyondLimit(budget, unit > UINT64_MAX / count ? UINT64_MAX : count * unit);
    budget.used += count * unit;
}

void CheckImage(const Image& image)
{
    Require(image.num_components >= 1, "an image without components");
    Require(image.components.size() == static_cast<size_t>(image.num_components),
            "an image whose component records differ from its component count");
    Require(image.x0 >= 0 && image.y0 >= 0 && image.x0 < image.x1 && image.y0 < image.y1,
            "an empty image area or a negative origin");
    for (const ImageComponent& component : image.components) {
        Require(component.dx >= 1 && component.dy >= 1, "a sub-sampling of 0");
        Require(component.precision >= 1 && component.precision <= SIZ_MAX_PRECISION,
                "a precision outside 1 to 38 bits");
    }
}

// The tile grid must start at or before the image, and its column and row
// counts must be exactly those that cover the image (B.3), so that every tile
// is non-empty and every image sample is in a tile.
void CheckTileGrid(const Image& image, const CodingParameters& params)
{
    Require(params.tile_width >= 1 && params.tile_height >= 1, "a tile size of 0");
    Require(params.grid_x0 >= 0 && params.grid_y0 >= 0, "a negative tile grid origin");
    Require(params.grid_x0 <= image.x0 && params.grid_y0 <= image.y0, "a tile grid origin beyond the image origin");
    Require(int64_t{params.grid_x0} + params.tile_width > image.x0, "a tile grid that does not cover the image origin");
    Require(int64_t{params.grid_y0} + params.tile_height > image.y0,
            "a tile grid that does not cover the image origin");
    Require(params.tiles_wide == CeilDiv64(int64_t{image.x1} - params.grid_x0, params.tile_width),
            "a tile count that does not match the image and tile sizes");
    Require(params.tiles_high == CeilDiv64(int64_t{image.y1} - params.grid_y0, params.tile_height),
            "a tile count that does not match the image and tile sizes");
    const int64_t num_tiles = int64_t{params.tiles_wide} * params.tiles_high;
    if (num_tiles > INT32_MAX) TriggerEscape(Reason::LIMIT, "2^31 tiles or more");
    Require(params.tile_parameters.size() == static_cast<uint64_t>(num_tiles),
            "tile parameters that do not match the tile count");
    for (const TileParameters& tile : params.tile_parameters)
        Require(tile.components.size() == static_cast<size_t>(image.num_components),
                "a tile whose component parameters differ from the image components");
}

// Everything of a tile-component's parameters that sizes or indexes a record.
void CheckComponentParameters(const TileComponentParameters& p)
{
    Require(p.num_resolutions >= 1 && p.num_resolutions <= MAX_RESOLUTIONS,
            "a tile-component of no resolution level or of more than 33");
    const int32_t num_bands = 3 * p.num_resolutions - 2;
    Require(num_bands <= MAX_STEP_SIZES, "more bands than step-size records");
    Require(p.cblk_width_exp >= MIN_BLOCK_EXP && p.cblk_width_exp <= MAX_BLOCK_EXP,
            "a code-block width outside 4 to 1024");
    Require(p.cblk_height_exp >= MIN_BLOCK_EXP && p.cblk_height_exp <= MAX_BLOCK_EXP,
            "a code-block height outside 4 to 1024");
    Require((int32_t{1} << (p.cblk_width_exp + p.cblk_height_exp)) <= MAX_BLOCK_AREA,
            "a code-block of more than 4096 samples");
    Require(p.guard_bits >= 0 && p.guard_bits <= MAX_GUARD_BITS, "guard bits outside 0 to 7");
    for (int32_t s = 0; s < num_bands; ++s) {
        const StepSize& step = p.step_sizes[s];
        Require(step.exponent >= 0 && step.exponent <= MAX_STEP_EXPONENT, "a step-size exponent outside 0 to 31");
        Require(step.mantissa >= 0 && step.mantissa <= MAX_STEP_MANTISSA, "a step-size mantissa outside 0 to 2047");
    }
    if (p.coding_style & CODING_STYLE_PRECINCTS) {
        // Above resolution 0 the bands see the precinct exponents less one.
        for (int32_t r = 0; r < p.num_resolutions; ++r) {
            const int32_t low = r == 0 ? 0 : 1;
            Require(p.precinct_width_exp[r] >= low && p.precinct_width_exp[r] <= MAX_PRECINCT_EXP,
                    "a precinct width exponent out of range");
            Require(p.precinct_height_exp[r] >= low && p.precinct_height_exp[r] <= MAX_PRECINCT_EXP,
                    "a precinct height exponent out of range");
        }
    }
}

// The parameters of the tiles to be built (a tile built alone checks its
// own: an encode builds one tile at a time, and its cost per tile must not
// grow with the number of tiles).
void CheckTileParameters(const CodingParameters& params, int32_t first_tile, int32_t end_tile)
{
    for (int32_t t = first_tile; t < end_tile; ++t)
        for (const TileComponentParameters& component : params.tile_parameters[static_cast<size_t>(t)].components)
            CheckComponentParameters(component);
}

// True when the tile-component is the whole image component, so that its
// plane can be the image plane itself.
bool CoversImagePlane(const Rect64& tc, const Image& image, int32_t c)
{
    return tc.x0 == ComponentX0(image, c) && tc.y0 == ComponentY0(image, c) &&
           tc.x1 - tc.x0 == ComponentWidth(image, c) && tc.y1 - tc.y0 == ComponentHeight(image, c);
}

// Step size of a band with 13 fractional bits: 2^(P + gain - exponent) x
// (1 + mantissa / 2^11) (E.1), exact in double; a step beyond the 32-bit
// range (only for nonsensical exponents) saturates.
int32_t BandStepSize(const StepSize& step, int32_t precision, int32_t gain)
{
    const double value = std::floor(std::ldexp(1.0 + step.mantissa / 2048.0,
                                               precision + gain - step.exponent + 13));
    return value >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(value);
}

// The 32-bit bounds of a record (each bound of the tree lies within the
// image's coordinates).
template <typename Record>
void SetBounds(Record& record, const Rect64& bounds)
{
    record.x0 = static_cast<int32_t>(bounds.x0);
    record.y0 = static_cast<int32_t>(bounds.y0);
    record.x1 = static_cast<int32_t>(bounds.x1);
    record.y1 = static_cast<int32_t>(bounds.y1);
}

int32_t BandGain(int32_t transform, int32_t orientation)
{
    return transform == 0 ? Gain97(orientation) : Gain53(orientation);
}

// Adds up the records and tag-tree nodes of one tile and returns the bytes of
// the sample planes it would own; refuses a tile that would be empty.
uint64_t ChargeTile(MemoryBudget& budget, const Image& image, const CodingParameters& params, int32_t t,
                    bool whole)
{
    const Rect64 tile = TileRect(image, params, t);
    Require(tile.x0 < tile.x1 && tile.y0 < tile.y1, "an empty tile");
    const TileParameters& tile_params = params.tile_parameters[t];
    Charge(budget, image.num_components, sizeof(TileComponent));
    MemoryBudget planes = budget;
    planes.used = 0;
    for (int32_t c = 0; c < image.num_components; ++c) {
        const TileComponentParameters& p = tile_params.components[c];
        const Rect64 tc = ComponentRect(tile, image.components[c]);
        if (!whole || !CoversImagePlane(tc, image, c)) Charge(planes, static_cast<uint64_t>(tc.Area()), sizeof(int32_t));
        Charge(budget, p.num_resolutions, sizeof(Resolution));
        for (int32_t r = 0; r < p.num_resolutions; ++r) {
            const ResolutionShape shape = ShapeResolution(tc, p, r);
            const int32_t num_bands = r == 0 ? 1 : 3;
            const int64_t num_precincts = shape.precincts_wide * shape.precincts_high;
            Charge(budget, static_cast<uint64_t>(num_precincts) * num_bands, sizeof(Precinct));
            for (int32_t b = 0; b < num_bands; ++b) {
                const Rect64 band = BandRect(tc, p.num_resolutions - 1 - r, r == 0 ? 0 : b + 1);
                for (int64_t k = 0; k < num_precincts; ++k) {
                    const BlockGrid grid = PrecinctBlockGrid(PrecinctRect(shape, band, k), shape);
                    Charge(budget, static_cast<uint64_t>(grid.wide * grid.high), sizeof(CodeBlock));
                    Charge(budget, 2 * TagTreeNodeCount(grid.wide, grid.high), sizeof(TagTreeNode));
                }
            }
        }
    }
    return planes.used;
}

// The whole tree's bytes, planes of the largest tile included (the planes are
// held one tile at a time).
uint64_t TreeBytes(const Image& image, const CodingParameters& params, const MemoryBudget& limits, bool whole,
                   int32_t first_tile, int32_t end_tile)
{
    MemoryBudget budget = limits;
    Charge(budget, static_cast<uint64_t>(end_tile - first_tile), sizeof(CodedTile));
    uint64_t largest_planes = 0;
    for (int32_t t = first_tile; t < end_tile; ++t) {
        const uint64_t planes = ChargeTile(budget, image, params, t, whole);
        if (planes > largest_planes) largest_planes = planes;
    }
    Charge(budget, largest_planes, 1);
    return budget.used;
}

void BuildPrecinct(Precinct& precinct, const Rect64& bounds, const ResolutionShape& shape)
{
    SetBounds(precinct, bounds);
    const BlockGrid grid = PrecinctBlockGrid(bounds, shape);
    precinct.blocks_wide = static_cast<int32_t>(grid.wide);
    precinct.blocks_high = static_cast<int32_t>(grid.high);
    precinct.code_blocks.resize(static_cast<size_t>(grid.wide * grid.high));
    for (int64_t n = 0; n < grid.wide * grid.high; ++n) {
        const Rect64 block = BlockRect(grid, bounds, n);
        CodeBlock& code_block = precinct.code_blocks[static_cast<size_t>(n)];
        SetBounds(code_block, block);
    }
    precinct.inclusion_tree = TagTreeCreate(precinct.blocks_wide, precinct.blocks_high);
    precinct.zero_bitplane_tree = TagTreeCreate(precinct.blocks_wide, precinct.blocks_high);
}

void BuildBand(Band& band, const Rect64& tc, const ResolutionShape& shape, const TileComponentParameters& p,
               int32_t precision, int32_t r, int32_t b)
{
    const int32_t orientation = r == 0 ? 0 : b + 1;
    const Rect64 bounds = BandRect(tc, p.num_resolutions - 1 - r, orientation);
    SetBounds(band, bounds);
    band.orientation = orientation;
    const StepSize& step = p.step_sizes[r == 0 ? 0 : 3 * r + b - 2];
    band.step_size = BandStepSize(step, precision, BandGain(p.transform, orientation));
    band.step_mantissa = 2048 + step.mantissa;
    band.step_shift = precision + BandGain(p.transform, orientation) - step.exponent - 11 + 13;
    band.num_bitplanes = p.guard_bits + step.exponent - 1;
    const int64_t num_precincts = shape.precincts_wide * shape.precincts_high;
    band.precincts.resize(static_cast<size_t>(num_precincts));
    for (int64_t k = 0; k < num_precincts; ++k)
        BuildPrecinct(band.precincts[static_cast<size_t>(k)], PrecinctRect(shape, bounds, k), shape);
}

void BuildComponent(TileComponent& component, const Rect64& tc, const TileComponentParameters& p,
                    int32_t precision)
{
    SetBounds(component, tc);
    component.num_resolutions = p.num_resolutions;
    component.resolutions.resize(static_cast<size_t>(p.num_resolutions));
    for (int32_t r = 0; r < p.num_resolutions; ++r) {
        Resolution& resolution = component.resolutions[r];
        const ResolutionShape shape = ShapeResolution(tc, p, r);
        SetBounds(resolution, shape.bounds);
        resolution.precincts_wide = static_cast<int32_t>(shape.precincts_wide);
        resolution.precincts_high = static_cast<int32_t>(shape.precincts_high);
        resolution.num_bands = r == 0 ? 1 : 3;
        for (int32_t b = 0; b < resolution.num_bands; ++b)
            BuildBand(resolution.bands[b], tc, shape, p, precision, r, b);
    }
}

void BuildTile(CodedTile& tile, const Image& image, const CodingParameters& params, int32_t t)
{
    const Rect64 bounds = TileRect(image, params, t);
    SetBounds(tile, bounds);
    tile.num_components = image.num_components;
    tile.components.resize(static_cast<size_t>(image.num_components));
    for (int32_t c = 0; c < image.num_components; ++c) {
        const ImageComponent& ic = image.components[c];
        BuildComponent(tile.components[c], ComponentRect(bounds, ic), params.tile_parameters[t].components[c],
                       ic.precision);
    }
}

// The bytes of the image's sample planes and of the tiles' parameter records.
uint64_t RecordBytes(const Image& image, const CodingParameters& params)
{
    uint64_t bytes = 0;
    for (const ImageComponent& component : image.components) bytes += component.samples.size() * sizeof(int32_t);
    for (const TileParameters& tile : params.tile_parameters)
        bytes += sizeof(TileParameters) + tile.components.size() * sizeof(TileComponentParameters);
    return bytes;
}

}  // namespace

void BuildTileStructures(TileCoder& coder, Image& image, CodingParameters& coding_params,
                         const DecodeWindow& window)
{
    BuildTileStructures(coder, image, coding_params, window, 0, INT32_MAX);
}

void BuildTileStructures(TileCoder& coder, Image& image, CodingParameters& coding_params,
                         const DecodeWindow& window, int32_t first_tile, int32_t tile_count)
{
    FreeTileStructures(coder);
    CheckImage(image);
    CheckTileGrid(image, coding_params);
    const int32_t num_tiles = coding_params.tiles_wide * coding_params.tiles_high;
    if (first_tile < 0 || first_tile > num_tiles || tile_count < 0)
        TriggerEscape(Reason::INVALID_ARGUMENT, "tiles to build outside the tile grid");
    const int32_t end_tile = first_tile + std::min(tile_count, num_tiles - first_tile);
    CheckTileParameters(coding_params, first_tile, end_tile);
    // The tree gets what the image and parameter records leave of the limit.
    const uint64_t image_bytes = RecordBytes(image, coding_params);
    MemoryBudget limits;
    limits.memory_limit = coder.memory_limit;
    limits.image_bytes = image_bytes;
    if (image_bytes > coder.memory_limit)
        TriggerEscape(Reason::LIMIT, "the image's planes and parameter records take " + std::to_string(image_bytes) +
                                         " bytes, more than the memory limit of " + std::to_string(coder.memory_limit));
    limits.limit = coder.memory_limit - image_bytes;
    const uint64_t bytes = TreeBytes(image, coding_params, limits, IsWholeImage(window), first_tile, end_tile);

    // Built aside and moved in at the end, so that an escape on the way
    // leaves no half-built tree.
    std::vector<CodedTile> tiles(static_cast<size_t>(end_tile - first_tile));
    for (int32_t t = first_tile; t < end_tile; ++t)
        BuildTile(tiles[static_cast<size_t>(t - first_tile)], image, coding_params, t);

    coder.tiles = std::move(tiles);
    coder.first_tile = first_tile;
    coder.image = &image;
    coder.coding_params = &coding_params;
    coder.tiles_wide = coding_params.tiles_wide;
    coder.tiles_high = coding_params.tiles_high;
    coder.tree_bytes = bytes;
    coder.image_bytes = image_bytes;
    coder.arena.reserved = image_bytes + bytes;
    coder.arena.limit = coder.memory_limit;
    coder.window = window;
}

CodedTile& TreeTile(TileCoder& coder, int32_t t)
{
    return const_cast<CodedTile&>(TreeTile(static_cast<const TileCoder&>(coder), t));
}

const CodedTile& TreeTile(const TileCoder& coder, int32_t t)
{
    const int64_t i = int64_t{t} - coder.first_tile;
    if (i < 0 || i >= static_cast<int64_t>(coder.tiles.size()))
        TriggerEscape(Reason::INVALID_ARGUMENT, "a tile outside the tiles whose tree was built");
    return coder.tiles[static_cast<size_t>(i)];
}

void FreeTileStructures(TileCoder& coder)
{
    std::vector<CodedTile>().swap(coder.tiles);
    coder.first_tile = 0;
    ArenaReset(coder.arena);
    ArenaReset(coder.row_codewords);
    coder.arena.reserved = 0;
    coder.current_tile_index = 0;
    coder.current_tile_params = nullptr;
    coder.current_tile = nullptr;
    coder.coding_params = nullptr;
    coder.image = nullptr;
    coder.tiles_wide = 0;
    coder.tiles_high = 0;
    coder.tree_bytes = 0;
    coder.image_bytes = 0;
    coder.window = DecodeWindow{};
}

void AcquireTilePlanes(TileCoder& coder, CodedTile& tile) { AcquireTilePlanes(coder, tile, coder.planes); }

void AcquireTilePlanes(TileCoder& coder, CodedTile& tile, TilePlanes& kept)
{
    Require(coder.image != nullptr && tile.num_components == coder.image->num_components,
            "a tile whose components differ from the image");
    Image& image = *coder.image;
    for (int32_t c = 0; c < tile.num_components; ++c) {
        TileComponent& component = tile.components[c];
        const Rect64 tc{component.x0, component.y0, component.x1, component.y1};
        SamplePlane& image_plane = image.components[c].samples;
        if (IsWholeImage(coder.window) && CoversImagePlane(tc, image, c)) {
            // The image plane must be the size the image says it is, or the
            // stages would run past it.
            Require(image_plane.size() == static_cast<uint64_t>(tc.Area()),
                    "an image plane of another size than its component");
            component.samples = image_plane.data();
            component.samples_zero = image.components[c].samples_zero;
            image.components[c].samples_zero = false;
        } else {
            // Counted in the tree's bytes when it was built (the largest
            // tile's planes). One too small goes before its successor is
            // mapped (its samples need not move).
            if (kept.components.size() <= static_cast<size_t>(c)) kept.components.resize(static_cast<size_t>(c) + 1);
            SamplePlane& plane = kept.components[static_cast<size_t>(c)];
            const size_t area = static_cast<size_t>(tc.Area());
            const bool fresh = area > plane.capacity();  // mapped anew: reads as 0
            if (fresh) SamplePlane().swap(plane);
            plane.resize(area);
            component.samples = plane.data();
            component.samples_zero = fresh;
        }
    }
}

void ReleaseTilePlanes(CodedTile& tile)
{
    for (TileComponent& component : tile.components) {
        component.samples = nullptr;
        component.samples_zero = false;
    }
}

void PopulateWaitingPlanes(TileCoder& coder)
{
    if (coder.planes_to_populate.empty()) return;
    PopulatePlanes(WorkersPool(coder.workers), coder.planes_to_populate.data(), coder.planes_to_populate.size());
    coder.planes_to_populate.clear();
}

void ReleaseKeptPlanes(TileCoder& coder)
{
    TilePlanes().components.swap(coder.planes.components);
    std::vector<TilePlanes>().swap(coder.helper_planes);
}

}  // namespace korvax
