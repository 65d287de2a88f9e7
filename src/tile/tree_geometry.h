// Geometry of the tile tree (ISO/IEC 15444-1 B.3 to B.7) in 64-bit
// arithmetic, so that no partition of a resolution or band can overflow on
// the way, whatever the parameters. Every bound it returns lies inside the
// 32-bit coordinates of the image it comes from; counts are 64-bit.
#pragma once

#include <cstdint>

#include "common/params.h"

namespace korvax {

struct Rect64 {
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int64_t Width() const { return x1 > x0 ? x1 - x0 : 0; }
    int64_t Height() const { return y1 > y0 ? y1 - y0 : 0; }
    int64_t Area() const { return Width() * Height(); }
};

// ceil(a / b) for b > 0, a >= 0; ceil(a / 2^k) and floor(a / 2^k) for
// 0 <= k <= 62.
inline int64_t CeilDiv64(int64_t a, int64_t b) { return (a + b - 1) / b; }
inline int64_t CeilShift(int64_t a, int32_t k) { return (a + (int64_t{1} << k) - 1) >> k; }
inline int64_t FloorShift(int64_t a, int32_t k) { return a >> k; }

// A resolution of a tile-component: its bounds, its precinct partition and
// the precinct and code-block sizes its bands see.
struct ResolutionShape {
    Rect64 bounds;
    int64_t precincts_wide = 0, precincts_high = 0;
    int64_t grid_x0 = 0, grid_y0 = 0;  // precinct grid origin on the bands' grid
    int32_t grid_xexp = 0, grid_yexp = 0;  // precinct cell exponents on the bands' grid
    int32_t block_xexp = 0, block_yexp = 0;  // code-block exponents
};

// A precinct's code-block partition, anchored at multiples of the block size.
struct BlockGrid {
    int64_t x0 = 0, y0 = 0;
    int64_t wide = 0, high = 0;
    int32_t xexp = 0, yexp = 0;
};

// What part of the image a decode produces: the image at a lower
// resolution (its `reduce` highest resolution levels discarded), a window of
// it, and the quality layers kept.
struct DecodeWindow {
    int32_t reduce = 0;
    bool has_region = false;
    // On the reference grid, half-open; clipped to the image by the reader.
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int32_t max_layers = 0;  // 0: every layer
    // A whole-image decode whose planes are the tile's may leave them as
    // the inverse wavelets made them, for ExportPixelRows (Image::export_deferred).
    bool defer_export = false;
    // Salvage: a tile whose packet data is cut short or damaged keeps the
    // packets read before the fault and the decode goes on with the next
    // tile (TileCoder::salvaged lists them); otherwise the fault ends it.
    bool salvage = false;
    // The codestream's bytes are a read-only file mapping whose pages a
    // decode in stripes may give back as it is done with them
    // (DecodeOptions::release_input).
    bool release_input = false;
};

// Resolution levels that may be discarded: the standard's 32 decomposition
// levels.
constexpr int32_t MAX_REDUCE = 32;

// True when the decode gives the whole image at full resolution (layers
// aside), so that the planes are the image's own.
inline bool IsWholeImage(const DecodeWindow& window) { return window.reduce == 0 && !window.has_region; }

// The window's area on the reference grid, clipped to the image.
Rect64 WindowArea(const Image& image, const DecodeWindow& window);
// The plane of component c a decode with the window gives: the window's area
// on the component's grid, at the reduced resolution (every coordinate
// ceil(x / (dx 2^reduce))). The whole component when the window is whole.
Rect64 WindowPlane(const Image& image, int32_t c, const DecodeWindow& window);

// Tile t of the grid on the reference grid, clipped to the image.
Rect64 TileRect(const Image& image, const CodingParameters& params, int32_t t);
// The tile-component of a tile on its component's grid.
Rect64 ComponentRect(const Rect64& tile, const ImageComponent& component);
// Resolution r (0 = lowest) of a tile-component.
ResolutionShape ShapeResolution(const Rect64& tc, const TileComponentParameters& params, int32_t r);
// The band of an orientation (0 LL, 1 HL, 2 LH, 3 HH) at decomposition level
// `level` (0 = finest; the LL band of the lowest resolution has the top level).
Rect64 BandRect(const Rect64& tc, int32_t level, int32_t orientation);
// Precinct k (row-major) of a resolution, clipped to one of its bands.
Rect64 PrecinctRect(const ResolutionShape& shape, const Rect64& band, int64_t k);
BlockGrid PrecinctBlockGrid(const Rect64& precinct, const ResolutionShape& shape);
// Code-block n (row-major) of a precinct, clipped to it.
Rect64 BlockRect(const BlockGrid& grid, const Rect64& precinct, int64_t n);
// Nodes of the tag tree over a grid of leaves (as TagTreeCreate builds it).
uint64_t TagTreeNodeCount(int64_t leaves_wide, int64_t leaves_high);

}  // namespace korvax
