// Baseline JPEG files written with libjpeg, for the tests of the tool's JPEG
// input and for the round-trip campaign's JPEG pictures.
#pragma once

#include <cstdint>
#include <vector>

namespace korvax::test {

// A JPEG of width x height interleaved 8-bit samples, 1 (grey) or 3 (RGB)
// channels, at quality (1 to 100), with an APP1 segment and an ICC profile
// when they are not empty.
std::vector<uint8_t> WriteJpegFile(int32_t width, int32_t height, int32_t channels, const uint8_t* samples,
                                   int32_t quality, const std::vector<uint8_t>& app1 = {},
                                   const std::vector<uint8_t>& icc = {});

}  // namespace korvax::test
