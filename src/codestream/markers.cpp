/*
 * Turns marker codes and 16-bit header fields into short text. A code without a table entry falls
 * back to its four hexadecimal digits, so every value gets a printable name.
 */
#include "codestream/markers.h"

#include <cstdio>

namespace korvax {

std::string MarkerName(int32_t code)
{
    static const struct {
        int32_t code;
        const char* name;
    } NAMES[] = {{MARKER_SOC, "SOC"}, {MARKER_CAP, "CAP"}, {MARKER_SIZ, "SIZ"}, {MARKER_COD, "COD"},
                 {MARKER_COC, "COC"}, {MARKER_TLM, "TLM"}, {MARKER_PLM, "PLM"}, {MARKER_PLT, "PLT"},
                 {MARKER_QCD, "QCD"}, {MARKER_QCC, "QCC"}, {MARKER_RGN, "RGN"}, {MARKER_POC, "POC"},
                 {MARKER_PPM, "PPM"}, {MARKER_PPT, "PPT"}, {MARKER_CRG, "CRG"}, {MARKER_COM, "COM"},
                 {MARKER_SOT, "SOT"}, {MARKER_SOP, "SOP"}, {MARKER_EPH, "EPH"}, {MARKER_SOD, "SOD"},
                 {MARKER_EOC, "EOC"}};
    for (const auto& n : NAMES) {
        if (n.code == code) return n.name;
    }
    return Hex16(code);
}

std::string Hex16(int32_t value)
{
    char hex[8];
    // The mask limits the text to four digits, which fit with their terminator; 0x51 gives "0051".
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(value) & 0xFFFF);
    return hex;
}

}  // namespace korvax
