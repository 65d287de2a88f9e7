// The coding styles the encoder's settings and the descriptions name, with
// the values the codestream carries.
#pragma once

#include <cstdint>

namespace korvax {

// Code-block style flags (the SPcod / SPcoc code-block style byte).
constexpr int32_t CBLK_STYLE_BYPASS = 0x01;
constexpr int32_t CBLK_STYLE_RESET = 0x02;
constexpr int32_t CBLK_STYLE_TERMINATE_ALL = 0x04;
constexpr int32_t CBLK_STYLE_VERTICALLY_CAUSAL = 0x08;
constexpr int32_t CBLK_STYLE_PREDICTABLE = 0x10;
constexpr int32_t CBLK_STYLE_SEGMENTATION = 0x20;

// Scod bits.
constexpr int32_t CODING_STYLE_PRECINCTS = 0x01;
constexpr int32_t CODING_STYLE_SOP = 0x02;
constexpr int32_t CODING_STYLE_EPH = 0x04;

// Progression orders, numbered as in COD.
constexpr int32_t PROGRESSION_LRCP = 0;
constexpr int32_t PROGRESSION_RLCP = 1;
constexpr int32_t PROGRESSION_RPCL = 2;
constexpr int32_t PROGRESSION_PCRL = 3;
constexpr int32_t PROGRESSION_CPRL = 4;

}  // namespace korvax
