// korvax encode: PNG, PNM or PGX pictures to JPEG 2000 files: scrambled
// .kvx, plain codestreams (.j2k, .j2c, .jpc) or JP2 files.
//
// A .kvx file asked for with no option beyond --rate, --lossless and --bits,
// of a frame size the C interface takes, is coded by KORVAX_WRITE exactly as
// any host of the library would get it. Everything else goes through the
// library's C++ encoder with the options given.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <span>

#if defined(__unix__)
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#define KORVAX_MAPPED_INPUT 1
#endif

#include "commands.h"
#include "encode_options_parse.h"
#include "image_io.h"
#include "korvax/container.h"
#include "korvax/decode.h"
#include "korvax/encode.h"
#include "korvax/frames.h"
#include "library_host.h"

namespace korvax::tool {

const char* const ENCODE_HELP =
    "usage: korvax encode INPUT OUTPUT [OPTIONS]\n"
    "       korvax encode INPUT... -o DIR [OPTIONS]\n"
    "\n"
    "Encodes a PNG (8 or 16 bits, grey, grey + alpha, RGB, RGBA), a TIFF (1\n"
    "to 16 bits, grey, grey + alpha, RGB, RGBA, chunky or planar, strips or\n"
    "tiles, uncompressed, LZW, Deflate or PackBits, classic or BigTIFF; its\n"
    "first page), a JPEG (grey or colour, upright by its EXIF orientation), a\n"
    "binary PGM/PPM (P5/P6, maxval up to 65535: the precision is kept, maxval 4095\n"
    "is coded as 12 bits) or a PGX file (1 to 16 bits, signed or not; '-' is\n"
    "standard input) into a JPEG 2000 file chosen by OUTPUT's extension:\n"
    ".kvx the scrambled file of this system, .j2k/.j2c/.jpc a plain\n"
    "codestream, .jp2 a JP2 file ('-' is standard output, see --format).\n"
    "A .kvx of 640 x 480, 800 x 600 or 1024 x 768 pixels with no option\n"
    "beyond --rate, --lossless and --bits (and --threads) is written by the\n"
    "C interface's encoder, as the camera hosts do (grey as three equal\n"
    "channels, alpha dropped, 8 or 16 bits).\n"
    "\n"
    "Rate and quality (one of them; default --rate 75):\n"
    "  -r, --rate N          byte budget N x width x height / 600: 75 is one\n"
    "                        bit per pixel\n"
    "      --bpp B[,B...]    bits per pixel of the whole file; a list makes one\n"
    "                        quality layer per value (0.25,0.5,1,2: 4 layers)\n"
    "      --size BYTES      the file's size at most\n"
    "      --psnr DB         the smallest file whose decode reaches DB\n"
    "      --lossless        every pass (exact with the 5/3 wavelet); after\n"
    "                        --bpp B[,B...] a last layer that restores the\n"
    "                        picture exactly, after the lossy layers\n"
    "Coding:\n"
    "      --irreversible    9/7 wavelet, ICT, step sizes from the bands' norms\n"
    "      --levels N        decomposition levels, 0 to 32 (default 5)\n"
    "      --block WxH       code-block size, powers of two 4 to 1024, W x H at\n"
    "                        most 4096 (default 64x64)\n"
    "      --precincts WxH[,WxH...]  precinct sizes from the highest resolution\n"
    "                        down, the last one repeating (powers of two)\n"
    "      --tile WxH        tiles of W x H (default one tile)\n"
    "      --tile-origin X,Y the tile grid's origin (at most the image origin)\n"
    "      --origin X,Y      the image's origin on the reference grid\n"
    "      --order ORDER     LRCP (default), RLCP, RPCL, PCRL or CPRL\n"
    "      --styles LIST     code-block styles, any of bypass, reset, termall,\n"
    "                        vcausal, pterm, segsym (comma-separated)\n"
    "      --guard-bits N    0 to 7 (default 2)\n"
    "      --no-mct          no component transform\n"
    "      --sop, --eph      SOP markers before, EPH markers after packet headers\n"
    "      --tlm, --plt      TLM (tile-part lengths) and PLT (packet lengths)\n"
    "                        index segments\n"
    "  -b, --bits N          precision handed to the codec, 1 to 16 (samples\n"
    "                        rescaled); for the C interface's .kvx 8 or 16\n"
    "Files:\n"
    "  -o, --output-dir DIR  write DIR/NAME.EXT for every INPUT\n"
    "  -f, --format FMT      jp2 (default), j2k or kvx: for -o DIR and for '-'\n"
    "  -q, --quiet           no summary line per file\n";

namespace {

constexpr int64_t MAX_INPUT_BYTES = int64_t{1} << 30;

const char* ContainerName(OutputFormat format)
{
    return format == OutputFormat::SCRAMBLED ? "kvx" : format == OutputFormat::JP2 ? "JP2" : "codestream";
}

// The picture of the input file: a PGX file's component, or the raster of a
// PNG or PNM file (which the C interface's path takes as it is).
// A regular file's bytes mapped read-only, all pages mapped at once (POSIX
// hosts): an 8-bit PPM is coded from them without a copy into fresh memory.
struct MappedInput {
    const uint8_t* data = nullptr;
    size_t size = 0;
    MappedInput() = default;
    MappedInput(const MappedInput&) = delete;
    MappedInput& operator=(const MappedInput&) = delete;
    ~MappedInput() { Unmap(); }
    void Unmap()
    {
#ifdef KORVAX_MAPPED_INPUT
        if (data != nullptr) munmap(const_cast<uint8_t*>(data), size);
#endif
        data = nullptr;
        size = 0;
    }
};

#ifdef KORVAX_MAPPED_INPUT
// A mapped input that another process cuts short while it is being coded
// faults (SIGBUS) where its pages went: the tool then says so and exits as
// on a file it cannot read, rather than dying of the signal.
extern "C" void OnMappedInputFault(int)
{
    static const char MESSAGE[] = "korvax: the input file changed while it was being read\n";
    const ssize_t written = write(STDERR_FILENO, MESSAGE, sizeof MESSAGE - 1);
    (void)written;
    _exit(EXIT_FILE);
}

void CatchMappedInputFaults()
{
    static const bool installed = [] {
        struct sigaction action = {};
        action.sa_handler = OnMappedInputFault;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGBUS, &action, nullptr) == 0;
    }();
    (void)installed;
}
#endif

// False when the file is not a regular one of 2 bytes to MAX_INPUT_BYTES
// that can be mapped: it is read instead.
bool MapInput(const std::string& path, MappedInput& mapped)
{
#ifdef KORVAX_MAPPED_INPUT
    CatchMappedInputFaults();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status;
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 2 &&
                         status.st_size <= MAX_INPUT_BYTES;
    void* at = regular ? mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0)
                       : MAP_FAILED;
    close(fd);
    if (at == MAP_FAILED) return false;
    mapped.data = static_cast<const uint8_t*>(at);
    mapped.size = static_cast<size_t>(status.st_size);
    return true;
#else
    (void)path, (void)mapped;
    return false;
#endif
}

