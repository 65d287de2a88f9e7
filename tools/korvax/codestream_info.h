// The structure of a JPEG 2000 codestream, read marker by marker without
// decoding any packet: what `korvax info` prints and what the decode command
// looks at to choose its way through the library.
//
// The walk trusts no byte: every segment length is checked against the bytes
// left and against what its fields need, and the walk stops at the first
// inconsistency, recording where (the structure read so far stays valid).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvax::tool {

enum class Container { NONE, CODESTREAM, SCRAMBLED, JP2 };

struct ComponentInfo {
    int32_t precision = 0;
    bool is_signed = false;
    int32_t dx = 1;
    int32_t dy = 1;
};

// COD (component -1) or COC, from the main header or a tile-part header.
struct CodingStyleInfo {
    int32_t component = -1;
    int32_t scod = 0;  // COD only: precincts 0x01, SOP 0x02, EPH 0x04
    int32_t progression = 0;  // COD only
    int32_t layers = 0;  // COD only
    int32_t mct = 0;  // COD only
    bool explicit_precincts = false;
    int32_t levels = 0;
    int32_t cblk_width_exp = 0;  // xcb + 2
    int32_t cblk_height_exp = 0;
    int32_t cblk_style = 0;
    int32_t transform = 0;  // 1: reversible 5/3, 0: irreversible 9/7
    std::vector<int32_t> precincts;  // per resolution: PPx in the low nibble, PPy in the high
};

// QCD (component -1) or QCC.
struct QuantisationInfo {
    int32_t component = -1;
    int32_t style = 0;  // 0 none, 1 scalar derived, 2 scalar expounded
    int32_t guard_bits = 0;
    int32_t step_count = 0;
};

struct MarkerCount {
    int32_t code = 0;
    int32_t count = 0;
};

struct CodestreamInfo {
    Container container = Container::NONE;
    uint8_t scramble_key = 0;  // SCRAMBLED only
    int64_t file_bytes = 0;
    int64_t codestream_offset = 0;
    int64_t codestream_bytes = 0;  // up to and with EOC once it was read
    int64_t trailing_bytes = 0;  // after EOC (old bytes of a longer file)

    bool siz_read = false;
    int32_t rsiz = 0;
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int64_t tile_width = 0, tile_height = 0, tile_x0 = 0, tile_y0 = 0;
    int64_t tiles_wide = 0, tiles_high = 0;
    std::vector<ComponentInfo> components;

    bool cod_read = false;
    CodingStyleInfo cod;  // the main header's COD
    std::vector<CodingStyleInfo> cocs;  // main-header COC segments
    bool qcd_read = false;
    QuantisationInfo qcd;
    std::vector<QuantisationInfo> qccs;
    int32_t roi_shifts = 0;  // RGN segments anywhere
    int32_t poc_entries = 0;  // the most entries of one POC segment
    std::string comment;  // the first COM segment with Latin-1 text, printable only

    std::vector<MarkerCount> markers;  // in the order of first appearance
    int32_t tile_parts = 0;
    int32_t tiles_seen = 0;  // distinct tile indices among the tile-parts
    int32_t tile_header_styles = 0;  // COD/COC/QCD/QCC/RGN/POC in tile-part headers
    bool eoc_read = false;

    // Features of the codestream this decoder refuses, one phrase each.
    std::vector<std::string> unsupported;
    // Empty when the walk reached EOC; otherwise what was wrong and where.
    std::string damage;

    int64_t Width() const { return x1 - x0; }
    int64_t Height() const { return y1 - y0; }
};

// Finds the codestream in a file's bytes (scrambled with any key, plain, or
// inside a JP2 file's contiguous codestream box) and walks it.
CodestreamInfo InspectFile(const std::vector<uint8_t>& file_bytes);
// Walks a plain codestream.
CodestreamInfo InspectCodestream(const uint8_t* data, int64_t size);

// "SIZ", "COD", ..., or "FFxx" for codes without a name.
std::string MarkerName(int32_t code);
// "LRCP", "RLCP", "RPCL", "PCRL", "CPRL", or "unknown (N)".
std::string ProgressionName(int32_t progression);
// The code-block style flags as words ("none", "termination on every pass, ...").
std::string CodeBlockStyleText(int32_t style);
// Whether KORVAX_READ can hand the image to a host as an interleaved frame:
// three unsigned components of equal sub-sampling and a precision of 8 or 16.
bool IsFrameExportable(const CodestreamInfo& info);

}  // namespace korvax::tool
