#include "decoding.h"

#include <memory>

#include "api/container.h"
#include "api/library.h"
#include "common/params.h"
#include "codestream/reader.h"
#include "library_host.h"

namespace korvax::tool {
namespace {

// Images KORVAX_READ cannot hand to a host go through the decoder entry
// behind it, in the same library state: the unwrapped codestream in, the
// image records out, released before returning.
Status DecodeThroughCodec(const std::string& path, std::vector<uint8_t>& bytes, const CodestreamInfo& info,
                          ComponentImage& out)
{
    int32_t offset = 0;
    int32_t length = 0;
    if (UnwrapCodestream(bytes, offset, length) == ContainerKind::NONE) return DecodeFailure(path, info, KORVAX_DECODE_FAILURE);
    std::unique_ptr<Image> image;
    std::unique_ptr<CodingParameters> params;
    CodestreamContext& codestream = Library().codec.codestream;
    int32_t end = DecodeCodestream(codestream, bytes.data() + offset, length, image, params);
    if (end == 0 || !image) {
        if (image || params) ReleaseCodingState(codestream, image, params);
        return DecodeFailure(path, info, KORVAX_DECODE_FAILURE);
    }
    out.components.clear();
    for (int32_t c = 0; c < image->num_components; ++c) {
        ImageComponent& component = image->components[static_cast<size_t>(c)];
        ComponentPlane plane;
        plane.width = ComponentWidth(*image, c);
        plane.height = ComponentHeight(*image, c);
        plane.precision = component.precision;
        plane.is_signed = component.is_signed != 0;
        plane.samples = std::move(component.samples);
        if (plane.samples.size() != static_cast<size_t>(plane.width) * static_cast<size_t>(plane.height)) {
            ReleaseCodingState(codestream, image, params);
            return DecodeFailure(path, info, KORVAX_DECODE_FAILURE);
        }
        out.components.push_back(std::move(plane));
    }
    ReleaseCodingState(codestream, image, params);
    return Success();
}

}  // namespace

Status DecodeFailure(const std::string& path, const CodestreamInfo& info, _KORVAX_ERROR result)
{
    std::string code = std::string(" (") + KORVAX_ERRORSTRING(result) + ")";
    if (result == KORVAX_FILE_FAILURE) return FileError(path, "cannot read" + code);
    if (info.container == Container::NONE)
        return FileError(path, "not a JPEG 2000 file (no codestream, JP2 or scrambled codestream in it)");
    if (!info.unsupported.empty()) {
        std::string features;
        for (const std::string& u : info.unsupported) features += (features.empty() ? "" : "; ") + u;
        return CodingError(path, "unsupported feature: " + features + code);
    }
    if (!info.damage.empty()) return CodingError(path, "damaged data: " + info.damage + code);
    return CodingError(path, "damaged data: the packets cannot be decoded" + code);
}

Status DecodeComponents(const std::string& path, std::vector<uint8_t>& bytes, const CodestreamInfo& info,
                        ComponentImage& image)
{
    if (info.container == Container::NONE) return DecodeFailure(path, info, KORVAX_DECODE_FAILURE);
    if (!IsFrameExportable(info)) return DecodeThroughCodec(path, bytes, info, image);
    Raster rgb;
    if (Status s = DecodeFrame(path, info, rgb); !s.Ok()) return s;
    image = RasterToComponents(rgb);
    return Success();
}

Status DecodeFrame(const std::string& path, const CodestreamInfo& info, Raster& rgb)
{
    ReadOutcome outcome = ReadFrame(path, rgb);
    if (outcome.result != KORVAX_OK) return DecodeFailure(path, info, outcome.result);
    if (rgb.samples.empty()) return DecodeFailure(path, info, KORVAX_DECODE_FAILURE);
    return Success();
}

}  // namespace korvax::tool