// The picture of the input file: a PGX file's component, or the raster of a
// PNG or PNM file (which the C interface's path takes as it is).
struct InputPicture {
    ComponentImage image;  // PGX only
    Raster raster;  // PNG and PNM only
    bool from_raster = false;
    // An 8-bit PPM is first kept as the file's bytes (mapped, or read from
    // standard input), its raster holding only the geometry: the C
    // interface's path codes its samples where they are, and any other path
    // decodes the raster (TakeRaster).
    MappedInput mapped;
    std::vector<uint8_t> file;
    std::span<const uint8_t> ppm;  // the PPM's bytes, in mapped or file
    const uint8_t* rgb8 = nullptr;  // its samples, or none
};

// An 8-bit PPM's raster made from its samples.
void TakeRaster(InputPicture& picture)
{
    if (picture.rgb8 == nullptr) return;
    std::string error;
    const bool decoded = DecodePnm(picture.ppm, picture.raster, error);  // checked when it was read
    (void)decoded;
    picture.rgb8 = nullptr;
    picture.ppm = {};
    picture.mapped.Unmap();
    std::vector<uint8_t>().swap(picture.file);
}

// Keeps the bytes of an 8-bit PPM (P6, maxval 255) undecoded.
bool KeepRgb8(std::span<const uint8_t> bytes, InputPicture& picture)
{
    PnmLayout layout;
    std::string error;
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6' || !ReadPnmLayout(bytes, layout, error) ||
        layout.maxval != 255)
        return false;
    picture.raster.width = layout.width;
    picture.raster.height = layout.height;
    picture.raster.channels = 3;
    picture.raster.bit_depth = 8;
    picture.raster.maxval = 255;
    picture.from_raster = true;
    picture.ppm = bytes;
    picture.rgb8 = bytes.data() + layout.offset;
    return true;
}

