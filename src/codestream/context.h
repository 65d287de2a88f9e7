// The codestream state of one codec context: the byte stream, the reader's
// state and the records it made of the last codestream, the writer's state,
// the tile coder below them, and the reason the last encode or decode was
// refused.
#pragma once

#include "codestream/byte_stream.h"
#include "codestream/parsed.h"
#include "codestream/reader_state.h"
#include "codestream/writer.h"
#include "common/escape.h"
#include "tile/tree.h"

namespace korvax {

struct CodestreamContext {
    ByteStream stream;
    CodestreamReader reader;
    ParsedCodestream parsed;
    CodestreamWriter writer;
    TileCoder tile_coder;
    EscapeSignal refusal;  // the escape that ended the last call, if any
};

}  // namespace korvax
