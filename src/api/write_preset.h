// KORVAX_WRITE's fixed coding choices: one tile, one layer, reversible 5/3 with
// five decomposition levels, no quantisation, 64 x 64 code-blocks, 2 guard
// bits, LRCP, the reversible component transform for three components.
#pragma once

#include <cstdint>

#include "common/params.h"

namespace korvax {

constexpr int32_t ENCODER_RESOLUTIONS = 6;
constexpr int32_t ENCODER_CBLK_EXP = 6;
constexpr int32_t ENCODER_GUARD_BITS = 2;

// The encoder's parameters for a single-tile image of the given size and
// components (all of one precision).
void SetEncoderParameters(CodingParameters& coding_params, int32_t width, int32_t height,
                          int32_t num_components, int32_t precision, int32_t budget);

}  // namespace korvax
