// The demo's built-in picture and the quality measure of its table.
#pragma once

#include <cstdint>

#include "image.h"

namespace korvax::tool {

// An 8-bit RGB frame that behaves like a photograph (gradients, edges,
// texture, noise); the same pixels on every run.
Raster MakeTestFrame(int32_t width, int32_t height);

// PSNR in dB of b against a over every sample (peak: a's maxval); infinite
// when they are equal, 0 when their sizes differ.
double PeakSignalToNoise(const Raster& a, const Raster& b);

}  // namespace korvax::tool
