// The codestream state of one codec context: the byte stream, the reader's
// state and the records it made of the last codestream, the writer's state,
// the tile coder below them, and the reason the last encode or decode was
// refused.
#pragma once

#include <string>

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
    // A salvaged decode (DecodeWindow::salvage) that succeeded without all
    // of the codestream: what was missing and why, in the reader's words;
    // empty when the decode had everything.
    std::string damage;
};

}  // namespace korvax
