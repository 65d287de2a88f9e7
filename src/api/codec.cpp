// The C++ interface over the codec's encode and decode drivers.
#include "korvax/decode.h"

#include <algorithm>
#include <exception>
#include <string>

#include "api/codec_state.h"
#include "api/container.h"
#include "codestream/decoder.h"
#include "codestream/writer.h"
#include "tile/pipeline.h"

namespace korvax {

// Callers see Codec only as an incomplete type, so the delete has to stand here, where
// codec_state.h supplies the full definition and the whole context's destructor can run.
void CodecDeleter::operator()(Codec* codec) const { delete codec; }

CodecHandle CreateCodec() { return CodecHandle(new Codec()); }

void SetThreads(Codec& codec, int32_t threads) { SetWorkerCount(codec.codestream.tile_coder.workers, threads); }

int32_t Threads(Codec& codec) { return WorkerCount(codec.codestream.tile_coder.workers); }

const char* ReasonName(Reason reason)
{
    switch (reason) {
    case Reason::NONE: return "no error";
    case Reason::NOT_JPEG2000: return "not a JPEG 2000 file";
    case Reason::UNSUPPORTED: return "unsupported feature";
    case Reason::DAMAGED: return "damaged data";
    case Reason::LIMIT: return "beyond the codec's limits";
    case Reason::INVALID_ARGUMENT: return "invalid argument";
    case Reason::BUDGET: return "nothing fits the byte budget";
    }
    // Reached by a value outside the enumerators, as an integer cast can give. Leaving out a
    // default label lets compilers warn when a new Reason has no case above.
    return "unknown reason";
}

namespace {

Outcome Failure(Reason reason, std::string text) { return Outcome{reason, std::move(text)}; }

}  // namespace

// An escape recorded in the context wins; otherwise and text serve only when none was recorded.
// Decode and DecodeRows pass DAMAGED and Encode passes BUDGET, so the same zero result from a
// driver is explained differently for each.
Outcome Refusal(const CodestreamContext& codestream, Reason otherwise, std::string text)
{
    const EscapeSignal& refusal = codestream.refusal;
    if (refusal.reason != Reason::NONE) return Failure(refusal.reason, refusal.text);
    return Failure(otherwise, std::move(text));
}

// Runs once no codestream was found, and parses the boxes again just to choose the message: a file
// with JP2 boxes is reported as damaged with the box reader's account, other bytes as not JPEG
// 2000.
Outcome NoCodestream(std::span<const uint8_t> file_bytes)
{
    Jp2Metadata boxes;
    ReadJp2Boxes(file_bytes, boxes);
    if (boxes.present) return Failure(Reason::DAMAGED, "a JP2 file without its codestream: " + boxes.damage);
    return Failure(Reason::NOT_JPEG2000, "no codestream, JP2 file or scrambled codestream");
}

// The inner call takes the tile coder, so it resolves to another overload and does not recurse;
// the same goes for MemoryLimit below.
void SetMemoryLimit(Codec& codec, uint64_t bytes) { SetMemoryLimit(codec.codestream.tile_coder, bytes); }

uint64_t MemoryLimit(const Codec& codec) { return MemoryLimit(codec.codestream.tile_coder); }

Outcome PartialOutcome(const CodestreamContext& codestream)
{
    Outcome outcome;
    if (codestream.damage.empty()) return outcome;
    outcome.partial = true;
    outcome.text = codestream.damage;
    return outcome;
}

// Checks everything before it writes window, so a refused request leaves the caller's window as it
// was. On success the whole window is replaced: a field set before this call is lost, which is why
// DecodeRows sets its own afterwards.
Outcome WindowFromOptions(const DecodeOptions& options, DecodeWindow& window)
{
    if (options.reduce < 0 || options.reduce > MAX_REDUCE)
        return Failure(Reason::INVALID_ARGUMENT, "reduce must be 0 to " + std::to_string(MAX_REDUCE));
    // The upper ends are exclusive, so x0 = 10 with x1 = 10 is empty and refused. Nothing is
    // compared with the image here, as its size is not known until the codestream is read.
    if (options.has_region && (options.region_x0 < 0 || options.region_y0 < 0 ||
                               options.region_x1 <= options.region_x0 || options.region_y1 <= options.region_y0))
        return Failure(Reason::INVALID_ARGUMENT, "the region is empty or starts below 0");
    if (options.max_layers < 0) return Failure(Reason::INVALID_ARGUMENT, "max_layers below 0");
    window = DecodeWindow{};
    window.reduce = options.reduce;
    window.has_region = options.has_region;
    window.x0 = options.region_x0;
    window.y0 = options.region_y0;
    window.x1 = options.region_x1;
    window.y1 = options.region_y1;
    window.max_layers = options.max_layers;
    window.salvage = options.partial;
    return Outcome{};
}

// Fills in geometry and sample format only. samples stays empty, so that Decode can move the plane
// in and BandOf can point at the reader's lines instead.
DecodedComponent PlaneOf(const Image& image, int32_t c, const DecodeWindow& window)
{
    const ImageComponent& component = image.components[static_cast<size_t>(c)];
    const Rect64 bounds = WindowPlane(image, c, window);
    DecodedComponent plane;
    plane.x0 = static_cast<int32_t>(bounds.x0);
    plane.y0 = static_cast<int32_t>(bounds.y0);
    plane.width = static_cast<int32_t>(bounds.Width());
    plane.height = static_cast<int32_t>(bounds.Height());
    plane.dx = component.dx;
    plane.dy = component.dy;
    plane.precision = component.precision;
    plane.is_signed = component.is_signed != 0;
    return plane;
}

Outcome Decode(Codec& codec, std::span<const uint8_t> file_bytes, const DecodeOptions& options, DecodedImage& out)
{
    // Cleared before the first check, so a refusal below hands back an empty image and not the
    // previous call's.
    out = DecodedImage{};
    DecodeWindow window;
    if (Outcome checked = WindowFromOptions(options, window); !checked.Ok()) return checked;
    if (file_bytes.size() > static_cast<size_t>(INT32_MAX)) return Failure(Reason::LIMIT, "file larger than 2 GiB");
    try {
        // A private copy, since UnwrapCodestream undoes the scrambling in place and the caller's
        // bytes are const.
        std::vector<uint8_t> contents(file_bytes.begin(), file_bytes.end());
        int32_t offset = 0;
        int32_t length = 0;
        if (UnwrapCodestream(contents, offset, length) == ContainerKind::NONE)
            return NoCodestream(file_bytes);
        std::unique_ptr<Image> image;
        std::unique_ptr<CodingParameters> params;
        CodestreamContext& codestream = codec.codestream;
        int32_t end = DecodeCodestream(codestream, contents.data() + offset, length, image, params, window);
        if (end == 0 || !image) {
            if (image || params) ReleaseCodingState(codestream, image, params);
            return Refusal(codestream, Reason::DAMAGED, "the codestream ends before its EOC marker");
        }
        const Rect64 area = WindowArea(*image, window);
        // Corners round up: with reduce 2, an area from 0 to 1001 becomes 0 to 251.
        out.x0 = CeilShift(area.x0, window.reduce);
        out.y0 = CeilShift(area.y0, window.reduce);
        out.x1 = CeilShift(area.x1, window.reduce);
        out.y1 = CeilShift(area.y1, window.reduce);
        for (int32_t c = 0; c < image->num_components; ++c) {
            DecodedComponent plane = PlaneOf(*image, c, window);
            // Moved, so no plane is held twice. This has to come before ReleaseCodingState, which
            // takes the image back.
            plane.samples = std::move(image->components[static_cast<size_t>(c)].samples);
            out.components.push_back(std::move(plane));
        }
        ReleaseCodingState(codestream, image, params);
        return PartialOutcome(codestream);
    } catch (const std::bad_alloc&) {
        out = DecodedImage{};
        return Failure(Reason::LIMIT, "out of memory");
    }
}

uint64_t TilesDecoded() { return TilesReconstructed(); }

std::vector<uint8_t> InFormat(std::vector<uint8_t> codestream, OutputFormat format, const Image& image,
                              const Jp2Extras& extras)
{
    if (format == OutputFormat::SCRAMBLED)
        ScrambleBytes(codestream.data(), static_cast<int32_t>(codestream.size()), SCRAMBLE_KEY);
    return format == OutputFormat::JP2 ? WrapJp2(codestream, image, extras) : codestream;
}

// Where a growing output starts (the main header and the first tile's
// headers, at least).
constexpr int64_t GROWING_OUTPUT_START = int64_t{1} << 20;

// capacity bounds the codestream alone: the JP2 boxes come on top, so a caller with a limit on the
// whole file has to subtract Jp2WrapperBytes first. file_bytes is filled only on success and stays
// empty otherwise.
Outcome Encode(Codec& codec, Image& image, CodingParameters& params, int64_t capacity, OutputFormat format,
               std::vector<uint8_t>& file_bytes, const Jp2Extras& extras)
{
    file_bytes.clear();
    if (capacity < 2 || capacity > INT32_MAX) return Failure(Reason::INVALID_ARGUMENT, "capacity out of range");
    try {
        // A last layer that takes every pass grows the buffer as its passes
        // need, up to the largest codestream: it starts small, as the room
        // every tile's passes take is made when they are known (zeroing a
        // bound of the whole file first took as long as coding a tenth of
        // it on all cores).
        const int64_t first_room = params.last_layer_every_pass ? std::min(capacity, GROWING_OUTPUT_START) : capacity;
        // With every pass taken, a capacity of 500000 makes 500000 bytes here and one of 10000000
        // makes 1048576; without it the full capacity is made at once.
        std::vector<uint8_t> buffer(static_cast<size_t>(first_room));
        // The first overload gets the vector itself and can enlarge it, with INT32_MAX as the
        // ceiling. The second gets a bare pointer, so the buffer must already hold capacity bytes.
        const int32_t length =
            params.last_layer_every_pass
                ? EncodeCodestream(codec.codestream, image, params, buffer, INT32_MAX)
                : EncodeCodestream(codec.codestream, image, params, buffer.data(), static_cast<int32_t>(capacity));
        if (length == 0) return Refusal(codec.codestream, Reason::BUDGET, "no layer fits its byte budget");
        // Cuts off the room the writer did not use; InFormat would otherwise scramble or wrap that
        // tail as part of the codestream.
        buffer.resize(static_cast<size_t>(length));
        file_bytes = InFormat(std::move(buffer), format, image, extras);
        return Outcome{};
    } catch (const std::bad_alloc&) {
        return Failure(Reason::LIMIT, "out of memory");
    }
}

}  // namespace korvax
