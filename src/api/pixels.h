// The host's interleaved frame layouts: three samples per pixel, 8- or 16-bit
// (16-bit in the platform's byte order), R G B (channel order 1) or B G R (2),
// top-down or bottom-up rows of `stride` samples.
#pragma once

#include <cstdint>

#include "common/params.h"
#include "common/threads.h"
#include "korvax.h"

namespace korvax {

// Copies the frame into the planes of a three-component image of the
// record's size; bits_per_sample is 8 or 16 and channel_order 1 or 2. Rows
// spread over the pool's workers (none: the caller's thread).
void ImportPixels(const _JPEG2K_CORE_PROPERTIES& properties, Image& image, WorkerPool* pool);
// Copies the three planes (each width x height) into the host's buffer with
// 8- or 16-bit samples (the low bits of each plane value); channel_order is 1
// or 2. Padding after 3 * width samples of a row is left untouched.
void ExportPixels(const Image& image, int32_t width, int32_t height, int32_t bits,
                  const _JPEG2K_CORE_PROPERTIES& properties);

}  // namespace korvax
