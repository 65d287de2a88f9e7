// Image files: PNG (through libpng), binary PNM (P5 grey, P6 RGB, maxval up
// to 65535) and PGX (one component, the conformance references' format).
//
// Readers take the file's bytes and never trust them: every size is checked
// before it is used, and a picture above MAX_RASTER_SAMPLES is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace korvax::tool {

enum class ImageFormat { UNKNOWN, PNG, PNM, PGX };

// The format an output name asks for: .png, .ppm/.pgm/.pnm, .pgx (any case).
ImageFormat FormatFromName(const std::string& path);

// PNG or PNM, told apart by their first bytes. False with a reason in error
// ("not a PNG or PNM file", "damaged PNG data: ...").
bool DecodeImage(const std::vector<uint8_t>& bytes, Raster& raster, std::string& error);
bool DecodePng(const std::vector<uint8_t>& bytes, Raster& raster, std::string& error);
bool DecodePnm(const std::vector<uint8_t>& bytes, Raster& raster, std::string& error);

// A PGX file (either byte order, signed or not, 1 to 16 bits); samples
// outside the depth's range are clamped to it.
bool DecodePgx(const std::vector<uint8_t>& bytes, ComponentPlane& plane, std::string& error);

// A PNG of 8 or 16 bits per sample; a maxval below the bit depth's range is
// scaled up to it and recorded in an sBIT chunk.
bool EncodePng(const Raster& raster, std::vector<uint8_t>& bytes, std::string& error);
// P5 (1 channel) or P6 (3 channels) with the raster's maxval, 16-bit samples
// big-endian; alpha channels are not written.
std::vector<uint8_t> EncodePnm(const Raster& raster);
// "PG ML +P W H" (or -P when signed) and big-endian samples: 1 byte each up
// to 8 bits, 2 bytes each above.
std::vector<uint8_t> EncodePgx(const ComponentPlane& plane);

}  // namespace korvax::tool
