// The packet iterator: the sequence of a tile's packets in its progression
// order (ISO/IEC 15444-1 B.12), one packet per advance, computed from the
// parameter records alone.
#pragma once

#include <cstdint>
#include <vector>

#include "common/params.h"

namespace korvax {

// One resolution of one component: its precinct grid (the same as the tile
// tree's) and what the position-driven orders need to find its precinct
// starts on the reference grid.
constexpr int64_t SATURATED_REFERENCE_SIZE = int64_t{1} << 32;

struct PacketIteratorResolution {
    int32_t precinct_width_exp = 0;  // PPx
    int32_t precinct_height_exp = 0;  // PPy
    int32_t precincts_wide = 0;
    int32_t precincts_high = 0;
    int32_t num_precincts = 0;  // precincts_wide * precincts_high
    // One precinct on the reference grid: dx * 2^(PPx + l), dy * 2^(PPy + l);
    // and one sample of this resolution: dx * 2^l, dy * 2^l. With up to 32
    // decomposition levels they pass 2^31; they saturate at
    // SATURATED_REFERENCE_SIZE, which still lies beyond every position of the
    // reference grid, so that every division and remainder by them is that of
    // the true size.
    int64_t step_x = 0, step_y = 0;
    int64_t scale_x = 0, scale_y = 0;
    // Precinct column and row of the tile's first resolution sample:
    // floor(trx0 / 2^PPx), floor(try0 / 2^PPy).
    int32_t first_column = 0, first_row = 0;
    // 1 when the tile's first column (row) lies inside a precinct rather
    // than at its start, so that precinct starts at tile_x0 (tile_y0).
    int32_t partial_first_column = 0, partial_first_row = 0;
    // Position-driven orders: the index of the precinct row that started
    // last at this resolution.
    int32_t row = 0;
    // With progression volumes: where this resolution's precincts start in
    // the iterator's layers_taken.
    size_t taken_offset = 0;
};

struct PacketIteratorComponent {
    int32_t dx = 1, dy = 1;
    int32_t num_resolutions = 0;
    std::vector<PacketIteratorResolution> resolutions;  // index 0 = lowest
};

// The (component, resolution) pairs that one pass over the tile's positions
// tests at each position, component-major: RPCL one resolution of every
// component, PCRL everything, CPRL every resolution of one component.
struct PacketIteratorScan {
    int32_t component_begin = 0, component_end = 0;
    int32_t resolution_begin = 0, resolution_end = 0;
};

// One (component, resolution) pair of a scan.
struct PacketIteratorPair {
    int32_t component = 0, resolution = 0;
};

// A pair waiting for the next precinct start on its grid, a row (y) or a
// column (x) on the reference grid.
struct PacketIteratorEvent {
    int64_t position = 0;
    int32_t pair = 0;  // index into scan_pairs
};

// Owns its records (plain vectors), so it is released on every path,
// including when the error escape passes through its user.
struct PacketIterator {
    int32_t component = 0;
    int32_t resolution = 0;
    int32_t precinct = 0;  // row * precincts_wide + column
    int32_t layer = 0;
    int32_t first = 1;
    int32_t finished = 0;  // 1 once an advance has yielded 0
    int32_t resolution_start = 0;
    int32_t component_start = 0;
    int32_t layer_end = 0;
    int32_t resolution_end = 0;
    int32_t component_end = 0;
    int32_t progression = 0;
    int32_t num_components = 0;
    // The tile's own layer and resolution counts, which bound every volume.
    int32_t layer_end_of_tile = 0;
    int32_t resolutions_of_tile = 0;
    std::vector<PacketIteratorComponent> components;
    // Layer-driven orders: for each resolution r, the components that have
    // precincts there, in order, are filled_components[filled_begin[r] ...
    // filled_begin[r + 1] - 1]; filled_slot is the current one's place.
    std::vector<int32_t> filled_components;
    std::vector<int32_t> filled_begin;
    int32_t filled_slot = 0;
    int32_t filled_slot_end = 0;  // past the current resolution's last slot in the component range
    int32_t tile_x0 = 0, tile_y0 = 0, tile_x1 = 0, tile_y1 = 0;
    // Current position on the reference grid (position-driven orders).
    int32_t x = 0, y = 0;
    PacketIteratorScan scan;
    // Position-driven orders: the scan's pairs that have precincts,
    // component-major; min-heaps of each pair's next precinct-row start and,
    // for the pairs whose row started at y, of their next column start; the
    // pairs whose precinct starts at (x, y), in scan order, and the next of
    // them to yield. Reserved at creation for every pair of the tile, so
    // advancing allocates nothing.
    std::vector<PacketIteratorPair> scan_pairs;
    std::vector<PacketIteratorEvent> row_events;
    std::vector<PacketIteratorEvent> column_events;
    std::vector<int32_t> here;
    int32_t here_next = 0;
    // Progression volumes (POC): each runs its own order over its ranges,
    // and yields a packet only if no earlier volume took it. Every order
    // visits a precinct's layers upwards, so what the volumes took of a
    // precinct is always its first layers_taken layers. Empty without
    // volumes.
    std::vector<ProgressionVolume> volumes;
    int32_t volume = 0;
    std::vector<uint16_t> layers_taken;
};

// The iterator of tile tile_index, standing before its first packet.
// Parameters that do not describe a tile of the records (tile index, tile
// grid, component counts, sub-sampling, resolution and layer counts out of
// range), or whose precinct size on the reference grid does not fit in 31
// bits, are refused through the error escape. A tile with progression
// volumes yields each volume's packets in turn, every packet once; packets
// that no volume spans are not yielded.
PacketIterator PacketIteratorCreate(const Image& image, const CodingParameters& coding_params,
                                    int32_t tile_index);
// 1: component, resolution, precinct and layer name the next packet; 0: none
// left (and 0 again on every later advance). Allocates nothing.
int32_t PacketIteratorNext(PacketIterator& iterator);
void PacketIteratorDestroy(PacketIterator& iterator);

}  // namespace korvax
