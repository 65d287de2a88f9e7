// The codec context behind a CodecHandle: everything one encode or decode
// touches, layer by layer (the codestream context holds the tile coder, which
// holds the tier-1 and tier-2 state).
#pragma once

#include <string>
#include <vector>

#include "codestream/context.h"
#include "common/params.h"
#include "korvax/codec.h"
#include "korvax/decode.h"
#include "korvax/encode.h"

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

// The encoder on the codec's own records, for the library's encoders and
// its tests and benchmarks:
// Encodes image with params (layer budgets in the tile parameters, as the
// codestream writer takes them) into at most capacity bytes of codestream,
// then wraps it as format asks. With params.last_layer_every_pass the
// codestream starts in capacity bytes and takes what its passes need
// beyond them, up to 2^31 - 1. The image's planes serve as the encoder's
// working planes: their samples are not kept.
// A JP2 file carries extras (the ICC profile, alpha, resolution, XMP).
Outcome Encode(Codec& codec, Image& image, CodingParameters& params, int64_t capacity, OutputFormat format,
               std::vector<uint8_t>& file_bytes, const Jp2Extras& extras = {});

}  // namespace korvax
