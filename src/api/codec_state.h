// The codec context behind a CodecHandle: everything one encode or decode
// touches, layer by layer (the codestream context holds the tile coder, which
// holds the tier-1 and tier-2 state).
#pragma once

#include <string>
#include <vector>

#include "api/codec.h"
#include "codestream/context.h"

namespace korvax {

struct Codec {
    CodestreamContext codestream;
};

// The decode window the options ask for, or why they cannot be one.
Outcome WindowFromOptions(const DecodeOptions& options, DecodeWindow& window);
// The escape that ended the context's last call, or the given reason when
// nothing was refused (a codestream that ends before EOC, say).
Outcome Refusal(const CodestreamContext& codestream, Reason otherwise, std::string text);
// Why a file's bytes hold no codestream: a JP2 file whose boxes break
// before it is damaged, anything else not JPEG 2000.
Outcome NoCodestream(std::span<const uint8_t> file_bytes);
// Success, partial with the reader's account when a salvaged decode lacked
// part of the codestream.
Outcome PartialOutcome(const CodestreamContext& codestream);
// A codestream of image as the file format asks: itself, scrambled, or in
// a JP2 file with the extras.
std::vector<uint8_t> InFormat(std::vector<uint8_t> codestream, OutputFormat format, const Image& image,
                              const Jp2Extras& extras);
// Component c's plane of the window, without its samples.
DecodedComponent PlaneOf(const Image& image, int32_t c, const DecodeWindow& window);

}  // namespace korvax
