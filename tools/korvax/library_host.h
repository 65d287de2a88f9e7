// The tool as a host of the C interface: frames in and out of files through
// KORVAX_WRITE and KORVAX_READ, as any program using libkorvax would do it.
#pragma once

#include <cstdint>
#include <string>

#include "cli.h"
#include "image.h"
#include "korvax.h"
#include "korvax/encode.h"

namespace korvax::tool {

// Encodes a three-channel raster (full-range 8 or 16 bits, an accepted
// size) at rate into the scrambled file path, written whole or not at all.
// bytes receives the file's length.
// The raster is consumed: its samples go to the record's layout and are
// released before the library codes the frame.
Status EncodeFrame(Raster rgb, int32_t rate, const std::string& path, int32_t& bytes);
// The same for a frame of 8-bit RGB pixels, rows of 3 * width bytes, that the
// caller holds (a PPM file's samples as read): no copy of them is made.
Status EncodeFramePixels(const uint8_t* pixels, int32_t width, int32_t height, int32_t rate, const std::string& path,
                         int32_t& bytes);
// Such a frame as the image KORVAX_WRITE codes, imported on codec's workers
// (for the lossless path, which codes it through the C++ interface).
Status ImportFramePixels(Codec& codec, const uint8_t* pixels, int32_t width, int32_t height, const std::string& path,
                         SourceImage& image);

// What KORVAX_READ type 0 reported, and the frame type 2 exported.
struct ReadOutcome {
    _KORVAX_ERROR result = KORVAX_OK;
    int32_t width = 0;
    int32_t height = 0;
    int32_t components = 0;
    int32_t precision = 0;
};
// Decodes path with KORVAX_READ type 0 and, when the image is an exportable
// frame (three components, 8 or 16 bits), collects it with type 2 into rgb.
// The caller makes sure the three components share their size and precision
// (IsFrameExportable): the record does not tell.
// A failed decode or an image that cannot be exported releases the image.
ReadOutcome ReadFrame(const std::string& path, Raster& rgb);

}  // namespace korvax::tool
