// Marker codes of ISO/IEC 15444-1 Annex A.
#pragma once

#include <cstdint>
#include <string>

namespace korvax {

constexpr int32_t MARKER_SOC = 0xFF4F;
constexpr int32_t MARKER_CAP = 0xFF50;  // extended capabilities (ISO/IEC 15444-2, -15)
constexpr int32_t MARKER_SIZ = 0xFF51;
constexpr int32_t MARKER_COD = 0xFF52;
constexpr int32_t MARKER_COC = 0xFF53;
constexpr int32_t MARKER_TLM = 0xFF55;
constexpr int32_t MARKER_PLM = 0xFF57;
constexpr int32_t MARKER_PLT = 0xFF58;
constexpr int32_t MARKER_QCD = 0xFF5C;
constexpr int32_t MARKER_QCC = 0xFF5D;
constexpr int32_t MARKER_RGN = 0xFF5E;
constexpr int32_t MARKER_POC = 0xFF5F;
constexpr int32_t MARKER_PPM = 0xFF60;
constexpr int32_t MARKER_PPT = 0xFF61;
constexpr int32_t MARKER_CRG = 0xFF63;
constexpr int32_t MARKER_COM = 0xFF64;
constexpr int32_t MARKER_SOT = 0xFF90;
constexpr int32_t MARKER_SOP = 0xFF91;
constexpr int32_t MARKER_EPH = 0xFF92;
constexpr int32_t MARKER_SOD = 0xFF93;
constexpr int32_t MARKER_EOC = 0xFFD9;

// Codes FF30 to FF3F are markers without a segment.
constexpr int32_t MARKER_NO_SEGMENT_FIRST = 0xFF30;
constexpr int32_t MARKER_NO_SEGMENT_LAST = 0xFF3F;

// "SIZ", "COD", ..., or "FFxx" for codes without a name.
std::string MarkerName(int32_t code);
// A 16-bit field as four hexadecimal digits ("FF4F", "4000").
std::string Hex16(int32_t value);

}  // namespace korvax
