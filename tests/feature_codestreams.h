// Own codestreams with packed packet headers (PPM, PPT) and progression
// volumes (POC in the main header and in tile-part headers), small enough
// for the damage test and the fuzz seed corpus.
#pragma once

#include <cstdint>
#include <vector>

#include "common/params.h"
#include "own_codestreams.h"

namespace korvax::test {

// The body of a POC segment with these volumes (fewer than 257 components).
std::vector<uint8_t> PocBody(const std::vector<ProgressionVolume>& volumes);

// A codestream written in two or more volumes with their POC in the main
// header, rewritten so that each tile's first tile-part holds the first
// volume's packets and a POC of it, and its second tile-part the rest with a
// POC of the other volumes.
std::vector<uint8_t> SwitchVolumesWithTileParts(const std::vector<uint8_t>& main_poc_codestream,
                                                const std::vector<ProgressionVolume>& volumes);

std::vector<OwnCodestream> PackedAndVolumeCodestreams();

}  // namespace korvax::test
