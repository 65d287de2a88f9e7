// The two image shapes the tool moves between files and the codec.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvax/decode.h"  // SamplePlane

namespace korvax::tool {

using RasterSamples = std::vector<uint16_t, PlaneAllocator<uint16_t>>;

// What a picture file says beside its samples, carried from PNG (and into
// JP2) and back: the ICC profile, the resolution and the XMP packet.
struct PictureMetadata {
    std::vector<uint8_t> icc;
    double x_per_metre = 0.0, y_per_metre = 0.0;  // 0: not given
    std::string xmp;
    std::string warning;  // what the reader left out ("the first of 3 pages is read")
};

// An interleaved picture as PNG and PNM files hold it: 1 (grey), 2 (grey and
// alpha), 3 (RGB) or 4 (RGB and alpha) channels, samples of 8 or 16 bits.
struct Raster {
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
    int32_t bit_depth = 8;  // 8 or 16 bits per stored sample
    int32_t maxval = 255;  // samples run from 0 to maxval, at most 2^bit_depth - 1
    // width * height * channels, row-major, top row first; plane memory, so
    // that a frame-sized raster costs no zero-fill and few page faults.
    RasterSamples samples;
    PictureMetadata meta;
    // Samples the file held above maxval, out of its format: clamped to it,
    // and the reader of the picture warns with the count.
    int64_t clamped = 0;
};

// One decoded component with its own size, precision and signedness.
struct ComponentPlane {
    int32_t width = 0;
    int32_t height = 0;
    int32_t precision = 8;
    bool is_signed = false;
    SamplePlane samples;  // width * height, row-major
    // Samples a PGX file held outside its depth's range: clamped into it.
    int64_t clamped = 0;
};

// Every component of a decoded codestream.
struct ComponentImage {
    std::vector<ComponentPlane> components;
    bool alpha = false;  // the last component is opacity (of a JP2 file's channel definitions)
    PictureMetadata meta;
};

// Samples a raster may hold: a limit on what a hostile header can make the
// tool allocate (2^28 samples, 512 MiB).
constexpr int64_t MAX_RASTER_SAMPLES = int64_t{1} << 28;

inline bool HasAlpha(const Raster& raster) { return raster.channels == 2 || raster.channels == 4; }
inline bool IsGrey(const Raster& raster) { return raster.channels <= 2; }

// The raster as three colour channels: grey is repeated, alpha dropped.
// Taken by value: a raster moved in that is RGB already comes back as it is,
// without a copy.
Raster ToRgb(Raster raster);
// The samples rescaled to the full range of a bit depth of 8 or 16, rounded
// to the nearest (in place; a raster moved in with that range already is
// handed back without a copy).
Raster WithBitDepth(Raster raster, int32_t bit_depth);
// A sample of 0 to from rescaled to 0 to target, rounded to the nearest.
inline uint16_t RescaleSample(uint16_t sample, int64_t from, int64_t target)
{
    return static_cast<uint16_t>((sample * target + from / 2) / from);
}
inline bool HasFullRange(const Raster& raster)
{
    return raster.maxval == (1 << raster.bit_depth) - 1;
}

// The raster turned upright from how an orientation (TIFF and EXIF, 1 to 8:
// 1 upright, 2 mirrored, 3 turned half round, 4 flipped, 5 to 8 the same
// with rows and columns exchanged) says it is stored.
Raster UprightRaster(Raster stored, int32_t orientation);

// Why the components cannot be one PNG or PNM picture ("signed samples",
// "4 components", ...), or "" when they can: one or three unsigned
// components of one size and precision, at most 16 bits.
std::string WhyNotOnePicture(const ComponentImage& image);
inline bool FitsRaster(const ComponentImage& image) { return WhyNotOnePicture(image).empty(); }
// The components as an interleaved raster of 8 bits (precision up to 8) or
// 16 bits, samples unchanged: maxval is 2^precision - 1.
Raster ComponentsToRaster(const ComponentImage& image);
// The raster's colour channels as unsigned components of its bit depth.
ComponentImage RasterToComponents(const Raster& raster);

}  // namespace korvax::tool
