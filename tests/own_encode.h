// Encodes made to measure for the decoder's tests: an image of a smooth
// pattern with noise, tiled, in layers, with precincts and progression
// volumes as asked, through this codec's own writer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/params.h"

namespace korvax::test {

struct OwnEncode {
    int32_t width = 64, height = 48, x0 = 0, y0 = 0;
    int32_t tile_width = 64, tile_height = 48;
    int32_t grid_x0 = 0, grid_y0 = 0;  // the tile grid's origin, at or before x0, y0
    int32_t components = 3, precision = 8, dx = 1, dy = 1;  // dx, dy: of the components after the first
    int32_t resolutions = 4, layers = 1, progression = PROGRESSION_LRCP;
    int32_t transform = 1, use_mct = 0;
    int32_t precinct_exp = 0;  // 0: none; else that at resolution 0, one more above
    int32_t cblk_exp = 4;
    int32_t budget = 200000;  // bytes of the whole codestream (large: lossless)
    std::vector<ProgressionVolume> volumes;  // of every tile
    int32_t cblk_style = 0;
    int32_t threads = 1;
    bool skip_passes = false;  // the encoder's pass skipping at lossy rates
    uint64_t memory_limit = 0;  // the encoder's memory limit; 0: the default
};

struct OwnEncoded {
    std::vector<uint8_t> bytes;  // empty when the encode failed
    std::unique_ptr<Image> image;  // what was encoded
};

OwnEncoded EncodeOwn(const OwnEncode& settings);

}  // namespace korvax::test
