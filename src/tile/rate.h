// Rate allocation: the passes of every code-block of the current tile that
// each quality layer carries, found by bisection on a slope threshold so that
// the packets of layers 0 ... L fit the budget of layer L.
#pragma once

#include <cstdint>
#include <limits>

#include "tile/tree.h"

namespace korvax {

// The threshold that takes every remaining pass of every code-block, whatever
// its slope (passes that add neither bytes nor distortion included): the
// layer a budget large enough for all of them gets.
constexpr double TAKE_EVERY_PASS = -std::numeric_limits<double>::infinity();

// Fills every code-block's layers for all layers of the current tile.
// Triggers the error escape when a layer cannot be made to fit.
void AllocateRate(TileCoder& coder, uint8_t* output, int32_t capacity);
// Writes the layer's record in every code-block of the tile; with
// final = 1 also advances num_passes_in_layers.
void MakeLayer(CodedTile& tile, int32_t layer, double threshold, int32_t final);

}  // namespace korvax
