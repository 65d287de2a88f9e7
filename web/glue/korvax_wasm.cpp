// The WebAssembly module's C interface for the page: decode a file's bytes
// into 8-bit RGBA for display (and the full-precision planes on request),
// describe a codestream as JSON, encode RGBA or grey pixels.
//
// Every call returns a result the script reads through the kvx_result_*
// accessors and releases with kvx_result_free. A failure is a result with
// the library's reason code and text: nothing here aborts the module, and
// no exception leaves it (the codec's escape is caught inside the library,
// anything else here).
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "korvax/container.h"
#include "korvax/decode.h"
#include "korvax/describe.h"
#include "korvax/encode.h"
#include "korvax/jp2_picture.h"

namespace {

using namespace korvax;

struct Result {
    Outcome outcome;
    int32_t width = 0, height = 0;  // the displayed picture
    int32_t components = 0;  // the decoded image's
    std::vector<uint8_t> bytes;  // RGBA pixels or an encoded file
    DecodedImage image;  // the full-precision planes, when asked for
    std::string json;  // a description
    std::string message;  // what kvx_result_text returns
};

Result* Failure(Reason reason, std::string text)
{
    auto* result = new (std::nothrow) Result();
    if (result == nullptr) return nullptr;
    result->outcome = Outcome{reason, std::move(text)};
    return result;
}

// One codec context for the module's single thread.
Codec* TheCodec()
{
    static CodecHandle codec = CreateCodec();
    return codec.get();
}

// A sample scaled to 8 bits: signed planes are offset to unsigned first,
// deeper planes keep their top 8 bits, shallower ones stretch to 0..255.
struct ToByte {
    int32_t precision;
    bool is_signed;
    uint8_t operator()(int32_t v) const
    {
        const int64_t top = (int64_t{1} << precision) - 1;
        int64_t u = is_signed ? int64_t{v} + (int64_t{1} << (precision - 1)) : v;
        u = std::clamp<int64_t>(u, 0, top);
        if (precision >= 8) return static_cast<uint8_t>(u >> (precision - 8));
        return static_cast<uint8_t>((u * 255 + top / 2) / top);
    }
};

// The picture on the decoded area of the reference grid: one or two
// components show as grey, three or more as RGB from the first three;
// sub-sampled planes are repeated over the grid points they cover.
// The picture's colours (three, or one as grey) and its opacity, when it
// has one, as RGBA; planes of sub-sampled components cover their pixels.
void ToRgba(const DecodedImage& image, const PictureChannels& channels, Result& result)
{
    const int64_t width = image.x1 - image.x0;
    const int64_t height = image.y1 - image.y0;
    result.width = static_cast<int32_t>(width);
    result.height = static_cast<int32_t>(height);
    result.bytes.assign(static_cast<size_t>(width * height * 4), 255);
    const size_t shown = channels.colour >= 3 ? 3 : 1;
    const size_t alpha = channels.alpha ? static_cast<size_t>(channels.colour) : 0;
    for (size_t c = 0; c < shown + (channels.alpha ? 1 : 0); ++c) {
        const bool opacity = c == shown;
        const DecodedComponent& plane = image.components[opacity ? alpha : c];
        if (plane.width <= 0 || plane.height <= 0 || plane.precision < 1 || plane.precision > 38) continue;
        const ToByte to_byte{plane.precision, plane.is_signed};
        // The column of plane samples for each grid column, once.
        std::vector<int32_t> column(static_cast<size_t>(width));
        for (int64_t x = 0; x < width; ++x)
            column[static_cast<size_t>(x)] = static_cast<int32_t>(
                std::clamp<int64_t>((image.x0 + x) / plane.dx - plane.x0, 0, plane.width - 1));
        for (int64_t y = 0; y < height; ++y) {
            const int64_t row = std::clamp<int64_t>((image.y0 + y) / plane.dy - plane.y0, 0, plane.height - 1);
            const int32_t* samples = plane.samples.data() + row * plane.width;
            uint8_t* out = result.bytes.data() + y * width * 4;
            for (int64_t x = 0; x < width; ++x) {
                const uint8_t v = to_byte(samples[column[static_cast<size_t>(x)]]);
                if (opacity) {
                    out[4 * x + 3] = v;
                } else if (shown == 1) {
                    out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = v;
                } else {
                    out[4 * x + c] = v;
                }
            }
        }
    }
}

// The page's encoder settings: bits per pixel of the whole file (0 or less:
// lossless, every pass), split into layers that each double the bytes of the
// one before (the library's EncodeTargets), and the tool's coding options.
struct EncodeRequest {
    int32_t width, height, channels;
    double bits_per_pixel;
    int32_t layers;
    OutputFormat format;
    EncodeSettings coding;
};

// The picture the page hands over; its coding and targets are the library's
// to check.
Outcome CheckPicture(const EncodeRequest& r)
{
    if (r.width < 1 || r.height < 1 || r.width > 1 << 16 || r.height > 1 << 16)
        return {Reason::INVALID_ARGUMENT, "the picture must be 1 to 65536 pixels wide and high"};
    if (r.channels != 1 && r.channels != 4)
        return {Reason::INVALID_ARGUMENT, "pixels are grey (1 byte) or RGBA (4 bytes)"};
    return {};
}

Outcome EncodePixels(const uint8_t* pixels, const EncodeRequest& r, std::vector<uint8_t>& file)
{
    const int64_t count = int64_t{r.width} * r.height;
    const int32_t components = r.channels == 1 ? 1 : 3;
    SourceImage image;
    image.x1 = r.width;
    image.y1 = r.height;
    image.components.resize(static_cast<size_t>(components));
    for (int32_t c = 0; c < components; ++c) {
        SourceComponent& plane = image.components[static_cast<size_t>(c)];
        plane.precision = 8;
        plane.samples.resize(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) plane.samples[static_cast<size_t>(i)] = pixels[i * r.channels + c];
    }
    // Bits per pixel of the whole file (0 or less: lossless) in layers, each
    // below the last half the bytes of the next.
    EncodeTargets targets;
    if (r.bits_per_pixel > 0) targets.bpp = {r.bits_per_pixel};
    else targets.lossless = true;
    targets.layers = r.layers;
    return EncodeToTargets(*TheCodec(), image, r.coding, targets, r.format, file);
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE uint8_t* kvx_alloc(int32_t size)
{
    return size > 0 ? static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size))) : nullptr;
}

