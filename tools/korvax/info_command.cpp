// korvax info: the structure of a codestream as readable lines or JSON.
#include <algorithm>
#include <cstdio>
#include <string>

#include "codestream_info.h"
#include "commands.h"
#include "korvax/describe.h"

namespace korvax::tool {

// Inspects the input files one after another and prints what their codestreams declare, as
// labelled text lines or as JSON. RunInfo parses the arguments, reads a file into memory and hands
// the bytes to InspectFile; the CodestreamInfo that comes back goes to PrintText or DescribeJson.
// The small text helpers turn parts of it into strings and print nothing themselves, while Line
// sets the column layout. A failing file does not stop the run: the loop goes on, and the first
// failure decides the exit status.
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
    // A local buffer is enough: the return converts it to a std::string, which copies the
    // characters before the buffer goes away.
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

// "1 level", "6 levels"
std::string Count(int64_t n, const char* noun)
{
    // Only exactly 1 is singular, so 0 gives "0 levels". The plural is a bare "s", so a noun must
    // form its plural that way.
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Only the value 1 reads as reversible; any other value is shown as 9/7.
const char* WaveletText(int32_t transform) { return transform == 1 ? "5/3 reversible" : "9/7 irreversible"; }

std::string ComponentText(const ComponentDescription& c)
{
    std::string text = std::to_string(c.precision) + "-bit " + (c.is_signed ? "signed" : "unsigned");
    // Sub-sampling is named when either step differs from 1, and then both are given: dx 2 and dy
    // 1 read "sub-sampled 2 x 1".
    if (c.dx != 1 || c.dy != 1) text += ", sub-sampled " + std::to_string(c.dx) + " x " + std::to_string(c.dy);
    return text;
}

std::string PrecinctText(const CodingStyleDescription& style)
{
    if (!style.explicit_precincts) return "default (one per resolution)";
    // A precinct byte holds two exponents of two, the width in the low four bits and the height in
    // the high four. 0x87 gives 1 << 7 by 1 << 8, so "128 x 256". When the bytes are all equal,
    // one size stands for the whole list.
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

std::string CodingFieldsText(const CodingStyleDescription& style)
{
    // Code-block sides are stored here as plain exponents: 6 and 5 read "64 x 32". Both the COD
    // line and the lines for single components use this text, so a change shows in both.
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
        // A marker seen once stands alone; a count of 4 adds " x4".
        if (m.count > 1) text += " x" + std::to_string(m.count);
    }
    return text;
}

// The label is padded to 14 columns so that the values line up. An empty label leaves the column
// blank, which continues the entry above.
void Line(const char* label, const std::string& value) { std::printf("  %-14s %s\n", label, value.c_str()); }

void PrintText(const std::string& path, const CodestreamInfo& info)
{
    std::printf("%s: %s, %lld bytes\n", path.c_str(), ContainerText(info).c_str(),
                static_cast<long long>(info.file_bytes));
    for (const auto& [label, text] : Jp2Lines(info.jp2)) Line(label.c_str(), text);
    // The siz_read, cod_read and qcd_read flags guard the sections whose fields come from those
    // segments, so a file that breaks off early still shows what was read before the damage.
    if (info.siz_read) {
        Line("image", std::to_string(info.Width()) + " x " + std::to_string(info.Height()) + " at (" +
                          std::to_string(info.x0) + ", " + std::to_string(info.y0) + ")");
        int64_t tiles = info.tiles_wide * info.tiles_high;
        Line("tiles", std::to_string(info.tile_width) + " x " + std::to_string(info.tile_height) + " from (" +
                          std::to_string(info.tile_x0) + ", " + std::to_string(info.tile_y0) + "): " +
                          std::to_string(info.tiles_wide) + " x " + std::to_string(info.tiles_high) + " = " +
                          Count(tiles, "tile"));
        bool uniform = true;
        // Components are compared by their printed text, so they count as alike when precision,
        // sign and sub-sampling agree. Three alike print as "3 x 8-bit unsigned"; otherwise they
        // get a numbered line apiece, with the label on the first only.
        for (const ComponentDescription& c : info.components) uniform = uniform && ComponentText(c) == ComponentText(info.components[0]);
        if (uniform) {
            Line("components", std::to_string(info.components.size()) + " x " + ComponentText(info.components[0]));
        } else {
            for (size_t c = 0; c < info.components.size(); ++c)
                Line(c == 0 ? "components" : "", std::to_string(c) + ": " + ComponentText(info.components[c]));
        }
    }
    if (info.cod_read) {
        const CodingStyleDescription& cod = info.cod;
        Line("progression", ProgressionName(cod.progression) + ", " + Count(cod.layers, "layer"));
        Line("coding", CodingFieldsText(cod));
        Line("transform", ComponentTransformName(info));
        Line("precincts", PrecinctText(cod));
        // Bit 1 of the coding style byte announces SOP markers and bit 2 EPH markers: 0x06 prints
        // "yes, yes", 0x02 "yes, no".
        Line("SOP, EPH", std::string(cod.scod & 0x02 ? "yes" : "no") + ", " + (cod.scod & 0x04 ? "yes" : "no"));
        // These components override the default coding style, so their lines repeat only the
        // fields that CodingFieldsText covers, without progression or layers.
        for (const CodingStyleDescription& coc : info.cocs)
            Line("component", std::to_string(coc.component) + ": " + CodingFieldsText(coc));
    }
    if (info.qcd_read) {
        Line("quantisation", std::string(QuantisationName(info.qcd.style)) + ", " +
                                 Count(info.qcd.guard_bits, "guard bit") + ", " + Count(info.qcd.step_count, "step size"));
        for (const QuantisationDescription& qcc : info.qccs)
            Line("component", std::to_string(qcc.component) + ": quantisation " + QuantisationName(qcc.style) +
                                  ", " + Count(qcc.guard_bits, "guard bit"));
    }
    if (info.roi_shifts > 0) Line("regions", Count(info.roi_shifts, "ROI up-shift segment"));
    if (info.tile_header_styles > 0)
        Line("tile headers", Count(info.tile_header_styles, "coding or quantisation segment"));
    Line("markers", MarkersText(info));
    Line("tile-parts", std::to_string(info.tile_parts) + " in " + Count(info.tiles_seen, "tile"));
    if (!info.comment.empty()) Line("comment", "\"" + info.comment + "\"");
    if (info.siz_read) {
        // The size is per pixel of the image area, whatever the number of components, and counts
        // the codestream's bytes, not the file's. 1,000,000 bytes for 2000 x 1000 give 0.5000
        // bytes and 4.000 bits per pixel. Making pixels a double also keeps the division from
        // being an integer one.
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
        // The reasons are joined with "; " and none goes before the first, so two of them read
        // "refused: a; b".
        for (size_t i = 0; i < info.unsupported.size(); ++i) verdict += (i ? "; " : "") + info.unsupported[i];
    }
    Line("decoder", verdict);
    if (!info.damage.empty()) Line("damage", info.damage);
}

}  // namespace

int RunInfo(const std::vector<std::string>& args)
{
    ParsedArgs parsed;
    Status status = ParseArgs(args, {{"--json", nullptr, false}}, parsed);
    if (!status.Ok()) return UsageFailure(status.message, INFO_HELP);
    // A negative result means help was not asked for; 0 already ends the command. This comes
    // before the check for inputs, so asking for help needs none.
    if (int help = HelpIfAsked(parsed, INFO_HELP); help >= 0) return help;
    if (parsed.positional.empty()) return UsageFailure("info needs an INPUT", INFO_HELP);
    bool as_json = parsed.Has("--json");
    // Counted from the arguments, not from the files that could be read: two inputs of which one
    // is unreadable still give an array, with one object.
    bool many = parsed.positional.size() > 1;

    // Several files make an array of their objects.
    std::string json;
    int exit_code = 0;
    const bool quiet = parsed.Has("--quiet");  // the exit status alone, no line at all
    for (const std::string& path : parsed.positional) {
        std::vector<uint8_t> bytes;
        status = ReadFileBytes(path, bytes, MAX_INFO_BYTES);
        if (!status.Ok()) {
            // The first failure's code is kept; later ones are reported but do not replace it.
            if (exit_code == 0) exit_code = status.exit_code;
            if (!quiet) Report(status);
            continue;
        }
        CodestreamInfo info = InspectFile(bytes);
        // The separator depends on json being non-empty, not on the file's position, so an
        // unreadable first file leaves no stray comma. With --json a file that is not JPEG 2000
        // still gets its object, while the text form prints nothing for it but the error.
        if (as_json && !quiet)
            json += (json.empty() ? "" : ", ") + DescribeJson(info, path);
        else if (info.container != Container::NONE && !quiet)
            PrintText(path, info);
        // What could be read is shown; the exit code still tells a script
        // that the file is not a sound codestream.
        if (info.container == Container::NONE) status = FileError(path, NOT_JPEG_2000);
        else if (!info.damage.empty()) status = CodingError(path, "damaged data: " + info.damage);
        // status was Ok after the read, so a failure here can only come from the two checks just
        // above.
        if (!status.Ok()) {
            if (exit_code == 0) exit_code = status.exit_code;
            if (!quiet) Report(status);
        }
    }
    if (as_json && many) json = "[" + json + "]";
    // The JSON goes out in one piece after the loop, since the closing bracket has to wait for the
    // last file.
    if (as_json && !parsed.Has("--quiet")) std::printf("%s\n", json.c_str());
    return exit_code;
}

}  // namespace korvax::tool
