// The structure of a JPEG 2000 file's codestream, read by the codec's own
// reader without decoding a packet: what `korvax info` prints, and what a
// program looks at before it decodes. The reader's checks and limits apply
// as in a decode; where it would refuse the file the description says why
// with the reader's words and keeps what was read before.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvax/container.h"
#include "korvax/jp2_boxes.h"
#include "korvax/outcome.h"
#include "korvax/styles.h"

namespace korvax {

struct ComponentDescription {
    int32_t precision = 0;
    bool is_signed = false;
    int32_t dx = 1;
    int32_t dy = 1;
};

// COD (component -1) or COC of the main header.
struct CodingStyleDescription {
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

// QCD (component -1) or QCC of the main header.
struct QuantisationDescription {
    int32_t component = -1;
    int32_t style = 0;  // 0 none, 1 scalar derived, 2 scalar expounded
    int32_t guard_bits = 0;
    int32_t step_count = 0;
};

struct MarkerCount {
    int32_t code = 0;
    int32_t count = 0;
};

struct CodestreamDescription {
    ContainerKind container = ContainerKind::NONE;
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
    std::vector<ComponentDescription> components;

    bool cod_read = false;
    CodingStyleDescription cod;  // the main header's COD
    std::vector<CodingStyleDescription> cocs;  // main-header COC segments
    bool qcd_read = false;
    QuantisationDescription qcd;
    std::vector<QuantisationDescription> qccs;
    int32_t roi_shifts = 0;  // RGN segments anywhere
    int32_t poc_entries = 0;  // the most entries of one POC segment
    std::string comment;  // the first COM segment with Latin-1 text, printable only

    std::vector<MarkerCount> markers;  // accepted markers, in the order of first appearance
    int32_t tile_parts = 0;
    int32_t tiles_seen = 0;  // distinct tile indices among the tile-parts
    int32_t tile_header_styles = 0;  // COD/COC/QCD/QCC/RGN/POC in tile-part headers
    bool eoc_read = false;

    // What the decoder refuses although the codestream is sound: features it
    // does not decode and its limits, one text each.
    std::vector<std::string> unsupported;
    // Empty when the reader accepted everything up to EOC; otherwise what is
    // wrong and where. The description holds what was read before.
    std::string damage;

    // A JP2 file's boxes (jp2.present false for other containers).
    Jp2Metadata jp2;

    int64_t Width() const { return x1 - x0; }
    int64_t Height() const { return y1 - y0; }
};

// Describes a file's codestream: scrambled with any key, plain, or a JP2
// file's codestream box. The outcome is the decoder's verdict on the headers:
// NONE when it would decode them, else the reason and text of its refusal
// (the first damage, or every unsupported feature). The packets are not
// read, so a sound description does not promise sound packet data.
Outcome Describe(std::span<const uint8_t> file_bytes, CodestreamDescription& out);

// The description as one JSON object, the form of `korvax info --json`;
// file_name, when given, comes first as "file".
std::string DescribeJson(const CodestreamDescription& description, std::string_view file_name = {});

// Names for the description's codes, shared by its text and JSON forms.
// "SIZ", "COD", ..., or "FFxx" for codes without a name.
std::string MarkerName(int32_t code);
// "LRCP", "RLCP", "RPCL", "PCRL", "CPRL", or "unknown (N)".
std::string ProgressionName(int32_t progression);
// The code-block style flags as words ("none", "termination on every pass, ...").
std::string CodeBlockStyleText(int32_t style);
// "none", "scalar derived", "scalar expounded".
const char* QuantisationName(int32_t style);
// "none", "RCT (reversible)", "ICT (irreversible)", or why a signalled one
// cannot apply.
std::string ComponentTransformName(const CodestreamDescription& description);
// "sRGB", "greyscale", "sYCC" or "enumerated N"; a colour box in words.
std::string ColourSpaceName(uint32_t enumerated);
std::string ColourText(const Jp2Colour& colour);
// The JP2 boxes as labelled lines for `korvax info` ("colour", "sRGB"):
// every box, what each known one says, the unknown ones skipped, damage.
std::vector<std::pair<std::string, std::string>> Jp2Lines(const Jp2Metadata& metadata);
struct JsonWriter;
// The "jp2" object of DescribeJson.
void WriteJp2Json(JsonWriter& json, const Jp2Metadata& metadata);

}  // namespace korvax