EMSCRIPTEN_KEEPALIVE void kvx_free(uint8_t* pointer) { std::free(pointer); }

// Decodes a file (reduce levels, an optional region on the reference grid,
// max_layers, 0 for all) into RGBA; keep_samples also keeps the planes. A
// file cut short or with damaged packet data gives the picture of its
// complete packets, and kvx_result_warning says what was missing.
EMSCRIPTEN_KEEPALIVE Result* kvx_decode(const uint8_t* bytes, int32_t length, int32_t reduce, int32_t has_region,
                                        double x0, double y0, double x1, double y1, int32_t max_layers,
                                        int32_t keep_samples)
{
    try {
        auto result = std::make_unique<Result>();
        DecodeOptions options;
        options.reduce = reduce;
        options.has_region = has_region != 0;
        options.region_x0 = static_cast<int64_t>(x0);
        options.region_y0 = static_cast<int64_t>(y0);
        options.region_x1 = static_cast<int64_t>(x1);
        options.region_y1 = static_cast<int64_t>(y1);
        options.max_layers = max_layers;
        options.partial = true;
        std::span<const uint8_t> file(bytes, length > 0 ? static_cast<size_t>(length) : 0);
        result->outcome = Decode(*TheCodec(), file, options, result->image);
        if (!result->outcome.Ok()) return result.release();
        // A JP2 file's palette and channel definitions give the picture's
        // channels: colours in order, opacity last.
        Jp2Metadata boxes;
        ReadJp2Boxes(file, boxes);
        PictureChannels channels;
        if (Outcome picture = MakePicture(boxes, result->image, channels); !picture.Ok()) {
            result->outcome = picture;
            return result.release();
        }
        if (result->image.components.empty() || result->image.x1 <= result->image.x0 ||
            result->image.y1 <= result->image.y0)
            return Failure(Reason::DAMAGED, "the codestream holds an empty image");
        if ((result->image.x1 - result->image.x0) * (result->image.y1 - result->image.y0) > (int64_t{1} << 27))
            return Failure(Reason::LIMIT, "the picture has more than 2^27 pixels to show");
        ToRgba(result->image, channels, *result);
        result->components = static_cast<int32_t>(result->image.components.size());
        if (keep_samples == 0) result->image = DecodedImage{};
        return result.release();
    } catch (const std::bad_alloc&) {
        return Failure(Reason::LIMIT, "out of memory");
    } catch (...) {
        return Failure(Reason::DAMAGED, "the decoder failed");
    }
}

// The codestream's structure as the JSON of `korvax info --json`.
EMSCRIPTEN_KEEPALIVE Result* kvx_describe(const uint8_t* bytes, int32_t length)
{
    try {
        auto result = std::make_unique<Result>();
        CodestreamDescription description;
        std::span<const uint8_t> file(bytes, length > 0 ? static_cast<size_t>(length) : 0);
        Outcome outcome = Describe(file, description);
        result->json = DescribeJson(description);
        // The description stands even where the decoder would refuse it: the
        // verdict rides along as the outcome.
        result->outcome = outcome;
        return result.release();
    } catch (const std::bad_alloc&) {
        return Failure(Reason::LIMIT, "out of memory");
    } catch (...) {
        return Failure(Reason::DAMAGED, "the description failed");
    }
}

