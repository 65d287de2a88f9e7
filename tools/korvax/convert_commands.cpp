// korvax export and import: between this system's scrambled files and the
// plain codestreams other JPEG 2000 tools read. The codestream bytes are
// copied unchanged, up to and with EOC.
#include <filesystem>
#include <utility>

#include "codestream_info.h"
#include "commands.h"
#include "korvax/container.h"

namespace korvax::tool {

const char* const EXPORT_HELP =
    "usage: korvax export INPUT OUTPUT.j2k|OUTPUT.jp2 [-q]\n"
    "\n"
    "Writes the plain codestream of a scrambled .kvx file (or of a JP2 file)\n"
    "for other JPEG 2000 tools, or a JP2 file around it when OUTPUT ends in\n"
    ".jp2. Bytes after EOC are left out.\n"
    "\n"
    "  -q, --quiet   no summary line\n";

const char* const IMPORT_HELP =
    "usage: korvax import INPUT OUTPUT.kvx [-q]\n"
    "\n"
    "Scrambles a plain codestream (.j2k, .j2c) or the codestream of a JP2\n"
    "file into this system's file format, which the camera hosts read.\n"
    "\n"
    "  -q, --quiet   no summary line\n";

namespace {

// Offsets and lengths in the unwrapping are int32_t, so larger inputs must not get that far; the
// limit also keeps the size cast before scrambling in range.
constexpr int64_t MAX_INPUT_BYTES = int64_t{INT32_MAX};

std::string LowerExtension(const std::string& path)
{
    // extension() gives the last suffix with its dot: a.b.JP2 ends up as .jp2, and a name with no
    // suffix as an empty string. Only A to Z are lowered, whatever the locale.
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext;
}

bool FormatIsJp2(const std::string& output) { return LowerExtension(output) == ".jp2"; }

// export writes a plain codestream or a JP2 file, import a .kvx file: an
// output named for anything else (b.png) would hold bytes its name denies.
Status CheckOutputName(const std::string& output, bool scramble)
{
    // Streams, devices and pipes have no extension that tells a format, so they pass unchecked.
    if (output == STANDARD_STREAM || IsDeviceOrPipe(output)) return Success();
    const std::string ext = LowerExtension(output);
    if (scramble ? ext == ".kvx" : (ext == ".j2k" || ext == ".j2c" || ext == ".jpc" || ext == ".jp2"))
        return Success();
    return UsageError(scramble ? "OUTPUT of import must end in .kvx: " + output
                               : "OUTPUT of export must end in .j2k, .j2c, .jpc (a plain codestream) or .jp2: " +
                                     output);
}

// The file's codestream, made plain, up to EOC when the walk found it.
Status ReadCodestream(const std::string& path, std::vector<uint8_t>& codestream, CodestreamInfo& info)
{
    std::vector<uint8_t> bytes;
    if (Status s = ReadFileBytes(path, bytes, MAX_INPUT_BYTES); !s.Ok()) return s;
    // Inspection must come before the unwrapping below, which makes a scrambled codestream plain
    // in place: afterwards info.container would no longer show how the file came.
    info = InspectFile(bytes);
    int32_t offset = 0;
    int32_t length = 0;
    if (UnwrapCodestream(bytes, offset, length) == ContainerKind::NONE)
        return FileError(path, "not a JPEG 2000 file (no codestream, JP2 or scrambled codestream in it)");
    // Counted from offset, not from the start of the file. With length 1000 and codestream_bytes
    // 990, 990 bytes are copied and the last 10 dropped; when no EOC was read, all 1000 are
    // copied.
    int64_t end = info.eoc_read ? info.codestream_bytes : length;
    if (!info.damage.empty()) Warn(path, "damaged data: " + info.damage + "; copied as it is");
    codestream.assign(bytes.begin() + offset, bytes.begin() + offset + end);
    return Success();
}

// Serves both commands, with scramble choosing import's direction. The checks on the names come
// before the input is read, and the output is written last, so a refusal on the way there leaves
// no partial result.
int Convert(const std::vector<std::string>& args, const char* help, bool scramble)
{
    ParsedArgs parsed;
    Status status = ParseArgs(args, {{"--quiet", "-q", false}}, parsed);
    if (!status.Ok()) return UsageFailure(status.message, help);
    if (int shown = HelpIfAsked(parsed, help); shown >= 0) return shown;
    if (parsed.positional.size() != 2) return UsageFailure("needs an INPUT and an OUTPUT", help);
    const std::string& input = parsed.positional[0];
    const std::string& output = parsed.positional[1];
    // UsageFailure adds the command's usage line, while the refusals below are reported with their
    // own status.
    if (status = CheckOutputName(output, scramble); !status.Ok()) return UsageFailure(status.message, help);
    if (status = RefuseSameFile(input, output); !status.Ok()) return Report(status);
    if (status = RefuseTerminal(output, "JPEG 2000"); !status.Ok()) return Report(status);
    std::vector<uint8_t> codestream;
    CodestreamInfo info;
    if (status = ReadCodestream(input, codestream, info); !status.Ok()) return Report(status);
    if (!scramble && info.container == Container::CODESTREAM)
        Warn(input, "is a plain codestream already; copied as it is");
    const char* kind = scramble ? "scrambled" : "plain codestream";
    // Works in place, so from here on an import's buffer is no longer plain; the JP2 wrapping,
    // which needs a readable image header, runs only for export.
    if (scramble) ScrambleBytes(codestream.data(), static_cast<int32_t>(codestream.size()), SCRAMBLE_KEY);
    if (!scramble && FormatIsJp2(output)) {
        std::vector<uint8_t> jp2;
        if (!WrapCodestreamInJp2(codestream, jp2).Ok())
            return Report(CodingError(input, "the codestream's image header cannot be read"));
        // Replaces the buffer so that the write and the byte count in the summary both cover the
        // whole JP2 file, not just the codestream inside it.
        codestream = std::move(jp2);
        kind = "JP2 file";
    }
    if (status = WriteFileReplacing(output, codestream); !status.Ok()) return Report(status);
    if (!parsed.Has("--quiet"))
        Say(input + " -> " + output + ": " + std::to_string(codestream.size()) + " bytes, " + kind);
    return 0;
}

}  // namespace

int RunExport(const std::vector<std::string>& args) { return Convert(args, EXPORT_HELP, false); }
int RunImport(const std::vector<std::string>& args) { return Convert(args, IMPORT_HELP, true); }

}  // namespace korvax::tool
