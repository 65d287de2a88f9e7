// Tier-1 coding of a whole tile: every code-block's coefficients from the
// tile-component planes through the coding passes into the block's codeword
// (with per-pass rates and weighted distortion decreases), and back.
#pragma once

#include <cstdint>
#include <vector>

#include "common/params.h"
#include "common/arena.h"
#include "common/tree.h"
#include "tier1/context.h"

namespace korvax {

// Coefficients handed to tier-1 encoding carry 6 fractional bits.
constexpr int32_t BLOCK_FRACTION_BITS = 6;

// Codes every code-block of the tile (planes after the forward wavelet
// transform): fills data, num_bitplanes, num_passes, passes and room for
// the layers.
void EncodeTileBlocks(Tier1Context& tier1, DataArena& arena, CodedTile& tile, const TileParameters& params);
// Decodes every code-block from its segments, undoes the region-of-interest
// shift, dequantises and writes the coefficients into the planes.
void DecodeTileBlocks(Tier1Context& tier1, CodedTile& tile, const TileParameters& params);

// The code-blocks of the tile in component, resolution, band, precinct and
// block order. A block that does not lie inside its plane triggers the
// escape.
void ListTileBlocks(CodedTile& tile, const TileParameters& params, std::vector<TileBlock>& blocks);
// EncodeTileBlocks and DecodeTileBlocks for one listed block. Encoding
// leaves the codeword in the coder's scratch, for KeepCodeword; decoding
// writes only the block's own samples of the plane.
void EncodeTileBlock(Tier1Context& tier1, const TileBlock& listed, const TileParameters& params);
void DecodeTileBlock(Tier1Context& tier1, const TileBlock& listed, const TileParameters& params);
// Whether no packet gave the block a coding pass (most blocks at low rates):
// it then decodes to zeros, written straight into the plane (or left there
// in a fresh one), without the workspace.
bool WithoutPasses(const CodeBlock& block, const TileComponentParameters& tcp);
// Keeps the codeword and the pass rates of the block just coded in the arena
// (data, data_capacity, passes), with room for num_layers layers.
void KeepCodeword(const Tier1Context& tier1, DataArena& arena, CodeBlock& block, int32_t num_layers);
// The same with the codeword in an arena of its own (the records in arena).
void KeepCodeword(const Tier1Context& tier1, DataArena& arena, DataArena& codewords, CodeBlock& block,
                  int32_t num_layers);
// The same without the codeword (the block's data stays empty): the pass
// rates and distortions that a rate allocation needs, for a block whose
// bytes are coded again once its layers are known.
void KeepCodingPasses(const Tier1Context& tier1, DataArena& arena, CodeBlock& block, int32_t num_layers);
// Gives the block room in the arena for num_passes coding passes
// (uninitialised) and num_layers empty layers; counts above
// MAX_BLOCK_PASSES or MAX_BLOCK_LAYERS trigger the escape.
void GiveEncodingRoom(DataArena& arena, CodeBlock& block, int32_t num_passes, int32_t num_layers);

// Where the plain coding of a block stopped before its last pass: after the
// clean-up pass of bit-plane plane (above 0), with the coder's state. Its
// bytes, from the one before the codeword to the pending one, start at
// the block's data - 1; its coded passes are the block's passes.
struct BlockProgress {
    int32_t plane = 0;  // 0: nothing to go on with
    MqSnapshot mq;
};

// What the passes a stopped block has not coded can add, from its
// magnitudes: their weighted distortion decreases together at most
// rest, any one of them at most pass_high and at least pass_low (at most
// 0). Their rates are at least that of the last coded pass.
struct UncodedBounds {
    double rest = 0.0;
    double pass_high = 0.0;
    double pass_low = 0.0;
};

// EncodeTileBlock for a block without code-block styles that may stop
// early: from its start, or from where progress stopped, down to the
// clean-up pass of stop_plane (0: every pass, and the flush). The passes
// coded so far are left in the coder's scratch with their rates and
// distortions, which are those of coding every pass; progress says where
// it stopped. KeepBlockPart keeps what EncodeBlockPart left.
void EncodeBlockPart(Tier1Context& tier1, const TileBlock& listed, const TileParameters& params,
                     BlockProgress& progress, int32_t stop_plane);
// KeepCodeword, or for a stopped block its passes and the bytes progress
// needs (only the first progress.mq.written of them are final).
void KeepBlockPart(const Tier1Context& tier1, DataArena& arena, CodeBlock& block, const BlockProgress& progress,
                   int32_t num_layers);
// The weighted distortion decreases of the bit-planes below planes of a
// block, from its magnitudes: of the coefficients that become significant
// in each (its significance and clean-up passes together, each at least 0)
// and of its refinement pass.
struct PlaneDistortions {
    int32_t planes = 0;
    double newly[32] = {};
    double refined[32] = {};
};
// Measures them below bit-plane plane for the block whose magnitudes
// EncodeBlockPart left in the workspace.
void MeasurePlanes(const Tier1Context& tier1, const TileBlock& listed, const TileParameters& params, int32_t plane,
                   PlaneDistortions& measured);
// The bounds of the passes below the clean-up pass of bit-plane plane (at
// most measured.planes).
UncodedBounds BoundUncodedPasses(const PlaneDistortions& measured, int32_t plane);

// About how many of the listed block's coefficients have their most
// significant magnitude bit in each bit-plane (counts[p], p below 32), from
// a sample of them read from the plane as EncodeTileBlock reads it.
void CountTopPlanes(const TileBlock& listed, const TileParameters& params, int32_t counts[32]);
// The weighted distortion of one unit (1 << 13) at bit-plane p of the
// listed block.
double PlaneWeight(const TileBlock& listed, const TileParameters& params, int32_t p);

// What coding a block needs besides its coefficients. orientation is the
// tier-1 one (0 LL, 1 LH, 2 HL, 3 HH).
struct BlockSetting {
    int32_t orientation;
    int32_t component;
    int32_t level;
    int32_t transform;
    double step_size;
    int32_t cblk_style;
};

// Codes the block whose magnitudes (6 fractional bits) are in the tier-1
// workspace (LoadShiftedBlock, LoadMagnitudes); all_magnitudes is their OR.
// Fills num_bitplanes and num_passes, and leaves the passes and the
// codeword in the coder's scratch for KeepCodeword. The code-block style
// bits say how the passes are coded and terminated (bypass, context reset,
// termination on every pass, vertically causal contexts, predictable
// termination, segmentation symbols).
void EncodeLoadedBlock(Tier1Context& tier1, CodeBlock& block, uint32_t all_magnitudes, const BlockSetting& setting);

// How far the decoded passes reached into a bit-plane: no pass there, only
// its significance pass (which leaves 1.5 times the plane's step to the
// coefficients it made significant and refines none), or its refinement
// pass (every coefficient significant before it) and maybe its clean-up
// pass too.
enum class PlaneReach { NOT_REACHED, SIGNIFICANCE_ONLY, REFINED };

// The reach into bit-plane 0, and into bit-plane s, the lowest plane of the
// coefficients a max-shift region of interest scaled up by 2^s.
struct BlockReach {
    PlaneReach lowest = PlaneReach::NOT_REACHED;
    PlaneReach region = PlaneReach::NOT_REACHED;
};

// Decodes one code-block's passes from its segments into the workspace's
// stripe columns (StoreValues reads them out: integers in the units of the
// coded bit-planes, before the region-of-interest down-shift). A block the
// workspace cannot hold, more passes than its bit-planes allow, more than
// 31 bit-planes with the region-of-interest shift, a segment outside the
// block's data or a segment that mixes raw and arithmetic-coded passes
// trigger the error escape.
BlockReach DecodeBlockPasses(Tier1Context& tier1, CodeBlock& block, int32_t orientation, int32_t roi_shift,
                             int32_t cblk_style);

// The weighted distortion decrease of a pass whose distortion total (13
// fractional bits) is d. Component indexes above 2 take the norm 1.0 for
// the component transform.
double WeightedDistortion(int32_t d, int32_t component, int32_t level, int32_t orientation,
                          int32_t bitplane, int32_t transform, double step_size);

}  // namespace korvax
