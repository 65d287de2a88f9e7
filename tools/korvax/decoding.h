// Decoding a file to its components: through KORVAX_READ when the image is
// a frame it exports, else through the library's C++ interface (korvax::Decode),
// which hands over every component whatever its number, precision, sign and
// size.
#pragma once

#include <string>
#include <vector>

#include "cli.h"
#include "codestream_info.h"
#include "image.h"
#include "korvax.h"
#include "korvax/decode.h"

namespace korvax::tool {

// Decodes the file at path, whose bytes and structure the caller has read.
// Nothing of a failed decode is returned: the status tells why (the file,
// not a JPEG 2000 file, an unsupported feature, damaged data).
// With partial, a damaged or cut-short file is decoded from what it holds
// (through the C++ interface) and partial_text receives what was missing.
// With picture, a JP2 file's palette and channel definitions make the
// picture's channels (alpha last) and its ICC profile, resolution and XMP
// come along (PictureOf); without it the components stay as coded.
Status DecodeComponents(const std::string& path, std::vector<uint8_t>& bytes, const CodestreamInfo& info,
                        ComponentImage& image, bool partial = false, std::string* partial_text = nullptr,
                        bool picture = false);

// Whether the picture is more than the components as coded: a JP2 file's
// boxes change it (palette, channel definitions, sYCC, an ICC profile,
// resolution, XMP) or components are sub-sampled (brought to full size).
// The library's frame export and the row decode, which know none of
// that, are then not used.
bool PictureNeedsShaping(const CodestreamInfo& info);
// The decoded components as the tool's image: for a picture, in the
// channels the JP2 boxes give and with their metadata.
Status PictureOf(const std::string& path, const CodestreamInfo& info, bool picture, DecodedImage& decoded,
                 ComponentImage& out);

// Decodes a frame KORVAX_READ exports (IsPictureFrame) straight into an
// interleaved RGB raster, for pictures that need no per-component form.
Status DecodeFrame(const std::string& path, const CodestreamInfo& info, Raster& rgb);

// The one-line reason for a decode the library did not complete.
Status DecodeFailure(const std::string& path, const CodestreamInfo& info, _KORVAX_ERROR result);

}  // namespace korvax::tool
