// The codestream description: the records the codestream reader makes of
// the headers, without a decode. The reader checks every segment before it
// records it, so the description shows only fields of sound segments.
#include "korvax/describe.h"

#include <memory>

#include "api/json_writer.h"
#include "codestream/context.h"
#include "codestream/markers.h"
#include "codestream/parsed.h"
#include "codestream/reader.h"

namespace korvax {
namespace {

// The description's record of a COD or COC segment as the reader read it.
CodingStyleDescription DescribeCodingStyle(const CodingStyleRecord& r)
{
    // The fields are copied raw: the sizes stay exponents and scod and cblk_style stay bit masks.
    // They become sizes and names only when the JSON is written.
    CodingStyleDescription d;
    d.component = r.component;
    d.scod = r.scod;
    d.progression = r.progression;
    d.layers = r.layers;
    d.mct = r.mct;
    d.explicit_precincts = r.explicit_precincts;
    d.levels = r.levels;
    d.cblk_width_exp = r.cblk_width_exp;
    d.cblk_height_exp = r.cblk_height_exp;
    d.cblk_style = r.cblk_style;
    d.transform = r.transform;
    d.precincts = r.precincts;
    return d;
}

// The values are given by position, so their order must follow the order of
// QuantisationDescription's fields. The braces refuse a narrowing conversion at compile time.
QuantisationDescription DescribeQuantisation(const QuantisationRecord& r)
{
    return QuantisationDescription{r.component, r.style, r.guard_bits, r.step_count};
}

// What the reader's records say of the codestream.
void DescribeRecords(const ParsedCodestream& parsed, const Image& image, const CodingParameters& params,
                     CodestreamDescription& out)
{
    // Image and parameters mean something only once the SIZ segment has been read. Without it
    // these fields keep the defaults Describe gave them, and siz_read stays false so that
    // DescribeJson leaves the geometry out.
    if (parsed.siz_read) {
        out.rsiz = parsed.rsiz;
        out.x0 = image.x0;
        out.y0 = image.y0;
        out.x1 = image.x1;
        out.y1 = image.y1;
        out.tile_width = params.tile_width;
        out.tile_height = params.tile_height;
        out.tile_x0 = params.grid_x0;
        out.tile_y0 = params.grid_y0;
        out.tiles_wide = params.tiles_wide;
        out.tiles_high = params.tiles_high;
        for (const ImageComponent& c : image.components)
            out.components.push_back({c.precision, c.is_signed != 0, c.dx, c.dy});
        out.siz_read = true;
    }
    out.cod_read = parsed.cod_read;
    if (parsed.cod_read) out.cod = DescribeCodingStyle(parsed.cod);
    // The lists here are appended to, not replaced, so out must arrive freshly reset, as Describe
    // hands it over.
    for (const CodingStyleRecord& coc : parsed.cocs) out.cocs.push_back(DescribeCodingStyle(coc));
    out.qcd_read = parsed.qcd_read;
    if (parsed.qcd_read) out.qcd = DescribeQuantisation(parsed.qcd);
    for (const QuantisationRecord& qcc : parsed.qccs) out.qccs.push_back(DescribeQuantisation(qcc));
    out.roi_shifts = parsed.roi_segments;
    out.poc_entries = parsed.most_poc_entries;
    out.comment = parsed.comment;
    for (const MarkerTally& m : parsed.markers) out.markers.push_back({m.code, m.count});
    out.tile_parts = parsed.tile_parts;
    out.tiles_seen = parsed.tiles_seen;
    out.tile_header_styles = parsed.tile_header_styles;
    out.eoc_read = parsed.eoc_read;
    // The EOC marker is two bytes long, so the codestream ends two bytes after its start: eoc_at
    // 998 gives 1000 bytes. This replaces the length Describe set beforehand, which stays when no
    // EOC was read.
    if (parsed.eoc_read) out.codestream_bytes = parsed.eoc_at + 2;
    // This assignment overwrites the list, so Describe may add the text of a refusal only after
    // this function has run.
    out.unsupported = parsed.unsupported;
}

// The separator goes in only once something has been joined, so "a" and "b" give "a; b", a single
// text stands alone and an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& texts)
{
    std::string joined;
    for (const std::string& t : texts) joined += (joined.empty() ? "" : "; ") + t;
    return joined;
}

// The JSON's word for the container. NONE has no case of its own and takes the default.
const char* ContainerKey(ContainerKind container)
{
    switch (container) {
    case ContainerKind::SCRAMBLED: return "scrambled";
    case ContainerKind::CODESTREAM: return "codestream";
    case ContainerKind::JP2: return "jp2";
    default: return "none";
    }
}

// Writes into whichever JSON object is open, so that the main coding style and each component's
// style show the same fields. The caller opens and closes that object.
void WriteCodingFields(JsonWriter& json, const CodingStyleDescription& style)
{
    json.Field("levels", style.levels);
    // Code-block sizes are held as full exponents: 6 gives 64. The shifted 1 is 64 bits wide,
    // matching the JSON number written.
    json.Field("codeblock_width", int64_t{1} << style.cblk_width_exp);
    json.Field("codeblock_height", int64_t{1} << style.cblk_height_exp);
    json.Field("codeblock_style", style.cblk_style);
    // Only transform 1 is named 5/3; every other value is shown as 9/7.
    json.Field("wavelet", style.transform == 1 ? "5/3" : "9/7");
    json.Key("precincts");
    json.BeginArray();
    // Each entry packs two exponents, the width's in the low four bits and the height's above
    // them: 0x87 is written as [128, 256]. A style without entries gives an empty array.
    for (int32_t p : style.precincts) {
        json.BeginArray();
        json.Value(int64_t{1} << (p & 0x0F));
        json.Value(int64_t{1} << (p >> 4));
        json.EndArray();
    }
    json.EndArray();
}

}  // namespace

// Fills out as far as the file can be understood, also on failure, so a caller can show a partial
// description beside the reason returned. Boxes are read first, then the codestream is found,
// unscrambled if need be, and parsed.
Outcome Describe(std::span<const uint8_t> file_bytes, CodestreamDescription& out)
{
    // Resetting first lets a caller reuse one description: nothing of an earlier file remains in
    // the lists that are appended to below.
    out = CodestreamDescription{};
    out.file_bytes = static_cast<int64_t>(file_bytes.size());
    // Offsets and lengths below are int32_t, so a larger size would not fit them. The size itself
    // is already recorded in file_bytes at this point.
    if (file_bytes.size() > static_cast<size_t>(INT32_MAX)) return {Reason::LIMIT, "file larger than 2 GiB"};
    try {
        int32_t offset = 0;
        int32_t length = 0;
        // The boxes are read before the codestream is looked for, because the test below for a
        // broken JP2 file needs jp2.present even when no codestream is found.
        ReadJp2Boxes(file_bytes, out.jp2);
        // Only a scrambled codestream is copied (to be made plain): the
        // others are read where they lie, so that describing a large mapped
        // file brings in the pages of its headers, not the whole file.
        std::vector<uint8_t> plain;
        out.container = FindCodestream(file_bytes, offset, length);
        if (out.container == ContainerKind::SCRAMBLED) {
            // FindCodestream's offset and length are passed on with the copy, and from here on
            // they are used with plain, not with the file's bytes. The copy is declared outside
            // this block because the parse below reads from it.
            plain.assign(file_bytes.begin(), file_bytes.end());
            UnwrapCodestream(plain, offset, length);
        }
        // Only the scrambled case puts bytes into plain, so its being empty selects the file's own
        // bytes.
        const uint8_t* const stream = plain.empty() ? file_bytes.data() : plain.data();
        if (out.container == ContainerKind::NONE && out.jp2.present) {
            // A JP2 file whose boxes break before the codestream's.
            out.container = ContainerKind::JP2;
            out.damage = out.jp2.damage;
            return {Reason::DAMAGED, out.damage};
        }
        // This comes after the JP2 test, which has already returned for files that have boxes but
        // no codestream that could be found.
        if (out.container == ContainerKind::NONE)
            return {Reason::NOT_JPEG2000, "no codestream, JP2 file or scrambled codestream"};
        // A plain codestream begins with the byte 0xFF, so XOR of the first scrambled byte with
        // 0xFF gives the key: a first byte of 0xF0 would mean key 0x0F. It must be taken from the
        // file's bytes, since the copy has been unscrambled by now.
        if (out.container == ContainerKind::SCRAMBLED) out.scramble_key = static_cast<uint8_t>(file_bytes[0] ^ 0xFF);
        out.codestream_offset = offset;
        // A provisional length, everything from the offset on; DescribeRecords narrows it when the
        // EOC marker was read.
        out.codestream_bytes = length;

        // A context of its own: describing touches no codec's state.
        auto context = std::make_unique<CodestreamContext>();
        Image image;
        CodingParameters params;
        ParsedCodestream& parsed = context->parsed;
        // How the parse ended is read from the context's refusal further down. The records are
        // described first, whatever that refusal says, so the segments read before a stop still
        // appear.
        ParseCodestream(*context, stream + offset, length, ParseRequest{}, image, params, parsed);
        DescribeRecords(parsed, image, params, out);
        // With 1010 bytes given and the EOC marker ending at 1000, 10 bytes trail. Without an EOC
        // the end is not known and the field keeps its default.
        if (out.eoc_read) out.trailing_bytes = length - out.codestream_bytes;
        const EscapeSignal& stop = context->refusal;
        // A limit or an unsupported feature does not mean the file is damaged, so its text joins
        // the unsupported list and the return below reports it. Any other reason counts as damage
        // and returns at once.
        if (stop.reason == Reason::LIMIT || stop.reason == Reason::UNSUPPORTED) {
            out.unsupported.push_back(stop.text);
        } else if (stop.reason != Reason::NONE) {
            out.damage = stop.text;
            return {stop.reason, stop.text};
        }
        // The list can hold entries although the parse was not refused, because the reader's
        // records bring their own. LIMIT is returned only if a limit stopped the parse; otherwise
        // the reason is UNSUPPORTED, with all the texts joined.
        if (!out.unsupported.empty())
            return {stop.reason == Reason::LIMIT ? Reason::LIMIT : Reason::UNSUPPORTED, Joined(out.unsupported)};
        return {};
    } catch (const std::bad_alloc&) {
        // Only failed allocation is turned into an outcome here; out keeps what had been filled in
        // before it.
        out.damage = "out of memory";
        return {Reason::LIMIT, "out of memory"};
    }
}

// Builds one JSON object in a fixed order of keys. Sections that depend on a segment are left out
// when it was not read, while counts, markers and the unsupported list are written regardless.
// Every Begin needs its matching End, since the helpers write into the object that is open.
std::string DescribeJson(const CodestreamDescription& d, std::string_view file_name)
{
    JsonWriter json;
    json.BeginObject();
    if (!file_name.empty()) json.Field("file", std::string(file_name));
    json.Field("container", ContainerKey(d.container));
    if (d.container == ContainerKind::SCRAMBLED) json.Field("scramble_key", d.scramble_key);
    json.Field("file_bytes", d.file_bytes);
    json.Field("codestream_bytes", d.codestream_bytes);
    if (d.siz_read) {
        json.Field("width", d.Width());
        json.Field("height", d.Height());
        json.Field("x0", d.x0);
        json.Field("y0", d.y0);
        json.Field("rsiz", d.rsiz);
        json.Key("tiles");
        json.BeginObject();
        json.Field("width", d.tile_width);
        json.Field("height", d.tile_height);
        json.Field("x0", d.tile_x0);
        json.Field("y0", d.tile_y0);
        json.Field("across", d.tiles_wide);
        json.Field("down", d.tiles_high);
        json.EndObject();
        json.Key("components");
        json.BeginArray();
        for (const ComponentDescription& c : d.components) {
            json.BeginObject();
            json.Field("precision", c.precision);
            json.Field("signed", c.is_signed);
            json.Field("dx", c.dx);
            json.Field("dy", c.dy);
            json.EndObject();
        }
        json.EndArray();
    }
    // Component styles are listed only together with the main one; that array is written even when
    // it is empty.
    if (d.cod_read) {
        json.Key("coding");
        json.BeginObject();
        json.Field("progression", ProgressionName(d.cod.progression));
        json.Field("layers", d.cod.layers);
        json.Field("component_transform", ComponentTransformName(d));
        json.Field("sop", (d.cod.scod & CODING_STYLE_SOP) != 0);
        json.Field("eph", (d.cod.scod & CODING_STYLE_EPH) != 0);
        // The shared fields land in the same "coding" object, after the ones that only the main
        // style has.
        WriteCodingFields(json, d.cod);
        json.EndObject();
        json.Key("component_coding");
        json.BeginArray();
        for (const CodingStyleDescription& coc : d.cocs) {
            json.BeginObject();
            json.Field("component", coc.component);
            WriteCodingFields(json, coc);
            json.EndObject();
        }
        json.EndArray();
    }
    if (d.qcd_read) {
        json.Key("quantisation");
        json.BeginObject();
        json.Field("style", QuantisationName(d.qcd.style));
        json.Field("guard_bits", d.qcd.guard_bits);
        json.Field("step_sizes", d.qcd.step_count);
        json.EndObject();
    }
    json.Key("markers");
    json.BeginObject();
    // Marker names serve as the keys and the tallies as the values.
    for (const MarkerCount& m : d.markers) json.Field(MarkerName(m.code), m.count);
    json.EndObject();
    json.Field("tile_parts", d.tile_parts);
    json.Field("tiles_with_data", d.tiles_seen);
    json.Field("tile_header_segments", d.tile_header_styles);
    json.Field("roi_segments", d.roi_shifts);
    if (d.siz_read) {
        // Both sides are converted before multiplying and dividing, so the area is not computed in
        // integers and the fraction is kept: 1000 bytes for 100 x 50 pixels give 0.2. The
        // codestream's bytes count here, not the file's.
        json.Field("bytes_per_pixel", static_cast<double>(d.codestream_bytes) /
                                          (static_cast<double>(d.Width()) * static_cast<double>(d.Height())));
    }
    json.Field("trailing_bytes", d.trailing_bytes);
    if (!d.comment.empty()) json.Field("comment", d.comment);
    // Complete means that the EOC marker was read, not that the samples would decode.
    json.Field("complete", d.eoc_read);
    json.Key("unsupported");
    json.BeginArray();
    for (const std::string& u : d.unsupported) json.Value(u);
    json.EndArray();
    if (!d.damage.empty()) json.Field("damage", d.damage);
    if (d.jp2.present) WriteJp2Json(json, d.jp2);
    json.EndObject();
    return json.text;
}

std::string ProgressionName(int32_t progression)
{
    static const char* const NAMES[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
    // The range test guards the array index. The names must stand in the order of the PROGRESSION
    // constants; a number outside them, such as 7, gives "unknown (7)".
    if (progression >= PROGRESSION_LRCP && progression <= PROGRESSION_CPRL) return NAMES[progression];
    return "unknown (" + std::to_string(progression) + ")";
}

// Tests the flags in table order and joins the names of those set: bypass with reset gives
// "bypass, context reset". Bits that no row covers add nothing, and no match at all gives "none".
std::string CodeBlockStyleText(int32_t style)
{
    static const struct {
        int32_t bit;
        const char* text;
    } FLAGS[] = {{CBLK_STYLE_BYPASS, "bypass"},
                 {CBLK_STYLE_RESET, "context reset"},
                 {CBLK_STYLE_TERMINATE_ALL, "termination on every pass"},
                 {CBLK_STYLE_VERTICALLY_CAUSAL, "vertically causal"},
                 {CBLK_STYLE_PREDICTABLE, "predictable termination"},
                 {CBLK_STYLE_SEGMENTATION, "segmentation symbols"},
                 {0x40, "high-throughput"},
                 {0x80, "bit 0x80"}};
    std::string text;
    for (const auto& f : FLAGS) {
        if (style & f.bit) text += (text.empty() ? "" : ", ") + std::string(f.text);
    }
    return text.empty() ? "none" : text;
}

// Any value other than 0 and 1 is called expounded, so the caller should pass the style alone,
// without guard bits.
const char* QuantisationName(int32_t style)
{
    switch (style) {
    case 0: return "none";
    case 1: return "scalar derived";
    default: return "scalar expounded";
    }
}

// The order of the tests matters: without a COD segment or its transform flag the answer is
// "none", whatever the components. The component list is also empty when SIZ was not read. The
// kind follows the main style's wavelet, not that of component styles.
std::string ComponentTransformName(const CodestreamDescription& d)
{
    if (!d.cod_read || d.cod.mct == 0) return "none";
    if (d.components.size() < 3) return "signalled, but fewer than 3 components";
    return d.cod.transform == 1 ? "RCT (reversible)" : "ICT (irreversible)";
}

}  // namespace korvax
