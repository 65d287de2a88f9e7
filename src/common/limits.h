// Limits of the codestream syntax and of this codec, each in one place.
#pragma once

#include <cstdint>

namespace korvax {

// Sample precision. Ssiz can express 1 to 38 bits; the 32-bit sample planes
// (level shift and clamping included) hold at most 31; this codec reads and
// writes codestreams of at most 16.
constexpr int32_t SIZ_MAX_PRECISION = 38;
constexpr int32_t PLANE_MAX_PRECISION = 31;
constexpr int32_t CODEC_MAX_PRECISION = 16;

// Decomposition levels of COD and COC (0 to 32); a tile-component has one
// resolution more.
constexpr int32_t MAX_DECOMPOSITION_LEVELS = 32;

// Components of SIZ (Csiz 1 to 16384), and the tiles this codec accepts.
constexpr int32_t MAX_COMPONENTS = 16384;
constexpr int32_t MAX_TILES = 65535;

}  // namespace korvax