Status ReadPicture(const std::string& input, InputPicture& picture)
{
    if (input != STANDARD_STREAM && MapInput(input, picture.mapped)) {
        if (KeepRgb8({picture.mapped.data, picture.mapped.size}, picture)) return Success();
        picture.mapped.Unmap();
    }
    std::vector<uint8_t> bytes;
    if (Status s = ReadFileBytes(input, bytes, MAX_INPUT_BYTES); !s.Ok()) return s;
    std::string error;
    if (KeepRgb8(bytes, picture)) {
        picture.file = std::move(bytes);  // the span stays valid: the buffer moves with it
        return Success();
    }
    if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == 'G') {
        ComponentPlane plane;
        if (!DecodePgx(bytes, plane, error)) return FileError(input, error);
        if (plane.clamped > 0) {
            Warn(input, std::to_string(plane.clamped) + " sample" + (plane.clamped == 1 ? "" : "s") +
                            " outside the range of " + std::to_string(plane.precision) + "-bit " +
                            (plane.is_signed ? "signed" : "unsigned") + " samples, clamped into it");
        }
        picture.image.components.push_back(std::move(plane));
        return Success();
    }
    if (!DecodeImage(bytes, picture.raster, error)) return FileError(input, error);
    if (!picture.raster.meta.warning.empty()) Warn(input, picture.raster.meta.warning);
    if (const int64_t n = picture.raster.clamped; n > 0) {
        Warn(input, std::to_string(n) + " sample" + (n == 1 ? "" : "s") + " above the maxval " +
                        std::to_string(picture.raster.maxval) + ", clamped to it");
    }
    picture.from_raster = true;
    return Success();
}

// Unsigned samples rescaled from their precision to bits, to the nearest.
void Rescale(ComponentImage& image, int32_t bits)
{
    for (ComponentPlane& plane : image.components) {
        if (plane.precision == bits) continue;
        const int64_t from = (int64_t{1} << plane.precision) - 1, to = (int64_t{1} << bits) - 1;
        for (int32_t& v : plane.samples) {
            if (plane.is_signed) {
                v = static_cast<int32_t>(bits >= plane.precision ? int64_t{v} << (bits - plane.precision)
                                                                 : int64_t{v} >> (plane.precision - bits));
            } else {
                v = static_cast<int32_t>((v * to + from / 2) / from);
            }
        }
        plane.precision = bits;
    }
}

SourceImage ToSourceImage(ComponentImage&& picture, int32_t x0, int32_t y0)
{
    SourceImage image;
    const ComponentPlane& first = picture.components[0];
    image.x0 = x0;
    image.y0 = y0;
    image.x1 = int64_t{x0} + first.width;
    image.y1 = int64_t{y0} + first.height;
    for (ComponentPlane& plane : picture.components) {
        SourceComponent component;
        component.precision = plane.precision;
        component.is_signed = plane.is_signed;
        component.samples = std::move(plane.samples);
        image.components.push_back(std::move(component));
    }
    return image;
}

// Every channel of a PNG or PNM picture, alpha included, as a component with
// the precision its maxval asks. Only the library's path needs the planes, so
// a frame the C interface takes is never split.
ComponentImage SplitRaster(const Raster& r)
{
    int32_t precision = 1;
    while (precision < 16 && (1 << precision) - 1 < r.maxval) ++precision;
    const size_t pixels = static_cast<size_t>(r.width) * static_cast<size_t>(r.height);
    ComponentImage image;
    for (int32_t c = 0; c < r.channels; ++c) {
        ComponentPlane plane;
        plane.width = r.width;
        plane.height = r.height;
        plane.precision = precision;
        plane.samples.resize(pixels);
        for (size_t i = 0; i < pixels; ++i) plane.samples[i] = r.samples[i * r.channels + c];
        image.components.push_back(std::move(plane));
    }
    return image;
}

