// The codec context behind a CodecHandle: everything one encode or decode
// touches, layer by layer (the codestream context holds the tile coder, which
// holds the tier-1 and tier-2 state).
#pragma once

#include "api/codec.h"
#include "codestream/context.h"

namespace korvax {

struct Codec {
    CodestreamContext codestream;
};

}  // namespace korvax
