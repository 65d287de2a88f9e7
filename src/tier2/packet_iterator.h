// The packet iterator: the sequence of a tile's packets in its progression
// order (ISO/IEC 15444-1 B.12), one packet per advance, computed from the
// parameter records alone.
#pragma once

#include <cstdint>
#include <vector>

#include "codestream/params.h"

namespace korvax {

struct PacketIteratorResolution {
    int32_t precinct_width_exp = 0;  // PPx
    int32_t precinct_height_exp = 0;  // PPy
    int32_t precincts_wide = 0;
    int32_t precincts_high = 0;
};

struct PacketIteratorComponent {
    int32_t dx = 1, dy = 1;
    int32_t num_resolutions = 0;
    std::vector<PacketIteratorResolution> resolutions;  // index 0 = lowest
};

// Owns its records (plain vectors), so it is released on every path,
// including when the error escape passes through its user.
struct PacketIterator {
    int32_t component = 0;
    int32_t resolution = 0;
    int32_t precinct = 0;  // row * precincts_wide + column
    int32_t layer = 0;
    int32_t first = 1;
    int32_t resolution_start = 0;
    int32_t component_start = 0;
    int32_t layer_end = 0;
    int32_t resolution_end = 0;
    int32_t component_end = 0;
    int32_t progression = 0;
    int32_t num_components = 0;
    std::vector<PacketIteratorComponent> components;
    int32_t tile_x0 = 0, tile_y0 = 0, tile_x1 = 0, tile_y1 = 0;
    int32_t x = 0, y = 0;
    int32_t step_x = 0, step_y = 0;
};

// The iterator of tile tile_index, standing before its first packet.
// Parameters whose precinct size on the reference grid does not fit in 31
// bits are refused through the error escape.
PacketIterator PacketIteratorCreate(const Image& image, const CodingParameters& coding_params,
                                    int32_t tile_index);
// 1: component, resolution, precinct and layer name the next packet; 0: none left.
int32_t PacketIteratorNext(PacketIterator& iterator);
void PacketIteratorDestroy(PacketIterator& iterator);

}  // namespace korvax
