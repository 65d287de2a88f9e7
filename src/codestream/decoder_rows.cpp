// The decode tile row by tile row: once the codestream is read, every tile
// row of the window in turn gets planes of its own, the tree of its tiles
// alone, its decode, and the row sink; then its tree and coded data go
// before the next, and its planes are reused by it.
#include "codestream/decoder.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/escape.h"
#include "common/workers.h"
#include "tile/stripe_decoder.h"
#include "tile/tree.h"
#include "tile/tree_geometry.h"

namespace korvax {
namespace {

// The part of the window in tile row ty (the window's columns, the tile
// row's lines on the reference grid); false when the row misses it. A tile
// row that holds the whole window is the window itself, so that an image of
// one tile row decodes exactly as a decode of the window does.
bool RowWindow(const Image& image, const CodingParameters& cp, const DecodeWindow& window, int32_t ty,
               DecodeWindow& rows)
{
    const Rect64 area = WindowArea(image, window);
    const int64_t top = std::max<int64_t>(area.y0, int64_t{cp.grid_y0} + int64_t{ty} * cp.tile_height);
    const int64_t bottom = std::min<int64_t>(area.y1, int64_t{cp.grid_y0} + (int64_t{ty} + 1) * cp.tile_height);
    if (top >= bottom) return false;
    rows = window;
    if (top == area.y0 && bottom == area.y1) return true;
    rows.has_region = true;
    rows.x0 = area.x0;
    rows.x1 = area.x1;
    rows.y0 = top;
    rows.y1 = bottom;
    return true;
}

void ReleasePlanes(Image& image)
{
    for (ImageComponent& component : image.components) SamplePlane().swap(component.samples);
}

}  // namespace

void DecodeTileRows(TileCoder& coder, Image& image, CodingParameters& cp, ParsedCodestream& parsed,
                    const DecodeWindow& window, const TileRowSink& sink, TileProgress& progress)
{
    StripeSpares spares;
    for (int32_t ty = 0; ty < cp.tiles_high; ++ty) {
        DecodeWindow rows;
        if (!RowWindow(image, cp, window, ty, rows)) continue;
        const int32_t first = ty * cp.tiles_wide;
        if (DecodesInStripes(image, cp, first, cp.tiles_wide, rows, coder.stripes_from_bytes)) {
            // The image planes hold one stripe at a time.
            ReleasePlanes(image);
            progress.building_tiles = true;
            BuildTileStructures(coder, image, cp, rows, first, cp.tiles_wide);
            progress.building_tiles = false;
            std::vector<TileInput> inputs(static_cast<size_t>(cp.tiles_wide));
            std::vector<std::vector<uint8_t>> joined(static_cast<size_t>(cp.tiles_wide));
            for (int32_t tx = 0; tx < cp.tiles_wide; ++tx)
                inputs[static_cast<size_t>(tx)] = TileInputOf(parsed, first + tx, joined[static_cast<size_t>(tx)]);
            DecodeTilesInStripes(coder, first, cp.tiles_wide, inputs.data(), rows, sink, progress.decoding_tile,
                                 spares);
            progress.decoding_tile = -1;
            for (int32_t tx = 0; tx < cp.tiles_wide; ++tx) parsed.tiles[static_cast<size_t>(first + tx)] = TileData{};
            FreeTileStructures(coder);
            continue;
        }
        // The last row's planes serve this one where they are large enough:
        // their pages stay mapped and warm, and every sample of the row is
        // written by the row's tiles before the sink sees it. One too small
        // goes before its successor is mapped, so that two rows' planes are
        // never held.
        uint64_t fresh_bytes = 0;
        for (int32_t c = 0; c < image.num_components; ++c) {
            SamplePlane& plane = image.components[static_cast<size_t>(c)].samples;
            const size_t area = static_cast<size_t>(WindowPlane(image, c, rows).Area());
            const bool fresh = area > plane.capacity();  // mapped anew: reads as 0
            if (fresh) {
                SamplePlane().swap(plane);
                fresh_bytes += uint64_t{4} * area;
            }
            image.components[static_cast<size_t>(c)].samples_zero = fresh;
        }
        {
            // Large new planes have their pages populated by the workers together.
            const PlanePopulation population(fresh_bytes >= MAPPED_PLANE_BYTES ? WorkersPool(coder.workers) : nullptr);
            for (int32_t c = 0; c < image.num_components; ++c)
                image.components[static_cast<size_t>(c)].samples.resize(
                    static_cast<size_t>(WindowPlane(image, c, rows).Area()));
        }
        progress.building_tiles = true;
        BuildTileStructures(coder, image, cp, rows, ty * cp.tiles_wide, cp.tiles_wide);
        progress.building_tiles = false;
        DecodeParsedTiles(coder, parsed, ty * cp.tiles_wide, cp.tiles_wide, progress);
        // The packed headers go with their tile row.
        for (int32_t tx = 0; tx < cp.tiles_wide; ++tx) parsed.tiles[static_cast<size_t>(ty * cp.tiles_wide + tx)] = TileData{};
        FreeTileStructures(coder);
        sink(image, rows);
    }
    ReleasePlanes(image);
}

}  // namespace korvax
