// The interface's images to encode (SourceImage) as the codec's image
// record, and the interface's encoders that take them: the planes move in
// and back, never copied, except for the PSNR search, whose trials each code
// a copy of the original.
#include <cstdint>
#include <string>
#include <utility>

#include "api/container.h"
#include "api/encode_parameters.h"
#include "common/limits.h"

namespace korvax {
namespace {

// Records the name of the offending setting beside the message, so a caller can tell which input
// was refused without parsing text.
Outcome Invalid(std::string setting, std::string text)
{
    Outcome outcome{Reason::INVALID_ARGUMENT, std::move(text)};
    outcome.setting = std::move(setting);
    return outcome;
}

// The image record's geometry and components of source, without planes.
Outcome ImageShape(const SourceImage& source, Image& image)
{
    // Starts from an empty record, so nothing of an earlier image remains, even when a check below
    // fails.
    image = Image{};
    if (source.components.empty() || source.components.size() > static_cast<size_t>(MAX_COMPONENTS))
        return Invalid("components", "1 to " + std::to_string(MAX_COMPONENTS) + " components");
    // The limits are tested on the source's values before the casts below narrow them to int32_t.
    // An end equal to its start is refused too, as the area would be empty.
    if (source.x0 < 0 || source.y0 < 0 || source.x1 <= source.x0 || source.y1 <= source.y0 ||
        source.x1 > INT32_MAX || source.y1 > INT32_MAX)
        return Invalid("image", "an image area of at least one sample, within 0 to 2^31 - 1");
    image.x0 = static_cast<int32_t>(source.x0);
    image.y0 = static_cast<int32_t>(source.y0);
    image.x1 = static_cast<int32_t>(source.x1);
    image.y1 = static_cast<int32_t>(source.y1);
    image.num_components = static_cast<int32_t>(source.components.size());
    image.components.resize(source.components.size());
    for (size_t c = 0; c < source.components.size(); ++c) {
        const SourceComponent& from = source.components[c];
        ImageComponent& to = image.components[c];
        // A failure here leaves the components before this one already filled in, so image is
        // usable only after an Ok outcome.
        if (from.dx < 1 || from.dy < 1 || from.dx > 255 || from.dy > 255)
            return Invalid("components", "sub-sampling of 1 to 255");
        to.dx = from.dx;
        to.dy = from.dy;
        to.precision = from.precision;
        to.is_signed = from.is_signed ? 1 : 0;
    }
    return Outcome{};
}

// Whether every plane has its component's size.
Outcome CheckPlanes(const SourceImage& source, const Image& image)
{
    // Needs the image that ImageShape filled from the same source: the component indexes match and
    // the expected sizes come from its geometry.
    for (size_t c = 0; c < source.components.size(); ++c) {
        const int32_t component = static_cast<int32_t>(c);
        // Widened before multiplying: a plane of 65536 x 65536 has 2^32 samples, which a 32-bit
        // product could not hold.
        const uint64_t samples = static_cast<uint64_t>(ComponentWidth(image, component)) *
                                 static_cast<uint64_t>(ComponentHeight(image, component));
        if (source.components[c].samples.size() != samples)
            return Invalid("components", "component " + std::to_string(c) + " has " +
                                             std::to_string(source.components[c].samples.size()) +
                                             " samples, not the " + std::to_string(samples) + " of its plane");
    }
    return Outcome{};
}

}  // namespace

Outcome SourceGeometry(const SourceImage& source, Image& image) { return ImageShape(source, image); }

// Both checks run before the first plane is moved, so a refused source still owns all its samples.
// After success they belong to image until ReturnSourcePlanes hands them back.
Outcome TakeSourceImage(SourceImage& source, Image& image)
{
    if (Outcome o = ImageShape(source, image); !o.Ok()) return o;
    if (Outcome o = CheckPlanes(source, image); !o.Ok()) return o;
    for (size_t c = 0; c < source.components.size(); ++c)
        image.components[c].samples = std::move(source.components[c].samples);
    return Outcome{};
}

// The counterpart of TakeSourceImage. The loop stops at the shorter of the two lists, so differing
// component counts don't index past either one.
void ReturnSourcePlanes(Image& image, SourceImage& source)
{
    for (size_t c = 0; c < source.components.size() && c < image.components.size(); ++c)
        source.components[c].samples = std::move(image.components[c].samples);
}

Outcome EncodeWithSettings(Codec& codec, SourceImage& source, const EncodeSettings& settings, OutputFormat format,
                           std::vector<uint8_t>& file_bytes)
{
    // Cleared before the checks, so a refused source leaves no bytes of an earlier file behind.
    file_bytes.clear();
    Image image;
    if (Outcome o = TakeSourceImage(source, image); !o.Ok()) return o;
    // Passing an Image picks the overload that works on the codec's record. Its outcome is kept
    // rather than returned at once, because the planes must go back to source after a failed
    // encode as well.
    Outcome outcome = EncodeWithSettings(codec, image, settings, format, file_bytes);
    ReturnSourcePlanes(image, source);
    return outcome;
}

Outcome EncodeRowsWithSettings(Codec& codec, const SourceRows& rows, const EncodeSettings& settings,
                               OutputFormat format, std::vector<uint8_t>& file_bytes)
{
    file_bytes.clear();
    // Carries only the area and the component descriptions, so that ImageShape can apply the same
    // limits as for whole images.
    SourceImage shape;
    shape.x0 = rows.x0;
    shape.y0 = rows.y0;
    shape.x1 = rows.x1;
    shape.y1 = rows.y1;
    for (const SourceComponent& component : rows.components) {
        // Filled field by field, leaving the samples empty. CheckPlanes is not called on this
        // shape, since empty planes would fail it; the samples come from rows instead.
        SourceComponent empty;
        empty.dx = component.dx;
        empty.dy = component.dy;
        empty.precision = component.precision;
        empty.is_signed = component.is_signed;
        shape.components.push_back(std::move(empty));
    }
    Image image;
    if (Outcome o = ImageShape(shape, image); !o.Ok()) return o;
    return EncodeRowsWithSettings(codec, image, rows, settings, format, file_bytes);
}

// The planes aren't checked either, so a source with valid geometry but no samples is accepted.
// bytes is 0 when the geometry is refused.
Outcome SmallestCodestreamBytes(Codec& codec, const SourceImage& source, EncodeSettings settings, int64_t& bytes)
{
    bytes = 0;
    Image image;  // the geometry alone: the samples are not read
    if (Outcome o = ImageShape(source, image); !o.Ok()) return o;
    return SmallestCodestreamBytes(codec, image, std::move(settings), bytes);
}

// Like SmallestCodestreamBytes, works from the geometry alone and sets bytes to 0 before anything
// can fail.
Outcome RateTarget(Codec& codec, const SourceImage& source, const EncodeSettings& settings, int32_t rate,
                   int64_t wrapper_bytes, int64_t& bytes)
{
    bytes = 0;
    Image image;
    if (Outcome o = ImageShape(source, image); !o.Ok()) return o;
    return RateTarget(codec, image, settings, rate, wrapper_bytes, bytes);
}

Outcome EncodeForPsnr(Codec& codec, const SourceImage& original, EncodeSettings settings, OutputFormat format,
                      double target, std::vector<uint8_t>& best)
{
    best.clear();
    Image image;
    if (Outcome o = ImageShape(original, image); !o.Ok()) return o;
    if (Outcome o = CheckPlanes(original, image); !o.Ok()) return o;
    // original is const and stays with the caller, so its planes are copied here, after both
    // checks, to avoid copying samples that would be refused.
    for (size_t c = 0; c < original.components.size(); ++c) image.components[c].samples = original.components[c].samples;
    return EncodeForPsnr(codec, image, std::move(settings), format, target, best);
}

// A result of 0.0 also stands for an original whose geometry is refused; no separate error is
// reported.
double Psnr(const SourceImage& original, const DecodedImage& decoded)
{
    Image image;
    if (!ImageShape(original, image).Ok()) return 0.0;
    // Pointers into original, in component order, so no samples are copied; they need original to
    // stay unchanged only during this call.
    std::vector<const SamplePlane*> planes;
    for (const SourceComponent& component : original.components) planes.push_back(&component.samples);
    return PlanesPsnr(image, planes, decoded);
}

// source is emptied first and filled only after the import succeeds, so a failure leaves it
// without components.
Outcome ImportFrame(Codec& codec, const _JPEG2K_CORE_PROPERTIES& record, SourceImage& source)
{
    source = SourceImage{};
    Image image;
    Outcome outcome = ImportFrame(codec, record, image);
    if (!outcome.Ok()) return outcome;
    source.x0 = image.x0;
    source.y0 = image.y0;
    source.x1 = image.x1;
    source.y1 = image.y1;
    for (ImageComponent& component : image.components) {
        SourceComponent to;
        to.dx = component.dx;
        to.dy = component.dy;
        to.precision = component.precision;
        to.is_signed = component.is_signed != 0;
        // The local image is discarded on return, so its planes can be moved out instead of
        // copied.
        to.samples = std::move(component.samples);
        source.components.push_back(std::move(to));
    }
    return outcome;
}

// Gives 0 when the geometry is refused, so a caller that must tell this apart has to check the
// source itself, for instance with SourceGeometry.
int64_t Jp2WrapperBytes(const SourceImage& source, const Jp2Extras& extras)
{
    Image image;
    if (!ImageShape(source, image).Ok()) return 0;
    return Jp2WrapperBytes(image, extras);
}

}  // namespace korvax
