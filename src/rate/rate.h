// Rate allocation: the passes of every code-block of the current tile that
// each quality layer carries, found by bisection on a slope threshold so that
// the packets of layers 0 ... L fit the budget of layer L.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "common/params.h"
#include "common/tree.h"
#include "tier1/blocks.h"
#include "tier2/bit_stream.h"

namespace korvax {

// The threshold that takes every remaining pass of every code-block, whatever
// its slope (passes that add neither bytes nor distortion included): the
// layer a budget large enough for all of them gets.
constexpr double TAKE_EVERY_PASS = -std::numeric_limits<double>::infinity();

// A code-block of the tile whose coding may have stopped before its last
// pass, with the bounds of the passes it left.
struct PartialBlock {
    CodeBlock* block = nullptr;
    bool partial = false;
    UncodedBounds bounds;
};

// Rate allocation over partly coded blocks: it goes on only while every
// decision it takes is the one it takes with every pass coded. Where one
// could depend on an uncoded pass it stops, naming the blocks to code
// further, or saying that every pass is needed.
struct TrialOutcome {
    bool fit = false;
    int32_t written = 0;
};
struct SkipCheck {
    const std::vector<PartialBlock>* blocks = nullptr;  // in the tile's block-list order
    bool code_everything = false;
    std::vector<size_t> deepen;  // indexes into blocks
    // The outcomes of the trials the checked runs found certain, in the
    // order they ran, up to the first that was not: every cut of such a
    // trial is that of coding every pass, so a run with more passes coded
    // makes the same trials to the same outcomes, and takes them from here
    // (then goes on recording).
    std::vector<TrialOutcome>* replay = nullptr;
};

// The tile whose layers are made, and what writing its packets takes.
struct RateTile {
    BitStream* bits = nullptr;
    const Image* image = nullptr;
    const CodingParameters* coding_params = nullptr;
    int32_t tile_index = 0;
    CodedTile* tile = nullptr;
    const TileParameters* params = nullptr;
};

// Fills every code-block's layers for all layers of the tile.
// Triggers the error escape when a layer cannot be made to fit. With a
// check, returns false (the layers then mean nothing) when the result could
// depend on passes not coded.
bool AllocateRate(const RateTile& target, uint8_t* output, int32_t capacity, SkipCheck* check = nullptr);
// Writes the layer's record in every code-block of the tile; with
// final = 1 also advances num_passes_in_layers.
void MakeLayer(CodedTile& tile, int32_t layer, double threshold, int32_t final);

}  // namespace korvax
