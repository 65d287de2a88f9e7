// Quantisation step sizes of a tile-component's bands.
#pragma once

#include <cstdint>

#include "common/params.h"

namespace korvax {

// The step sizes of the 3 * num_resolutions - 2 bands for the component's
// transform and quantisation style; without quantisation every band gets
// mantissa 0 and exponent precision + gain.
void ComputeStepSizes(TileComponentParameters& component, int32_t precision);

}  // namespace korvax
