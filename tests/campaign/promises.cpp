#include "promises.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "api/codec_state.h"
#include "api/container.h"
#include "api/encode_parameters.h"
#include "image_io.h"
#include "korvax.h"
#include "korvax/decode.h"
#include "process.h"

namespace korvax::campaign {
namespace {

struct Failure {
    std::string check, detail;
};

// A broken promise ends the case: thrown from the checks, caught in RunCase.
[[noreturn]] void Broken(const std::string& check, const std::string& detail) { throw Failure{check, detail}; }

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Text(double v, const char* format = "%.2f")
{
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

std::string AreaText(int64_t x0, int64_t y0, int64_t x1, int64_t y1)
{
    char text[128];
    std::snprintf(text, sizeof text, "(%lld,%lld)-(%lld,%lld)", static_cast<long long>(x0), static_cast<long long>(y0),
                  static_cast<long long>(x1), static_cast<long long>(y1));
    return text;
}

// The watchdog's bound for one run of the tool: generous, growing with the
// samples, and with the packets and code-blocks per sample that small
// precincts and blocks make (each layer's rate trials write every packet;
// a --psnr search encodes and decodes many times).
double Bound(const Case& c, const Environment& env, bool encode)
{
    const double samples = double(c.Pixels()) * c.components;
    double smallest_precinct = 1 << 30;
    for (auto [w, h] : c.precincts)
        smallest_precinct = std::min(smallest_precinct, std::ldexp(1.0, std::max(1, w) + std::max(1, h)));
    const double block = c.block_w >= 0 ? std::ldexp(1.0, c.block_w + c.block_h) : 4096.0;
    const double layers = c.budget == Budget::BPP ? double(c.bpp.size()) : 1.0;
    double per_sample = 4e-6 * (1.0 + 64.0 / smallest_precinct) * (1.0 + 64.0 / block);
    if (encode) per_sample *= c.budget == Budget::PSNR ? 15.0 : layers;
    return env.watchdog_scale * (10.0 + samples * per_sample + double(c.Tiles()) * 2e-3);
}

// Where the picture sits on the reference grid.
struct Area {
    int64_t x0, y0, x1, y1;
};

Image CodecImage(const Case& c, const Picture& coded)
{
    Image image;
    image.x0 = c.OriginX(), image.y0 = c.OriginY();
    image.x1 = image.x0 + coded.width, image.y1 = image.y0 + coded.height;
    image.num_components = int32_t(coded.planes.size());
    for (const Plane& p : coded.planes) {
        ImageComponent component;
        component.precision = p.precision;
        component.is_signed = p.is_signed ? 1 : 0;
        component.samples.assign(p.samples.begin(), p.samples.end());
        image.components.push_back(std::move(component));
    }
    return image;
}

EncodeSettings SettingsOf(const Case& c, const Image& image)
{
    EncodeSettings s;
    if (c.levels >= 0) s.levels = c.levels;
    if (c.block_w >= 0) s.block_width_exp = c.block_w, s.block_height_exp = c.block_h;
    for (auto [w, h] : c.precincts) s.precincts.push_back(PrecinctSize{w, h});
    s.tile_width = c.tile_w, s.tile_height = c.tile_h;
    if (c.tile_x0 >= 0) s.tile_x0 = c.tile_x0, s.tile_y0 = c.tile_y0;
    if (c.order >= 0) s.progression = c.order;
    s.irreversible = c.irreversible;
    s.use_mct = !c.no_mct;
    s.cblk_style = c.styles;
    if (c.guard_bits >= 0) s.guard_bits = c.guard_bits;
    s.sop = c.sop, s.eph = c.eph, s.tlm = c.tlm, s.plt = c.plt;
    s.lossless_last_layer = c.lossless_last;
    // The tool's JP2 files carry a PNG's alpha channel as opacity.
    if (c.output == Output::JP2) s.jp2.alpha = c.Alpha();
    // The targets as the tool asks for them, made layer budgets by the
    // library as the tool's are.
    EncodeTargets targets;
    switch (c.budget) {
    case Budget::RATE: targets.rates = {c.rate}; break;
    case Budget::BPP: targets.bpp = c.bpp, targets.lossless = c.lossless_last; break;
    case Budget::SIZE: targets.size = c.size; break;
    case Budget::PSNR: targets.psnr = c.psnr; break;
    case Budget::LOSSLESS: targets.lossless = true; break;
    default: break;
    }
    const int64_t wrapper = c.output == Output::JP2 ? Jp2WrapperBytes(image, s.jp2) : 0;
    CodecHandle codec = CreateCodec();
    const korvax::Outcome applied = ApplyTargets(*codec, targets, image, wrapper, s);
    if (!applied.Ok()) s.layer_bytes = {0};  // refused by the library as by the tool: no file either way
    return s;
}

OutputFormat FormatOf(const Case& c)
{
    return c.output == Output::JP2 ? OutputFormat::JP2 : c.output == Output::KVX ? OutputFormat::SCRAMBLED
                                                                                 : OutputFormat::CODESTREAM;
}

// The file the C++ interface writes for the case, as the tool should.
korvax::Outcome EncodeThroughInterface(const Case& c, const Picture& coded, int32_t threads, std::vector<uint8_t>& file)
{
    CodecHandle codec = CreateCodec();
    SetThreads(*codec, threads);
    if (c.memory_limit_mib > 0) SetMemoryLimit(*codec, uint64_t(c.memory_limit_mib) << 20);
    Image image = CodecImage(c, coded);
    if (c.FramePath() && c.budget != Budget::LOSSLESS) {
        const int32_t bits = coded.planes[0].precision;
        const size_t pixels = size_t(c.Pixels());
        std::vector<uint8_t> frame(pixels * 3 * (bits > 8 ? 2 : 1));
        for (size_t i = 0; i < pixels; ++i) {
            for (size_t k = 0; k < 3; ++k) {
                const int32_t v = coded.planes[k].samples[i];
                if (bits > 8) {
                    const uint16_t wide = uint16_t(v);
                    std::memcpy(&frame[(i * 3 + k) * 2], &wide, 2);
                } else {
                    frame[i * 3 + k] = uint8_t(v);
                }
            }
        }
        _JPEG2K_CORE_PROPERTIES record;
        KORVAX_INIT(&record);
        record.pixels = frame.data();
        record.width = c.width, record.height = c.height;
        record.stride = 3 * c.width;
        record.bits_per_sample = bits > 8 ? 16 : 8;
        record.channel_order = 1;
        record.rate = c.budget == Budget::RATE ? c.rate : 75;
        return EncodeAsCInterface(*codec, record, file);
    }
    EncodeSettings settings = SettingsOf(c, image);
    if (c.FramePath()) settings.repeat_tile_headers = true;  // the tool's lossless frames
    if (c.budget == Budget::PSNR) return EncodeForPsnr(*codec, image, settings, FormatOf(c), c.psnr, file);
    return EncodeWithSettings(*codec, image, settings, FormatOf(c), file);
}

// The file the encoder from rows writes of the case's picture (a tile row
// a stripe at a time; with twice, the rows of every tile row at a lossy
// rate coded a second time for the bytes its layers take), which must be
// the C++ interface's. Not for the C interface's frames nor a PSNR search.
korvax::Outcome EncodeFromRows(const Case& c, const Picture& coded, int32_t threads, bool twice,
                               std::vector<uint8_t>& file)
{
    CodecHandle codec = CreateCodec();
    SetThreads(*codec, threads);
    if (c.memory_limit_mib > 0) SetMemoryLimit(*codec, uint64_t(c.memory_limit_mib) << 20);
    if (twice) codec->codestream.tile_coder.rows_bytes_allowance = 0;
    Image shape = CodecImage(c, coded);
    const EncodeSettings settings = SettingsOf(c, shape);
    SourceRows rows;
    rows.x0 = shape.x0, rows.y0 = shape.y0, rows.x1 = shape.x1, rows.y1 = shape.y1;
    for (ImageComponent& component : shape.components) {
        SourceComponent from;
        from.precision = component.precision;
        from.is_signed = component.is_signed != 0;
        rows.components.push_back(from);
        component.samples = {};
    }
    rows.read = [&](int32_t first, int32_t count, int32_t* const* planes, std::string&) {
        for (size_t k = 0; k < coded.planes.size(); ++k)
            std::copy_n(coded.planes[k].samples.begin() + int64_t{first} * coded.width,
                        int64_t{count} * coded.width, planes[k]);
        return true;
    };
    return EncodeRowsWithSettings(*codec, shape, rows, settings, FormatOf(c), file);
}

DecodedImage DecodeOrBreak(std::span<const uint8_t> file, const DecodeOptions& options, int32_t threads,
                           const char* what)
{
    CodecHandle codec = CreateCodec();
    SetThreads(*codec, threads);
    DecodedImage image;
    const korvax::Outcome o = Decode(*codec, file, options, image);
    if (!o.Ok()) Broken("decode", std::string(what) + ": " + ReasonName(o.reason) + ": " + o.text);
    return image;
}

// The first difference of two decodes, or "" when they are the same.
std::string Difference(const DecodedImage& a, const DecodedImage& b)
{
    if (a.x0 != b.x0 || a.y0 != b.y0 || a.x1 != b.x1 || a.y1 != b.y1)
        return "areas differ: " + AreaText(a.x0, a.y0, a.x1, a.y1) + " against " + AreaText(b.x0, b.y0, b.x1, b.y1);
    if (a.components.size() != b.components.size()) return "component counts differ";
    for (size_t k = 0; k < a.components.size(); ++k) {
        const DecodedComponent &p = a.components[k], &q = b.components[k];
        if (p.width != q.width || p.height != q.height || p.x0 != q.x0 || p.y0 != q.y0)
            return "component " + std::to_string(k) + ": planes of " + std::to_string(p.width) + " x " +
                   std::to_string(p.height) + " against " + std::to_string(q.width) + " x " + std::to_string(q.height);
        if (p.precision != q.precision || p.is_signed != q.is_signed)
            return "component " + std::to_string(k) + ": precisions differ";
        for (size_t i = 0; i < p.samples.size(); ++i) {
            if (p.samples[i] != q.samples[i])
                return "component " + std::to_string(k) + " differs first at (" + std::to_string(i % p.width) + "," +
                       std::to_string(i / p.width) + "): " + std::to_string(p.samples[i]) + " against " +
                       std::to_string(q.samples[i]);
        }
    }
    return "";
}

// The window of full cut to the area that region (a decode of the same
// reduction) covers.
DecodedImage Crop(const DecodedImage& full, const DecodedImage& region)
{
    DecodedImage crop;
    crop.x0 = region.x0, crop.y0 = region.y0, crop.x1 = region.x1, crop.y1 = region.y1;
    for (size_t k = 0; k < full.components.size() && k < region.components.size(); ++k) {
        const DecodedComponent& f = full.components[k];
        DecodedComponent part = f;
        const DecodedComponent& r = region.components[k];
        part.x0 = r.x0, part.y0 = r.y0, part.width = r.width, part.height = r.height;
        part.samples.assign(size_t(std::max(0, r.width)) * size_t(std::max(0, r.height)), 0);
        for (int32_t y = 0; y < r.height; ++y) {
            for (int32_t x = 0; x < r.width; ++x) {
                const int64_t fx = int64_t{r.x0} - f.x0 + x, fy = int64_t{r.y0} - f.y0 + y;
                if (fx < 0 || fy < 0 || fx >= f.width || fy >= f.height) {
                    part.samples[size_t(y) * r.width + x] = INT32_MIN;  // outside: differs from any sample
                    continue;
                }
                part.samples[size_t(y) * r.width + x] = f.samples[size_t(fy) * f.width + size_t(fx)];
            }
        }
        crop.components.push_back(std::move(part));
    }
    return crop;
}

struct Errors {
    int64_t wrong = 0, total = 0, largest = 0;
    double squared = 0.0;
};

Errors Compare(const Picture& coded, const DecodedImage& decoded)
{
    Errors e;
    for (size_t k = 0; k < coded.planes.size(); ++k) {
        const std::vector<int32_t>& a = coded.planes[k].samples;
        const SamplePlane& b = decoded.components[k].samples;
        for (size_t i = 0; i < a.size(); ++i) {
            const int64_t d = int64_t{a[i]} - b[i];
            e.total++;
            if (d != 0) {
                e.wrong++;
                e.largest = std::max<int64_t>(e.largest, std::abs(d));
                e.squared += double(d) * double(d);
            }
        }
    }
    return e;
}

double Peak(const Picture& p)
{
    double peak = 1.0;
    for (const Plane& plane : p.planes) peak = std::max(peak, std::ldexp(1.0, plane.precision) - 1.0);
    return peak;
}

double PsnrOf(const Picture& coded, const Errors& e)
{
    if (e.squared == 0.0) return INFINITY;
    const double peak = Peak(coded);
    return 10.0 * std::log10(peak * peak * double(e.total) / e.squared);
}

void CheckGeometry(const Case& c, const Picture& coded, const DecodedImage& d)
{
    const std::string area = AreaText(d.x0, d.y0, d.x1, d.y1);
    if (d.x0 != c.OriginX() || d.y0 != c.OriginY() || d.x1 != c.OriginX() + c.width || d.y1 != c.OriginY() + c.height)
        Broken("geometry", "the decode covers " + area);
    if (d.components.size() != coded.planes.size())
        Broken("geometry", std::to_string(d.components.size()) + " components decoded, " +
                               std::to_string(coded.planes.size()) + " coded");
    for (size_t k = 0; k < coded.planes.size(); ++k) {
        const DecodedComponent& p = d.components[k];
        if (p.width != c.width || p.height != c.height || p.precision != coded.planes[k].precision ||
            p.is_signed != coded.planes[k].is_signed)
            Broken("geometry", "component " + std::to_string(k) + " decodes as " + std::to_string(p.width) + " x " +
                                   std::to_string(p.height) + ", " + std::to_string(p.precision) + "-bit" +
                                   (p.is_signed ? " signed" : "") + ", coded " +
                                   std::to_string(coded.planes[k].precision) + "-bit");
    }
}

// The option words of the case's command ("--levels", "--bpp", ...).
std::vector<std::string> OptionNames(const Case& c)
{
    std::vector<std::string> names;
    for (const std::string& word : EncodeArguments(c)) {
        if (word.rfind("--", 0) == 0) names.push_back(word);
    }
    if (c.budget == Budget::DEFAULT_RATE) names.push_back("--rate");  // the budget of its default
    return names;
}

// A refusal is honest when its reason names one of the case's options, or
// the default of one that the case leaves out ("the default --guard-bits 2").
std::string NamedOption(const Case& c, const std::string& message)
{
    if (const size_t at = message.find("the default --"); at != std::string::npos) {
        const size_t end = message.find(' ', at + 12);
        return message.substr(at + 12, end == std::string::npos ? std::string::npos : end - at - 12);
    }
    for (const std::string& name : OptionNames(c)) {
        const size_t at = message.find(name);
        // "--tile" is not named by "--tile-origin"
        if (at != std::string::npos && (at + name.size() == message.size() || message[at + name.size()] != '-'))
            return name;
    }
    return "";
}

// The tool's decode of the file (with the case's crop when crop), read
// back into the decode's shape.
DecodedImage ToolDecode(const Case& c, const Environment& env, const std::string& folder, const std::string& file,
                        const DecodedImage& like, bool crop, std::string& command, int32_t layers = 0)
{
    // PNG and PNM hold one or three unsigned components of one precision;
    // PNG only at 8 or 16 bits (others it scales up).
    bool one_picture = (like.components.size() == 1 || like.components.size() == 3);
    for (const DecodedComponent& p : like.components) {
        one_picture = one_picture && !p.is_signed && p.precision == like.components[0].precision &&
                      p.width == like.components[0].width && p.height == like.components[0].height;
    }
    const int32_t precision = like.components.empty() ? 8 : like.components[0].precision;
    int32_t kind = c.tool_output;
    if (!one_picture || (kind == 1 && precision != 8 && precision != 16)) kind = 0;
    const std::string base = folder + "/back";
    const std::string output = base + (kind == 0 ? ".pgx" : kind == 1 ? ".png" : like.components.size() == 1 ? ".pgm" : ".ppm");
    std::vector<std::string> args = {"decode", file, output, "-q"};
    if (crop) {
        for (const std::string& a : CropArguments(c)) args.push_back(a);
    }
    if (c.whole) args.push_back("--whole");
    if (layers > 0) args.insert(args.end(), {"--layers", std::to_string(layers)});
    command = "korvax " + ShellLine(args);
    const ProcessResult run = RunProgram(env.tool, args, folder, Bound(c, env, false));
    if (run.timed_out) Broken("hang", "the tool's decode ran past its bound of " + Text(Bound(c, env, false), "%.0f") + " s");
    if (run.signal != 0) Broken("crash", "the tool's decode ended by signal " + std::to_string(run.signal));
    if (run.exit_code != 0) Broken("tool-decode", "exit " + std::to_string(run.exit_code) + ": " + run.err);
    DecodedImage back = like;
    for (DecodedComponent& p : back.components) std::fill(p.samples.begin(), p.samples.end(), INT32_MIN);
    std::string error;
    if (kind == 0) {
        for (size_t k = 0; k < back.components.size(); ++k) {
            tool::ComponentPlane plane;
            const std::string path = base + "-" + std::to_string(k) + ".pgx";
            if (!tool::DecodePgx(ReadBytes(path), plane, error)) Broken("tool-decode", path + ": " + error);
            DecodedComponent& p = back.components[k];
            if (plane.width != p.width || plane.height != p.height || plane.precision != p.precision ||
                plane.is_signed != p.is_signed)
                Broken("tool-decode", path + ": " + std::to_string(plane.width) + " x " + std::to_string(plane.height) +
                                          " " + std::to_string(plane.precision) + "-bit");
            p.samples.assign(plane.samples.begin(), plane.samples.end());
        }
        return back;
    }
    tool::Raster raster;
    if (!tool::DecodeImage(ReadBytes(output), raster, error)) Broken("tool-decode", output + ": " + error);
    if (raster.width != like.components[0].width || raster.height != like.components[0].height ||
        raster.channels != int32_t(like.components.size()))
        Broken("tool-decode", output + ": " + std::to_string(raster.width) + " x " + std::to_string(raster.height) +
                                  ", " + std::to_string(raster.channels) + " channels");
    for (size_t k = 0; k < back.components.size(); ++k) {
        SamplePlane& s = back.components[k].samples;
        for (size_t i = 0; i < s.size(); ++i) s[i] = raster.samples[i * raster.channels + k];
    }
    return back;
}

void CheckRefusal(const Case& c, const Picture& coded, const ProcessResult& run, Outcome& outcome)
{
    std::string message = run.err;
    while (!message.empty() && message.back() == '\n') message.pop_back();
    const std::string named = NamedOption(c, message);
    if (named.empty()) Broken("refusal", "exit " + std::to_string(run.exit_code) + " without naming an option: " + message);
    // The C++ interface refuses the same settings (the tool's own checks of
    // its arguments aside: exit 1).
    if (run.exit_code == 3) {
        std::vector<uint8_t> file;
        const korvax::Outcome o = EncodeThroughInterface(c, coded, 1, file);
        if (o.Ok()) Broken("interface", "the tool refused (" + message + ") but the C++ interface encoded " +
                                            std::to_string(file.size()) + " bytes");
    }
    // A layer below the last that its budget cannot hold stays empty: the
    // list is not refused for it when as many layers, every one at the last
    // budget, encode (each layer's packets cost bytes even when empty, so
    // the last layer alone may fit where the list cannot).
    if (c.budget == Budget::BPP && c.bpp.size() > 1) {
        Case last = c;
        last.bpp.assign(c.bpp.size(), c.bpp.back());
        std::vector<uint8_t> file;
        if (EncodeThroughInterface(last, coded, 1, file).Ok())
            Broken("layers", "--bpp refused (" + message + "), but as many layers at its last budget encode");
    }
    outcome.verdict = Verdict::REFUSED;
    outcome.check = named;
    outcome.detail = message;
}

void CheckQuality(const Case& c, const Picture& coded, const DecodedImage& decoded, int64_t file_bytes,
                  const ProcessResult& run, Outcome& outcome)
{
    const Errors e = Compare(coded, decoded);
    if (c.Exact()) {
        if (e.wrong != 0)
            Broken("lossless", std::to_string(e.wrong) + " of " + std::to_string(e.total) +
                                   " samples wrong, the largest error " + std::to_string(e.largest));
        return;
    }
    const double psnr = PsnrOf(coded, e);
    if (c.budget == Budget::PSNR) {
        if (psnr < c.psnr)
            Broken("psnr", "the decode has " + Text(psnr) + " dB, the target " + Text(c.psnr, "%.1f") +
                               " dB, with exit 0 (" + run.err + ")");
        return;
    }
    const double floor = QualityFloor(c, coded, file_bytes);
    outcome.has_margin = true;
    outcome.quality_margin = psnr - floor;
    outcome.psnr = psnr;
    outcome.file_bytes = file_bytes;
    if (psnr < floor)
        Broken("quality", Text(psnr) + " dB at " + Text(8.0 * double(file_bytes) / double(c.Pixels()), "%.3f") +
                              " bits per pixel, below the floor of " + Text(floor) + " dB");
}

}  // namespace

double QualityFloor(const Case& c, const Picture& coded, int64_t file_bytes)
{
    const double peak = Peak(coded);
    double from_grey = 0.0, from_mean = 0.0;
    int64_t count = 0;
    int32_t precision = 16;
    for (const Plane& p : coded.planes) {
        const double grey = p.is_signed ? 0.0 : std::ldexp(1.0, p.precision - 1);
        double sum = 0.0;
        for (int32_t v : p.samples) sum += v, from_grey += (v - grey) * (v - grey);
        const double mean = sum / double(p.samples.size());
        for (int32_t v : p.samples) from_mean += (v - mean) * (v - mean);
        count += int64_t(p.samples.size());
        precision = std::min(precision, p.precision);
    }
    if (from_grey == 0.0) return 0.0;
    // Far worse than mid-grey, the file says less than nothing. Tiny
    // pictures of many levels decode up to 1.5 dB below it (the rate
    // allocation's estimates are loose there), and pictures of 4 bits or
    // fewer with the 5/3 up to 3.5 dB (its integer rounding is as large as
    // their samples), hence the margins.
    double floor = 10.0 * std::log10(peak * peak * double(count) / from_grey) - (precision <= 4 ? 5.0 : 3.0);
    // The rate: white noise, the hardest picture of its spread, gains about
    // 6 dB a bit per sample over its mean at the ideal, this codec on 8-bit
    // noise 3 dB less at 1 bit per sample and 2-bit noise 4.6 dB less; the
    // floor allows half the ideal gain, less 6 dB. The bits are the file's
    // beyond twice its headers', no more than lossless needs, and only where
    // the headers are known well enough: one precinct per resolution, blocks
    // of 1024 samples or more (as the picture and its tiles cut them), no
    // pass terminated or left raw (each of these can cost more than the
    // samples), 4096 samples or more.
    // With no wavelet level, samples on both sides of the level shift's
    // middle (0 and 1 of 8 bits are 128 and 127 from it) differ in every
    // bit-plane: a checker of 0 and 1 takes 6 bits a sample lossless, which
    // its spread does not tell.
    // The code-blocks as the picture and its tiles cut them.
    const int64_t block_w = std::min<int64_t>({int64_t{1} << (c.block_w >= 0 ? c.block_w : 6), c.width,
                                               c.tile_w > 0 ? c.tile_w : c.width});
    const int64_t block_h = std::min<int64_t>({int64_t{1} << (c.block_h >= 0 ? c.block_h : 6), c.height,
                                               c.tile_h > 0 ? c.tile_h : c.height});
    const bool plain = c.precincts.empty() && block_w * block_h >= 1024 &&
                       (c.styles & (CBLK_STYLE_TERMINATE_ALL | CBLK_STYLE_BYPASS)) == 0 && count >= 4096 &&
                       c.Levels() > 0;
    const double bits =
        std::min<double>(precision, 8.0 * (double(file_bytes) - 2.0 * HeaderBytes(c, c.Layers())) / double(count));
    if (plain && from_mean > 0.0 && bits >= 0.25) {
        const double spread = 10.0 * std::log10(peak * peak * double(count) / from_mean);
        floor = std::max(floor, spread + 3.0 * bits - 6.0);
        // Crops of the photos (171 of 4096 samples or more, 8 to 16 bits, in
        // a first long run) decoded at 26.5 dB or more from a quarter of a
        // bit per sample and 31 dB or more from one bit (bits counted with
        // their headers): their floor is 6 dB and more below that.
        if (c.source == Source::PHOTO) floor = std::max(floor, bits >= 1.0 ? 24.0 : 20.0);
    }
    return floor;
}

Outcome RunCase(const Case& c, const Environment& env, const std::string& folder)
{
    Outcome outcome;
    std::filesystem::create_directories(folder);
    const std::string input = folder + "/in" + InputExtension(c), file = folder + "/out" + OutputExtension(c);
    std::vector<std::string> args = {"encode", input, file};
    for (const std::string& a : EncodeArguments(c)) args.push_back(a);
    args.insert(args.end(), {"--threads", std::to_string(c.encode_threads)});
    outcome.command = "korvax " + ShellLine(args);
    try {
        Picture source = MakeSource(c, env.photos);
        std::string error;
        if (!WriteInput(c, source, input, error)) Broken("setup", error);
        const Picture coded = CodedPicture(c, source);

        const ProcessResult run = RunProgram(env.tool, args, folder, Bound(c, env, true));
        if (run.timed_out)
            Broken("hang", "the encode ran past its bound of " + Text(Bound(c, env, true), "%.0f") + " s");
        if (run.signal != 0) Broken("crash", "the encode ended by signal " + std::to_string(run.signal));
        if (run.exit_code == 2) Broken("file", run.err);
        if (run.exit_code != 0) {
            CheckRefusal(c, coded, run, outcome);
            return outcome;
        }
        const std::vector<uint8_t> bytes = ReadBytes(file);
        // The C interface's budget counts everything up to EOC, whose two
        // bytes come after it (its buffers hold the budget and 2 more).
        int64_t budget = FileBudget(c) + (c.FramePath() && FileBudget(c) >= 0 ? 2 : 0);
        if (!c.FramePath() && (c.budget == Budget::RATE || c.budget == Budget::DEFAULT_RATE)) {
            // The rate's budget as the library widens it for a small
            // picture: the codestream then holds the headers and the rate's
            // bytes, beside the file's boxes (whatever they take).
            const Image image = CodecImage(c, coded);
            const EncodeSettings s = SettingsOf(c, image);
            std::vector<uint8_t> copy = bytes;
            int32_t offset = 0, length = 0;
            UnwrapCodestream(copy, offset, length);
            const int64_t boxes = int64_t(bytes.size()) - length;
            if (budget >= 0 && !s.layer_bytes.empty() && s.layer_bytes.back() + boxes > budget)
                budget = s.layer_bytes.back() + boxes;
        }
        if (budget >= 0 && int64_t(bytes.size()) > budget)
            Broken("budget", std::to_string(bytes.size()) + " bytes for a budget of " + std::to_string(budget));

        const DecodedImage decoded = DecodeOrBreak(bytes, DecodeOptions{}, 1, "the whole picture");
        CheckGeometry(c, coded, decoded);
        CheckQuality(c, coded, decoded, int64_t(bytes.size()), run, outcome);

        const DecodedImage threaded = DecodeOrBreak(bytes, DecodeOptions{}, c.decode_threads, "on several threads");
        if (std::string d = Difference(decoded, threaded); !d.empty())
            Broken("threads", "1 and " + std::to_string(c.decode_threads) + " threads decode differently: " + d);

        // The file the C++ interface writes is the tool's, byte for byte.
        std::vector<uint8_t> again;
        const int32_t other_threads = c.encode_threads % 4 + 1;
        if (const korvax::Outcome o = EncodeThroughInterface(c, coded, other_threads, again); !o.Ok())
            Broken("interface", std::string("the C++ interface refused: ") + ReasonName(o.reason) + ": " + o.text);
        if (again != bytes) {
            size_t at = 0;
            while (at < again.size() && at < bytes.size() && again[at] == bytes[at]) ++at;
            Broken("interface", "the C++ interface on " + std::to_string(other_threads) + " threads wrote " +
                                    std::to_string(again.size()) + " bytes, the tool " + std::to_string(bytes.size()) +
                                    ", first different at byte " + std::to_string(at));
        }

        // And the encoder from rows writes it too, of the same picture.
        if (!c.FramePath() && c.budget != Budget::PSNR) {
            std::vector<uint8_t> from_rows;
            const bool twice = c.encode_threads % 2 == 0;
            if (const korvax::Outcome o = EncodeFromRows(c, coded, other_threads, twice, from_rows); !o.Ok())
                Broken("rows", std::string("the encoder from rows refused: ") + ReasonName(o.reason) + ": " + o.text);
            if (from_rows != bytes) {
                size_t at = 0;
                while (at < from_rows.size() && at < bytes.size() && from_rows[at] == bytes[at]) ++at;
                Broken("rows", std::string("the encoder from rows") + (twice ? ", coding them twice," : "") +
                                   " wrote " + std::to_string(from_rows.size()) + " bytes, the tool " +
                                   std::to_string(bytes.size()) + ", first different at byte " + std::to_string(at));
            }
        }

        std::string decode_command;
        if (c.EmptyDecode()) {
            // A reduction or window that leaves nothing is refused by the
            // tool as a usage error (exit 1), never written as an empty
            // picture.
            DecodeOptions window;
            window.reduce = c.reduce;
            window.has_region = c.has_region;
            window.region_x0 = c.region_x, window.region_y0 = c.region_y;
            window.region_x1 = c.region_x + c.region_w, window.region_y1 = c.region_y + c.region_h;
            CodecHandle codec = CreateCodec();
            DecodedImage nothing;
            const korvax::Outcome o = Decode(*codec, bytes, window, nothing);
            // (The library's empty window is an empty cut; an image reduced
            // to nothing is refused.)
            if (!c.has_region && o.reason != Reason::INVALID_ARGUMENT)
                Broken("empty", std::string("the library's decode of an image reduced to nothing gave ") +
                                    ReasonName(o.reason) + " (" + o.text + ")");
            if (c.has_region && !o.Ok())
                Broken("empty", std::string("the library refused an empty window: ") + o.text);
            std::vector<std::string> args = {"decode", file, folder + "/empty.pgx", "-q"};
            for (const std::string& a : CropArguments(c)) args.push_back(a);
            const ProcessResult run = RunProgram(env.tool, args, folder, Bound(c, env, false));
            if (run.exit_code != 1)
                Broken("empty", "korvax " + ShellLine(args) + " of an empty window: exit " +
                                    std::to_string(run.exit_code) + " (" + run.err + ")");
        } else if (c.reduce > 0 || c.has_region) {
            DecodeOptions reduced;
            reduced.reduce = c.reduce;
            DecodeOptions window = reduced;
            window.has_region = c.has_region;
            window.region_x0 = c.region_x, window.region_y0 = c.region_y;
            window.region_x1 = c.region_x + c.region_w, window.region_y1 = c.region_y + c.region_h;
            const DecodedImage whole = c.reduce > 0 ? DecodeOrBreak(bytes, reduced, 1, "reduced") : decoded;
            const DecodedImage part = DecodeOrBreak(bytes, window, c.decode_threads, "the crop");
            if (std::string d = Difference(Crop(whole, part), part); !d.empty())
                Broken("crop", "the crop decode differs from the crop of the whole decode: " + d);
            const DecodedImage tool_part = ToolDecode(c, env, folder, file, part, true, decode_command);
            if (std::string d = Difference(part, tool_part); !d.empty())
                Broken("tool-decode", decode_command + ": " + d);
        }
        const DecodedImage tool_whole = ToolDecode(c, env, folder, file, decoded, false, decode_command);
        if (std::string d = Difference(decoded, tool_whole); !d.empty()) Broken("tool-decode", decode_command + ": " + d);

        // The first layers: the same through the tool, and not far below
        // what a picture says with nothing.
        if (c.decode_layers > 0) {
            DecodeOptions first;
            first.max_layers = c.decode_layers;
            const DecodedImage layered = DecodeOrBreak(bytes, first, c.decode_threads, "the first layers");
            CheckGeometry(c, coded, layered);
            const double psnr = PsnrOf(coded, Compare(coded, layered));
            const int64_t layer_bytes = int64_t(c.bpp[size_t(c.decode_layers) - 1] * double(c.Pixels()) / 8.0);
            if (const double floor = QualityFloor(c, coded, layer_bytes); psnr < floor)
                Broken("quality", "the first " + std::to_string(c.decode_layers) + " layers decode at " + Text(psnr) +
                                      " dB, below the floor of " + Text(floor) + " dB");
            const DecodedImage tool_layers =
                ToolDecode(c, env, folder, file, layered, false, decode_command, c.decode_layers);
            if (std::string d = Difference(layered, tool_layers); !d.empty())
                Broken("tool-decode", decode_command + ": " + d);
        }
    } catch (const Failure& f) {
        outcome.verdict = Verdict::FAIL;
        outcome.check = f.check;
        outcome.detail = f.detail;
    }
    return outcome;
}

}  // namespace korvax::campaign
