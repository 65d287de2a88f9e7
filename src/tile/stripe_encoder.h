// The encode of a tile row in stripes of rows: no image or tile-component
// plane is ever whole. The rows come from a row source a stripe at a time;
// each tile-component takes its part of them through the level shift and
// the component transform, and every level of the forward 5/3 a row at a
// time (transforms/forward_columns.h for the columns, the plane's own row
// pass for the rows); each band gathers its rows a code-block row high, and
// a block row is coded (tier-1) as soon as it is whole, then given back.
// What stays is what the rate allocation needs: every block's coded passes.
// The blocks' codewords, passes and rates are those the encode of whole
// planes gives, so the file is the same byte for byte.
//
// The work of a stripe runs as one round of tasks on the tile coder's
// workers: the next stripe's reading (in list order first), this one's
// transforms per tile-component, and the code-blocks whose rows the last
// round completed, one task each.
#pragma once

#include <cstdint>

#include "common/params.h"
#include "tile/tree.h"

namespace korvax {

// Whether tiles first to first + count - 1 can be coded from rows: every
// tile-component of them takes the 5/3 wavelet (the 9/7's plane pass lifts
// each column in float or double as its values need, which a pass by rows
// cannot know in advance) and no component is sub-sampled.
bool EncodesFromRows(const Image& image, const CodingParameters& coding_params, int32_t first, int32_t count);

// Codes every code-block of tiles first to first + count - 1 (a tile row,
// whose tree the tile coder holds) from the tile coder's row source, into
// the tile coder's arena (KeepCodeword). A failure of the source or of a
// block ends it where one thread would meet it first.
void EncodeTileRowFromRows(TileCoder& coder, int32_t first, int32_t count);

}  // namespace korvax
