// The codestream reader: marker segments under a six-state table, checked
// field by field as they are read, into the image geometry, the coding
// parameters of every tile, and the parsed records (codestream/parsed.h).
// It decodes nothing: the decoder (codestream/decoder.h) drives the tiles
// from what it read.
#pragma once

#include <cstdint>

#include "codestream/parsed.h"
#include "common/params.h"
#include "tile/tree.h"
#include "tile/tree_geometry.h"

namespace korvax {

struct CodestreamContext;

// What the caller will decode, for the checks the headers must pass on the
// way: a window the codestream has (a region that meets the image, a reduce
// below every tile-component's resolution levels), and planes and records
// within the memory limit (checked at SIZ, before anything is allocated for
// them).
struct ParseRequest {
    DecodeWindow window;
    bool tile_rows = false;  // the planes of one tile row at a time
    uint64_t memory_limit = DEFAULT_MEMORY_LIMIT;
};

// Reads the codestream in buffer into image (geometry, no planes),
// coding_params and parsed; returns the position just after EOC once every
// tile's parameters are complete, else 0 with the context's refusal saying
// why (what was read before stays in the records). A feature this decoder
// refuses does not end the reading: it is listed in parsed.unsupported. With
// the window's salvage, a codestream cut short or damaged after its main
// header ends as if EOC came there: the position where the reading stopped,
// parsed.cut saying why.
int32_t ParseCodestream(CodestreamContext& codestream, const uint8_t* buffer, int32_t length,
                        const ParseRequest& request, Image& image, CodingParameters& coding_params,
                        ParsedCodestream& parsed);

}  // namespace korvax
