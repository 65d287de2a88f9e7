// The tier-1 tables looked up by flag word, as the standard's tables read;
// the passes index the tables directly instead.
#pragma once

#include <cstdint>

#include "tier1/tables.h"

namespace korvax {

inline int32_t ZeroCodingContext(uint32_t flags, int32_t orientation)
{
    // Each orientation owns 256 consecutive entries, picked by the low eight flag bits:
    // orientation 2 with flags 0x11 reads entry 529.
    return TIER1_TABLES.zero_coding_contexts[orientation * 256 + (flags & 0xFF)];
}

// Bits 4 to 11 form the index, the same one SignPrediction uses, so flags 0x120 read entry 18 in
// both tables.
inline int32_t SignContext(uint32_t flags) { return TIER1_TABLES.sign_contexts[(flags >> 4) & 0xFF]; }

inline int32_t SignPrediction(uint32_t flags) { return TIER1_TABLES.sign_predictions[(flags >> 4) & 0xFF]; }

inline int32_t RefinementContext(uint32_t flags)
{
    // Bit 13 selects the half starting at 2048; flags 0x2011 read entry 2065.
    return TIER1_TABLES.refinement_contexts[((flags >> 13) & 1) * 2048 + (flags & 0xFF)];
}

inline int32_t SignificanceDistortion(int32_t magnitude, int32_t bit_position)
{
    // The shift brings bit_position down to bit 6 and keeps six bits below it: magnitude 704 at
    // position 9 gives index 88.
    if (bit_position > 6) return TIER1_TABLES.significance_distortion[(magnitude >> (bit_position - 6)) & 0x7F];
    return TIER1_TABLES.significance_distortion_lowest[magnitude & 0x7F];
}

inline int32_t RefinementDistortion(int32_t magnitude, int32_t bit_position)
{
    // At position 6 or lower there is nothing to shift out, so the low seven bits index a separate
    // table.
    if (bit_position > 6) return TIER1_TABLES.refinement_distortion[(magnitude >> (bit_position - 6)) & 0x7F];
    return TIER1_TABLES.refinement_distortion_lowest[magnitude & 0x7F];
}

}  // namespace korvax