// What the JP2 file carries of the picture file: its alpha channel as
// opacity, its ICC profile where it qualifies as a restricted one (else the
// enumerated space, with a warning), its resolution and XMP packet.
Jp2Extras Jp2ExtrasOf(const std::string& input, const PictureMetadata& meta, bool alpha, int32_t components)
{
    Jp2Extras extras;
    extras.alpha = alpha;
    if (!meta.icc.empty()) {
        std::string why;
        if (IsRestrictedIcc(meta.icc, components - (alpha ? 1 : 0), why)) extras.icc = meta.icc;
        else Warn(input, why + ": the JP2 file names the enumerated colour space instead");
    }
    extras.capture = ResolutionPerMetre(meta.x_per_metre, meta.y_per_metre);
    extras.xmp = meta.xmp;
    return extras;
}

// "; ask for at least --size N or --bpp B" of a budget below the picture's
// smallest file of N bytes.
std::string AskForAtLeast(int64_t least, double pixels)
{
    char bpp[32];
    std::snprintf(bpp, sizeof bpp, "%.3f", std::ceil(8000.0 * double(least) / pixels) / 1000.0);
    return "; ask for at least --size " + std::to_string(least) + " or --bpp " + bpp;
}

// The refusal of the library's encode: a budget below the picture's
// smallest file says what that is; every refusal names the options it
// concerns, as the user typed them.
Status LibraryRefusal(Codec& codec, const std::string& input, const EncodeRequest& request, const SourceImage& shape,
                      OutputFormat format, const EncodeSettings& settings, const Outcome& outcome)
{
    if (outcome.reason == Reason::BUDGET && !settings.layer_bytes.empty()) {
        int64_t least = 0;
        Outcome refusal = BudgetRefusal(codec, shape, format, settings, least);
        if (least > 0) refusal.text += AskForAtLeast(least, double(shape.x1 - shape.x0) * double(shape.y1 - shape.y0));
        return CodingError(input, WithOptions(request, refusal));
    }
    return CodingError(input, WithOptions(request, outcome));
}

std::string LibrarySummary(int64_t width, int64_t height, size_t count, int32_t precision, bool is_signed,
                           OutputFormat format, size_t bytes)
{
    char line[512];
    std::snprintf(line, sizeof line, "%lld x %lld, %zu component%s, %d-bit%s, %s: %zu bytes, %.3f bits per pixel",
                  static_cast<long long>(width), static_cast<long long>(height), count, count == 1 ? "" : "s",
                  precision, is_signed ? " signed" : "", ContainerName(format), bytes,
                  8.0 * double(bytes) / (double(width) * double(height)));
    return line;
}

Status EncodeThroughLibraryInterface(const std::string& input, const std::string& output, InputPicture&& picture,
                                     const EncodeRequest& request, OutputFormat format, std::string& summary)
{
    TakeRaster(picture);
    ComponentImage components = picture.from_raster ? SplitRaster(picture.raster) : std::move(picture.image);
    const bool alpha = picture.from_raster && HasAlpha(picture.raster);
    const PictureMetadata meta = picture.raster.meta;
    picture.raster = Raster{};
    if (request.bits != 0) Rescale(components, request.bits);
    const int32_t width = components.components[0].width, height = components.components[0].height;
    const size_t count = components.components.size();
    const int32_t precision = components.components[0].precision;
    const bool is_signed = components.components[0].is_signed;
    SourceImage image = ToSourceImage(std::move(components), request.origin_x, request.origin_y);
    EncodeSettings settings = request.coding;
    if (format == OutputFormat::JP2) settings.jp2 = Jp2ExtrasOf(input, meta, alpha, static_cast<int32_t>(count));

    CodecHandle codec = CreateToolCodec();
    // The targets made the settings' layer budgets by the library (a rate's
    // budget holds at least a small picture's headers), then the file.
    std::vector<uint8_t> file;
    Outcome outcome = ApplyTargets(*codec, request.targets, image, format, settings);
    if (outcome.Ok())
        outcome = request.targets.psnr > 0.0 ? EncodeForPsnr(*codec, image, settings, format, request.targets.psnr, file)
                                             : EncodeWithSettings(*codec, image, settings, format, file);
    if (!outcome.Ok()) return LibraryRefusal(*codec, input, request, image, format, settings, outcome);
    if (Status s = WriteFileReplacing(output, file); !s.Ok()) return s;
    summary = LibrarySummary(width, height, count, precision, is_signed, format, file.size());
    return Success();
}

