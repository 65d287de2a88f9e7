// Round trips through the C++ encoder with EncodeSettings, for the tests of
// what the encoder promises at the edges of its options: small pictures of
// a few patterns, encoded, decoded and compared sample by sample.
#pragma once

#include <cstdint>
#include <vector>

#include "api/encode_parameters.h"
#include "korvax/decode.h"

namespace korvax::test {

enum class Pattern {
    ZERO,        // every sample 0 (the darkest picture: the largest level shift)
    NOISE,       // uniform over the whole range
    RAMP_NOISE,  // a diagonal ramp over the whole range, with a little noise
};

// An unsigned picture at the origin, every component of one precision.
Image PatternImage(int32_t width, int32_t height, int32_t components, int32_t precision, Pattern pattern,
                   uint32_t seed);

struct RoundTrip {
    Outcome encoded;
    Outcome decoded;
    std::vector<uint8_t> file;
    int64_t max_error = -1;  // -1 when the decode failed or its planes differ in size
    double psnr = 0.0;
};

// settings (with layer_bytes as given, or with a PSNR target when target_db
// is above 0) on a copy of original, then the decode compared with it.
RoundTrip EncodeAndDecode(const Image& original, const EncodeSettings& settings,
                          OutputFormat format = OutputFormat::CODESTREAM, double target_db = 0.0);

}  // namespace korvax::test
