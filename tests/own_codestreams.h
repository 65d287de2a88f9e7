// Small codestreams of this codec's own writer over the coding parameters
// the decoder reads: tiles, image and tile offsets, sub-sampling, precisions
// and signedness, both wavelets and quantisations, every progression order,
// layers, precincts, code-block sizes and styles. The writer does not write
// SOP and EPH markers; files from other writers carry those.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvax::test {

struct OwnCodestream {
    std::string name;
    std::vector<uint8_t> bytes;
    int32_t width = 0, height = 0, components = 0;
};

// Encoded afresh on every call (a few milliseconds); empty names none.
std::vector<OwnCodestream> SmallOwnCodestreams();

}  // namespace korvax::test
