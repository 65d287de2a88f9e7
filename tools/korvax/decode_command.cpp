// korvax decode: JPEG 2000 files to PNG, PPM/PGM or PGX.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "codestream_info.h"
#include "commands.h"
#include "decoding.h"
#include "image_io.h"
#include "korvax/container.h"
#include "korvax/decode.h"
#include "paged_file.h"
#include "row_output.h"

namespace korvax::tool {

const char* const DECODE_HELP =
    "usage: korvax decode INPUT OUTPUT [--format png|tiff|ppm|pgm|pgx]\n"
    "       korvax decode INPUT... -o DIR [--format png|tiff|ppm|pgm|pgx]\n"
    "\n"
    "Decodes a scrambled .kvx file, a plain codestream (.j2k, .j2c) or a JP2\n"
    "file. OUTPUT's extension picks the format: .png, .tif/.tiff, .ppm/.pgm/.pnm (16 bits\n"
    "per sample above 8-bit precision) or .pgx, which writes every component\n"
    "as its own file OUTPUT-C.pgx (C from 0) with its precision, sign and\n"
    "size. Images that are not one or three equal unsigned components are\n"
    "written as PGX files whatever the extension. A .pgm of three equal\n"
    "components (a grey frame coded as RGB) is grey; of three different ones\n"
    "it is refused. '-' is standard input or output (give --format for it).\n"
    "\n"
    "  -o, --output-dir DIR  write DIR/NAME.EXT for every INPUT\n"
    "  -f, --format FMT      the format for -o and '-': png (default), tiff,\n"
    "                        ppm, pgm, pgx\n"
    "  -q, --quiet           no summary line per file\n"
    "      --reduce N        discard the N highest resolution levels (each\n"
    "                        side about 2^N times smaller)\n"
    "      --region X,Y,W,H  decode only this window of the image's reference\n"
    "                        grid (full-resolution coordinates; with --reduce\n"
    "                        the window at the reduced resolution)\n"
    "      --whole           decode the whole image before writing it; without\n"
    "                        it an image of several tiles is decoded and written\n"
    "                        a tile row at a time, holding only that row\n"
    "      --layers N        decode only the first N quality layers\n"
    "      --strict          refuse a cut-short or damaged file (exit status 3)\n"
    "                        instead of writing the picture its complete packets\n"
    "                        give with a warning and exit status 4\n";

namespace {

constexpr int64_t MAX_INPUT_BYTES = int64_t{INT32_MAX};

Status WritePgxFiles(const std::string& output, const ComponentImage& image, std::string& written)
{
    for (size_t c = 0; c < image.components.size(); ++c) {
        std::string path = PgxPath(output, c);
        if (Status s = WriteFileReplacing(path, EncodePgx(image.components[c])); !s.Ok()) return s;
        if (c == 0) written = path;
    }
    if (image.components.size() > 1) written += " .. " + PgxPath(output, image.components.size() - 1);
    return Success();
}

// A .pgm holds one channel: three equal ones become it, others are refused.
// A .ppm holds three: a grey picture is repeated into them.
Status FitChannels(const std::string& output, bool grey_asked, Raster& raster)
{
    const bool ppm_asked = !grey_asked && FormatFromName(output) == ImageFormat::PNM &&
                           std::filesystem::path(output).extension() == ".ppm";
    if (ppm_asked && IsGrey(raster)) raster = ToRgb(std::move(raster));
    if (!grey_asked || IsGrey(raster)) return Success();
    const size_t pixels = static_cast<size_t>(raster.width) * static_cast<size_t>(raster.height);
    const size_t step = static_cast<size_t>(raster.channels);
    for (size_t i = 0; i < pixels; ++i) {
        const uint16_t* p = &raster.samples[i * step];
        if (p[0] != p[1] || p[0] != p[2])
            return UsageErrorAbout(output, "a grey .pgm cannot hold this colour image (its three components differ); "
                                       "write .ppm or .png");
    }
    Raster grey = raster;
    grey.channels = 1;
    grey.samples.resize(pixels);
    for (size_t i = 0; i < pixels; ++i) grey.samples[i] = raster.samples[i * step];
    raster = std::move(grey);
    return Success();
}

Status WriteRaster(const std::string& output, ImageFormat format, bool grey_asked, Raster raster,
                   std::string& written)
{
    if (format == ImageFormat::PNM && HasAlpha(raster)) {
        Warn(output, "PGM/PPM hold no alpha channel: it is dropped (write .png to keep it)");
        const size_t pixels = static_cast<size_t>(raster.width) * static_cast<size_t>(raster.height);
        const size_t from = static_cast<size_t>(raster.channels), to = from - 1;
        for (size_t i = 0; i < pixels; ++i)
            for (size_t c = 0; c < to; ++c) raster.samples[i * to + c] = raster.samples[i * from + c];
        raster.channels = static_cast<int32_t>(to);
        raster.samples.resize(pixels * to);
    }
    if (Status s = FitChannels(output, grey_asked, raster); !s.Ok()) return s;
    std::vector<uint8_t> bytes;
    if (format == ImageFormat::PNG) {
        std::string error;
        if (!EncodePng(raster, bytes, error)) return FileError(output, error);
    } else if (format == ImageFormat::TIFF) {
        std::string error;
        if (!EncodeTiff(raster, bytes, error)) return FileError(output, error);
    } else {
        bytes = EncodePnm(raster);
    }
    written = output;
    return WriteFileReplacing(output, bytes);
}

Status WritePicture(const std::string& output, ImageFormat format, bool grey_asked, const ComponentImage& image,
                    std::string& written)
{
    if (format == ImageFormat::PGX) return WritePgxFiles(output, image, written);
    if (std::string why = WhyNotOnePicture(image); !why.empty()) {
        Warn(output, why + " do not fit one picture: written as PGX files instead");
        return WritePgxFiles(output, image, written);
    }
    return WriteRaster(output, format, grey_asked, ComponentsToRaster(image), written);
}

// The summary line, on stderr when the picture itself goes to stdout.
void Summary(const std::string& output, const std::string& line)
{
    if (output == STANDARD_STREAM) std::fprintf(stderr, "%s\n", line.c_str());
    else Say(line);
}

// A --region or --reduce that does not fit the file is a usage error,
// told in the picture's terms before anything is decoded (the library
// refuses it too, in its own words, where the headers below SIZ decide).
Status CheckRequestFits(const std::string& input, const CodestreamInfo& info, const DecodeOptions& options)
{
    if (!info.siz_read) return Success();
    const std::string picture = std::to_string(info.Width()) + " x " + std::to_string(info.Height()) + " picture" +
                                (info.x0 != 0 || info.y0 != 0
                                     ? " at (" + std::to_string(info.x0) + ", " + std::to_string(info.y0) + ")"
                                     : "");
    if (options.has_region && (options.region_x0 >= info.x1 || options.region_y0 >= info.y1 ||
                               options.region_x1 <= info.x0 || options.region_y1 <= info.y0)) {
        return UsageErrorAbout(input, "the region " + std::to_string(options.region_x0) + "," +
                                          std::to_string(options.region_y0) + " (" +
                                          std::to_string(options.region_x1 - options.region_x0) + " x " +
                                          std::to_string(options.region_y1 - options.region_y0) +
                                          ") lies outside the " + picture);
    }
    if (options.reduce == 0) return Success();
    int32_t levels = info.cod_read ? info.cod.levels : 32;
    for (const CodingStyleDescription& coc : info.cocs) levels = std::min(levels, coc.levels);
    if (options.reduce > levels) {
        return UsageErrorAbout(input, "--reduce " + std::to_string(options.reduce) + " is more than the " +
                                          std::to_string(levels) + " decomposition levels of the " + picture +
                                          " (--reduce 0 to " + std::to_string(levels) + ")");
    }
    // The picture, or the window of it, at the reduced resolution.
    const int32_t r = options.reduce;
    auto reduced = [r](int64_t v) { return (v + (int64_t{1} << r) - 1) >> r; };
    const int64_t x0 = options.has_region ? std::max(info.x0, options.region_x0) : info.x0;
    const int64_t y0 = options.has_region ? std::max(info.y0, options.region_y0) : info.y0;
    const int64_t x1 = options.has_region ? std::min(info.x1, options.region_x1) : info.x1;
    const int64_t y1 = options.has_region ? std::min(info.y1, options.region_y1) : info.y1;
    const int64_t wide = reduced(x1) - reduced(x0), high = reduced(y1) - reduced(y0);
    if (wide <= 0 || high <= 0) {
        const std::string what = options.has_region ? "the region " + std::to_string(x0) + "," + std::to_string(y0) +
                                                          " (" + std::to_string(x1 - x0) + " x " +
                                                          std::to_string(y1 - y0) + ") of the " + picture
                                                    : "the " + picture;
        return UsageErrorAbout(input, "--reduce " + std::to_string(r) + " leaves nothing of " + what + " (" +
                                          std::to_string(wide) + " x " + std::to_string(high) + ")");
    }
    return Success();
}

// --reduce and --region: through the library's decode of part of an image.
Status DecodePart(const std::string& input, const std::vector<uint8_t>& bytes, const DecodeOptions& options,
                  const CodestreamInfo& info, bool picture, ComponentImage& image, std::string& partial)
{
    DecodedImage decoded;
    CodecHandle codec = CreateToolCodec();
    Outcome outcome = Decode(*codec, bytes, options, decoded);
    // The library refuses a window or reduction that does not fit a tile as
    // an invalid argument: the request's mistake, not the file's.
    if (outcome.reason == Reason::INVALID_ARGUMENT) return UsageErrorAbout(input, outcome.text);
    if (!outcome.Ok()) return CodingError(input, std::string(ReasonName(outcome.reason)) + ": " + outcome.text);
    if (outcome.partial) partial = outcome.text;
    return PictureOf(input, info, picture, decoded, image);
}

// --reduce N and --region X,Y,W,H (reference-grid coordinates).
Status ParseWindow(const ParsedArgs& parsed, DecodeOptions& options)
{
    int64_t layers = 0;
    if (parsed.Has("--layers"))
        if (Status s = ParseInt("--layers", parsed.Value("--layers", ""), 1, 65535, layers); !s.Ok()) return s;
    options.max_layers = static_cast<int32_t>(layers);
    options.partial = !parsed.Has("--strict");
    int64_t reduce = 0;
    if (parsed.Has("--reduce"))
        if (Status s = ParseInt("--reduce", parsed.Value("--reduce", ""), 0, 32, reduce); !s.Ok()) return s;
    options.reduce = static_cast<int32_t>(reduce);
    if (!parsed.Has("--region")) return Success();
    std::string text = parsed.Value("--region", "");
    int64_t field[4] = {};
    for (int i = 0; i < 4; ++i) {
        size_t comma = text.find(',');
        if ((comma == std::string::npos) != (i == 3)) return UsageError("--region expects X,Y,W,H");
        if (Status s = ParseInt("--region", text.substr(0, comma), i < 2 ? 0 : 1, INT32_MAX, field[i]); !s.Ok()) return s;
        text = comma == std::string::npos ? "" : text.substr(comma + 1);
    }
    options.has_region = true;
    options.region_x0 = field[0];
    options.region_y0 = field[1];
    options.region_x1 = field[0] + field[2];
    options.region_y1 = field[1] + field[3];
    return Success();
}

// A tiled image, tile row by tile row into the output; false when the
// library could not start on the file, for the whole-image decode to say
// why in its words.
bool DecodedByRows(const std::string& input, std::span<const uint8_t> bytes, const PagedFile& paged,
                   const std::string& output, ImageFormat format, bool grey_asked, bool quiet,
                   const DecodeOptions& options, Status& status)
{
    RowDecodeResult result = DecodeRowsToFile(input, bytes, output, format, grey_asked, options,
                                              [&] { return paged.Intact(input); });
    // A codestream refused as damaged, unsupported or too large is refused
    // the same way by the whole-image decode: its words, with the C
    // interface's code as that decode gives it, rather than a second decode
    // of what may be a vast declared image (a partial decode tries the
    // whole-image decode's salvage instead).
    const bool refused = result.reason == Reason::DAMAGED || result.reason == Reason::UNSUPPORTED ||
                         result.reason == Reason::LIMIT;
    if (result.decode_failed && !result.streamed && refused && !options.partial) {
        status = CodingError(input, result.status.message + " (" + KORVAX_ERRORSTRING(KORVAX_DECODE_FAILURE) + ")");
        return true;
    }
    // What went to a stream cannot be taken back: the failure is told in
    // the row decode's words, and nothing more is written.
    if (result.decode_failed && !result.streamed) return false;
    status = result.status;
    if (status.Ok() && !quiet) Summary(output, input + " -> " + result.written + ": " + result.description);
    if (status.Ok() && !result.partial.empty()) status = PartialDecode(input, result.partial);
    return true;
}

Status DecodeOne(const std::string& input, const std::string& output, ImageFormat format, bool grey_asked, bool quiet,
                 const DecodeOptions& options, bool whole)
{
    if (Status s = RefuseSameFile(input, output); !s.Ok()) return s;
    // A plain codestream or a JP2 file is paged in (paged_file.h): its bytes
    // come in as the decode reads them, and a row decode gives them back as
    // it is done with them, so that a large file is never held whole. A
    // scrambled codestream is read and made plain here, once, in place: the
    // header walk and the row decode then take it as it lies instead of each
    // unscrambling a copy of their own.
    PagedFile paged;
    std::vector<uint8_t> bytes;
    int32_t offset = 0, length = 0;
    if (OpenPagedFile(input, paged, MAX_INPUT_BYTES) &&
        FindCodestream(paged.Bytes(), offset, length) != ContainerKind::SCRAMBLED) {
        // The bytes the other decodes take are read when they need them.
    } else {
        paged.Close();
        if (Status s = ReadFileBytes(input, bytes, MAX_INPUT_BYTES); !s.Ok()) return s;
        UnwrapCodestream(bytes, offset, length);
    }
    const std::span<const uint8_t> view = paged.data != nullptr ? paged.Bytes() : std::span<const uint8_t>(bytes);
    CodestreamInfo info = InspectFile(view);
    if (paged.data != nullptr)
        if (Status s = paged.Intact(input); !s.Ok()) return s;
    if (Status s = CheckRequestFits(input, info, options); !s.Ok()) return s;
    // Tiled images go tile row by tile row; so do those the header walk
    // refused (an image too large to hold whole among them): a refusal of the
    // row decode leaves the words to the whole-image decode.
    // A single-tile RGB frame into a picture file goes the same way: the
    // file is then read once, and the picture is written in rows from the
    // decoded planes, never whole. Streams keep the whole-image path, whose
    // failures are told before any byte goes out.
    const bool tiled = !info.siz_read || info.tiles_wide * info.tiles_high > 1;
    // KORVAX_READ decodes whole files only: layers, a partial decode of a
    // damaged file and parts of the image go through the C++ interface.
    const bool boxes = format != ImageFormat::PGX && PictureNeedsShaping(info);
    const bool library_frame = IsPictureFrame(info) && options.max_layers == 0 &&
                               !(options.partial && !info.damage.empty()) && !boxes;
    // A grey picture (one unsigned component of at most 16 bits) goes the
    // row way as an RGB frame does.
    const bool grey = info.siz_read && info.components.size() == 1 && !info.components[0].is_signed &&
                      info.components[0].precision <= 16;
    const bool lean_frame = format != ImageFormat::PGX && (library_frame || (grey && !boxes)) &&
                            options.reduce == 0 && !options.has_region && output != STANDARD_STREAM &&
                            !IsDeviceOrPipe(output);
    // A JP2 file whose boxes shape the picture is decoded whole, and so is
    // a TIFF (its writer takes the whole picture).
    if (!whole && !boxes && format != ImageFormat::TIFF && (tiled || lean_frame)) {
        Status status;
        DecodeOptions by_rows = options;
        by_rows.release_input = paged.data != nullptr;
        if (DecodedByRows(input, view, paged, output, format, grey_asked, quiet, by_rows, status)) {
            // A decode that failed on what a changed file gave is the file's
            // failure.
            if (Status s = paged.Intact(input); !s.Ok()) return s;
            return status;
        }
    }
    // The other decodes take the file's bytes whole (KORVAX_READ reads the
    // file itself).
    auto take_bytes = [&] {
        const bool was_paged = paged.data != nullptr;
        if (was_paged) bytes.assign(view.begin(), view.end());
        paged.Close();
        return was_paged ? paged.Intact(input) : Success();
    };
    std::string partial;
    auto finished = [&] { return partial.empty() ? Success() : PartialDecode(input, partial); };
    if (options.reduce != 0 || options.has_region || options.max_layers != 0 ||
        (options.partial && !info.damage.empty())) {
        if (Status s = take_bytes(); !s.Ok()) return s;
        ComponentImage image;
        if (Status s = DecodePart(input, bytes, options, info, format != ImageFormat::PGX, image, partial); !s.Ok()) return s;
        std::string written;
        if (Status s = WritePicture(output, format, grey_asked, image, written); !s.Ok()) return s;
        if (!quiet) Summary(output, input + " -> " + written + ": " + DescribeImage(image));
        return finished();
    }
    // KORVAX_READ reads files by name: standard input takes the other path,
    // and so does a decode under --memory-limit.
    if (format != ImageFormat::PGX && library_frame && input != STANDARD_STREAM && !MemoryLimitAsked()) {
        // The common case, an RGB frame of 8 or 16 bits: from the library's
        // export straight to the picture file. The library reads the file
        // itself, so the tool's copy goes first.
        paged.Close();
        std::vector<uint8_t>().swap(bytes);
        std::string written_any;
        Raster rgb;
        if (Status s = DecodeFrame(input, info, rgb); !s.Ok()) {
            // Packet data damaged before a sound EOC: decoded again from
            // what it holds.
            if (!options.partial || s.exit_code != EXIT_CODING) return s;
            if (Status r = ReadFileBytes(input, bytes, MAX_INPUT_BYTES); !r.Ok()) return r;
            ComponentImage image;
            if (Status p = DecodePart(input, bytes, options, info, format != ImageFormat::PGX, image, partial); !p.Ok()) return p;
            if (Status w = WritePicture(output, format, grey_asked, image, written_any); !w.Ok()) return w;
            if (!quiet) Summary(output, input + " -> " + written_any + ": " + DescribeImage(image));
            return finished();
        }
        std::string written;
        const std::string line = input + " -> " + output + ": " + std::to_string(rgb.width) + " x " +
                                 std::to_string(rgb.height) + ", 3 components, " + std::to_string(rgb.bit_depth) +
                                 "-bit";
        if (Status s = WriteRaster(output, format, grey_asked, std::move(rgb), written); !s.Ok()) return s;
        if (!quiet) Summary(output, line);
        return Success();
    }
    if (Status s = take_bytes(); !s.Ok()) return s;
    ComponentImage image;
    if (Status s = DecodeComponents(input, bytes, info, image, options.partial, &partial, format != ImageFormat::PGX); !s.Ok())
        return s;
    std::string written;
    if (Status s = WritePicture(output, format, grey_asked, image, written); !s.Ok()) return s;
    if (!quiet) Summary(output, input + " -> " + written + ": " + DescribeImage(image));
    return finished();
}

ImageFormat FormatFromOption(const std::string& name)
{
    if (name == "png") return ImageFormat::PNG;
    if (name == "ppm" || name == "pgm" || name == "pnm") return ImageFormat::PNM;
    if (name == "pgx") return ImageFormat::PGX;
    if (name == "tif" || name == "tiff") return ImageFormat::TIFF;
    return ImageFormat::UNKNOWN;
}

}  // namespace

int RunDecode(const std::vector<std::string>& args)
{
    ParsedArgs parsed;
    Status status = ParseArgs(
        args,
        {{"--output-dir", "-o", true}, {"--format", "-f", true}, {"--quiet", "-q", false}, {"--reduce", nullptr, true},
         {"--region", nullptr, true}, {"--whole", nullptr, false}, {"--layers", nullptr, true},
         {"--strict", nullptr, false}},
        parsed);
    if (!status.Ok()) return UsageFailure(status.message, DECODE_HELP);
    if (int help = HelpIfAsked(parsed, DECODE_HELP); help >= 0) return help;
    DecodeOptions options;
    if (Status s = ParseWindow(parsed, options); !s.Ok()) return UsageFailure(s.message, DECODE_HELP);
    bool quiet = parsed.Has("--quiet");
    const bool whole = parsed.Has("--whole");
    const std::vector<std::string>& files = parsed.positional;

    std::string format_name = parsed.Value("--format", "png");
    ImageFormat format = FormatFromOption(format_name);
    if (format == ImageFormat::UNKNOWN) return UsageFailure("--format expects png, tiff, ppm, pgm or pgx, not '" + format_name + "'", DECODE_HELP);
    if (!parsed.Has("--output-dir")) {
        if (files.size() != 2) return UsageFailure("decode needs an INPUT and an OUTPUT (or -o DIR)", DECODE_HELP);
        const std::string& output = files[1];
        if (status = RefuseSameFile(files[0], output); !status.Ok()) return Report(status);
        if (status = RefuseTerminal(output, "picture"); !status.Ok()) return Report(status);
        if (output != STANDARD_STREAM && !IsDeviceOrPipe(output)) {
            if (parsed.Has("--format")) return UsageFailure("--format goes with -o DIR or '-'; OUTPUT's extension picks the format", DECODE_HELP);
            format = FormatFromName(output);
            format_name = std::filesystem::path(output).extension().string();
            if (format == ImageFormat::UNKNOWN)
                return UsageFailure("OUTPUT must end in .png, .tif, .tiff, .ppm, .pgm, .pnm or .pgx: " + output, DECODE_HELP);
        } else if (format == ImageFormat::PGX) {
            return UsageFailure("PGX files are one per component: they cannot go to standard output", DECODE_HELP);
        }
        const bool grey = format_name == "pgm" || format_name == ".pgm" || format_name == ".PGM";
        {
            ActivityLine activity("decoding " + files[0]);
            status = DecodeOne(files[0], output, format, grey, quiet, options, whole);
        }
        return status.Ok() ? 0 : Report(status);
    }
    if (files.empty()) return UsageFailure("decode -o DIR needs at least one INPUT", DECODE_HELP);
    return RunBatch(files, parsed.Value("--output-dir", ""), "." + format_name,
                    [&](const std::string& input, const std::string& output) {
                        return DecodeOne(input, output, format, format_name == "pgm", quiet, options, whole);
                    });
}

}  // namespace korvax::tool
