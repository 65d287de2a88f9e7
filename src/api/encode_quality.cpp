// The smallest file that reaches a PSNR: trial encodes and decodes.
#include "api/encode_parameters.h"

#include <algorithm>
#include <cmath>

namespace korvax {

double PlanesPsnr(const Image& original, const std::vector<const SamplePlane*>& planes, const DecodedImage& decoded)
{
    double squared = 0.0, peak = 0.0;
    size_t n = 0;
    for (size_t c = 0; c < planes.size() && c < original.components.size() && c < decoded.components.size(); ++c) {
        const SamplePlane& a = *planes[c];
        const SamplePlane& b = decoded.components[c].samples;
        if (a.size() != b.size()) return 0.0;
        for (size_t i = 0; i < a.size(); ++i) {
            double d = double(a[i]) - b[i];
            squared += d * d;
        }
        n += a.size();
        peak = std::max(peak, std::ldexp(1.0, original.components[c].precision) - 1.0);
    }
    if (squared == 0.0) return INFINITY;
    return 10.0 * std::log10(peak * peak * double(n) / squared);
}

double Psnr(const Image& original, const DecodedImage& decoded)
{
    std::vector<const SamplePlane*> planes;
    for (const ImageComponent& component : original.components) planes.push_back(&component.samples);
    return PlanesPsnr(original, planes, decoded);
}

// The encoder works in the image's planes, so every trial codes a copy.
Outcome EncodeForPsnr(Codec& codec, const Image& original, EncodeSettings settings, OutputFormat format,
                      double target, std::vector<uint8_t>& best)
{
    settings.layer_bytes.clear();
    Image image = original;
    if (Outcome o = EncodeWithSettings(codec, image, settings, format, best); !o.Ok()) return o;
    int64_t high = static_cast<int64_t>(best.size()), low = 64;
    std::vector<uint8_t> file;
    DecodedImage decoded;
    while (high - low > std::max<int64_t>(16, high / 500)) {
        const int64_t middle = low + (high - low) / 2;
        settings.layer_bytes = {middle};
        image = original;
        bool reached = false;
        if (EncodeWithSettings(codec, image, settings, format, file).Ok() &&
            Decode(codec, file, DecodeOptions{}, decoded).Ok())
            reached = Psnr(original, decoded) >= target;
        if (reached) {
            high = static_cast<int64_t>(file.size());
            best.swap(file);
        } else {
            low = middle;
        }
    }
    return Outcome{};
}

}  // namespace korvax
