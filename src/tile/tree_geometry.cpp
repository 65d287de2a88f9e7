#include "tile/tree_geometry.h"

#include <algorithm>

#include "tile/tree.h"

namespace korvax {

Rect64 TileRect(const Image& image, const CodingParameters& params, int32_t t)
{
    const int64_t p = t % params.tiles_wide;
    const int64_t q = t / params.tiles_wide;
    Rect64 tile;
    tile.x0 = std::max<int64_t>(params.grid_x0 + p * params.tile_width, image.x0);
    tile.y0 = std::max<int64_t>(params.grid_y0 + q * params.tile_height, image.y0);
    tile.x1 = std::min<int64_t>(params.grid_x0 + (p + 1) * params.tile_width, image.x1);
    tile.y1 = std::min<int64_t>(params.grid_y0 + (q + 1) * params.tile_height, image.y1);
    return tile;
}

Rect64 WindowArea(const Image& image, const DecodeWindow& window)
{
    Rect64 area{image.x0, image.y0, image.x1, image.y1};
    if (!window.has_region) return area;
    area.x0 = std::clamp<int64_t>(window.x0, image.x0, image.x1);
    area.y0 = std::clamp<int64_t>(window.y0, image.y0, image.y1);
    area.x1 = std::clamp<int64_t>(window.x1, area.x0, image.x1);
    area.y1 = std::clamp<int64_t>(window.y1, area.y0, image.y1);
    return area;
}

Rect64 WindowPlane(const Image& image, int32_t c, const DecodeWindow& window)
{
    const Rect64 plane = ComponentRect(WindowArea(image, window), image.components[c]);
    const int32_t r = std::clamp(window.reduce, 0, MAX_REDUCE);
    return {CeilShift(plane.x0, r), CeilShift(plane.y0, r), CeilShift(plane.x1, r), CeilShift(plane.y1, r)};
}

Rect64 ComponentRect(const Rect64& tile, const ImageComponent& component)
{
    return {CeilDiv64(tile.x0, component.dx), CeilDiv64(tile.y0, component.dy),
            CeilDiv64(tile.x1, component.dx), CeilDiv64(tile.y1, component.dy)};
}

ResolutionShape ShapeResolution(const Rect64& tc, const TileComponentParameters& params, int32_t r)
{
    const int32_t level = params.num_resolutions - 1 - r;
    ResolutionShape shape;
    shape.bounds = {CeilShift(tc.x0, level), CeilShift(tc.y0, level), CeilShift(tc.x1, level),
                    CeilShift(tc.y1, level)};
    const bool explicit_sizes = (params.coding_style & CODING_STYLE_PRECINCTS) != 0;
    const int32_t ppx = explicit_sizes ? params.precinct_width_exp[r] : DEFAULT_PRECINCT_EXP;
    const int32_t ppy = explicit_sizes ? params.precinct_height_exp[r] : DEFAULT_PRECINCT_EXP;
    const int64_t px0 = FloorShift(shape.bounds.x0, ppx) << ppx;
    const int64_t py0 = FloorShift(shape.bounds.y0, ppy) << ppy;
    const int64_t px1 = CeilShift(shape.bounds.x1, ppx) << ppx;
    const int64_t py1 = CeilShift(shape.bounds.y1, ppy) << ppy;
    // An empty resolution has no precincts in that direction (B.6), also when
    // its position is not a multiple of the precinct size.
    shape.precincts_wide = shape.bounds.x1 > shape.bounds.x0 ? (px1 - px0) >> ppx : 0;
    shape.precincts_high = shape.bounds.y1 > shape.bounds.y0 ? (py1 - py0) >> ppy : 0;
    // Above resolution 0 a precinct covers half as many samples of each band
    // in each direction (B.6).
    if (r == 0) {
        shape.grid_x0 = px0;
        shape.grid_y0 = py0;
        shape.grid_xexp = ppx;
        shape.grid_yexp = ppy;
    } else {
        shape.grid_x0 = CeilShift(px0, 1);
        shape.grid_y0 = CeilShift(py0, 1);
        shape.grid_xexp = ppx - 1;
        shape.grid_yexp = ppy - 1;
    }
    shape.block_xexp = std::min(params.cblk_width_exp, shape.grid_xexp);
    shape.block_yexp = std::min(params.cblk_height_exp, shape.grid_yexp);
    return shape;
}

Rect64 BandRect(const Rect64& tc, int32_t level, int32_t orientation)
{
    if (orientation == 0)
        return {CeilShift(tc.x0, level), CeilShift(tc.y0, level), CeilShift(tc.x1, level),
                CeilShift(tc.y1, level)};
    // B-15: the high-pass bands are offset by half a sample of the level.
    const int64_t xo = (orientation & 1) ? int64_t{1} << level : 0;
    const int64_t yo = (orientation & 2) ? int64_t{1} << level : 0;
    return {CeilShift(tc.x0 - xo, level + 1), CeilShift(tc.y0 - yo, level + 1), CeilShift(tc.x1 - xo, level + 1),
            CeilShift(tc.y1 - yo, level + 1)};
}

namespace {

// Cell k (row-major) of a grid of 2^xexp x 2^yexp cells from (x0, y0), so
// many cells wide, clipped to a rectangle.
Rect64 GridCell(int64_t x0, int64_t y0, int32_t xexp, int32_t yexp, int64_t wide, int64_t k, const Rect64& clip)
{
    const int64_t cx0 = x0 + ((k % wide) << xexp);
    const int64_t cy0 = y0 + ((k / wide) << yexp);
    return {std::max(cx0, clip.x0), std::max(cy0, clip.y0), std::min(cx0 + (int64_t{1} << xexp), clip.x1),
            std::min(cy0 + (int64_t{1} << yexp), clip.y1)};
}

}  // namespace

Rect64 PrecinctRect(const ResolutionShape& shape, const Rect64& band, int64_t k)
{
    return GridCell(shape.grid_x0, shape.grid_y0, shape.grid_xexp, shape.grid_yexp, shape.precincts_wide, k, band);
}

BlockGrid PrecinctBlockGrid(const Rect64& precinct, const ResolutionShape& shape)
{
    BlockGrid grid;
    grid.xexp = shape.block_xexp;
    grid.yexp = shape.block_yexp;
    grid.x0 = FloorShift(precinct.x0, grid.xexp) << grid.xexp;
    grid.y0 = FloorShift(precinct.y0, grid.yexp) << grid.yexp;
    const int64_t x1 = CeilShift(precinct.x1, grid.xexp) << grid.xexp;
    const int64_t y1 = CeilShift(precinct.y1, grid.yexp) << grid.yexp;
    // A precinct without samples (in an empty band, or a cell beyond its
    // band's end) has no code-blocks, also when its bounds fall inside a
    // block cell: packet headers carry no bits for it.
    if (precinct.Width() == 0 || precinct.Height() == 0) return grid;
    grid.wide = (x1 - grid.x0) >> grid.xexp;
    grid.high = (y1 - grid.y0) >> grid.yexp;
    return grid;
}

Rect64 BlockRect(const BlockGrid& grid, const Rect64& precinct, int64_t n)
{
    return GridCell(grid.x0, grid.y0, grid.xexp, grid.yexp, grid.wide, n, precinct);
}

uint64_t TagTreeNodeCount(int64_t leaves_wide, int64_t leaves_high)
{
    if (leaves_wide <= 0 || leaves_high <= 0) return 0;
    uint64_t total = 0;
    for (int64_t w = leaves_wide, h = leaves_high;; w = (w + 1) / 2, h = (h + 1) / 2) {
        total += static_cast<uint64_t>(w * h);
        if (w * h <= 1) break;
    }
    return total;
}

}  // namespace korvax
