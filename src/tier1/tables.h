// The coefficient flag word, the 19 MQ contexts of tier-1 coding and the
// lookup tables that turn a flag word into a context, a sign prediction or a
// distortion estimate (ISO/IEC 15444-1 Annex D, Tables D.1 to D.4).
#pragma once

#include <cstdint>

namespace korvax {

// Bits 0-7: which of the eight neighbours are significant; bits 8-11: which
// of the four direct neighbours are significant and negative; bits 12-14:
// the coefficient itself.
constexpr uint32_t FLAG_NE_SIGNIFICANT = 0x0001;
constexpr uint32_t FLAG_SE_SIGNIFICANT = 0x0002;
constexpr uint32_t FLAG_SW_SIGNIFICANT = 0x0004;
constexpr uint32_t FLAG_NW_SIGNIFICANT = 0x0008;
constexpr uint32_t FLAG_N_SIGNIFICANT = 0x0010;
constexpr uint32_t FLAG_E_SIGNIFICANT = 0x0020;
constexpr uint32_t FLAG_S_SIGNIFICANT = 0x0040;
constexpr uint32_t FLAG_W_SIGNIFICANT = 0x0080;
constexpr uint32_t FLAG_N_NEGATIVE = 0x0100;
constexpr uint32_t FLAG_E_NEGATIVE = 0x0200;
constexpr uint32_t FLAG_S_NEGATIVE = 0x0400;
constexpr uint32_t FLAG_W_NEGATIVE = 0x0800;
constexpr uint32_t FLAG_SIGNIFICANT = 0x1000;
constexpr uint32_t FLAG_REFINED = 0x2000;
constexpr uint32_t FLAG_VISITED = 0x4000;
constexpr uint32_t FLAG_NEIGHBOURS = 0x00FF;

// MQ contexts: 0 run length, 1-9 zero coding (Table D.1 labels plus 1),
// 10-12 refinement (Table D.4 labels minus 4), 13-17 sign (Table D.3
// labels plus 4), 18 uniform.
constexpr int32_t CONTEXT_RUN_LENGTH = 0;
constexpr int32_t CONTEXT_ZERO_CODING_FIRST = 1;
constexpr int32_t CONTEXT_REFINEMENT_FIRST = 10;
constexpr int32_t CONTEXT_SIGN_FIRST = 13;
constexpr int32_t CONTEXT_UNIFORM = 18;
constexpr int32_t TIER1_CONTEXTS = 19;

// Tier-1 orientations: 0 LL, 1 LH (high-pass vertically), 2 HL (high-pass
// horizontally), 3 HH.
constexpr int32_t TIER1_ORIENTATIONS = 4;

// Distortion entries carry 13 fractional bits.
constexpr int32_t DISTORTION_FRACTION_BITS = 13;

struct Tier1Tables {
    int32_t zero_coding_contexts[TIER1_ORIENTATIONS * 256];  // o * 256 + (f & 0xFF)
    int32_t sign_contexts[256];  // (f >> 4) & 0xFF
    int32_t sign_predictions[256];  // (f >> 4) & 0xFF
    int32_t refinement_contexts[4096];  // ((f >> 13) & 1) * 2048 + (f & 0xFF)
    // Indexed by the current bit-plane's magnitude bit and the six below.
    int32_t significance_distortion[128];
    int32_t significance_distortion_lowest[128];
    int32_t refinement_distortion[128];
    int32_t refinement_distortion_lowest[128];
};

// The tables, built from their rules at compile time (tables.cpp); the
// passes index them directly.
extern const Tier1Tables TIER1_TABLES;

}  // namespace korvax
