// Band gains and norms of the two wavelet filters, and the output norms of
// the two component transforms: the tile coder sets the encoder's bands with
// them and tier-1 weights the distortion of its passes.
#pragma once

#include <cstdint>

namespace korvax {

// Band gains (log2) for orientation 0 LL, 1 HL, 2 LH, 3 HH.
int32_t Gain53(int32_t orientation);
int32_t Gain97(int32_t orientation);
// Band norms by decomposition level (0 = finest) and orientation.
double Norm53(int32_t level, int32_t orientation);
double Norm97(int32_t level, int32_t orientation);
// Norms of the component transforms' output components 0 to 2.
double RctNorm(int32_t component);
double IctNorm(int32_t component);

}  // namespace korvax
