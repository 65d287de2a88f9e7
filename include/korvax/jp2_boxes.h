// The boxes of a JP2 file (ISO/IEC 15444-1 Annex I) beside its codestream:
// read whole into a record that `korvax info`, the bindings and the picture
// output use, and written from one by the encoder's JP2 wrapper. Every box
// is hostile input: lengths are checked against their parent, counts
// against the bytes that hold them, and a well-formed box of an unknown
// type is skipped and listed, never refused.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvax {

// Enumerated colour spaces of the colour box.
constexpr uint32_t JP2_COLOUR_SRGB = 16;
constexpr uint32_t JP2_COLOUR_GREYSCALE = 17;
constexpr uint32_t JP2_COLOUR_SYCC = 18;

// Channel types and associations of the channel definition box.
constexpr uint16_t JP2_CHANNEL_COLOUR = 0;
constexpr uint16_t JP2_CHANNEL_OPACITY = 1;
constexpr uint16_t JP2_CHANNEL_PREMULTIPLIED_OPACITY = 2;
constexpr uint16_t JP2_CHANNEL_UNSPECIFIED = 65535;
constexpr uint16_t JP2_ASSOCIATION_WHOLE_IMAGE = 0;
constexpr uint16_t JP2_ASSOCIATION_NONE = 65535;

struct Jp2Colour {
    int32_t method = 1;  // 1 enumerated, 2 restricted ICC, 3 any ICC, 4 vendor
    int32_t precedence = 0;
    int32_t approximation = 0;
    uint32_t enumerated = 0;  // method 1
    std::vector<uint8_t> icc;  // methods 2 and 3: the profile
};

struct Jp2Channel {
    uint16_t channel = 0;
    uint16_t type = JP2_CHANNEL_COLOUR;
    uint16_t association = 0;
};

// One output channel of a palette file: a component as it is (type 0) or
// mapped through the palette's column (type 1).
struct Jp2Mapping {
    uint16_t component = 0;
    uint8_t type = 0;
    uint8_t column = 0;
};

struct Jp2Palette {
    int32_t entries = 0;
    std::vector<int32_t> precision;  // per column, 1 to 38
    std::vector<bool> is_signed;
    std::vector<int64_t> values;  // entries x columns, row by row
    int32_t Columns() const { return static_cast<int32_t>(precision.size()); }
};

// Grid points per metre: (numerator / denominator) x 10^exponent.
struct Jp2Resolution {
    bool present = false;
    uint16_t vertical_numerator = 0, vertical_denominator = 0;
    uint16_t horizontal_numerator = 0, horizontal_denominator = 0;
    int8_t vertical_exponent = 0, horizontal_exponent = 0;
    double Vertical() const;
    double Horizontal() const;
};

// A resolution box's fields for x and y grid points per metre: each as a
// numerator below 2^16 over 1 times a power of ten. Not present when either
// is not above 0.
Jp2Resolution ResolutionPerMetre(double x, double y);

struct Jp2Uuid {
    std::array<uint8_t, 16> id{};
    std::vector<uint8_t> data;
};

// A box as found: its type, where it starts, its length and how deep in
// superboxes it lies (0 for the file's own).
struct Jp2BoxEntry {
    std::string type;  // four characters, unprintable ones as '?'
    int64_t offset = 0;
    int64_t length = 0;
    int32_t depth = 0;
    bool known = true;
};

struct Jp2Metadata {
    bool present = false;  // a JP2 file (the signature box) was read
    std::string brand;  // of the file type box
    uint32_t minor_version = 0;
    std::vector<std::string> compatible;

    bool has_header = false;  // the image header box
    uint32_t width = 0, height = 0;
    uint16_t components = 0;
    uint8_t depth = 0;  // BPC: precision - 1 (+128 signed), 255: see the bits per component box
    uint8_t compression = 7;
    uint8_t colour_unknown = 0;
    uint8_t has_ipr = 0;
    std::vector<uint8_t> component_depths;  // the bits per component box

    std::vector<Jp2Colour> colours;  // every colour box, in order
    bool has_palette = false;
    Jp2Palette palette;
    std::vector<Jp2Mapping> mappings;
    std::vector<Jp2Channel> channels;  // the channel definition box
    Jp2Resolution capture, display;
    std::vector<std::string> xml;  // the XML boxes' text
    std::vector<Jp2Uuid> uuids;
    std::vector<uint8_t> ipr;  // the intellectual property box's contents
    std::vector<std::array<uint8_t, 16>> uuid_list;  // uinf's ulst
    std::string url;  // uinf's url
    bool has_uuid_info = false;

    std::vector<Jp2BoxEntry> boxes;
    // Boxes of types this reader does not know, skipped: "type at offset".
    std::vector<std::string> skipped;
    // A box structure that breaks the rules (the first fault): the boxes
    // before it are kept. A file cut in its codestream box is not damaged
    // here: the codestream reader says what is missing.
    std::string damage;
    int64_t codestream_offset = -1, codestream_length = 0;
};

// The XMP packet's box: a uuid box with this id.
extern const std::array<uint8_t, 16> XMP_UUID;

// Reads every box of a JP2 file's bytes; metadata.present is false for
// bytes without the signature box.
void ReadJp2Boxes(std::span<const uint8_t> file, Jp2Metadata& metadata);

// The XMP packet of the uuid boxes, or empty.
std::string XmpOf(const Jp2Metadata& metadata);

// What the encoder's JP2 wrapper carries beside the image's own header: a
// colour box (an ICC profile that qualifies as restricted, method 2, else
// the enumerated space), channel definitions, resolution and XMP.
struct Jp2Extras {
    std::vector<uint8_t> icc;  // empty: the enumerated space of the components
    bool alpha = false;  // the last component is opacity of the whole image
    bool premultiplied = false;  // that opacity is premultiplied
    Jp2Resolution capture, display;
    std::string xmp;  // empty: none
    std::vector<std::string> xml;
};

// Whether an ICC profile may go in a restricted ICC colour box (method 2):
// a monochrome input profile for one colour channel, a three-component
// matrix-based input or display profile for three (checked by its header
// class and colour space and its tags: grey TRC, or the three colorant and
// TRC tags). why receives the reason when it does not.
bool IsRestrictedIcc(std::span<const uint8_t> profile, int32_t colour_channels, std::string& why);

}  // namespace korvax
