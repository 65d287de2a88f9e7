// The JP2 wrapper on the codec's image record, for the encoders (the file
// formats themselves are the interface's, korvax/container.h).
#pragma once

#include <cstdint>
#include <vector>

#include "common/params.h"
#include "korvax/container.h"
#include "korvax/jp2_boxes.h"

namespace korvax {

// A JP2 file around a codestream of image: the signature and file type
// boxes, the header box (image header, bits per component when the
// components differ, the colour box (colr): greyscale for one or two
// components, sRGB for three or four) and the codestream box.
// With extras, the header box also holds the restricted ICC profile (in
// place of the enumerated space), the channel definitions of an alpha
// channel and the resolution box, and an XMP uuid box and XML boxes follow
// it.
std::vector<uint8_t> WrapJp2(const std::vector<uint8_t>& codestream, const Image& image,
                             const Jp2Extras& extras = {});
// The bytes WrapJp2 adds to a codestream of image.
int64_t Jp2WrapperBytes(const Image& image, const Jp2Extras& extras = {});

}  // namespace korvax
