/*
 * Makes repeatable test pictures and runs them through one codec, encoding and then decoding in
 * memory. The decoded planes are compared with the untouched original, so the error covers the
 * whole trip. Each failing step returns early with the outcomes gathered so far.
 */
#include "korvax/decode.h"
#include "korvax/encode.h"
#include "settings_round_trip.h"

#include <algorithm>
#include <cstdlib>
#include <random>

namespace korvax::test {

Image PatternImage(int32_t width, int32_t height, int32_t components, int32_t precision, Pattern pattern,
                   uint32_t seed)
{
    Image image;
    image.x1 = width;
    image.y1 = height;
    image.num_components = components;
    // One generator runs through all components, so their noise differs while a seed still repeats
    // the whole picture.
    std::mt19937 random(seed);
    // The shift is done in 64 bits so that a precision of 31 still gives a valid top.
    const int32_t top = static_cast<int32_t>((int64_t{1} << precision) - 1);
    for (int32_t c = 0; c < components; ++c) {
        ImageComponent component;
        component.precision = precision;
        component.samples.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                int64_t v = 0;
                if (pattern == Pattern::NOISE) {
                    v = random() % (uint64_t{1} << precision);
                } else if (pattern == Pattern::RAMP_NOISE) {
                    // Each component starts 7 steps further along the diagonal, and the clamp
                    // flattens what passes top: at 12 x 10 and 8 bits, component 2 starts at 14 *
                    // 255 / 20 = 178. The max keeps a 1 x 1 picture from dividing by zero.
                    const int64_t ramp = (int64_t{x} + y + 7 * c) * top / std::max(1, width + height - 2);
                    v = std::clamp<int64_t>(ramp + static_cast<int64_t>(random() % 5) - 2, 0, top);
                }
                component.samples[static_cast<size_t>(y) * width + x] = static_cast<int32_t>(v);
            }
        }
        image.components.push_back(std::move(component));
    }
    return image;
}

RoundTrip EncodeAndDecode(const Image& original, const EncodeSettings& settings, OutputFormat format,
                          double target_db)
{
    RoundTrip trip;
    CodecHandle codec = CreateCodec();
    if (target_db > 0.0) {
        trip.encoded = EncodeForPsnr(*codec, original, settings, format, target_db, trip.file);
    } else {
        Image image = original;  // the encoder works in the planes
        trip.encoded = EncodeWithSettings(*codec, image, settings, format, trip.file);
    }
    if (!trip.encoded.Ok()) return trip;
    DecodedImage decoded;
    trip.decoded = Decode(*codec, trip.file, DecodeOptions{}, decoded);
    if (!trip.decoded.Ok() || decoded.components.size() != original.components.size()) return trip;
    // Kept local until every plane has matched in size, so an early return leaves max_error at -1,
    // not a partial maximum.
    int64_t worst = 0;
    for (size_t c = 0; c < original.components.size(); ++c) {
        const SamplePlane& a = original.components[c].samples;
        const SamplePlane& b = decoded.components[c].samples;
        if (a.size() != b.size()) return trip;
        for (size_t i = 0; i < a.size(); ++i) worst = std::max<int64_t>(worst, std::llabs(int64_t{a[i]} - b[i]));
    }
    trip.max_error = worst;
    trip.psnr = Psnr(original, decoded);
    return trip;
}

}  // namespace korvax::test