// A binary PNM file or a PNG whose planes take this many bytes or more is
// coded from its rows, a stripe at a time (a PNM file also when it is too
// large to read whole).
constexpr int64_t ROWS_FROM_BYTES = int64_t{32} << 20;

// A picture file read by rows: a PNM file from the file, a PNG from its
// bytes; its geometry, maxval and metadata, and its rows as planes.
struct InputRows {
    PnmRows pnm;
    std::vector<uint8_t> png_bytes;
    PngRows png;
    int32_t width = 0, height = 0, channels = 0, maxval = 0;
    PictureMetadata meta;
    std::function<bool(int32_t first, int32_t count, int32_t* const* planes, std::string& error)> read;
    const int64_t* clamped = nullptr;  // samples above maxval so far (PNM)
};

bool LargeEnough(int64_t width, int64_t height, int64_t channels)
{
    return width * height * channels * int64_t{sizeof(int32_t)} >= ROWS_FROM_BYTES;
}

// Whether a PNG's header (its first 33 bytes) describes a picture whose
// planes take ROWS_FROM_BYTES or more.
bool LargePngHeader(const std::string& input)
{
    uint8_t head[33] = {};
    std::FILE* file = std::fopen(input.c_str(), "rb");
    if (file == nullptr) return false;
    const size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    static const uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (got < sizeof head || std::memcmp(head, SIGNATURE, 8) != 0 || std::memcmp(head + 12, "IHDR", 4) != 0)
        return false;
    auto be32 = [&](int at) { return int64_t{head[at]} << 24 | head[at + 1] << 16 | head[at + 2] << 8 | head[at + 3]; };
    const int32_t colour = head[25];
    const int64_t channels = colour == 0 ? 1 : colour == 4 ? 2 : colour == 6 ? 4 : 3;
    return LargeEnough(be32(16), be32(20), channels);
}

// Whether the input is such a file, opened for its rows: a regular file,
// coded by the library's encoder from rows (the 5/3, no PSNR search).
bool OpensForRows(const std::string& input, const EncodeRequest& request, InputRows& rows)
{
    if (input == STANDARD_STREAM || request.targets.psnr > 0.0 || request.coding.irreversible) return false;
    std::string error;  // a file that cannot be read by rows is read whole, whose reader says why
    if (OpenPnmRows(input, rows.pnm, error)) {
        const PnmLayout& layout = rows.pnm.layout;
        if (!LargeEnough(layout.width, layout.height, layout.channels)) return false;
        rows.width = layout.width, rows.height = layout.height;
        rows.channels = layout.channels, rows.maxval = layout.maxval;
        rows.read = [&rows](int32_t first, int32_t count, int32_t* const* planes, std::string& why) {
            return ReadPnmRows(rows.pnm, first, count, planes, why);
        };
        rows.clamped = &rows.pnm.clamped;
        return true;
    }
    if (!LargePngHeader(input) || !ReadFileBytes(input, rows.png_bytes, MAX_INPUT_BYTES).Ok()) return false;
    if (!OpenPngRows(rows.png_bytes, rows.png, error)) return false;
    rows.width = rows.png.width, rows.height = rows.png.height;
    rows.channels = rows.png.channels, rows.maxval = (1 << rows.png.bit_depth) - 1;
    rows.meta = rows.png.meta;
    rows.read = [&rows](int32_t first, int32_t count, int32_t* const* planes, std::string& why) {
        return ReadPngRows(rows.png, first, count, planes, why);
    };
    return true;
}

