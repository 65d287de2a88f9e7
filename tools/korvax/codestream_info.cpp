// The marker walk behind `korvax info`: main header, then every tile-part
// header (its data skipped by Psot), then EOC. ISO/IEC 15444-1 Annex A gives
// the segment layouts.
#include "codestream_info.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "codestream/markers.h"

namespace korvax::tool {
namespace {

// Extended capabilities (ISO/IEC 15444-2 and high-throughput codestreams).
constexpr int32_t MARKER_CAP = 0xFF50;

// Limits of the codestream syntax (Annex A): beyond them a field is damage.
constexpr int32_t MAX_LEVELS = 32;
// A comment is shown up to this many characters.
constexpr size_t MAX_COMMENT = 120;

// Big-endian reads inside one segment; every read is checked against the
// segment's end, and a failed read leaves `ok` false for the caller to see.
struct SegmentReader {
    const uint8_t* data;
    int64_t pos;
    int64_t end;
    bool ok = true;

    int64_t Read(int bytes)
    {
        if (!ok || end - pos < bytes) {
            ok = false;
            return 0;
        }
        int64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | data[pos++];
        return v;
    }
    int64_t Left() const { return end - pos; }
};

struct Walk {
    const uint8_t* data;
    int64_t size;
    int64_t pos = 0;
    CodestreamInfo& info;
    std::set<std::string> refused;  // unsupported phrases already listed
    std::set<int64_t> tiles;
    // Single-entry POC segments: RSpoc, CSpoc, LYEpoc, REpoc, CEpoc.
    std::vector<std::vector<int64_t>> single_pocs;

