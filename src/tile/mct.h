// The multi-component transforms of ISO/IEC 15444-1 Annex G on the first three
// components: the reversible RCT on integers and the irreversible ICT in fixed
// point with 13 fractional bits.
#pragma once

#include <cstdint>

#include "common/tree.h"

namespace korvax {

// In place on n samples of three distinct planes.
void ForwardRct(int32_t* c0, int32_t* c1, int32_t* c2, int32_t n);
void InverseRct(int32_t* c0, int32_t* c1, int32_t* c2, int32_t n);
void ForwardIct(int32_t* c0, int32_t* c1, int32_t* c2, int32_t n);
void InverseIct(int32_t* c0, int32_t* c1, int32_t* c2, int32_t n);

// The tile-level forms used by the tile pipeline: the ICT when component 0's
// transform is the irreversible wavelet (0), else the RCT, on tile-components
// 0 to 2. A tile with fewer than three components, or whose first three
// planes differ in size, is refused through the error escape.
void ForwardComponentTransform(CodedTile& tile, int32_t transform);
void InverseComponentTransform(CodedTile& tile, int32_t transform);

}  // namespace korvax
