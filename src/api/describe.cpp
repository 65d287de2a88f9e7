// The codestream description: the reader's header walk, observed marker by
// marker. The reader checks every segment before the observer sees it, so
// the observer only takes the fields it shows from segments already found
// sound (and still never reads outside them).
#include "api/describe.h"

#include <algorithm>
#include <memory>
#include <set>

#include "api/json_writer.h"
#include "codestream/context.h"
#include "codestream/markers.h"
#include "codestream/reader.h"
#include "codestream/reader_state.h"

namespace korvax {
namespace {

// A comment is shown up to this many characters.
constexpr size_t MAX_COMMENT = 120;

// Big-endian fields of one accepted segment; past its end a field reads 0.
struct SegmentFields {
    const uint8_t* data;
    int64_t pos;
    int64_t end;

    int32_t Read(int bytes)
    {
        int32_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | (pos < end ? data[pos++] : 0);
        return v;
    }
    int64_t Left() const { return end - pos; }
};

struct Observer {
    CodestreamDescription& out;
    const uint8_t* codestream;
    const Image& image;
    const CodingParameters& params;
    std::set<int32_t> tiles;

    void Count(int32_t code)
    {
        for (MarkerCount& m : out.markers) {
            if (m.code == code) {
                ++m.count;
                return;
            }
        }
        out.markers.push_back({code, 1});
    }

    // Ccoc, Cqcc, Crgn, CSpoc, CEpoc: one byte up to 256 components, else two.
    int ComponentBytes() const { return image.num_components <= 256 ? 1 : 2; }

