// korvax demo: the codec's main job on a built-in frame, for a first look.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "commands.h"
#include "image_io.h"
#include "korvax/frames.h"
#include "library_host.h"
#include "test_picture.h"

namespace korvax::tool {

// The size and rates in this text are typed out, so they must be changed together with DEMO_WIDTH,
// DEMO_HEIGHT and DEMO_RATES.
const char* const DEMO_HELP =
    "usage: korvax demo [DIR]\n"
    "\n"
    "Generates a built-in 1024 x 768 RGB test frame (gradients, sharp edges,\n"
    "fine texture, a little noise), encodes it at rates 25, 75 and 300 and\n"
    "losslessly, decodes each file, and prints rate, bytes, bits per pixel,\n"
    "PSNR and the encode and decode times. Writes frame.png and, per rate,\n"
    "the .kvx file and its decoded .png into DIR (default ./korvax-demo).\n"
    "\n"
    "  -q, --quiet   no table: the exit status tells whether all went well\n";

namespace {

// One of the frame sizes the encode command's help lists for the C interface, whose EncodeFrame
// call RunRate uses.
constexpr int32_t DEMO_WIDTH = 1024;
constexpr int32_t DEMO_HEIGHT = 768;
// A rate N allows N x width x height / 600 bytes. At this size 25 gives 32768 bytes, 75 gives
// 98304 (one bit per pixel) and 300 gives 393216 (four).
constexpr int32_t DEMO_RATES[] = {25, 75, 300};

// The steady clock is not moved by changes to the system time, and the double keeps fractions of a
// millisecond.
double MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The built-in frame: the test picture, 8-bit RGB.
Raster MakeTestFrame(int32_t width, int32_t height)
{
    Raster frame;
    frame.width = width;
    frame.height = height;
    frame.channels = 3;
    frame.bit_depth = 8;
    // PeakSignalToNoise takes its peak from this value, and the closing line of RunDemo states it
    // as 255.
    frame.maxval = 255;
    const std::vector<uint16_t> samples = pictures::TestPicture({width, height});
    frame.samples.assign(samples.begin(), samples.end());
    return frame;
}

// PSNR in dB of b against a over every sample (peak: a's maxval); infinite
// when they are equal, 0 when their sizes differ.
double PeakSignalToNoise(const Raster& a, const Raster& b)
{
    // Two empty rasters also give 0 rather than infinity, so a frame without samples cannot pass
    // as exact and the mean below never divides by zero.
    if (a.samples.size() != b.samples.size() || a.samples.empty()) return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < a.samples.size(); ++i) {
        const double d = static_cast<double>(a.samples[i]) - b.samples[i];
        sum += d * d;
    }
    // A sum of squares of whole-number differences is zero only when every sample matches, so no
    // tolerance is needed. RunRate's exact flag rests on this.
    if (sum == 0.0) return INFINITY;
    const double mse = sum / static_cast<double>(a.samples.size());
    const double peak = static_cast<double>(a.maxval);
    // If every sample is off by one, the mean squared error is 1 and the result is 10 x
    // log10(65025), about 48.13 dB.
    return 10.0 * std::log10(peak * peak / mse);
}

Status WritePng(const std::string& path, const Raster& raster)
{
    std::vector<uint8_t> png;
    std::string error;
    if (!EncodePng(raster, png, error)) return FileError(path, error);
    return WriteFileReplacing(path, png);
}

// Encodes, decodes and reports one rate; exact tells whether the decoded
// frame equals the original.
Status RunRate(const Raster& frame, int32_t rate, const std::string& name, const std::filesystem::path& dir,
               bool& exact)
{
    // Both files share the stem, so each run into the same folder needs its own name or it
    // replaces the earlier pair.
    std::string coded = (dir / (name + ".kvx")).string();
    std::string decoded_png = (dir / (name + ".png")).string();
    int32_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    if (Status s = EncodeFrame(frame, rate, coded, bytes); !s.Ok()) return s;
    // EncodeFrame also writes the coded file and ReadFrame reads it back, so both times include
    // file access.
    double encode_ms = MillisecondsSince(start);

    Raster decoded;
    start = std::chrono::steady_clock::now();
    ReadOutcome outcome = ReadFrame(coded, decoded);
    double decode_ms = MillisecondsSince(start);
    // A successful read with a different number of samples is refused as well, which keeps the 0
    // dB of mismatched sizes out of the table.
    if (outcome.result != KORVAX_OK || decoded.samples.size() != frame.samples.size())
        return CodingError(coded, std::string("cannot be decoded (") + KORVAX_ERRORSTRING(outcome.result) + ")");

    double psnr = PeakSignalToNoise(frame, decoded);
    exact = std::isinf(psnr);
    char psnr_text[16];
    if (exact)
        std::snprintf(psnr_text, sizeof psnr_text, "exact");
    else
        std::snprintf(psnr_text, sizeof psnr_text, "%.2f", psnr);
    char line[160];
    // Bits are counted per pixel, not per sample: 98304 bytes for 786432 pixels print as 1.000,
    // all three channels together.
    std::snprintf(line, sizeof line, "  %6d %10d %10.3f %9s %11.1f %11.1f", rate, bytes,
                  8.0 * bytes / (static_cast<double>(frame.width) * frame.height), psnr_text, encode_ms, decode_ms);
    Say(line);
    // Done after both clocks have been read, so PNG coding does not count towards the times.
    return WritePng(decoded_png, decoded);
}

}  // namespace

