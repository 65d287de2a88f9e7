// The codestream writer: main header, one tile-part per tile, EOC.
#pragma once

#include <cstdint>
#include <vector>

#include "common/params.h"
#include "tile/tree.h"

namespace korvax {

struct CodestreamContext;

// Where the writer is: the records it writes and the tile-part under way.
struct CodestreamWriter {
    TileCoder* tile_coder = nullptr;  // the context's, for each tile's data
    Image* image = nullptr;
    CodingParameters* coding_params = nullptr;
    int32_t current_tile = 0;
    int32_t sot_position = 0;
    int32_t tlm_position = 0;  // the first TLM segment's marker, when written
    // Samples of the reference grid in the tiles from the current one on,
    // for the shares of the file's budgets (kept rather than summed again
    // at every tile, whose cost would grow with the tile count).
    int64_t remaining_area = 0;
    // Layers after those of the file's budgets (a lossless last layer):
    // the bytes earlier tiles wrote beyond their share of the budgets, which
    // the shares of the tiles after them leave out; and the current tile's
    // target for the last budgeted layer.
    int64_t beyond_file_budgets = 0;
    int64_t last_budget_target = 0;
    // An encode from rows whose tile row keeps its blocks' passes alone
    // (TileCoder::rows_bytes_dropped): each tile's packet data, sized and
    // its headers written, waits where it lies (from its first byte, so
    // many bytes) for the row's second pass.
    struct WaitingTile {
        int32_t tile = 0;
        int32_t position = 0;
        int32_t bytes = 0;
    };
    std::vector<WaitingTile> waiting;
};

// The codestream bytes written into buffer, or 0 when the buffer ran out or
// no layer fitted its budget (the context's refusal then says which).
int32_t EncodeCodestream(CodestreamContext& codestream, Image& image, CodingParameters& coding_params,
                         uint8_t* buffer, int32_t capacity);
// The same into buffer as it is, grown as the codestream needs up to limit
// bytes (a last layer that takes every pass gets the room its passes need);
// the buffer may end longer than the codestream.
int32_t EncodeCodestream(CodestreamContext& codestream, Image& image, CodingParameters& coding_params,
                         std::vector<uint8_t>& buffer, int32_t limit);

}  // namespace korvax
