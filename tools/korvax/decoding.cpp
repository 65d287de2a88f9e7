/*
 * Decodes a file into component planes along one of two routes and words the failures.
 * DecodeComponents picks the route: a plain frame goes through DecodeFrame and the C interface,
 * everything else through DecodeThroughCodec, which ends in PictureOf. With partial, a coding
 * error on the first route sends the file down the second. The CodestreamInfo the caller has read
 * steers all of this: it settles the route, supplies the JP2 boxes that shape a picture, and gives
 * DecodeFailure its reason.
 */
#include "decoding.h"

#include "cli.h"
#include "korvax/decode.h"
#include "korvax/jp2_picture.h"
#include "library_host.h"

namespace korvax::tool {
namespace {

// Images KORVAX_READ cannot hand to a host go through the library's C++
// interface, which hands over every component whatever its number,
// precision, sign and size.
Status DecodeThroughCodec(const std::string& path, const std::vector<uint8_t>& bytes, const CodestreamInfo& info,
                          ComponentImage& out, bool partial, std::string* partial_text, bool picture)
{
    CodecHandle codec = CreateToolCodec();
    DecodedImage image;
    DecodeOptions options;
    options.partial = partial;
    Outcome outcome = Decode(*codec, bytes, options, image);
    // Copied before the failure tests, so the caller learns what was missing whichever way they
    // go.
    if (outcome.partial && partial_text != nullptr) *partial_text = outcome.text;
    // Tested ahead of the general failure because it is reported as a file error, while the other
    // reasons are coding errors.
    if (outcome.reason == Reason::NOT_JPEG2000)
        return FileError(path, "not a JPEG 2000 file (no codestream, JP2 or scrambled codestream in it)");
    // The same words as a failed KORVAX_READ: the C interface's code follows.
    if (!outcome.Ok())
        return CodingError(path, std::string(ReasonName(outcome.reason)) + ": " + outcome.text + " (" +
                                     KORVAX_ERRORSTRING(KORVAX_DECODE_FAILURE) + ")");
    return PictureOf(path, info, picture, image, out);
}

}  // namespace

bool PictureNeedsShaping(const CodestreamInfo& info)
{
    for (const ComponentDescription& c : info.components) {
        // Sub-sampling counts for plain codestreams too, so it is tested before the JP2 boxes are
        // known to be present.
        if (c.dx != 1 || c.dy != 1) return true;
    }
    const Jp2Metadata& m = info.jp2;
    if (!m.present) return false;
    for (const Jp2Colour& c : m.colours) {
        // One unexpected colour entry is enough. With three components an enumerated sRGB entry
        // passes and greyscale does not; with one or two it is the reverse.
        if (c.method != 1 || c.enumerated != (info.components.size() >= 3 ? JP2_COLOUR_SRGB : JP2_COLOUR_GREYSCALE))
            return true;
    }
    return m.has_palette || !m.channels.empty() || m.capture.present || m.display.present || !XmpOf(m).empty();
}

Status PictureOf(const std::string& path, const CodestreamInfo& info, bool picture, DecodedImage& decoded,
                 ComponentImage& out)
{
    // Clears whatever an earlier attempt left, so a failure in MakePicture returns an empty image.
    out = ComponentImage{};
    if (picture) {
        PictureChannels channels;
        // Has to run before the loop at the end, which moves the samples out of decoded.
        if (Outcome o = MakePicture(info.jp2, decoded, channels); !o.Ok())
            return CodingError(path, std::string(ReasonName(o.reason)) + ": " + o.text);
        out.alpha = channels.alpha;
        for (const Jp2Colour& c : info.jp2.colours) {
            // The first non-empty profile wins: after an entry with an empty one, a later entry
            // can still supply it.
            if ((c.method == 2 || c.method == 3) && out.meta.icc.empty()) out.meta.icc = c.icc;
        }
        // The capture resolution takes precedence; the display resolution is used only when there
        // is no capture one.
        const Jp2Resolution& r = info.jp2.capture.present ? info.jp2.capture : info.jp2.display;
        if (r.present) {
            out.meta.x_per_metre = r.Horizontal();
            out.meta.y_per_metre = r.Vertical();
        }
        out.meta.xmp = XmpOf(info.jp2);
    }
    for (DecodedComponent& component : decoded.components) {
        ComponentPlane plane;
        plane.width = component.width;
        plane.height = component.height;
        plane.precision = component.precision;
        plane.is_signed = component.is_signed;
        // Moved rather than copied, so the caller must not use the samples of decoded afterwards.
        plane.samples = std::move(component.samples);
        out.components.push_back(std::move(plane));
    }
    return Success();
}

// The first cause that matches is reported, so a file with both unsupported features and damage is
// called unsupported. Packet data is blamed only when nothing else was found. The first two causes
// give file errors and the rest coding errors, a split DecodeComponents relies on when it decides
// whether to retry.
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
                        ComponentImage& image, bool partial, std::string* partial_text, bool picture)
{
    // Stops before either decoder runs; the result code passed here only completes the message.
    if (info.container == Container::NONE) return DecodeFailure(path, info, KORVAX_DECODE_FAILURE);
    // KORVAX_READ reads files by name: standard input goes the other way,
    // and so does a damaged file that is to be decoded from what it holds,
    // one whose JP2 boxes shape the picture, and a decode under
    // --memory-limit (the library-wide context keeps its own).
    if (!IsPictureFrame(info) || path == STANDARD_STREAM || (partial && !info.damage.empty()) ||
        (picture && PictureNeedsShaping(info)) || MemoryLimitAsked())
        return DecodeThroughCodec(path, bytes, info, image, partial, partial_text, picture);
    Raster rgb;
    // The raster is local, so a failed read leaves image untouched for the codec route to fill.
    if (Status s = DecodeFrame(path, info, rgb); !s.Ok()) {
        // Packet data damaged before a sound EOC: the header walk saw no fault.
        if (partial && s.exit_code == EXIT_CODING)
            return DecodeThroughCodec(path, bytes, info, image, partial, partial_text, picture);
        return s;
    }
    image = RasterToComponents(rgb);
    return Success();
}

Status DecodeFrame(const std::string& path, const CodestreamInfo& info, Raster& rgb)
{
    ReadOutcome outcome = ReadFrame(path, rgb);
    if (outcome.result != KORVAX_OK) return DecodeFailure(path, info, outcome.result);
    // A read that reports success but yields no samples counts as a failed decode, so callers
    // never get an empty raster with a success status.
    if (rgb.samples.empty()) return DecodeFailure(path, info, KORVAX_DECODE_FAILURE);
    return Success();
}

}  // namespace korvax::tool