// The library's path for a picture opened for its rows: the same file as
// from its planes (EncodeThroughLibraryInterface), each channel (alpha
// included) a component of the precision its maxval asks (or --bits,
// rescaled).
Status EncodeRows(const std::string& input, const std::string& output, InputRows& rows, const EncodeRequest& request,
                  OutputFormat format, std::string& summary)
{
    int32_t precision = 1;
    while (precision < 16 && (1 << precision) - 1 < rows.maxval) ++precision;
    const int32_t bits = request.bits != 0 ? request.bits : precision;
    SourceRows source;
    source.x0 = request.origin_x;
    source.y0 = request.origin_y;
    source.x1 = source.x0 + rows.width;
    source.y1 = source.y0 + rows.height;
    SourceComponent component;
    component.precision = bits;
    source.components.assign(static_cast<size_t>(rows.channels), component);
    std::string read_error;
    source.read = [&](int32_t first, int32_t count, int32_t* const* planes, std::string& error) {
        if (!rows.read(first, count, planes, error)) {
            read_error = error;
            return false;
        }
        if (bits == precision) return true;
        const int64_t from = (int64_t{1} << precision) - 1, to = (int64_t{1} << bits) - 1;
        const size_t n = static_cast<size_t>(count) * static_cast<size_t>(rows.width);
        for (int32_t c = 0; c < rows.channels; ++c)
            for (size_t i = 0; i < n; ++i) planes[c][i] = static_cast<int32_t>((planes[c][i] * to + from / 2) / from);
        return true;
    };
    SourceImage shape;
    shape.x0 = source.x0;
    shape.y0 = source.y0;
    shape.x1 = source.x1;
    shape.y1 = source.y1;
    shape.components = source.components;
    EncodeSettings settings = request.coding;
    const bool alpha = rows.channels == 2 || rows.channels == 4;
    if (format == OutputFormat::JP2) settings.jp2 = Jp2ExtrasOf(input, rows.meta, alpha, rows.channels);
    CodecHandle codec = CreateToolCodec();
    std::vector<uint8_t> file;
    Outcome outcome = ApplyTargets(*codec, request.targets, shape, format, settings);
    if (outcome.Ok()) outcome = EncodeRowsWithSettings(*codec, source, settings, format, file);
    if (!read_error.empty()) return FileError(input, read_error);
    if (rows.clamped != nullptr && *rows.clamped > 0) {
        const int64_t n = *rows.clamped;
        Warn(input, std::to_string(n) + " sample" + (n == 1 ? "" : "s") + " above the maxval " +
                        std::to_string(rows.maxval) + ", clamped to it");
    }
    if (!outcome.Ok()) return LibraryRefusal(*codec, input, request, shape, format, settings, outcome);
    if (Status s = WriteFileReplacing(output, file); !s.Ok()) return s;
    summary = LibrarySummary(rows.width, rows.height, static_cast<size_t>(rows.channels), bits, false, format,
                             file.size());
    return Success();
}

// The summary line of a frame the C interface coded.
void FrameSummary(int32_t width, int32_t height, const char* channels, int32_t bits, const EncodeRequest& request,
                  int32_t rate, int32_t written, std::string& summary)
{
    char line[512];
    std::snprintf(line, sizeof line, "%d x %d %s %d-bit, %s: %d bytes, %.3f bits per pixel", width, height, channels,
                  bits, request.targets.lossless ? "lossless" : ("rate " + std::to_string(rate)).c_str(), written,
                  8.0 * written / (static_cast<double>(width) * height));
    summary = line;
}

// The C interface's path: three channels of 8 or 16 bits, an accepted size.
Status EncodeThroughCInterface(const std::string& input, const std::string& output, InputPicture&& picture,
                               const EncodeRequest& request, std::string& summary)
{
    // An 8-bit PPM's samples are the record's layout: coded where they are.
    const bool direct = picture.rgb8 != nullptr && (request.bits == 0 || request.bits == 8);
    if (!direct) TakeRaster(picture);
    Raster raster = std::move(picture.raster);
    if (HasAlpha(raster)) Warn(input, "the alpha channel is dropped");
    const EncodeTargets& targets = request.targets;
    const int32_t rate = targets.lossless ? static_cast<int32_t>(LargestFrameRate(raster.width, raster.height))
                                          : static_cast<int32_t>(targets.rates.empty() ? 75 : targets.rates[0]);
    const int32_t bits = request.bits != 0 ? request.bits : raster.bit_depth;
    const int32_t width = raster.width, height = raster.height;
    const char* channels = IsGrey(raster) ? "grey" : "RGB";
    int32_t written = 0;
    if (targets.lossless) {
        // The frame KORVAX_WRITE would code, with room for every pass
        // (EncodeCameraFrame).
        CodecHandle codec = CreateToolCodec();
        SourceImage image;
        if (direct) {
            if (Status s = ImportFramePixels(*codec, picture.rgb8, width, height, input, image); !s.Ok()) return s;
        } else {
            ComponentImage frame = RasterToComponents(WithBitDepth(ToRgb(std::move(raster)), bits));
            for (ComponentPlane& plane : frame.components) plane.precision = bits;
            if (frame.components.size() == 1) frame.components.assign(3, frame.components[0]);
            image = ToSourceImage(std::move(frame), 0, 0);
        }
        std::vector<uint8_t> file;
        Outcome outcome = EncodeCameraFrame(*codec, image, file);
        if (!outcome.Ok()) return CodingError(input, std::string(ReasonName(outcome.reason)) + ": " + outcome.text);
        if (Status s = WriteFileReplacing(output, file); !s.Ok()) return s;
        written = static_cast<int32_t>(file.size());
    } else if (direct) {
        if (Status s = EncodeFramePixels(picture.rgb8, width, height, rate, output, written); !s.Ok()) return s;
    } else if (Status s = EncodeFrame(WithBitDepth(ToRgb(std::move(raster)), bits), rate, output, written); !s.Ok()) {
        return s;
    }
    FrameSummary(width, height, channels, bits, request, rate, written, summary);
    return Success();
}

