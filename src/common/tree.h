// The tile tree's records: tiles, tile-components, resolutions, bands,
// precincts and code-blocks with the geometry of ISO/IEC 15444-1 Annex B, and
// the tag trees of the precincts. The tile coder builds them, tier-1 codes the
// code-blocks' coefficients and tier-2 their packets.
//
// Bounds are half-open: x0, y0 the first column and row, x1, y1 one past the
// last. A tile's bounds are on the reference grid, a tile-component's on its
// component's grid, a resolution's on that resolution's grid, and a band's,
// precinct's and code-block's on the band's grid.
#pragma once

#include <cstdint>
#include <vector>

namespace korvax {

constexpr int32_t MAX_BLOCK_PASSES = 100;
constexpr int32_t MAX_BLOCK_LAYERS = 100;
constexpr int32_t MAX_BLOCK_SEGMENTS = 100;
// Code-blocks of ISO/IEC 15444-1: width and height 4 to 1024 (exponents 2 to
// 10), at most 4096 coefficients.
constexpr int32_t MIN_BLOCK_EXP = 2;
constexpr int32_t MAX_BLOCK_EXP = 10;
constexpr int32_t MAX_BLOCK_AREA = 4096;
// Precinct size exponent when a component gives no precinct sizes.
constexpr int32_t DEFAULT_PRECINCT_EXP = 15;

// Every node's value after a reset; also the threshold that codes a leaf in full.
constexpr int32_t TAG_TREE_RESET_VALUE = 999;
// Levels a tree may have: the coders keep a leaf's path to the root in a
// buffer of this many nodes.
constexpr int32_t TAG_TREE_MAX_LEVELS = 31;

struct TagTreeNode {
    int32_t parent = -1;  // index of the node one level up; -1 for the root
    int32_t value = 0;  // encoder: minimum of the leaves below; decoder: decoded value or 999
    int32_t low = 0;  // lower bound of value established so far
    int32_t known = 0;  // encoder: the bit that marks value as reached has been written
};

// Nodes level by level, leaves first, the root last; within a level
// row-major. A grid without leaves is a valid, empty tree: no nodes, never
// coded.
struct TagTree {
    int32_t leaves_wide = 0;
    int32_t leaves_high = 0;
    int32_t num_nodes = 0;
    std::vector<TagTreeNode> nodes;
};

struct CodingPass {
    int32_t rate = 0;  // cumulative codeword bytes up to and including this pass
    double distortion_decrease = 0.0;  // cumulative weighted distortion decrease
};

// A code-block's contribution to one quality layer (encoding).
struct CodeBlockLayer {
    int32_t num_passes = 0;  // 0: nothing in this layer
    int32_t length = 0;
    const uint8_t* data = nullptr;  // inside the block's data
};

// A codeword segment of a code-block (decoding).
struct CodeBlockSegment {
    int32_t num_passes = 0;
    int32_t length = 0;
    // The segment's first byte, as an offset into the block's data (an
    // offset rather than a pointer, because the block's data may move to a
    // larger place in the arena as packets add to it).
    int32_t data_offset = 0;
    int32_t max_passes = 0;  // what the code-block style lets the segment hold
    int32_t new_passes = 0;  // what the current packet adds
    int32_t new_length = 0;
};

// Decoding with a layer limit: how far a block's segments reached after its
// last packet below the limit.
struct KeptSegments {
    int32_t num_segments = 0;
    int32_t data_length = 0;
    int32_t last_passes = 0, last_length = 0;  // of segment num_segments - 1
};

// A code-block's encoder-only fields: the passes tier-1 produced and the
// layers that carry them.
struct BlockEncoderState {
    int32_t num_passes = 0;  // coding passes produced
    // Its num_passes coding passes and its contribution to each of
    // layer_capacity layers, in the tile coder's arena from tier-1 on
    // (KeepCodeword), so that decoding takes no room for them.
    CodingPass* passes = nullptr;
    CodeBlockLayer* layers = nullptr;
    int32_t layer_capacity = 0;
    int32_t num_passes_in_layers = 0;  // passes in earlier layers
    int32_t num_passes_sent = 0;  // passes already in packets
};

// A code-block's decoder-only fields: the codeword segments its packets
// delivered.
struct BlockDecoderState {
    int32_t data_length = 0;  // bytes gathered in the block's data
    int32_t num_new_passes = 0;  // passes of the current packet
    int32_t num_segments = 0;
    // The block's segments, segment_capacity of them, in the tile coder's
    // arena. A block gets them with its first contribution and more (up to
    // MAX_BLOCK_SEGMENTS) as packets add segments, so blocks that receive
    // no data take no room for them.
    CodeBlockSegment* segments = nullptr;
    int32_t segment_capacity = 0;
    KeptSegments kept;  // with a layer limit
    // The block's data is a view of its bytes where they lie in the tile's
    // packet data (which outlives the block's decode), not a copy: a block
    // of one contribution (one layer) costs no memory for its bytes. A later
    // contribution copies them into the arena first.
    bool data_viewed = false;
};

struct CodeBlock {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // Encoding: the block's magnitude bit-planes (0 or below when every
    // magnitude is under 1.0). Decoding: the band's bit-planes less the
    // block's coded zero bit-planes.
    int32_t num_bitplanes = 0;
    int32_t lblock = 0;
    // The coded bytes, held in the tile coder's arena. Encoding: the whole
    // MQ codeword, passes[num_passes - 1].rate bytes. Decoding: the
    // concatenated segment bytes, data_length of data_capacity used (or a
    // view of them in the tile's data, BlockDecoderState::data_viewed, of
    // data_capacity bytes, never written).
    uint8_t* data = nullptr;
    int32_t data_capacity = 0;
    BlockEncoderState encoder;
    BlockDecoderState decoder;
};

struct Precinct {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // may be empty
    int32_t blocks_wide = 0, blocks_high = 0;
    std::vector<CodeBlock> code_blocks;  // row-major
    TagTree inclusion_tree;  // layer of first inclusion per code-block
    TagTree zero_bitplane_tree;  // missing most significant bit-planes
};

struct Band {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int32_t orientation = 0;  // 0 LL, 1 HL, 2 LH, 3 HH
    std::vector<Precinct> precincts;  // the resolution's precinct count, row-major
    int32_t num_bitplanes = 0;  // Mb = guard bits + exponent - 1
    int32_t step_size = 0;  // 13 fractional bits
    // The step exactly, for dequantisation: step_mantissa x 2^step_shift in
    // units of 2^-13, step_mantissa = 2^11 + mu (E.1).
    int32_t step_mantissa = 0;
    int32_t step_shift = 0;
};

struct Resolution {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int32_t precincts_wide = 0, precincts_high = 0;
    int32_t num_bands = 0;  // 1 at resolution 0, else 3
    Band bands[3];
};

struct TileComponent {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int32_t num_resolutions = 0;
    std::vector<Resolution> resolutions;  // index 0 = lowest resolution
    // Row-major plane, row length x1 - x0, present while the tile is coded
    // (AcquireTilePlanes to ReleaseTilePlanes). When the tile-component
    // covers its whole image component it is the image plane itself;
    // otherwise one of the tile coder's kept planes.
    int32_t* samples = nullptr;
    bool samples_zero = false;  // every sample still reads 0 (a fresh plane)
};

struct CodedTile {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // reference grid, clipped to the image
    int32_t num_components = 0;
    std::vector<TileComponent> components;
};

}  // namespace korvax