    void ReadSiz(SegmentFields& f)
    {
        out.rsiz = f.Read(2);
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

    // SPcod / SPcoc.
    static void ReadCodingFields(SegmentFields& f, CodingStyleDescription& style)
    {
        style.levels = f.Read(1);
        style.cblk_width_exp = f.Read(1) + 2;
        style.cblk_height_exp = f.Read(1) + 2;
        style.cblk_style = f.Read(1);
        style.transform = f.Read(1);
        if (style.explicit_precincts) {
            for (int32_t r = 0; r <= style.levels && f.Left() > 0; ++r) style.precincts.push_back(f.Read(1));
        }
    }

    // Sqcx and the number of step sizes, as the reader counts them.
    static void ReadQuantisation(SegmentFields& f, QuantisationDescription& q)
    {
        int64_t n = f.Left();
        int32_t sq = f.Read(1);
        q.style = sq & 0x1F;
        q.guard_bits = sq >> 5;
        q.step_count = static_cast<int32_t>(q.style == 1 ? 1 : (q.style == 0 ? n - 1 : (n - 1) / 2));
    }

    void ReadComment(SegmentFields& f)
    {
        if (f.Read(2) != 1 || !out.comment.empty()) return;  // Latin-1 text only
        while (f.Left() > 0 && out.comment.size() < MAX_COMMENT) {
            char c = static_cast<char>(f.Read(1));
            out.comment.push_back(c >= 0x20 && c < 0x7F ? c : '?');
        }
    }

    void Segment(const MarkerEvent& e)
    {
        bool main_header = e.state == READER_MAIN_HEADER;
        bool tile_header = e.state == READER_TILE_PART_HEADER;
        SegmentFields f{codestream, e.at + 4, e.end};  // after the marker and its length
        switch (e.code) {
        case MARKER_SIZ: ReadSiz(f); break;
        case MARKER_COD:
            if (main_header) {
                CodingStyleDescription& cod = out.cod;
                cod.scod = f.Read(1);
                cod.progression = f.Read(1);
                cod.layers = f.Read(2);
                cod.mct = f.Read(1);
                cod.explicit_precincts = (cod.scod & CODING_STYLE_PRECINCTS) != 0;
                ReadCodingFields(f, cod);
                out.cod_read = true;
            }
            break;
        case MARKER_COC:
            if (main_header) {
                CodingStyleDescription coc;
                coc.component = f.Read(ComponentBytes());
                coc.explicit_precincts = (f.Read(1) & CODING_STYLE_PRECINCTS) != 0;
                ReadCodingFields(f, coc);
                out.cocs.push_back(coc);
            }
            break;
        case MARKER_QCD:
            if (main_header) {
                ReadQuantisation(f, out.qcd);
                out.qcd_read = true;
            }
            break;
        case MARKER_QCC:
            if (main_header) {
                QuantisationDescription qcc;
                qcc.component = f.Read(ComponentBytes());
                ReadQuantisation(f, qcc);
                out.qccs.push_back(qcc);
            }
            break;
        case MARKER_RGN: ++out.roi_shifts; break;
        case MARKER_POC:
            out.poc_entries = std::max(out.poc_entries, static_cast<int32_t>(f.Left() / (5 + 2 * ComponentBytes())));
            break;
        case MARKER_COM: ReadComment(f); break;
        case MARKER_SOT:
            ++out.tile_parts;
            tiles.insert(f.Read(2));
            out.tiles_seen = static_cast<int32_t>(tiles.size());
            break;
        default: break;
        }
        if (tile_header && (e.code == MARKER_COD || e.code == MARKER_COC || e.code == MARKER_QCD ||
                            e.code == MARKER_QCC || e.code == MARKER_RGN || e.code == MARKER_POC))
            ++out.tile_header_styles;
    }

    void operator()(const MarkerEvent& e)
    {
        if (e.done) {
            Segment(e);
            return;
        }
        Count(e.code);
        if (e.code == MARKER_EOC) {
            out.eoc_read = true;
            out.codestream_bytes = e.at + 2;
        }
    }
};

std::string Joined(const std::vector<std::string>& texts)
{
    std::string joined;
    for (const std::string& t : texts) joined += (joined.empty() ? "" : "; ") + t;
    return joined;
}

const char* ContainerKey(ContainerKind container)
{
    switch (container) {
    case ContainerKind::SCRAMBLED: return "scrambled";
    case ContainerKind::CODESTREAM: return "codestream";
    case ContainerKind::JP2: return "jp2";
    default: return "none";
    }
}

void WriteCodingFields(JsonWriter& json, const CodingStyleDescription& style)
{
    json.Field("levels", style.levels);
    json.Field("codeblock_width", int64_t{1} << style.cblk_width_exp);
    json.Field("codeblock_height", int64_t{1} << style.cblk_height_exp);
    json.Field("codeblock_style", style.cblk_style);
    json.Field("wavelet", style.transform == 1 ? "5/3" : "9/7");
    json.Key("precincts");
    json.BeginArray();
    for (int32_t p : style.precincts) {
        json.BeginArray();
        json.Value(int64_t{1} << (p & 0x0F));
        json.Value(int64_t{1} << (p >> 4));
        json.EndArray();
    }
    json.EndArray();
}

}  // namespace

Outcome Describe(std::span<const uint8_t> file_bytes, CodestreamDescription& out)
{
    out = CodestreamDescription{};
    out.file_bytes = static_cast<int64_t>(file_bytes.size());
    if (file_bytes.size() > static_cast<size_t>(INT32_MAX)) return {Reason::LIMIT, "file larger than 2 GiB"};
    try {
        std::vector<uint8_t> plain(file_bytes.begin(), file_bytes.end());  // unwrapped in place
        int32_t offset = 0;
        int32_t length = 0;
        ReadJp2Boxes(file_bytes, out.jp2);
        out.container = UnwrapCodestream(plain, offset, length);
        if (out.container == ContainerKind::NONE && out.jp2.present) {
            // A JP2 file whose boxes break before the codestream's.
            out.container = ContainerKind::JP2;
            out.damage = out.jp2.damage;
            return {Reason::DAMAGED, out.damage};
        }
        if (out.container == ContainerKind::NONE)
            return {Reason::NOT_JPEG2000, "no codestream, JP2 file or scrambled codestream"};
        if (out.container == ContainerKind::SCRAMBLED) out.scramble_key = static_cast<uint8_t>(file_bytes[0] ^ 0xFF);
        out.codestream_offset = offset;
        out.codestream_bytes = length;

        // A context of its own: describing touches no codec's state.
        auto context = std::make_unique<CodestreamContext>();
        Image image;
        CodingParameters params;
        const uint8_t* codestream = plain.data() + offset;
        MarkerObserver observer = Observer{out, codestream, image, params, {}};
        ReadCodestreamHeaders(*context, codestream, length, image, params, observer, out.unsupported);
        if (out.eoc_read) out.trailing_bytes = length - out.codestream_bytes;
        const EscapeSignal& stop = context->refusal;
        if (stop.reason == Reason::LIMIT || stop.reason == Reason::UNSUPPORTED) {
            out.unsupported.push_back(stop.text);
        } else if (stop.reason != Reason::NONE) {
            out.damage = stop.text;
            return {stop.reason, stop.text};
        }
        if (!out.unsupported.empty())
            return {stop.reason == Reason::LIMIT ? Reason::LIMIT : Reason::UNSUPPORTED, Joined(out.unsupported)};
        return {};
    } catch (const std::bad_alloc&) {
        out.damage = "out of memory";
        return {Reason::LIMIT, "out of memory"};
    }
}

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
    if (d.cod_read) {
        json.Key("coding");
        json.BeginObject();
        json.Field("progression", ProgressionName(d.cod.progression));
        json.Field("layers", d.cod.layers);
        json.Field("component_transform", ComponentTransformName(d));
        json.Field("sop", (d.cod.scod & CODING_STYLE_SOP) != 0);
        json.Field("eph", (d.cod.scod & CODING_STYLE_EPH) != 0);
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
    for (const MarkerCount& m : d.markers) json.Field(MarkerName(m.code), m.count);
    json.EndObject();
    json.Field("tile_parts", d.tile_parts);
    json.Field("tiles_with_data", d.tiles_seen);
    json.Field("tile_header_segments", d.tile_header_styles);
    json.Field("roi_segments", d.roi_shifts);
    if (d.siz_read) {
        json.Field("bytes_per_pixel", static_cast<double>(d.codestream_bytes) /
                                          (static_cast<double>(d.Width()) * static_cast<double>(d.Height())));
    }
    json.Field("trailing_bytes", d.trailing_bytes);
    if (!d.comment.empty()) json.Field("comment", d.comment);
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
    if (progression >= PROGRESSION_LRCP && progression <= PROGRESSION_CPRL) return NAMES[progression];
    return "unknown (" + std::to_string(progression) + ")";
}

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

const char* QuantisationName(int32_t style)
{
    switch (style) {
    case 0: return "none";
    case 1: return "scalar derived";
    default: return "scalar expounded";
    }
}

std::string ComponentTransformName(const CodestreamDescription& d)
{
    if (!d.cod_read || d.cod.mct == 0) return "none";
    if (d.components.size() < 3) return "signalled, but fewer than 3 components";
    return d.cod.transform == 1 ? "RCT (reversible)" : "ICT (irreversible)";
}

}  // namespace korvax
