// The C++ interface over the codec's encode and decode drivers.
#include "api/codec.h"

#include <exception>

#include "api/codec_state.h"
#include "api/container.h"
#include "codestream/reader.h"
#include "codestream/writer.h"

namespace korvax {

void CodecDeleter::operator()(Codec* codec) const { delete codec; }

CodecHandle CreateCodec() { return CodecHandle(new Codec()); }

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
    return "unknown reason";
}

namespace {

Outcome Failure(Reason reason, std::string text) { return Outcome{reason, std::move(text)}; }

// The escape that ended the context's last call, or the given reason when
// nothing was refused (a codestream that ends before EOC, say).
Outcome Refusal(const CodestreamContext& codestream, Reason otherwise, std::string text)
{
    const EscapeSignal& refusal = codestream.refusal;
    if (refusal.reason != Reason::NONE) return Failure(refusal.reason, refusal.text);
    return Failure(otherwise, std::move(text));
}

}  // namespace

Outcome Decode(Codec& codec, std::span<const uint8_t> file_bytes, const DecodeOptions& options, DecodedImage& out)
{
    out = DecodedImage{};
    if (options.reduce != 0 || options.has_region || options.max_layers != 0)
        return Failure(Reason::UNSUPPORTED, "reduced, windowed or layer-limited decoding");
    if (file_bytes.size() > static_cast<size_t>(INT32_MAX)) return Failure(Reason::LIMIT, "file larger than 2 GiB");
    try {
        std::vector<uint8_t> contents(file_bytes.begin(), file_bytes.end());
        int32_t offset = 0;
        int32_t length = 0;
        if (UnwrapCodestream(contents, offset, length) == ContainerKind::NONE)
            return Failure(Reason::NOT_JPEG2000, "no codestream, JP2 file or scrambled codestream");
        std::unique_ptr<Image> image;
        std::unique_ptr<CodingParameters> params;
        CodestreamContext& codestream = codec.codestream;
        int32_t end = DecodeCodestream(codestream, contents.data() + offset, length, image, params);
        if (end == 0 || !image) {
            if (image || params) ReleaseCodingState(codestream, image, params);
            return Refusal(codestream, Reason::DAMAGED, "the codestream ends before its EOC marker");
        }
        out.x0 = image->x0;
        out.y0 = image->y0;
        out.x1 = image->x1;
        out.y1 = image->y1;
        for (int32_t c = 0; c < image->num_components; ++c) {
            ImageComponent& component = image->components[static_cast<size_t>(c)];
            DecodedComponent plane;
            plane.x0 = ComponentX0(*image, c);
            plane.y0 = ComponentY0(*image, c);
            plane.width = ComponentWidth(*image, c);
            plane.height = ComponentHeight(*image, c);
            plane.dx = component.dx;
            plane.dy = component.dy;
            plane.precision = component.precision;
            plane.is_signed = component.is_signed != 0;
            plane.samples = std::move(component.samples);
            out.components.push_back(std::move(plane));
        }
        ReleaseCodingState(codestream, image, params);
        return Outcome{};
    } catch (const std::bad_alloc&) {
        out = DecodedImage{};
        return Failure(Reason::LIMIT, "out of memory");
    }
}

Outcome Encode(Codec& codec, Image& image, CodingParameters& params, int64_t capacity, OutputFormat format,
               std::vector<uint8_t>& file_bytes)
{
    file_bytes.clear();
    if (capacity < 2 || capacity > INT32_MAX) return Failure(Reason::INVALID_ARGUMENT, "capacity out of range");
    try {
        std::vector<uint8_t> buffer(static_cast<size_t>(capacity));
        int32_t length =
            EncodeCodestream(codec.codestream, image, params, buffer.data(), static_cast<int32_t>(capacity));
        if (length == 0) return Refusal(codec.codestream, Reason::BUDGET, "no layer fits its byte budget");
        buffer.resize(static_cast<size_t>(length));
        if (format == OutputFormat::SCRAMBLED) ScrambleBytes(buffer.data(), length, SCRAMBLE_KEY);
        file_bytes = format == OutputFormat::JP2 ? WrapJp2(buffer, image) : std::move(buffer);
        return Outcome{};
    } catch (const std::bad_alloc&) {
        return Failure(Reason::LIMIT, "out of memory");
    }
}

}  // namespace korvax
