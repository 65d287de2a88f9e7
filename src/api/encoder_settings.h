// The encoder's fixed coding choices: one tile, one layer, reversible 5/3 with
// five decomposition levels, no quantisation, 64 x 64 code-blocks, 2 guard
// bits, LRCP, the reversible component transform for three components.
#pragma once

#include <cstdint>

#include "common/params.h"

namespace korvax {

constexpr int32_t ENCODER_RESOLUTIONS = 6;
constexpr int32_t ENCODER_CBLK_EXP = 6;
constexpr int32_t ENCODER_GUARD_BITS = 2;

// The step sizes of the 3 * num_resolutions - 2 bands for the component's
// transform and quantisation style; without quantisation every band gets
// mantissa 0 and exponent precision + gain.
void ComputeStepSizes(TileComponentParameters& component, int32_t precision);

// The encoder's parameters for a single-tile image of the given size and
// components (all of one precision).
void SetEncoderParameters(CodingParameters& coding_params, int32_t width, int32_t height,
                          int32_t num_components, int32_t precision, int32_t budget);

}  // namespace korvax
