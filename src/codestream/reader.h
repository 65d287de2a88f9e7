// The codestream reader: marker segments under a six-state table, tile-part
// gathering, and the decode of every tile at EOC.
#pragma once

#include <cstdint>
#include <memory>

#include "common/params.h"
#include "tile/tree_geometry.h"

namespace korvax {

struct CodestreamContext;

// The position just after EOC when the whole codestream was read and every
// tile decoded; 0 otherwise (the context's refusal then says why). The
// references receive the new records before parsing starts, so the caller
// holds them whatever the result.
int32_t DecodeCodestream(CodestreamContext& codestream, const uint8_t* buffer, int32_t length,
                         std::unique_ptr<Image>& image, std::unique_ptr<CodingParameters>& coding_params);
// The same for a decode of part of the image: each component's plane then
// holds its WindowPlane, and only what reaches it is decoded. A window the
// codestream does not have (a reduce at or above a tile-component's
// resolution levels, a region outside the image) is refused with the reason
// INVALID_ARGUMENT.
int32_t DecodeCodestream(CodestreamContext& codestream, const uint8_t* buffer, int32_t length,
                         std::unique_ptr<Image>& image, std::unique_ptr<CodingParameters>& coding_params,
                         const DecodeWindow& window);
// Whether the last DecodeCodestream got past SIZ (its image geometry and
// planes are valid).
bool DecodedSiz(const CodestreamContext& codestream);

// Releases the records with everything they own, the tile tree and the
// reader's tile data, and clears both references.
void ReleaseCodingState(CodestreamContext& codestream, std::unique_ptr<Image>& image,
                        std::unique_ptr<CodingParameters>& coding_params);

}  // namespace korvax
