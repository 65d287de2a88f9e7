// The tier-1 state of one codec context (or of one of its workers): the MQ
// coder and the block workspace the coding passes run over, and the list of
// a tile's code-blocks.
#pragma once

#include <vector>

#include "common/tree.h"
#include "tier1/mq.h"
#include "tier1/passes.h"

namespace korvax {

// A code-block of a tile with where its coefficients lie in the
// tile-component plane.
struct TileBlock {
    int32_t component;
    int32_t level;
    const Band* band;
    CodeBlock* block;
    int32_t* origin;  // the block's first sample in the plane
    int32_t stride;
    bool plane_zero = false;  // the plane still reads 0: an empty block needs no zeros written
};

struct Tier1Context {
    MqCoder mq;
    BlockWorkspace workspace;
    // The rates and distortions of the block being encoded, until
    // KeepCodeword gives them to the block.
    CodingPass passes[MAX_BLOCK_PASSES];
    std::vector<TileBlock> blocks;  // kept from tile to tile
};

}  // namespace korvax
