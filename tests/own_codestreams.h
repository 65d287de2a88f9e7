// Small codestreams of this codec's own writer over the coding parameters
// the decoder reads: tiles, image and tile offsets, sub-sampling, precisions
// and signedness, both wavelets and quantisations, every progression order,
// layers, precincts, code-block sizes, every code-block style and up to 32
// decomposition levels. The writer does not write
// SOP and EPH markers; files from other writers carry those.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codestream/context.h"
#include "common/params.h"

namespace korvax::test {

struct OwnCodestream {
    std::string name;
    std::vector<uint8_t> bytes;
    int32_t width = 0, height = 0, components = 0;
    std::vector<SamplePlane> source = {};  // the encoded planes (EncodeOwnVariant)
};

// One encode: a gradient with a little noise in every component (a sawtooth
// over the whole range of the precision, or only up to amplitude when that
// is above 0), coded with these parameters. Every tile and layer shares the
// budget; the codestream comes out whole or (bytes empty) not at all.
struct OwnVariant {
    const char* name;
    int32_t width, height, x0, y0;
    int32_t tile_width, tile_height, grid_x0, grid_y0;
    int32_t components, precision, is_signed, dx, dy;
    int32_t resolutions, cblk_exp_w, cblk_exp_h, cblk_style, transform, quant_style, guard_bits;
    int32_t coding_style, progression, layers, use_mct, precinct_exp;
    int32_t budget;
    int32_t amplitude = 0;
};

OwnCodestream EncodeOwnVariant(const OwnVariant& variant, uint32_t seed);

// A codestream decoded by the reader; the records are released with it.
struct DecodedCodestream {
    CodestreamContext codestream;
    int32_t result = 0;  // the reader's result: 0 when the decode failed
    std::unique_ptr<Image> image;
    std::unique_ptr<CodingParameters> params;
    ~DecodedCodestream();
};
void DecodeInto(const std::vector<uint8_t>& bytes, DecodedCodestream& decoded);

// Encodes the variant and decodes it again: success when every sample comes
// back, else what went wrong.
std::string LosslessRoundTripFault(const OwnVariant& variant, uint32_t seed);

// Encoded afresh on every call (a few milliseconds); empty names none.
std::vector<OwnCodestream> SmallOwnCodestreams();

}  // namespace korvax::test
