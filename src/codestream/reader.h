// The codestream reader: marker segments under a six-state table, tile-part
// gathering, and the decode of every tile at EOC.
#pragma once

#include <cstdint>
#include <memory>

#include "common/params.h"

namespace korvax {

struct CodestreamContext;

// The position just after EOC when the whole codestream was read and every
// tile decoded; 0 otherwise (the context's refusal then says why). The
// references receive the new records before parsing starts, so the caller
// holds them whatever the result.
int32_t DecodeCodestream(CodestreamContext& codestream, const uint8_t* buffer, int32_t length,
                         std::unique_ptr<Image>& image, std::unique_ptr<CodingParameters>& coding_params);
// Whether the last DecodeCodestream got past SIZ (its image geometry and
// planes are valid).
bool DecodedSiz(const CodestreamContext& codestream);

// Releases the records with everything they own, the tile tree and the
// reader's tile data, and clears both references.
void ReleaseCodingState(CodestreamContext& codestream, std::unique_ptr<Image>& image,
                        std::unique_ptr<CodingParameters>& coding_params);

}  // namespace korvax
