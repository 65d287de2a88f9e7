/*
 * Converts pictures between the interleaved Raster that picture files use and the separate planes
 * that the codec uses, and reshapes rasters for output. Going from planes to a raster,
 * WhyNotOnePicture has to return "" first, since ComponentsToRaster takes size and precision from
 * the first component alone. Both directions carry sample values over without scaling; only
 * WithBitDepth changes their range. Nothing is shared between calls: rasters to be changed are
 * taken by value and handed back.
 */
#include <algorithm>

#include "image.h"

#include <cstddef>
#include <utility>

namespace korvax::tool {

Raster ToRgb(Raster raster)
{
    if (raster.channels == 3) return raster;
    const size_t in_step = static_cast<size_t>(raster.channels);
    const bool grey = IsGrey(raster);
    // The samples are taken out before the rest of the raster moves on, so the old buffer can
    // still be read while rgb.samples gets a new one of three per pixel.
    const RasterSamples samples = std::move(raster.samples);
    Raster rgb = std::move(raster);
    rgb.channels = 3;
    size_t pixels = static_cast<size_t>(rgb.width) * static_cast<size_t>(rgb.height);
    rgb.samples.assign(pixels * 3, 0);
    for (size_t i = 0; i < pixels; ++i) {
        const uint16_t* in = &samples[i * in_step];
        uint16_t* out = &rgb.samples[i * 3];
        out[0] = in[0];
        out[1] = grey ? in[0] : in[1];
        out[2] = grey ? in[0] : in[2];
    }
    return rgb;
}

Raster WithBitDepth(Raster raster, int32_t bit_depth)
{
    int64_t target = (int64_t{1} << bit_depth) - 1;
    if (raster.bit_depth == bit_depth && raster.maxval == target) return raster;
    // A maxval of 0 would make RescaleSample divide by zero. With maxval 1023 and 8 bits, sample
    // 512 becomes (512 * 255 + 511) / 1023 = 128.
    int64_t from = raster.maxval > 0 ? raster.maxval : 1;
    raster.bit_depth = bit_depth;
    raster.maxval = static_cast<int32_t>(target);
    for (uint16_t& s : raster.samples) s = RescaleSample(s, from, target);
    return raster;
}

std::string WhyNotOnePicture(const ComponentImage& image)
{
    // An image without components is refused here as "0 components", so components[0] below
    // exists.
    size_t n = image.components.size();
    const bool colours = n == 1 || n == 3 || (image.alpha && (n == 2 || n == 4));
    if (!colours) return std::to_string(n) + " components" + (n == 2 || n == 4 ? " without an alpha channel" : "");
    const ComponentPlane& first = image.components[0];
    for (const ComponentPlane& c : image.components) {
        if (c.is_signed) return "signed samples";
        if (c.precision < 1 || c.precision > 16) return std::to_string(c.precision) + "-bit samples";
        if (c.width != first.width || c.height != first.height) return "components of different sizes";
        if (c.precision != first.precision) return "components of different precisions";
    }
    return "";
}

Raster ComponentsToRaster(const ComponentImage& image)
{
    const ComponentPlane& first = image.components[0];
    Raster raster;
    raster.width = first.width;
    raster.height = first.height;
    raster.channels = static_cast<int32_t>(image.components.size());
    // A 12-bit component gets 16-bit storage with maxval 4095, so HasFullRange is false until
    // WithBitDepth stretches it.
    raster.bit_depth = first.precision <= 8 ? 8 : 16;
    raster.maxval = (1 << first.precision) - 1;
    raster.meta = image.meta;
    size_t pixels = static_cast<size_t>(raster.width) * static_cast<size_t>(raster.height);
    size_t step = static_cast<size_t>(raster.channels);
    raster.samples.assign(pixels * step, 0);
    for (size_t c = 0; c < step; ++c) {
        const SamplePlane& plane = image.components[c].samples;
        for (size_t i = 0; i < pixels; ++i) {
            int32_t v = plane[i];
            // Clamping has to come before the narrowing to 16 bits: -3 would otherwise wrap to
            // 65533 and turn black into near white.
            v = v < 0 ? 0 : (v > raster.maxval ? raster.maxval : v);
            raster.samples[i * step + c] = static_cast<uint16_t>(v);
        }
    }
    return raster;
}

ComponentImage RasterToComponents(const Raster& raster)
{
    ComponentImage image;
    size_t pixels = static_cast<size_t>(raster.width) * static_cast<size_t>(raster.height);
    size_t step = static_cast<size_t>(raster.channels);
    int32_t colours = IsGrey(raster) ? 1 : 3;
    // The precision is the fewest bits that hold maxval, whatever bit_depth says: maxval 1000
    // gives 10 bits, as 511 is too small and 1023 is enough.
    int32_t precision = 1;
    while (precision < 16 && (1 << precision) - 1 < raster.maxval) ++precision;
    for (int32_t c = 0; c < colours; ++c) {
        ComponentPlane plane;
        plane.width = raster.width;
        plane.height = raster.height;
        plane.precision = precision;
        plane.samples.resize(pixels);
        // Stepping by the raster's own channel count skips the alpha sample, which gets no plane.
        for (size_t i = 0; i < pixels; ++i) plane.samples[i] = raster.samples[i * step + c];
        image.components.push_back(std::move(plane));
    }
    return image;
}

Raster UprightRaster(Raster stored, int32_t orientation)
{
    if (orientation < 2 || orientation > 8) return stored;
    const bool transpose = orientation >= 5;
    // Flips of the stored columns and rows after the exchange (EXIF: 6
    // turns a quarter clockwise, 8 a quarter the other way, 5 and 7 mirror
    // those).
    const bool flip_x = orientation == 2 || orientation == 3 || orientation == 7 || orientation == 8;
    const bool flip_y = orientation == 3 || orientation == 4 || orientation == 6 || orientation == 7;
    // The copy brings the metadata, the ranges and a sample buffer of the right size; stored stays
    // intact as the source, because turning within one buffer would overwrite pixels not yet read.
    Raster out = stored;
    out.width = transpose ? stored.height : stored.width;
    out.height = transpose ? stored.width : stored.height;
    const int64_t c = stored.channels;
    for (int64_t y = 0; y < out.height; ++y) {
        for (int64_t x = 0; x < out.width; ++x) {
            // Where pixel (x, y) of the upright picture is stored.
            int64_t sx = transpose ? y : x, sy = transpose ? x : y;
            // The flips use the stored size because sx and sy are already stored coordinates. For
            // orientation 6 and a stored picture 3 wide and 2 high, upright pixel (0, 0) comes
            // from column 0, row 1: the bottom left corner moves to the top left.
            if (flip_x) sx = stored.width - 1 - sx;
            if (flip_y) sy = stored.height - 1 - sy;
            std::copy_n(&stored.samples[static_cast<size_t>((sy * stored.width + sx) * c)], c,
                        &out.samples[static_cast<size_t>((y * out.width + x) * c)]);
        }
    }
    return out;
}

}  // namespace korvax::tool
