// The decode of a tile row in stripes of rows: no tile-component plane is
// ever whole. Each tile-component keeps, for every resolution level, a
// window of its low rows (the lower resolution's samples beside the HL
// band's) and of its high rows (LH beside HH), a few code-block rows high;
// code-blocks are decoded into those windows a block row at a time as the
// inverse wavelet's rows need them, each row gets the row pass once its two
// parts are there, and the column pass (transforms/inverse_columns.h) makes
// the level's rows from them, which become the next level's low rows. The
// highest resolution's rows of every tile of the row, a stripe at a time,
// go through the colour transform and the export into the image planes of
// the stripe, and then to the sink. Every sample is the one the decode of
// whole planes gives.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/params.h"
#include "tile/pipeline.h"
#include "tile/tree.h"
#include "tile/tree_geometry.h"

namespace korvax {

// What a decode in stripes hands on after each stripe: the image, whose
// planes hold the stripe of the window (each component's plane is
// WindowPlane(image, c, stripe)), and the stripe.
using StripeSink = std::function<void(const Image& image, const DecodeWindow& stripe)>;

// Whether tiles first to first + count - 1 (one tile row) decode in
// stripes for the window `rows`: the window takes whole rows of the image,
// a 9/7 tile-component is of at most 10 bits, the row's planes take at least
// from_bytes and the stripes less memory than they do.
bool DecodesInStripes(const Image& image, const CodingParameters& coding_params, int32_t first, int32_t count,
                      const DecodeWindow& rows, uint64_t from_bytes);

// Decodes them (inputs[i] is tile first + i's packet data) into the image
// planes a stripe at a time, each stripe of the window `rows` handed to
// sink, top to bottom; the stripes together are rows. The packets of every
// tile are read first (a failure there ends the decode before any stripe,
// as the tile row's decode of whole planes ends before its sink); a
// failure of a code-block ends it at the stripe that needs the block.
// decoding_tile names the tile being decoded, and the one that failed.
// The rows of one tile row's stripes (its rings and stripe rows), kept for
// the next tile row's, which reuses them instead of having fresh pages
// faulted in; given back with the object.
struct StripeSpares {
    std::vector<SamplePlane> planes;
};

// spares: the last tile row's rows on the way in, this one's on the way out.
void DecodeTilesInStripes(TileCoder& coder, int32_t first, int32_t count, const TileInput* inputs,
                          const DecodeWindow& rows, const StripeSink& sink, int32_t& decoding_tile,
                          StripeSpares& spares);

}  // namespace korvax
