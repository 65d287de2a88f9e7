// korvax info: the structure of a codestream as readable lines or JSON.
#include <algorithm>
#include <cstdio>
#include <string>

#include "codestream_info.h"
#include "commands.h"
#include "json_writer.h"

namespace korvax::tool {

const char* const INFO_HELP =
    "usage: korvax info INPUT... [--json]\n"
    "\n"
    "Prints the structure of JPEG 2000 files (scrambled .kvx, plain .j2k/.j2c,\n"
    "or .jp2) without decoding them: container, image and tile sizes,\n"
    "components, coding style, quantisation, precincts, markers, tile-parts,\n"
    "the size per pixel, and whether this decoder supports every feature.\n"
    "\n"
    "      --json          one JSON object per file (an array for several)\n"
    "  -q, --quiet         nothing printed: the exit status tells\n";

namespace {

constexpr int64_t MAX_INFO_BYTES = int64_t{INT32_MAX};
constexpr char NOT_JPEG_2000[] = "not a JPEG 2000 file (no codestream, JP2 or scrambled codestream in it)";

std::string ContainerText(const CodestreamInfo& info)
{
    char key[48];
    switch (info.container) {
    case Container::SCRAMBLED:
        std::snprintf(key, sizeof key, "scrambled codestream (key 0x%02X)", info.scramble_key);
        return key;
    case Container::CODESTREAM: return "plain codestream";
    case Container::JP2: return "JP2 file";
    default: return "not a JPEG 2000 file";
    }
}

const char* ContainerKey(Container container)
{
    switch (container) {
    case Container::SCRAMBLED: return "scrambled";
    case Container::CODESTREAM: return "codestream";
    case Container::JP2: return "jp2";
    default: return "none";
    }
}

const char* QuantisationText(int32_t style)
{
    switch (style) {
    case 0: return "none";
    case 1: return "scalar derived";
    default: return "scalar expounded";
    }
}

// "1 level", "6 levels"
std::string Count(int64_t n, const char* noun)
{
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

const char* WaveletText(int32_t transform) { return transform == 1 ? "5/3 reversible" : "9/7 irreversible"; }

std::string ComponentTransformText(const CodestreamInfo& info)
{
    if (!info.cod_read || info.cod.mct == 0) return "none";
    if (info.components.size() < 3) return "signalled, but fewer than 3 components";
    return info.cod.transform == 1 ? "RCT (reversible)" : "ICT (irreversible)";
}

std::string ComponentText(const ComponentInfo& c)
{
    std::string text = std::to_string(c.precision) + "-bit " + (c.is_signed ? "signed" : "unsigned");
    if (c.dx != 1 || c.dy != 1) text += ", sub-sampled " + std::to_string(c.dx) + " x " + std::to_string(c.dy);
    return text;
}

std::string PrecinctText(const CodingStyleInfo& style)
{
    if (!style.explicit_precincts) return "default (one per resolution)";
    if (std::all_of(style.precincts.begin(), style.precincts.end(), [&](int32_t p) { return p == style.precincts[0]; }))
        return std::to_string(1 << (style.precincts[0] & 0x0F)) + " x " + std::to_string(1 << (style.precincts[0] >> 4)) +
               " at every resolution";
    std::string text;
    for (int32_t p : style.precincts) {
        if (!text.empty()) text += ", ";
        text += std::to_string(1 << (p & 0x0F)) + " x " + std::to_string(1 << (p >> 4));
    }
    return text + " (lowest resolution first)";
}

std::string CodingFieldsText(const CodingStyleInfo& style)
{
    return Count(style.levels, "level") + ", code-blocks " + std::to_string(1 << style.cblk_width_exp) + " x " +
           std::to_string(1 << style.cblk_height_exp) + " (" + CodeBlockStyleText(style.cblk_style) + "), " +
           WaveletText(style.transform);
}

std::string MarkersText(const CodestreamInfo& info)
{
    std::string text;
    for (const MarkerCount& m : info.markers) {
        if (!text.empty()) text += " ";
        text += MarkerName(m.code);
        if (m.count > 1) text += " x" + std::to_string(m.count);
    }
    return text;
}

void Line(const char* label, const std::string& value) { std::printf("  %-14s %s\n", label, value.c_str()); }

void PrintText(const std::string& path, const CodestreamInfo& info)
{
    std::printf("%s: %s, %lld bytes\n", path.c_str(), ContainerText(info).c_str(),
                static_cast<long long>(info.file_bytes));
    if (info.siz_read) {
        Line("image", std::to_string(info.Width()) + " x " + std::to_string(info.Height()) + " at (" +
                          std::to_string(info.x0) + ", " + std::to_string(info.y0) + ")");
        int64_t tiles = info.tiles_wide * info.tiles_high;
        Line("tiles", std::to_string(info.tile_width) + " x " + std::to_string(info.tile_height) + " from (" +
                          std::to_string(info.tile_x0) + ", " + std::to_string(info.tile_y0) + "): " +
                          std::to_string(info.tiles_wide) + " x " + std::to_string(info.tiles_high) + " = " +
                          Count(tiles, "tile"));
        bool uniform = true;
        for (const ComponentInfo& c : info.components) uniform = uniform && ComponentText(c) == ComponentText(info.components[0]);
        if (uniform) {
            Line("components", std::to_string(info.components.size()) + " x " + ComponentText(info.components[0]));
        } else {
            for (size_t c = 0; c < info.components.size(); ++c)
                Line(c == 0 ? "components" : "", std::to_string(c) + ": " + ComponentText(info.components[c]));
        }
    }
    if (info.cod_read) {
        const CodingStyleInfo& cod = info.cod;
        Line("progression", ProgressionName(cod.progression) + ", " + Count(cod.layers, "layer"));
        Line("coding", CodingFieldsText(cod));
        Line("transform", ComponentTransformText(info));
        Line("precincts", PrecinctText(cod));
        Line("SOP, EPH", std::string(cod.scod & 0x02 ? "yes" : "no") + ", " + (cod.scod & 0x04 ? "yes" : "no"));
        for (const CodingStyleInfo& coc : info.cocs)
            Line("component", std::to_string(coc.component) + ": " + CodingFieldsText(coc));
    }
    if (info.qcd_read) {
        Line("quantisation", std::string(QuantisationText(info.qcd.style)) + ", " +
                                 Count(info.qcd.guard_bits, "guard bit") + ", " + Count(info.qcd.step_count, "step size"));
        for (const QuantisationInfo& qcc : info.qccs)
            Line("component", std::to_string(qcc.component) + ": quantisation " + QuantisationText(qcc.style) +
                                  ", " + Count(qcc.guard_bits, "guard bit"));
    }
    if (info.roi_shifts > 0) Line("regions", Count(info.roi_shifts, "ROI up-shift segment"));
    if (info.tile_header_styles > 0)
        Line("tile headers", Count(info.tile_header_styles, "coding or quantisation segment"));
    Line("markers", MarkersText(info));
    Line("tile-parts", std::to_string(info.tile_parts) + " in " + Count(info.tiles_seen, "tile"));
    if (!info.comment.empty()) Line("comment", "\"" + info.comment + "\"");
    if (info.siz_read) {
        double pixels = static_cast<double>(info.Width()) * static_cast<double>(info.Height());
        char size[96];
        std::snprintf(size, sizeof size, "%.4f bytes per pixel (%.3f bits per pixel)", info.codestream_bytes / pixels,
                      8.0 * info.codestream_bytes / pixels);
        Line("size", size);
    }
    if (info.trailing_bytes > 0) Line("after EOC", std::to_string(info.trailing_bytes) + " bytes not used");
    std::string verdict = "supported";
    if (!info.unsupported.empty()) {
        verdict = "refused: ";
        for (size_t i = 0; i < info.unsupported.size(); ++i) verdict += (i ? "; " : "") + info.unsupported[i];
    }
    Line("decoder", verdict);
    if (!info.damage.empty()) Line("damage", info.damage);
}

void WriteCodingFields(JsonWriter& json, const CodingStyleInfo& style)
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

void WriteJson(JsonWriter& json, const std::string& path, const CodestreamInfo& info)
{
    json.BeginObject();
    json.Field("file", path);
    json.Field("container", ContainerKey(info.container));
    if (info.container == Container::SCRAMBLED) json.Field("scramble_key", info.scramble_key);
    json.Field("file_bytes", info.file_bytes);
    json.Field("codestream_bytes", info.codestream_bytes);
    if (info.siz_read) {
        json.Field("width", info.Width());
        json.Field("height", info.Height());
        json.Field("x0", info.x0);
        json.Field("y0", info.y0);
        json.Field("rsiz", info.rsiz);
        json.Key("tiles");
        json.BeginObject();
        json.Field("width", info.tile_width);
        json.Field("height", info.tile_height);
        json.Field("x0", info.tile_x0);
        json.Field("y0", info.tile_y0);
        json.Field("across", info.tiles_wide);
        json.Field("down", info.tiles_high);
        json.EndObject();
        json.Key("components");
        json.BeginArray();
        for (const ComponentInfo& c : info.components) {
            json.BeginObject();
            json.Field("precision", c.precision);
            json.Field("signed", c.is_signed);
            json.Field("dx", c.dx);
            json.Field("dy", c.dy);
            json.EndObject();
        }
        json.EndArray();
    }
    if (info.cod_read) {
        json.Key("coding");
        json.BeginObject();
        json.Field("progression", ProgressionName(info.cod.progression));
        json.Field("layers", info.cod.layers);
        json.Field("component_transform", ComponentTransformText(info));
        json.Field("sop", (info.cod.scod & 0x02) != 0);
        json.Field("eph", (info.cod.scod & 0x04) != 0);
        WriteCodingFields(json, info.cod);
        json.EndObject();
        json.Key("component_coding");
        json.BeginArray();
        for (const CodingStyleInfo& coc : info.cocs) {
            json.BeginObject();
            json.Field("component", coc.component);
            WriteCodingFields(json, coc);
            json.EndObject();
        }
        json.EndArray();
    }
    if (info.qcd_read) {
        json.Key("quantisation");
        json.BeginObject();
        json.Field("style", QuantisationText(info.qcd.style));
        json.Field("guard_bits", info.qcd.guard_bits);
        json.Field("step_sizes", info.qcd.step_count);
        json.EndObject();
    }
    json.Key("markers");
    json.BeginObject();
    for (const MarkerCount& m : info.markers) json.Field(MarkerName(m.code), m.count);
    json.EndObject();
    json.Field("tile_parts", info.tile_parts);
    json.Field("tiles_with_data", info.tiles_seen);
    json.Field("tile_header_segments", info.tile_header_styles);
    json.Field("roi_segments", info.roi_shifts);
    if (info.siz_read) {
        json.Field("bytes_per_pixel", static_cast<double>(info.codestream_bytes) /
                                          (static_cast<double>(info.Width()) * static_cast<double>(info.Height())));
    }
    json.Field("trailing_bytes", info.trailing_bytes);
    if (!info.comment.empty()) json.Field("comment", info.comment);
    json.Field("complete", info.eoc_read);
    json.Key("unsupported");
    json.BeginArray();
    for (const std::string& u : info.unsupported) json.Value(u);
    json.EndArray();
    if (!info.damage.empty()) json.Field("damage", info.damage);
    json.EndObject();
}

}  // namespace

int RunInfo(const std::vector<std::string>& args)
{
    ParsedArgs parsed;
    Status status = ParseArgs(args, {{"--json", nullptr, false}}, parsed);
    if (!status.Ok()) return UsageFailure(status.message, INFO_HELP);
    if (int help = HelpIfAsked(parsed, INFO_HELP); help >= 0) return help;
    if (parsed.positional.empty()) return UsageFailure("info needs an INPUT", INFO_HELP);
    bool as_json = parsed.Has("--json");
    bool many = parsed.positional.size() > 1;

    JsonWriter json;
    if (as_json && many) json.BeginArray();
    int exit_code = 0;
    for (const std::string& path : parsed.positional) {
        std::vector<uint8_t> bytes;
        status = ReadFileBytes(path, bytes, MAX_INFO_BYTES);
        if (!status.Ok()) {
            if (exit_code == 0) exit_code = status.exit_code;
            Report(status);
            continue;
        }
        CodestreamInfo info = InspectFile(bytes);
        const bool quiet = parsed.Has("--quiet");  // the exit status alone
        if (as_json && !quiet)
            WriteJson(json, path, info);
        else if (info.container != Container::NONE && !quiet)
            PrintText(path, info);
        // What could be read is shown; the exit code still tells a script
        // that the file is not a sound codestream.
        if (info.container == Container::NONE) status = FileError(path, NOT_JPEG_2000);
        else if (!info.damage.empty()) status = CodingError(path, "damaged data: " + info.damage);
        if (!status.Ok()) {
            if (exit_code == 0) exit_code = status.exit_code;
            Report(status);
        }
    }
    if (as_json && many) json.EndArray();
    if (as_json && !parsed.Has("--quiet")) std::printf("%s\n", json.text.c_str());
    return exit_code;
}

}  // namespace korvax::tool
