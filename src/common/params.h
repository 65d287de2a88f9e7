// The image and coding-parameter records: what SIZ describes (Image) and what
// COD, COC, QCD, QCC, RGN and POC describe (CodingParameters and below).
//
// Coordinates follow ISO/IEC 15444-1: x0 and y0 inclusive, x1 and y1
// exclusive. All integer fields are signed 32-bit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/limits.h"
#include "common/plane_memory.h"
#include "korvax/styles.h"

namespace korvax {

constexpr int32_t MAX_LAYERS = 100;
constexpr int32_t MAX_RESOLUTIONS = MAX_DECOMPOSITION_LEVELS + 1;
constexpr int32_t MAX_STEP_SIZES = 100;

// One sub-band's quantisation step as the codestream carries it.
struct StepSize {
    int32_t exponent = 0;  // epsilon_b, 5 bits
    int32_t mantissa = 0;  // mu_b, 11 bits (0 without quantisation)
};

struct ImageComponent {
    int32_t dx = 1;  // XRsiz
    int32_t dy = 1;  // YRsiz
    int32_t precision = 0;  // bits per sample
    int32_t is_signed = 0;
    // Row-major plane of the component's own samples: ComponentWidth() per
    // row, ComponentHeight() rows, the first being the component's top-left
    // sample (component coordinates ceil(x0 / dx), ceil(y0 / dy)).
    SamplePlane samples;
    // The plane was just allocated (its memory reads as 0) and no tile has
    // written it yet: the decode need not write the zeros of empty blocks.
    bool samples_zero = false;
};

struct Image {
    int32_t x0 = 0;  // XOsiz
    int32_t y0 = 0;  // YOsiz
    int32_t x1 = 0;  // Xsiz
    int32_t y1 = 0;  // Ysiz
    int32_t num_components = 0;
    std::vector<ImageComponent> components;
    // The decode left the planes as the inverse wavelets made them (before
    // the component transform and the export), for a reader of pixel rows.
    bool export_deferred = false;
};

// Steps 3r - 2, 3r - 1, 3r hold HL, LH, HH of resolution r; step 0 is LL.
struct TileComponentParameters {
    int32_t coding_style = 0;  // Scoc; bit 0: explicit precinct sizes
    int32_t num_resolutions = 0;  // decomposition levels + 1
    int32_t cblk_width_exp = 0;  // xcb + 2
    int32_t cblk_height_exp = 0;  // ycb + 2
    int32_t cblk_style = 0;
    int32_t transform = 0;  // 1 reversible 5/3, 0 irreversible 9/7
    int32_t quant_style = 0;  // 0 none, 1 scalar derived, 2 scalar expounded
    StepSize step_sizes[MAX_STEP_SIZES] = {};
    int32_t num_step_sizes = 0;  // entries the quantisation segment carried
    int32_t guard_bits = 0;
    int32_t roi_shift = 0;
    int32_t precinct_width_exp[MAX_RESOLUTIONS] = {};
    int32_t precinct_height_exp[MAX_RESOLUTIONS] = {};
};

// One progression-order change (a POC entry, ISO/IEC 15444-1 A.6.6): the
// packets of layers below layer_end, resolutions resolution_start to
// resolution_end - 1 and components component_start to component_end - 1,
// in its progression order, that no earlier volume of the tile took.
struct ProgressionVolume {
    int32_t resolution_start = 0, component_start = 0;
    int32_t layer_end = 0, resolution_end = 0, component_end = 0;
    int32_t progression = 0;
};

// Progression volumes a tile may have: a POC segment holds up to 9361
// entries, and every volume costs a pass over the packets it spans.
constexpr int32_t MAX_PROGRESSION_VOLUMES = 128;

struct TileParameters {
    int32_t coding_style = 0;  // Scod
    int32_t progression = 0;  // the whole tile's order when there are no volumes
    int32_t num_layers = 0;  // 1 to 100
    int32_t use_mct = 0;
    // Encoder only: cumulative byte targets of the tile's packet data per
    // layer; the writer reduces them by the header bytes before the tile.
    int32_t layer_budgets[MAX_LAYERS] = {};
    std::vector<TileComponentParameters> components;
    // The tile's own progression-order changes, in order; empty: those of
    // the coding parameters, or, without those either, one volume of every
    // packet in `progression`.
    std::vector<ProgressionVolume> volumes;
};

struct CodingParameters {
    int32_t grid_x0 = 0;  // XTOsiz
    int32_t grid_y0 = 0;  // YTOsiz
    int32_t tile_width = 0;  // XTsiz
    int32_t tile_height = 0;  // YTsiz
    int32_t tiles_wide = 0;
    int32_t tiles_high = 0;
    // Row-major: tile t is column t % tiles_wide, row t / tiles_wide.
    std::vector<TileParameters> tile_parameters;
    // The main header's progression-order changes, for every tile without
    // its own (kept once, not per tile). Their bounds may pass a tile's
    // layers, resolutions and components; each tile clips them.
    std::vector<ProgressionVolume> volumes;
    // Encoder only: index segments to write (TLM in the main header, PLT in
    // every tile-part header).
    bool write_tlm = false;
    bool write_plt = false;
    // Encoder only: a layer left more than 1/200 short of its budget after
    // the threshold search is filled block by block (KORVAX_WRITE's files
    // keep the threshold's layer).
    bool fill_layers = false;
    // A last layer whose budget holds its packets with nothing in them but
    // no threshold's passes stays empty instead of being refused: every
    // budget from the smallest file up encodes (the C++ encoder; the C
    // interface keeps refusing such budgets).
    bool empty_last_layer = false;
    // Encoder only: every tile has tile 0's parameters, written once in the
    // main header (COD, COC, QCD, QCC) and not repeated in the tile-parts.
    bool main_header_only = false;
    // Encoder only: cumulative byte targets of the whole codestream per
    // layer. When given, the writer sets each tile's layer budgets as it
    // reaches the tile, sharing what is left by area among the tiles still
    // to come, so that no tile starves for the headers before it.
    std::vector<int64_t> file_layer_budgets;
    // Encoder only: the last layer of every tile takes every coding pass (a
    // lossless request): a tile whose passes do not all fit is refused, never
    // cut short, and an output that can grow is given the room they need.
    bool last_layer_every_pass = false;
};

// Size of a component's plane: ceil(x1 / dx) - ceil(x0 / dx) samples per row
// and ceil(y1 / dy) - ceil(y0 / dy) rows (ISO/IEC 15444-1 B.2). With the
// origin at 0 this equals ceil((x1 - x0) / dx).
int32_t ComponentWidth(const Image& image, int32_t component);
int32_t ComponentHeight(const Image& image, int32_t component);
// Component coordinates of the plane's first sample.
int32_t ComponentX0(const Image& image, int32_t component);
int32_t ComponentY0(const Image& image, int32_t component);

}  // namespace korvax
