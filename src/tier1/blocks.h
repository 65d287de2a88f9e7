// Tier-1 coding of a whole tile: every code-block's coefficients from the
// tile-component planes through the coding passes into the block's codeword
// (with per-pass rates and weighted distortion decreases), and back.
#pragma once

#include <cstdint>

#include "common/params.h"
#include "common/arena.h"
#include "common/tree.h"
#include "tier1/context.h"

namespace korvax {

// Coefficients handed to tier-1 encoding carry 6 fractional bits.
constexpr int32_t BLOCK_FRACTION_BITS = 6;

// Codes every code-block of the tile (planes after the forward wavelet
// transform): fills data, num_bitplanes, num_passes and passes.
void EncodeTileBlocks(Tier1Context& tier1, DataArena& arena, CodedTile& tile, const TileParameters& params);
// Decodes every code-block from its segments, undoes the region-of-interest
// shift, dequantises and writes the coefficients into the planes.
void DecodeTileBlocks(Tier1Context& tier1, CodedTile& tile, const TileParameters& params);

// Codes one code-block whose coefficients (6 fractional bits) are in the
// tier-1 workspace's coefficients, row-major with a row stride of the
// block's width. orientation is the tier-1 one (0 LL, 1 LH, 2 HL, 3 HH).
// Fills num_bitplanes, num_passes, passes, and data / data_capacity with
// the codeword (passes[num_passes - 1].rate bytes, in the arena). The
// code-block style bits say how the passes are coded and terminated
// (bypass, context reset, termination on every pass, vertically causal
// contexts, predictable termination, segmentation symbols).
void EncodeCodeBlock(Tier1Context& tier1, DataArena& arena, CodeBlock& block, int32_t orientation,
                     int32_t component, int32_t level, int32_t transform, double step_size,
                     int32_t cblk_style = 0);
// Decodes one code-block from its segments into the workspace's
// coefficients (integers in the units of the coded bit-planes, before the
// region-of-interest down-shift). A block the workspace cannot hold, more
// passes than its bit-planes allow, more than 31 bit-planes with the
// region-of-interest shift, a segment outside the block's data or a
// segment that mixes raw and arithmetic-coded passes trigger the error
// escape.
void DecodeCodeBlock(Tier1Context& tier1, CodeBlock& block, int32_t orientation, int32_t roi_shift,
                     int32_t cblk_style);

// The weighted distortion decrease of a pass whose distortion total (13
// fractional bits) is d. Component indexes above 2 take the norm 1.0 for
// the component transform.
double WeightedDistortion(int32_t d, int32_t component, int32_t level, int32_t orientation,
                          int32_t bitplane, int32_t transform, double step_size);

}  // namespace korvax
