// Codestreams built field by field for the hostile-input tests: a SIZ, COD
// and QCD of any values, and tile-parts of given data, so that a test can
// ask for sizes, counts and combinations no encoder would write; and raw
// bytes written marker by marker for what no editor would write (lengths
// past the end, Psot of any value, no EOC).
#pragma once

#include <cstdint>
#include <vector>

#include "codestream_edit.h"

namespace korvax::test {

struct CraftedComponent {
    int32_t precision = 8;
    int32_t is_signed = 0;
    int32_t dx = 1, dy = 1;
};

struct CraftedImage {
    uint32_t x1 = 64, y1 = 64, x0 = 0, y0 = 0;
    uint32_t tile_width = 64, tile_height = 64, grid_x0 = 0, grid_y0 = 0;
    std::vector<CraftedComponent> components = {CraftedComponent{}};
    uint32_t rsiz = 0;  // the capabilities
};

struct CraftedCoding {
    int32_t coding_style = 0;  // Scod: 1 precincts, 2 SOP, 4 EPH
    int32_t progression = 0;
    int32_t layers = 1;
    int32_t use_mct = 0;
    int32_t levels = 0;  // decomposition levels
    int32_t xcb = 4, ycb = 4;  // code-block exponents less 2
    int32_t cblk_style = 0;
    int32_t transform = 1;
    int32_t precinct_exp = 15;  // every resolution, when coding_style has bit 0,
    int32_t lowest_precinct_exp = -1;  // except the lowest when not -1
};

Segment SizSegment(const CraftedImage& image);
// COD of the coding values; COC for one component (index width by the
// component count) with its own levels and precinct exponent.
Segment CodSegment(const CraftedCoding& coding);
Segment CocSegment(int32_t component, int32_t num_components, const CraftedCoding& coding);
// QCD without quantisation: one exponent per band of `levels` levels.
Segment QcdSegment(int32_t levels, int32_t guard_bits = 2, int32_t exponent = 10);

// SOC, SIZ, COD, QCD, the extra main-header segments, the tile-parts, EOC.
std::vector<uint8_t> CraftCodestream(const CraftedImage& image, const CraftedCoding& coding,
                                     const std::vector<TilePart>& tile_parts,
                                     const std::vector<Segment>& extra_main = {});

// One tile-part per tile, each holding `data` (for one-layer tiles of empty
// packets: one zero byte per packet).
std::vector<TilePart> TilePartPerTile(int32_t num_tiles, const std::vector<uint8_t>& data);

// Raw bytes of a codestream, field by field and marker by marker.
struct CraftedBytes {
    std::vector<uint8_t> bytes;

    CraftedBytes& U8(int64_t v);
    CraftedBytes& U16(int64_t v);
    CraftedBytes& U32(int64_t v);
    CraftedBytes& Marker(int32_t code) { return U16(code); }
    // A marker segment: its code, its length (2 + the body's) and body.
    CraftedBytes& Put(const Segment& segment);
    // SOT ... SOD, then data; Psot covers the whole tile-part unless given.
    CraftedBytes& Part(int32_t tile, const std::vector<uint8_t>& data, int64_t psot = -1);
};

}  // namespace korvax::test