    void Count(int32_t code)
    {
        for (MarkerCount& m : info.markers) {
            if (m.code == code) {
                ++m.count;
                return;
            }
        }
        info.markers.push_back({code, 1});
    }
    void Refuse(const std::string& what)
    {
        if (refused.insert(what).second) info.unsupported.push_back(what);
    }
    bool Damage(const std::string& what, int64_t at)
    {
        if (info.damage.empty()) info.damage = what + " at byte " + std::to_string(at);
        return false;
    }
};

std::string Hex(int64_t v, int digits)
{
    char text[24];
    std::snprintf(text, sizeof text, "%0*llX", digits, static_cast<unsigned long long>(v));
    return text;
}

// Ccoc, Cqcc, Crgn, CSpoc, CEpoc: one byte below 257 components, else two.
int ComponentFieldBytes(const CodestreamInfo& info) { return info.components.size() < 257 ? 1 : 2; }

void CheckCodeBlockStyle(Walk& walk, int32_t style)
{
    if (style & 0x40) walk.Refuse("high-throughput code-blocks (code-block style 0x40)");
    if (style & 0x80) walk.Refuse("unknown code-block style bit 0x80");
}

bool ReadSiz(Walk& walk, SegmentReader& r, int64_t at)
{
    CodestreamInfo& info = walk.info;
    info.rsiz = static_cast<int32_t>(r.Read(2));
    info.x1 = r.Read(4);
    info.y1 = r.Read(4);
    info.x0 = r.Read(4);
    info.y0 = r.Read(4);
    info.tile_width = r.Read(4);
    info.tile_height = r.Read(4);
    info.tile_x0 = r.Read(4);
    info.tile_y0 = r.Read(4);
    int64_t count = r.Read(2);
    if (!r.ok) return walk.Damage("SIZ segment too short", at);
    if (count < 1 || count > MAX_COMPONENTS) return walk.Damage("SIZ component count " + std::to_string(count), at);
    if (r.Left() != 3 * count) return walk.Damage("SIZ length does not match its " + std::to_string(count) + " components", at);
    if (info.x0 >= info.x1 || info.y0 >= info.y1) return walk.Damage("SIZ image area is empty", at);
    if (info.tile_width < 1 || info.tile_height < 1) return walk.Damage("SIZ tile size is zero", at);
    if (info.tile_x0 > info.x0 || info.tile_y0 > info.y0 || info.tile_x0 + info.tile_width <= info.x0 ||
        info.tile_y0 + info.tile_height <= info.y0)
        return walk.Damage("SIZ tile grid does not cover the image origin", at);
    info.tiles_wide = (info.x1 - info.tile_x0 + info.tile_width - 1) / info.tile_width;
    info.tiles_high = (info.y1 - info.tile_y0 + info.tile_height - 1) / info.tile_height;
    if (info.tiles_wide * info.tiles_high > MAX_TILES)
        return walk.Damage("SIZ declares " + std::to_string(info.tiles_wide * info.tiles_high) + " tiles", at);
    for (int64_t c = 0; c < count; ++c) {
        int64_t ssiz = r.Read(1);
        ComponentInfo component;
        component.precision = static_cast<int32_t>((ssiz & 0x7F) + 1);
        component.is_signed = (ssiz & 0x80) != 0;
        component.dx = static_cast<int32_t>(r.Read(1));
        component.dy = static_cast<int32_t>(r.Read(1));
        if (component.dx < 1 || component.dy < 1) return walk.Damage("SIZ sub-sampling of 0", at);
        if (component.precision > 38) return walk.Damage("SIZ precision above 38 bits", at);
        if (component.precision > MAX_PRECISION) walk.Refuse("precision above 16 bits");
        info.components.push_back(component);
    }
    if (info.rsiz & 0x8000) walk.Refuse("ISO/IEC 15444-2 extensions (Rsiz 0x" + Hex(info.rsiz, 4) + ")");
    if (info.rsiz & 0x4000) walk.Refuse("high-throughput codestream (Rsiz 0x" + Hex(info.rsiz, 4) + ")");
    info.siz_read = true;
    return true;
}

// The SPcod/SPcoc fields shared by COD and COC.
bool ReadCodingFields(Walk& walk, SegmentReader& r, CodingStyleInfo& style, int64_t at, const char* name)
{
    style.levels = static_cast<int32_t>(r.Read(1));
    style.cblk_width_exp = static_cast<int32_t>(r.Read(1)) + 2;
    style.cblk_height_exp = static_cast<int32_t>(r.Read(1)) + 2;
    style.cblk_style = static_cast<int32_t>(r.Read(1));
    style.transform = static_cast<int32_t>(r.Read(1));
    if (!r.ok) return walk.Damage(std::string(name) + " segment too short", at);
    if (style.levels > MAX_LEVELS) return walk.Damage(std::string(name) + " has " + std::to_string(style.levels) + " levels", at);
    if (style.cblk_width_exp > 10 || style.cblk_height_exp > 10 || style.cblk_width_exp + style.cblk_height_exp > 12)
        return walk.Damage(std::string(name) + " code-block size out of range", at);
    if (style.explicit_precincts) {
        for (int32_t i = 0; i <= style.levels; ++i) style.precincts.push_back(static_cast<int32_t>(r.Read(1)));
        if (!r.ok) return walk.Damage(std::string(name) + " segment ends inside its precinct sizes", at);
    }
    if (r.Left() != 0) return walk.Damage(std::string(name) + " segment longer than its fields", at);
    CheckCodeBlockStyle(walk, style.cblk_style);
    if (style.transform > 1) walk.Refuse("wavelet filter other than 9/7 and 5/3 (transform " + std::to_string(style.transform) + ")");
    return true;
}

bool ReadComponentIndex(Walk& walk, SegmentReader& r, int32_t& component, int64_t at, const char* name)
{
    component = static_cast<int32_t>(r.Read(ComponentFieldBytes(walk.info)));
    if (!r.ok) return walk.Damage(std::string(name) + " segment too short", at);
    if (component >= static_cast<int32_t>(walk.info.components.size()))
        return walk.Damage(std::string(name) + " names component " + std::to_string(component), at);
    return true;
}

bool ReadCod(Walk& walk, SegmentReader& r, bool main_header, int64_t at)
{
    CodingStyleInfo style;
    style.scod = static_cast<int32_t>(r.Read(1));
    style.progression = static_cast<int32_t>(r.Read(1));
    style.layers = static_cast<int32_t>(r.Read(2));
    style.mct = static_cast<int32_t>(r.Read(1));
    style.explicit_precincts = (style.scod & 0x01) != 0;
    if (!r.ok) return walk.Damage("COD segment too short", at);
    if (style.layers < 1) return walk.Damage("COD has no layer", at);
    if (style.progression > 4) return walk.Damage("COD progression order " + std::to_string(style.progression), at);
    if (!ReadCodingFields(walk, r, style, at, "COD")) return false;
    if (main_header) {
        walk.info.cod = style;
        walk.info.cod_read = true;
    }
    return true;
}

bool ReadCoc(Walk& walk, SegmentReader& r, bool main_header, int64_t at)
{
    CodingStyleInfo style;
    if (!ReadComponentIndex(walk, r, style.component, at, "COC")) return false;
    style.explicit_precincts = (r.Read(1) & 0x01) != 0;
    if (!ReadCodingFields(walk, r, style, at, "COC")) return false;
    if (main_header) walk.info.cocs.push_back(style);
    return true;
}

bool ReadQuantisation(Walk& walk, SegmentReader& r, QuantisationInfo& q, int64_t at, const char* name)
{
    int64_t sq = r.Read(1);
    if (!r.ok) return walk.Damage(std::string(name) + " segment too short", at);
    q.style = static_cast<int32_t>(sq & 0x1F);
    q.guard_bits = static_cast<int32_t>(sq >> 5);
    if (q.style > 2) return walk.Damage(std::string(name) + " quantisation style " + std::to_string(q.style), at);
    int64_t step_bytes = q.style == 0 ? 1 : 2;
    if (r.Left() == 0 || r.Left() % step_bytes != 0 || (q.style == 1 && r.Left() != 2))
        return walk.Damage(std::string(name) + " step sizes do not fill the segment", at);
    q.step_count = static_cast<int32_t>(r.Left() / step_bytes);
    return true;
}

bool ReadQcd(Walk& walk, SegmentReader& r, bool main_header, int64_t at)
{
    QuantisationInfo q;
    if (!ReadQuantisation(walk, r, q, at, "QCD")) return false;
    if (main_header) {
        walk.info.qcd = q;
        walk.info.qcd_read = true;
    }
    return true;
}

bool ReadQcc(Walk& walk, SegmentReader& r, bool main_header, int64_t at)
{
    QuantisationInfo q;
    if (!ReadComponentIndex(walk, r, q.component, at, "QCC")) return false;
    if (!ReadQuantisation(walk, r, q, at, "QCC")) return false;
    if (main_header) walk.info.qccs.push_back(q);
    return true;
}

bool ReadRgn(Walk& walk, SegmentReader& r, int64_t at)
{
    int32_t component = 0;
    if (!ReadComponentIndex(walk, r, component, at, "RGN")) return false;
    int64_t style = r.Read(1);
    r.Read(1);
    if (!r.ok || r.Left() != 0) return walk.Damage("RGN segment length", at);
    if (style != 0) walk.Refuse("region of interest style " + std::to_string(style));
    ++walk.info.roi_shifts;
    return true;
}

bool ReadPoc(Walk& walk, SegmentReader& r, int64_t at)
{
    int64_t entry_bytes = 5 + 2 * ComponentFieldBytes(walk.info);
    if (r.Left() == 0 || r.Left() % entry_bytes != 0) return walk.Damage("POC segment length", at);
    int32_t entries = static_cast<int32_t>(r.Left() / entry_bytes);
    walk.info.poc_entries = std::max(walk.info.poc_entries, entries);
    if (entries > 1) {
        walk.Refuse("progression order changes with more than one entry (POC)");
        return true;
    }
    int component_bytes = ComponentFieldBytes(walk.info);
    int64_t rs = r.Read(1);
    int64_t cs = r.Read(component_bytes);
    int64_t lye = r.Read(2);
    int64_t re = r.Read(1);
    int64_t ce = r.Read(component_bytes);
    walk.single_pocs.push_back({rs, cs, lye, re, ce});
    return true;
}

void ReadCom(Walk& walk, SegmentReader& r)
{
    int64_t registration = r.Read(2);
    if (!r.ok || registration != 1 || !walk.info.comment.empty()) return;
    std::string text;
    while (r.Left() > 0 && text.size() < MAX_COMMENT) {
        char c = static_cast<char>(r.Read(1));
        text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    walk.info.comment = text;
}

// One marker segment of a header: its length checked, then its handler.
bool ReadSegment(Walk& walk, int32_t code, bool main_header)
{
    int64_t at = walk.pos - 2;
    if (walk.size - walk.pos < 2) return walk.Damage(MarkerName(code) + " length missing", at);
    int64_t length = walk.data[walk.pos] << 8 | walk.data[walk.pos + 1];
    if (length < 2 || length > walk.size - walk.pos)
        return walk.Damage(MarkerName(code) + " length " + std::to_string(length) + " runs past the end", at);
    SegmentReader r{walk.data, walk.pos + 2, walk.pos + length};
    walk.pos += length;
    if (code != MARKER_SIZ && !walk.info.siz_read) return walk.Damage(MarkerName(code) + " before SIZ", at);
    if (!main_header) {
        if (code == MARKER_COD || code == MARKER_COC || code == MARKER_QCD || code == MARKER_QCC || code == MARKER_RGN || code == MARKER_POC)
            ++walk.info.tile_header_styles;
    }
    switch (code) {
    case MARKER_SIZ:
        if (!main_header || walk.info.siz_read) return walk.Damage("second SIZ", at);
        return ReadSiz(walk, r, at);
    case MARKER_COD: return ReadCod(walk, r, main_header, at);
    case MARKER_COC: return ReadCoc(walk, r, main_header, at);
    case MARKER_QCD: return ReadQcd(walk, r, main_header, at);
    case MARKER_QCC: return ReadQcc(walk, r, main_header, at);
    case MARKER_RGN: return ReadRgn(walk, r, at);
    case MARKER_POC: return ReadPoc(walk, r, at);
    case MARKER_PPM: walk.Refuse("packed packet headers in the main header (PPM)"); return true;
    case MARKER_PPT: walk.Refuse("packed packet headers in tile-part headers (PPT)"); return true;
    case MARKER_CAP: walk.Refuse("extended capabilities (CAP)"); return true;
    case MARKER_COM: ReadCom(walk, r); return true;
    default: return true;  // TLM, PLM, PLT, CRG and unknown segments are stepped over
    }
}

bool ReadMarker(Walk& walk, int32_t& code)
{
    if (walk.size - walk.pos < 2) return walk.Damage("the codestream ends before EOC", walk.pos);
    code = walk.data[walk.pos] << 8 | walk.data[walk.pos + 1];
    if ((code & 0xFF00) != 0xFF00 || code == 0xFFFF) return walk.Damage("no marker (0x" + Hex(code, 4) + ")", walk.pos);
    walk.pos += 2;
    walk.Count(code);
    return true;
}

// One tile-part from its SOT (already read): header segments, SOD, data.
bool ReadTilePart(Walk& walk)
{
    CodestreamInfo& info = walk.info;
    int64_t start = walk.pos - 2;
    SegmentReader r{walk.data, walk.pos, walk.size};
    int64_t length = r.Read(2);
    int64_t tile = r.Read(2);
    int64_t psot = r.Read(4);
    r.Read(2);  // TPsot, TNsot
    if (!r.ok || length != 10) return walk.Damage("SOT segment", start);
    walk.pos += length;
    if (tile >= info.tiles_wide * info.tiles_high) return walk.Damage("SOT names tile " + std::to_string(tile), start);
    // Psot 0: the last tile-part, running to EOC (the last FF D9: a file may
    // carry old bytes after its codestream).
    int64_t end = start + psot;
    if (psot == 0) {
        end = walk.size - 2;
        while (end > walk.pos && !(walk.data[end] == 0xFF && walk.data[end + 1] == 0xD9)) --end;
    }
    if (end > walk.size) return walk.Damage("tile-part length " + std::to_string(psot) + " runs past the end", start);
    ++info.tile_parts;
    walk.tiles.insert(tile);
    info.tiles_seen = static_cast<int32_t>(walk.tiles.size());
    for (;;) {
        int32_t code = 0;
        if (!ReadMarker(walk, code)) return false;
        if (code == MARKER_SOD) break;
        if (code == MARKER_SOC || code == MARKER_SOT || code == MARKER_EOC || code == MARKER_SIZ)
            return walk.Damage(MarkerName(code) + " inside a tile-part header", walk.pos - 2);
        if (!ReadSegment(walk, code, false)) return false;
    }
    if (walk.pos > end) return walk.Damage("tile-part header longer than its tile-part", start);
    walk.pos = end;
    return true;
}

}  // namespace

CodestreamInfo InspectCodestream(const uint8_t* data, int64_t size)
{
    CodestreamInfo info;
    info.container = Container::CODESTREAM;
    info.file_bytes = size;
    info.codestream_bytes = size;
    Walk walk{data, size, 0, info, {}, {}, {}};
    int32_t code = 0;
    if (size < 2 || data[0] != 0xFF || data[1] != 0x4F) {
        walk.Damage("no SOC marker", 0);
        return info;
    }
    ReadMarker(walk, code);
    // Main header: SIZ first, then segments up to the first SOT.
    for (;;) {
        if (!ReadMarker(walk, code)) return info;
        if (code == MARKER_SOT) break;
        if (code == MARKER_SOC || code == MARKER_SOD || code == MARKER_EOC || code == MARKER_SOP || code == MARKER_EPH) {
            walk.Damage(MarkerName(code) + " in the main header", walk.pos - 2);
            return info;
        }
        if (!info.siz_read && code != MARKER_SIZ) {
            walk.Damage("SIZ does not follow SOC", walk.pos - 2);
            return info;
        }
        if (!ReadSegment(walk, code, true)) return info;
    }
    for (;;) {
        if (!ReadTilePart(walk)) return info;
        if (!ReadMarker(walk, code)) return info;
        if (code == MARKER_EOC) break;
        if (code != MARKER_SOT) {
            walk.Damage(MarkerName(code) + " where SOT or EOC belongs", walk.pos - 2);
            return info;
        }
    }
    info.eoc_read = true;
    info.codestream_bytes = walk.pos;
    info.trailing_bytes = size - walk.pos;
    // A single POC entry only changes the progression when it spans every
    // layer, resolution and component (CEpoc 0 stands for 256 or 16384).
    for (const std::vector<int64_t>& poc : walk.single_pocs) {
        bool spans = poc[0] == 0 && poc[1] == 0 && (!info.cod_read || (poc[2] >= info.cod.layers &&
                     poc[3] > info.cod.levels)) && (poc[4] == 0 || poc[4] >= static_cast<int64_t>(info.components.size()));
        if (!spans) walk.Refuse("a progression order change that does not span the whole image (POC)");
    }
    return info;
}

std::string MarkerName(int32_t code)
{
    static const struct {
        int32_t code;
        const char* name;
    } NAMES[] = {{MARKER_SOC, "SOC"}, {MARKER_CAP, "CAP"}, {MARKER_SIZ, "SIZ"}, {MARKER_COD, "COD"}, {MARKER_COC, "COC"}, {MARKER_TLM, "TLM"},
                 {MARKER_PLM, "PLM"}, {MARKER_PLT, "PLT"}, {MARKER_QCD, "QCD"}, {MARKER_QCC, "QCC"}, {MARKER_RGN, "RGN"}, {MARKER_POC, "POC"},
                 {MARKER_PPM, "PPM"}, {MARKER_PPT, "PPT"}, {MARKER_CRG, "CRG"}, {MARKER_COM, "COM"}, {MARKER_SOT, "SOT"}, {MARKER_SOP, "SOP"},
                 {MARKER_EPH, "EPH"}, {MARKER_SOD, "SOD"}, {MARKER_EOC, "EOC"}};
    for (const auto& n : NAMES) {
        if (n.code == code) return n.name;
    }
    return Hex(code, 4);
}

std::string ProgressionName(int32_t progression)
{
    static const char* const NAMES[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
    if (progression >= 0 && progression < 5) return NAMES[progression];
    return "unknown (" + std::to_string(progression) + ")";
}

std::string CodeBlockStyleText(int32_t style)
{
    static const struct {
        int32_t bit;
        const char* text;
    } FLAGS[] = {{0x01, "bypass"},
                 {0x02, "context reset"},
                 {0x04, "termination on every pass"},
                 {0x08, "vertically causal"},
                 {0x10, "predictable termination"},
                 {0x20, "segmentation symbols"},
                 {0x40, "high-throughput"},
                 {0x80, "bit 0x80"}};
    std::string text;
    for (const auto& f : FLAGS) {
        if (style & f.bit) text += (text.empty() ? "" : ", ") + std::string(f.text);
    }
    return text.empty() ? "none" : text;
}

bool IsFrameExportable(const CodestreamInfo& info)
{
    if (!info.siz_read || info.components.size() != 3) return false;
    const ComponentInfo& first = info.components[0];
    if (first.precision != 8 && first.precision != 16) return false;
    for (const ComponentInfo& c : info.components) {
        if (c.is_signed || c.precision != first.precision || c.dx != first.dx || c.dy != first.dy) return false;
    }
    return true;
}

}  // namespace korvax::tool
