// From the decoded components of a JP2 file to the channels of its picture,
// as its boxes say: palette indexes through the palette's columns
// (component mapping), then the channels in colour order with the opacity
// of the whole image last (channel definitions, in any order). PGX output
// and Python's decode_components keep the components as coded instead.
#pragma once

#include "korvax/decode.h"
#include "korvax/jp2_boxes.h"
#include "korvax/outcome.h"

namespace korvax {

struct PictureChannels {
    int32_t colour = 0;  // colour channels, first in the image
    bool alpha = false;  // one more channel after them: opacity
    bool premultiplied = false;  // that opacity is premultiplied into the colours
};

// Rearranges image into the picture's channels. Files without palette or
// channel definitions keep their components (channels.colour = all of
// them). A mapping or definition that names channels the image does not
// have is DAMAGED; the image is then left as it was.
Outcome MakePicture(const Jp2Metadata& boxes, DecodedImage& image, PictureChannels& channels);

}  // namespace korvax
