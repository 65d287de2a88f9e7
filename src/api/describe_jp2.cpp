// The JP2 boxes in the codestream description: one line per box for
// `korvax info`, and the "jp2" object of its JSON. Texts taken from the
// file (XML, URLs, XMP) are shown as printable ASCII only, so that the JSON
// stays valid UTF-8 whatever the bytes.
#include <cstdio>

#include "api/json_writer.h"
#include "korvax/describe.h"

namespace korvax {
namespace {

// Characters shown of a text from the file unless the caller gives its own limit, as the XML line
// of Jp2Lines does.
constexpr size_t TEXT_PREVIEW = 160;

// Makes one output character of each input byte, so the result is printable ASCII of at most limit
// characters plus the three dots.
std::string Printable(const std::string& text, size_t limit = TEXT_PREVIEW)
{
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up compare as large values, and it is
    // a copy, so changing it leaves the text alone.
    for (unsigned char c : text) {
        // Tested before a character is added: a text of exactly limit characters is shown whole,
        // and the dots appear only when something was cut.
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return out;
}

// Gives 32 lower-case digits without dashes, the bytes in stored order.
std::string Hex(const std::array<uint8_t, 16>& id)
{
    std::string text;
    // Two digits and the terminating zero that snprintf writes.
    char digits[3];
    for (uint8_t b : id) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        text += digits;
    }
    return text;
}

std::string DepthText(uint8_t depth)
{
    // 255 must be caught first: the formula below would read it as 128-bit signed.
    if (depth == 255) return "per component";
    // The low seven bits hold the depth less one and the top bit the sign: 7 gives "8-bit" and
    // 0x87 gives "8-bit signed".
    return std::to_string((depth & 0x7F) + 1) + "-bit" + (depth & 0x80 ? " signed" : "");
}

std::string ChannelType(uint16_t type)
{
    switch (type) {
    case JP2_CHANNEL_COLOUR: return "colour";
    case JP2_CHANNEL_OPACITY: return "opacity";
    case JP2_CHANNEL_PREMULTIPLIED_OPACITY: return "premultiplied opacity";
    case JP2_CHANNEL_UNSPECIFIED: return "unspecified";
    }
    // Numbers without a case are shown as they are, so an unfamiliar channel type still appears in
    // the description.
    return "type " + std::to_string(type);
}

std::string Association(uint16_t association)
{
    // The two special values are tested first; any other number refers to a colour, so 2 gives
    // "colour 2".
    if (association == JP2_ASSOCIATION_WHOLE_IMAGE) return "whole image";
    if (association == JP2_ASSOCIATION_NONE) return "none";
    return "colour " + std::to_string(association);
}

// An ICC profile's header holds the device class in bytes 12 to 15 and the colour space in bytes
// 16 to 19, each as four characters: a display profile for RGB gives "mntr RGB ", with the padding
// space kept.
std::string IccClass(const std::vector<uint8_t>& icc)
{
    // Keeps the reads below, which go up to byte 19, inside the profile; a shorter or empty one is
    // shown as "?".
    if (icc.size() < 24) return "?";
    return Printable(std::string(icc.begin() + 12, icc.begin() + 16)) + " " +
           Printable(std::string(icc.begin() + 16, icc.begin() + 20));
}

std::string ResolutionText(const Jp2Resolution& r)
{
    // One inch is 0.0254 metres, so 2835 points per metre are shown as 72.0 per inch. The size
    // passed to snprintf keeps the text within this array.
    char text[96];
    // Grid points per metre; per inch as people know them.
    std::snprintf(text, sizeof text, "%.4g x %.4g per metre (%.1f x %.1f per inch)", r.Horizontal(), r.Vertical(),
                  r.Horizontal() * 0.0254, r.Vertical() * 0.0254);
    return text;
}

}  // namespace

std::string ColourSpaceName(uint32_t enumerated)
{
    switch (enumerated) {
    case JP2_COLOUR_SRGB: return "sRGB";
    case JP2_COLOUR_GREYSCALE: return "greyscale";
    case JP2_COLOUR_SYCC: return "sYCC";
    }
    // Keeps the number of a colour space that has no name here, so 99 gives "enumerated 99".
    return "enumerated " + std::to_string(enumerated);
}

// The one-line text of a colour specification, used both by Jp2Lines and as the "text" field in
// the JSON. Method 1 names an enumerated space, 2 and 3 describe a profile, and others show only
// the method and the number of bytes.
std::string ColourText(const Jp2Colour& c)
{
    std::string text;
    if (c.method == 1) text = ColourSpaceName(c.enumerated);
    else if (c.method == 2 || c.method == 3)
        text = std::string(c.method == 2 ? "restricted ICC" : "ICC") + " profile, " + std::to_string(c.icc.size()) +
               " bytes (" + IccClass(c.icc) + ")";
    else text = "method " + std::to_string(c.method) + ", " + std::to_string(c.icc.size()) + " bytes";
    // Both numbers are given as soon as either is not 0; when both are 0 the text ends without
    // them.
    if (c.precedence != 0 || c.approximation != 0)
        text += ", precedence " + std::to_string(c.precedence) + ", approximation " + std::to_string(c.approximation);
    return text;
}

// Returns label and text pairs in display order. A label can occur several times, for example once
// for each colour or channel, so the pairs are not a map.
std::vector<std::pair<std::string, std::string>> Jp2Lines(const Jp2Metadata& m)
{
    std::vector<std::pair<std::string, std::string>> lines;
    // Without JP2 boxes there are no lines at all, not even the box list.
    if (!m.present) return lines;
    std::string boxes;
    // A slash marks a box that lies inside another, as in "jp2h /ihdr". It is one slash at any
    // depth.
    for (const Jp2BoxEntry& b : m.boxes) boxes += (boxes.empty() ? "" : " ") + std::string(b.depth > 0 ? "/" : "") + b.type;
    lines.push_back({"boxes", boxes});
    std::string brand = m.brand;
    for (const std::string& c : m.compatible) brand += (c == m.compatible.front() ? ", compatible " : " ") + c;
    lines.push_back({"file type", brand});
    if (m.has_header)
        lines.push_back({"image header", std::to_string(m.width) + " x " + std::to_string(m.height) + ", " +
                                             std::to_string(m.components) + " components, " + DepthText(m.depth) +
                                             (m.colour_unknown ? ", colour space unknown" : "") +
                                             (m.has_ipr ? ", intellectual property box" : "")});
    // Depths of the single components, present apart from the header's one depth, which may say
    // "per component" instead of a number.
    if (!m.component_depths.empty()) {
        std::string depths;
        for (uint8_t d : m.component_depths) depths += (depths.empty() ? "" : ", ") + DepthText(d);
        lines.push_back({"bits", depths});
    }
    for (const Jp2Colour& c : m.colours) lines.push_back({"colour", ColourText(c)});
    if (m.has_palette) {
        std::string columns;
        // Precision and sign are parallel lists indexed by column, so each needs an entry for
        // every column. Three 8-bit columns of 256 entries give "256 entries of 8-bit, 8-bit,
        // 8-bit".
        for (int32_t c = 0; c < m.palette.Columns(); ++c)
            columns += (c ? ", " : "") + std::to_string(m.palette.precision[static_cast<size_t>(c)]) + "-bit" +
                       (m.palette.is_signed[static_cast<size_t>(c)] ? " signed" : "");
        lines.push_back({"palette", std::to_string(m.palette.entries) + " entries of " + columns});
    }
    if (!m.mappings.empty()) {
        std::string text;
        // Type 1 sends a component through a palette column, so one component can appear several
        // times: "component 0 through column 0, component 0 through column 1". For any other type
        // the column is not shown.
        for (const Jp2Mapping& map : m.mappings)
            text += (text.empty() ? "" : ", ") + std::string("component ") + std::to_string(map.component) +
                    (map.type == 1 ? " through column " + std::to_string(map.column) : " direct");
        lines.push_back({"mapping", text});
    }
    for (const Jp2Channel& c : m.channels)
        lines.push_back({"channel", std::to_string(c.channel) + ": " + ChannelType(c.type) + ", " + Association(c.association)});
    if (m.capture.present) lines.push_back({"capture res.", ResolutionText(m.capture)});
    if (m.display.present) lines.push_back({"display res.", ResolutionText(m.display)});
    // The size is that of the whole text, while the preview is cut to 60 characters to suit a
    // single line.
    for (const std::string& xml : m.xml) lines.push_back({"XML", std::to_string(xml.size()) + " bytes: " + Printable(xml, 60)});
    // An XMP packet is recognised by its identifier and named; other identifiers are shown in hex.
    // The data itself is only counted.
    for (const Jp2Uuid& u : m.uuids)
        lines.push_back({"UUID", (u.id == XMP_UUID ? std::string("XMP packet, ") : Hex(u.id) + ", ") +
                                     std::to_string(u.data.size()) + " bytes"});
    if (!m.ipr.empty()) lines.push_back({"IPR", std::to_string(m.ipr.size()) + " bytes"});
    // Either part is enough for the line, so a URL without identifiers gives "0 UUIDs" and the
    // URL.
    if (!m.uuid_list.empty() || !m.url.empty())
        lines.push_back({"UUID info", std::to_string(m.uuid_list.size()) + " UUIDs, URL \"" + Printable(m.url) + "\""});
    for (const std::string& s : m.skipped) lines.push_back({"skipped", "unknown box " + s});
    if (!m.damage.empty()) lines.push_back({"box damage", m.damage});
    return lines;
}

// Adds the "jp2" key and its object to the object the caller has open; DescribeJson calls it only
// when boxes are present. Lists are written even when empty, whereas header, palette, resolutions
// and identifier information appear only if the file has them.
void WriteJp2Json(JsonWriter& json, const Jp2Metadata& m)
{
    json.Key("jp2");
    json.BeginObject();
    json.Field("brand", m.brand);
    json.Key("compatible");
    json.BeginArray();
    for (const std::string& c : m.compatible) json.Value(c);
    json.EndArray();
    json.Key("boxes");
    json.BeginArray();
    for (const Jp2BoxEntry& b : m.boxes) {
        json.BeginObject();
        json.Field("type", b.type);
        json.Field("offset", b.offset);
        json.Field("length", b.length);
        json.Field("depth", b.depth);
        json.Field("known", b.known);
        json.EndObject();
    }
    json.EndArray();
    if (m.has_header) {
        json.Key("header");
        json.BeginObject();
        json.Field("width", static_cast<int64_t>(m.width));
        json.Field("height", static_cast<int64_t>(m.height));
        json.Field("components", static_cast<int64_t>(m.components));
        json.Field("bits", DepthText(m.depth));
        json.Field("compression", static_cast<int64_t>(m.compression));
        json.Field("colour_unknown", m.colour_unknown != 0);
        json.Field("ipr", m.has_ipr != 0);
        json.EndObject();
    }
    json.Key("bits_per_component");
    json.BeginArray();
    for (uint8_t d : m.component_depths) json.Value(DepthText(d));
    json.EndArray();
    json.Key("colour");
    json.BeginArray();
    for (const Jp2Colour& c : m.colours) {
        json.BeginObject();
        json.Field("method", static_cast<int64_t>(c.method));
        // An entry has either "space" or "profile_bytes", never both. The byte count is also given
        // for methods that are not profiles, but the class only for 2 and 3.
        if (c.method == 1) json.Field("space", ColourSpaceName(c.enumerated));
        else json.Field("profile_bytes", static_cast<int64_t>(c.icc.size()));
        if (c.method == 2 || c.method == 3) json.Field("profile_class", IccClass(c.icc));
        json.Field("precedence", static_cast<int64_t>(c.precedence));
        json.Field("approximation", static_cast<int64_t>(c.approximation));
        json.Field("text", ColourText(c));
        json.EndObject();
    }
    json.EndArray();
    if (m.has_palette) {
        json.Key("palette");
        json.BeginObject();
        json.Field("entries", static_cast<int64_t>(m.palette.entries));
        json.Key("columns");
        json.BeginArray();
        for (int32_t c = 0; c < m.palette.Columns(); ++c) {
            json.BeginObject();
            json.Field("bits", static_cast<int64_t>(m.palette.precision[static_cast<size_t>(c)]));
            json.Field("signed", static_cast<bool>(m.palette.is_signed[static_cast<size_t>(c)]));
            json.EndObject();
        }
        json.EndArray();
        json.EndObject();
    }
    json.Key("component_mapping");
    json.BeginArray();
    for (const Jp2Mapping& map : m.mappings) {
        json.BeginObject();
        json.Field("component", static_cast<int64_t>(map.component));
        json.Field("type", map.type == 1 ? "palette" : "direct");
        // The column is written for direct mappings too, unlike in the text line, so a reader of
        // the JSON should look at "type" first.
        json.Field("column", static_cast<int64_t>(map.column));
        json.EndObject();
    }
    json.EndArray();
    json.Key("channels");
    json.BeginArray();
    for (const Jp2Channel& c : m.channels) {
        json.BeginObject();
        json.Field("channel", static_cast<int64_t>(c.channel));
        json.Field("type", ChannelType(c.type));
        json.Field("association", Association(c.association));
        json.EndObject();
    }
    json.EndArray();
    // Both resolutions have the same fields, so one loop writes them under different keys. The
    // first pair spells out its type because the list's element type is deduced from it; the
    // pointers avoid copying the records.
    for (const auto& [key, r] : {std::pair<const char*, const Jp2Resolution*>{"capture_resolution", &m.capture},
                                 {"display_resolution", &m.display}}) {
        if (!r->present) continue;
        json.Key(key);
        json.BeginObject();
        json.Field("horizontal_per_metre", r->Horizontal());
        json.Field("vertical_per_metre", r->Vertical());
        json.EndObject();
    }
    json.Key("xml");
    json.BeginArray();
    for (const std::string& xml : m.xml) {
        json.BeginObject();
        json.Field("bytes", static_cast<int64_t>(xml.size()));
        // Uses the default limit of 160 characters, longer than in the text line; "bytes" still
        // tells the full size.
        json.Field("text", Printable(xml));
        json.EndObject();
    }
    json.EndArray();
    json.Key("uuid");
    json.BeginArray();
    for (const Jp2Uuid& u : m.uuids) {
        json.BeginObject();
        // The identifier is written even for XMP, which the text line replaces by a name; the
        // "xmp" flag carries that instead.
        json.Field("id", Hex(u.id));
        json.Field("bytes", static_cast<int64_t>(u.data.size()));
        json.Field("xmp", u.id == XMP_UUID);
        json.EndObject();
    }
    json.EndArray();
    // Written in every case: 0 stands for no intellectual property data.
    json.Field("ipr_bytes", static_cast<int64_t>(m.ipr.size()));
    if (!m.uuid_list.empty() || !m.url.empty()) {
        json.Key("uuid_info");
        json.BeginObject();
        json.Key("uuids");
        json.BeginArray();
        for (const auto& id : m.uuid_list) json.Value(Hex(id));
        json.EndArray();
        json.Field("url", Printable(m.url));
        json.EndObject();
    }
    json.Key("skipped");
    json.BeginArray();
    for (const std::string& s : m.skipped) json.Value(s);
    json.EndArray();
    // Appears only if the box reader noted damage, so the key's absence means that none was
    // recorded.
    if (!m.damage.empty()) json.Field("damage", m.damage);
    json.EndObject();
}

}  // namespace korvax
