// Tier-1 coding of a whole tile: every code-block's coefficients from the
// tile-component planes through the coding passes into the block's codeword
// (with per-pass rates and weighted distortion decreases), and back.
#pragma once

#include <cstdint>

#include "codestream/params.h"
#include "tile/tree.h"

namespace korvax {

// Coefficients handed to tier-1 encoding carry 6 fractional bits.
constexpr int32_t BLOCK_FRACTION_BITS = 6;

// Codes every code-block of the tile (planes after the forward wavelet
// transform): fills data, num_bitplanes, num_passes and passes.
void EncodeTileBlocks(CodedTile& tile, const TileParameters& params);
// Decodes every code-block from its segments, undoes the region-of-interest
// shift, dequantises and writes the coefficients into the planes.
void DecodeTileBlocks(CodedTile& tile, const TileParameters& params);

// The weighted distortion decrease of a pass whose distortion total (13
// fractional bits) is d. Component indexes above 2 take the norm 1.0 for
// the component transform.
double WeightedDistortion(int32_t d, int32_t component, int32_t level, int32_t orientation,
                          int32_t bitplane, int32_t transform, double step_size);

}  // namespace korvax