int RunDemo(const std::vector<std::string>& args)
{
    ParsedArgs parsed;
    Status status = ParseArgs(args, {}, parsed);
    if (!status.Ok()) return UsageFailure(status.message, DEMO_HELP);
    // A negative value means help was not asked for; anything else is already the exit status.
    if (int help = HelpIfAsked(parsed, DEMO_HELP); help >= 0) return help;
    if (parsed.positional.size() > 1) return UsageFailure("demo takes at most one DIR", DEMO_HELP);
    std::filesystem::path dir = parsed.positional.empty() ? "korvax-demo" : parsed.positional[0];
    std::error_code error;
    // A folder that already exists is not an error, which is why the error code is tested and not
    // the returned bool.
    std::filesystem::create_directories(dir, error);
    if (error) return Report(FileError(dir.string(), "cannot create the folder: " + error.message()));

    Raster frame = MakeTestFrame(DEMO_WIDTH, DEMO_HEIGHT);
    if (status = WritePng((dir / "frame.png").string(), frame); !status.Ok()) return Report(status);
    Say("korvax demo: built-in " + std::to_string(DEMO_WIDTH) + " x " + std::to_string(DEMO_HEIGHT) +
        " RGB frame, 8 bits per sample, " + KORVAX_GETVERSION());
    Say("    rate      bytes bits/pixel   PSNR dB   encode ms   decode ms");
    // Each run overwrites this; only the value from the lossless run is tested.
    bool exact = false;
    for (int32_t rate : DEMO_RATES) {
        status = RunRate(frame, rate, "rate-" + std::to_string(rate), dir, exact);
        if (!status.Ok()) return Report(status);
    }
    // The largest rate the budget allows at this size stands for lossless here, and whether it was
    // is checked below.
    status = RunRate(frame, static_cast<int32_t>(LargestFrameRate(DEMO_WIDTH, DEMO_HEIGHT)), "lossless", dir, exact);
    if (!status.Ok()) return Report(status);
    // The status has to be tested first: a run that fails early leaves exact as the previous rate
    // set it.
    if (!exact) return Report(CodingError((dir / "lossless.kvx").string(), "the lossless rate did not give the frame back exactly"));
    Say("rate " + std::to_string(static_cast<int32_t>(LargestFrameRate(DEMO_WIDTH, DEMO_HEIGHT))) +
        " is the largest the byte budget allows at this size; PSNR over all samples, peak 255");
    Say("wrote " + (dir / "frame.png").string() + " and rate-*.png, lossless.png with their .kvx files");
    return 0;
}

}  // namespace korvax::tool
