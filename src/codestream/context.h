// The codestream state of one codec context: the byte stream, the reader's
// and the writer's state, the tile coder below them, and the reason the last
// encode or decode was refused.
#pragma once

#include "codestream/byte_stream.h"
#include "codestream/reader_state.h"
#include "codestream/writer.h"
#include "common/escape.h"
#include "tile/tree.h"

namespace korvax {

struct CodestreamContext {
    ByteStream stream;
    CodestreamReader reader;
    CodestreamWriter writer;
    TileCoder tile_coder;
    EscapeSignal refusal;  // the escape that ended the last call, if any
};

}  // namespace korvax