// Encodes width x height pixels of channels bytes (1 grey, 4 RGBA whose
// alpha is dropped) into format 0 (codestream .j2k), 1 (scrambled .kvx) or
// 2 (JP2) at bits_per_pixel (0: lossless) in layers, with the 9/7 wavelet
// or the 5/3, levels decompositions, progression 0 (LRCP) to 4 (CPRL),
// code-blocks of 2^block_exp samples square and tiles of tile samples
// square (0: one tile).
EMSCRIPTEN_KEEPALIVE Result* kvx_encode(const uint8_t* pixels, int32_t width, int32_t height, int32_t channels,
                                        int32_t format, double bits_per_pixel, int32_t layers,
                                        int32_t irreversible, int32_t levels, int32_t progression,
                                        int32_t block_exp, int32_t tile)
{
    try {
        if (format < 0 || format > 2) return Failure(Reason::INVALID_ARGUMENT, "format 0 (.j2k), 1 (.kvx) or 2 (.jp2)");
        if (pixels == nullptr) return Failure(Reason::INVALID_ARGUMENT, "no pixels");
        if (!std::isfinite(bits_per_pixel)) return Failure(Reason::INVALID_ARGUMENT, "bits per pixel is not a number");
        const OutputFormat formats[] = {OutputFormat::CODESTREAM, OutputFormat::SCRAMBLED, OutputFormat::JP2};
        EncodeRequest request{width, height, channels, bits_per_pixel, layers, formats[format], EncodeSettings{}};
        // The library's checks (EncodeToTargets) name what is out of range.
        request.coding.irreversible = irreversible != 0;
        request.coding.levels = levels;
        request.coding.progression = progression;
        request.coding.block_width_exp = request.coding.block_height_exp = block_exp;
        request.coding.tile_width = request.coding.tile_height = tile;
        if (Outcome check = CheckPicture(request); !check.Ok()) return Failure(check.reason, check.text);
        auto result = std::make_unique<Result>();
        result->outcome = EncodePixels(pixels, request, result->bytes);
        return result.release();
    } catch (const std::bad_alloc&) {
        return Failure(Reason::LIMIT, "out of memory");
    } catch (...) {
        return Failure(Reason::INVALID_ARGUMENT, "the encoder failed");
    }
}

EMSCRIPTEN_KEEPALIVE int32_t kvx_result_reason(const Result* r)
{
    return r ? static_cast<int32_t>(r->outcome.reason) : static_cast<int32_t>(Reason::LIMIT);
}

// The reason's name and text ("damaged data: tile-part length ... past the
// end"), empty on success, as a C string owned by the result.
EMSCRIPTEN_KEEPALIVE const char* kvx_result_text(Result* r)
{
    if (r == nullptr) return "out of memory";
    if (r->outcome.Ok()) return "";
    r->message = std::string(ReasonName(r->outcome.reason)) + ": " + r->outcome.text;
    return r->message.c_str();
}

// What a partial decode lacked ("the codestream ends before EOC at byte
// ...; tile 0: 17 of 96 packets (...)"), empty when the file was whole.
EMSCRIPTEN_KEEPALIVE const char* kvx_result_warning(const Result* r)
{
    return r != nullptr && r->outcome.partial ? r->outcome.text.c_str() : "";
}

// A description's JSON whatever the verdict; empty for other results.
EMSCRIPTEN_KEEPALIVE const char* kvx_result_json(const Result* r) { return r ? r->json.c_str() : ""; }

EMSCRIPTEN_KEEPALIVE int32_t kvx_result_width(const Result* r) { return r ? r->width : 0; }
EMSCRIPTEN_KEEPALIVE int32_t kvx_result_height(const Result* r) { return r ? r->height : 0; }
EMSCRIPTEN_KEEPALIVE const uint8_t* kvx_result_bytes(const Result* r) { return r ? r->bytes.data() : nullptr; }
EMSCRIPTEN_KEEPALIVE int32_t kvx_result_size(const Result* r)
{
    return r ? static_cast<int32_t>(r->bytes.size()) : 0;
}
// The decoded image's component count (planes are kept only on request).
EMSCRIPTEN_KEEPALIVE int32_t kvx_result_components(const Result* r) { return r ? r->components : 0; }

// Component c's x0, y0, width, height, dx, dy, precision, signed into out[8].
EMSCRIPTEN_KEEPALIVE int32_t kvx_result_component(const Result* r, int32_t c, int32_t* out)
{
    if (r == nullptr || c < 0 || static_cast<size_t>(c) >= r->image.components.size()) return 0;
    const DecodedComponent& p = r->image.components[static_cast<size_t>(c)];
    const int32_t fields[8] = {p.x0, p.y0, p.width, p.height, p.dx, p.dy, p.precision, p.is_signed ? 1 : 0};
    std::memcpy(out, fields, sizeof fields);
    return 1;
}

EMSCRIPTEN_KEEPALIVE const int32_t* kvx_result_samples(const Result* r, int32_t c)
{
    if (r == nullptr || c < 0 || static_cast<size_t>(c) >= r->image.components.size()) return nullptr;
    return r->image.components[static_cast<size_t>(c)].samples.data();
}

EMSCRIPTEN_KEEPALIVE void kvx_result_free(Result* r) { delete r; }

}  // extern "C"