Status EncodeOne(const std::string& input, const std::string& output, const EncodeRequest& request)
{
    if (Status s = RefuseSameFile(input, output); !s.Ok()) return s;
    OutputFormat format = OutputFormat::SCRAMBLED;
    if (Status s = OutputFormatFor(output, request.format, format); !s.Ok()) return s;
    std::string summary;
    Status status;
    bool c_interface = false;
    InputRows rows;
    if (OpensForRows(input, request, rows)) {
        status = EncodeRows(input, output, rows, request, format, summary);
    } else {
        InputPicture picture;
        if (Status s = ReadPicture(input, picture); !s.Ok()) return s;
        c_interface = picture.from_raster &&
                      CodesAsCameraFrame(picture.raster.width, picture.raster.height,
                                         request.bits != 0 ? request.bits : picture.raster.bit_depth, format,
                                         request.targets, request.other_choices);
        status = c_interface ? EncodeThroughCInterface(input, output, std::move(picture), request, summary)
                             : EncodeThroughLibraryInterface(input, output, std::move(picture), request, format,
                                                             summary);
    }
    // Every refusal of the codec names the options it concerns, as typed
    // (the C++ encoder's refusals come worded so, by WithOptions).
    if (c_interface && status.exit_code == EXIT_CODING) {
        if (const std::string options = OptionsConcerned(request, status.message); !options.empty())
            status.message += " (" + options + ")";
    }
    if (!status.Ok()) return status;
    if (!request.quiet) {
        // The summary goes to stderr when the file itself goes to stdout.
        std::string line = input + " -> " + output + ": " + summary;
        if (output == STANDARD_STREAM) std::fprintf(stderr, "%s\n", line.c_str());
        else Say(line);
    }
    return Success();
}

}  // namespace

int RunEncode(const std::vector<std::string>& args)
{
    ParsedArgs parsed;
    Status status = ParseArgs(args, EncodeOptionSpecs(), parsed);
    if (!status.Ok()) return UsageFailure(status.message, ENCODE_HELP);
    if (int help = HelpIfAsked(parsed, ENCODE_HELP); help >= 0) return help;
    EncodeRequest request;
    if (status = ParseEncodeRequest(parsed, request); !status.Ok()) return UsageFailure(status.message, ENCODE_HELP);

    const std::vector<std::string>& files = parsed.positional;
    if (!parsed.Has("--output-dir")) {
        if (files.size() != 2) return UsageFailure("encode needs an INPUT and an OUTPUT (or -o DIR)", ENCODE_HELP);
        if (status = RefuseSameFile(files[0], files[1]); !status.Ok()) return Report(status);
        if (status = RefuseTerminal(files[1], "JPEG 2000"); !status.Ok()) return Report(status);
        OutputFormat format;
        if (status = OutputFormatFor(files[1], request.format, format); !status.Ok())
            return UsageFailure(status.message, ENCODE_HELP);
        {
            ActivityLine activity("encoding " + files[0]);
            status = EncodeOne(files[0], files[1], request);
        }
        return status.Ok() ? 0 : Report(status);
    }
    if (files.empty()) return UsageFailure("encode -o DIR needs at least one INPUT", ENCODE_HELP);
    const std::string extension = "." + (request.format.empty() ? std::string(DEFAULT_FORMAT) : request.format);
    return RunBatch(files, parsed.Value("--output-dir", ""), extension,
                    [&](const std::string& input, const std::string& output) {
                        return EncodeOne(input, output, request);
                    });
}

}  // namespace korvax::tool
