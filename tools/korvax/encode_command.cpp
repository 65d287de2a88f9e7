// korvax encode: PNG or PNM frames to scrambled JPEG 2000 files.
#include <cstdio>

#include "commands.h"
#include "image_io.h"
#include "library_host.h"

namespace korvax::tool {

const char* const ENCODE_HELP =
    "usage: korvax encode INPUT OUTPUT [--rate N | --lossless] [--bits 8|16]\n"
    "       korvax encode INPUT... -o DIR [--rate N | --lossless] [--bits 8|16]\n"
    "\n"
    "Encodes a frame of 640 x 480, 800 x 600 or 1024 x 768 pixels into a\n"
    "scrambled JPEG 2000 file (.kvx). INPUT is a PNG (8 or 16 bits, grey or\n"
    "RGB; alpha is dropped) or a binary PGM/PPM (P5/P6, maxval up to 65535).\n"
    "Grey frames are coded as three equal channels.\n"
    "\n"
    "  -r, --rate N        byte budget N x width x height / 600: 75 is one bit\n"
    "                      per pixel (default 75)\n"
    "      --lossless      the largest rate the budget allows for the size,\n"
    "                      at which every frame comes back exactly\n"
    "  -b, --bits 8|16     sample width handed to the codec (default: the\n"
    "                      input's; 16-bit inputs are reduced by --bits 8)\n"
    "  -o, --output-dir DIR  write DIR/NAME.kvx for every INPUT\n"
    "  -q, --quiet         no summary line per file\n";

namespace {

constexpr int64_t MAX_INPUT_BYTES = int64_t{1} << 30;
constexpr int32_t DEFAULT_RATE = 75;

struct EncodeSettings {
    int32_t rate = DEFAULT_RATE;
    bool lossless = false;
    int32_t bits = 0;  // 0: as the input
    bool quiet = false;
};

const char* ChannelsText(const Raster& raster) { return IsGrey(raster) ? "grey" : "RGB"; }

Status EncodeOne(const std::string& input, const std::string& output, const EncodeSettings& settings)
{
    std::vector<uint8_t> bytes;
    if (Status s = ReadFileBytes(input, bytes, MAX_INPUT_BYTES); !s.Ok()) return s;
    Raster raster;
    std::string error;
    if (!DecodeImage(bytes, raster, error)) return FileError(input, error);
    if (!IsAcceptedFrameSize(raster.width, raster.height)) {
        return CodingError(input, std::to_string(raster.width) + " x " + std::to_string(raster.height) +
                                      " cannot be encoded: the accepted frame sizes are " + AcceptedSizesText());
    }
    if (HasAlpha(raster)) Warn(input, "the alpha channel is dropped");
    int32_t largest = LargestRate(raster.width, raster.height);
    int32_t rate = settings.lossless ? largest : settings.rate;
    if (rate > largest) {
        return CodingError(input, "rate " + std::to_string(rate) + " is too large for " + std::to_string(raster.width) +
                                      " x " + std::to_string(raster.height) + ": the largest is " +
                                      std::to_string(largest) + " (--lossless)");
    }
    int32_t bits = settings.bits != 0 ? settings.bits : raster.bit_depth;
    const int32_t width = raster.width;
    const int32_t height = raster.height;
    const char* channels = ChannelsText(raster);
    // Only the frame in the record's layout stays while the library codes it.
    std::vector<uint8_t>().swap(bytes);
    Raster rgb = WithBitDepth(ToRgb(raster), bits);
    raster = Raster{};

    int32_t written = 0;
    if (Status s = EncodeFrame(std::move(rgb), rate, output, written); !s.Ok()) return s;
    if (!settings.quiet) {
        char line[512];
        std::snprintf(line, sizeof line, "%s -> %s: %d x %d %s %d-bit, rate %d: %d bytes, %.3f bits per pixel",
                      input.c_str(), output.c_str(), width, height, channels, bits, rate, written,
                      8.0 * written / (static_cast<double>(width) * height));
        Say(line);
    }
    return Success();
}

}  // namespace

int RunEncode(const std::vector<std::string>& args)
{
    ParsedArgs parsed;
    Status status = ParseArgs(args,
                              {{"--rate", "-r", true},
                               {"--lossless", nullptr, false},
                               {"--bits", "-b", true},
                               {"--output-dir", "-o", true},
                               {"--quiet", "-q", false}},
                              parsed);
    if (!status.Ok()) return UsageFailure(status.message, ENCODE_HELP);
    if (int help = HelpIfAsked(parsed, ENCODE_HELP); help >= 0) return help;

    EncodeSettings settings;
    int64_t value = 0;
    if (parsed.Has("--rate")) {
        if (parsed.Has("--lossless")) return UsageFailure("--rate and --lossless exclude each other", ENCODE_HELP);
        if (Status s = ParseInt("--rate", parsed.Value("--rate", ""), 1, INT32_MAX, value); !s.Ok())
            return UsageFailure(s.message, ENCODE_HELP);
        settings.rate = static_cast<int32_t>(value);
    }
    settings.lossless = parsed.Has("--lossless");
    if (parsed.Has("--bits")) {
        std::string bits = parsed.Value("--bits", "");
        if (bits != "8" && bits != "16") return UsageFailure("--bits expects 8 or 16, not '" + bits + "'", ENCODE_HELP);
        settings.bits = bits == "8" ? 8 : 16;
    }
    settings.quiet = parsed.Has("--quiet");

    const std::vector<std::string>& files = parsed.positional;
    if (!parsed.Has("--output-dir")) {
        if (files.size() != 2) return UsageFailure("encode needs an INPUT and an OUTPUT (or -o DIR)", ENCODE_HELP);
        status = EncodeOne(files[0], files[1], settings);
        return status.Ok() ? 0 : Report(status);
    }
    if (files.empty()) return UsageFailure("encode -o DIR needs at least one INPUT", ENCODE_HELP);
    return RunBatch(files, parsed.Value("--output-dir", ""), ".kvx",
                    [&](const std::string& input, const std::string& output) {
                        return EncodeOne(input, output, settings);
                    });
}

}  // namespace korvax::tool
