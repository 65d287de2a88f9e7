// The codestream writer: main header, one tile-part per tile, EOC.
#pragma once

#include <cstdint>

#include "codestream/params.h"

namespace korvax {

// The codestream bytes written into buffer, or 0 when the buffer ran out or
// no layer fitted its budget.
int32_t EncodeCodestream(Image& image, CodingParameters& coding_params, uint8_t* buffer,
                         int32_t capacity);

}  // namespace korvax
