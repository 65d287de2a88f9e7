// KORVAX_WRITE's fixed coding choices as a preset of the C++ encoder's
// settings: one tile, one layer within the rate's budget, reversible 5/3
// with five decomposition levels, no quantisation, 64 x 64 code-blocks, 2
// guard bits, LRCP, the reversible component transform for three
// components, COD and QCD repeated in the tile-part header, and the layer
// the threshold search finds kept as it is (not filled block by block).
// MakeCodingParameters builds its parameters as it builds every other
// encode's, so its files stay byte for byte those of the C interface.
#pragma once

#include <cstdint>

#include "api/encode_parameters.h"
#include "common/params.h"

namespace korvax {

// The settings for an image of num_components components at a budget of
// budget bytes before EOC (rate x width x height / 600).
EncodeSettings CInterfaceSettings(int32_t num_components, int32_t budget);

// The coding parameters KORVAX_WRITE codes image with at budget.
Outcome CInterfaceParameters(const Image& image, int32_t budget, CodingParameters& params);

}  // namespace korvax
