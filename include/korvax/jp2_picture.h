// From the decoded components of a file to the channels of its picture, as
// a JP2 file's boxes say: palette indexes through the palette's columns
// (component mapping), then the channels in colour order with the opacity
// of the whole image last (channel definitions, in any order); sub-sampled
// components brought to the picture's size (each sample covering its
// dx x dy pixels), sYCC turned into RGB and premultiplied colours made
// straight. PGX output and Python's
// decode_components keep the components as coded instead.
#pragma once

#include "korvax/decode.h"
#include "korvax/jp2_boxes.h"
#include "korvax/outcome.h"

namespace korvax {

struct PictureChannels {
    int32_t colour = 0;  // colour channels, first in the image
    bool alpha = false;  // one more channel after them: opacity
    bool premultiplied = false;  // that opacity was premultiplied: the colours are made straight again
    bool resampled = false;  // sub-sampled components were brought to full size
    bool from_sycc = false;  // the colours were sYCC, now RGB
};

// Rearranges image into the picture's channels. Files without palette or
// channel definitions keep their components (channels.colour = all of
// them), only brought to one size; boxes.present false for codestreams. A
// mapping or definition that names channels the image does not have is
// DAMAGED; the image is then left as it was.
// Without full_size, sub-sampled components keep their size (Python's
// decode(), whose arrays hold components of one size only, refuses them).
Outcome MakePicture(const Jp2Metadata& boxes, DecodedImage& image, PictureChannels& channels, bool full_size = true);

}  // namespace korvax
