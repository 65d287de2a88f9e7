// Decoding an image larger than memory: a tiled image decodes tile row by
// tile row, and each row's samples go to a callback as they are made, so
// that only one tile row (and the file) is held at a time. The memory limit
// applies to one tile row; every other limit is the whole decode's.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "api/codec.h"

namespace korvax {

// One component's part of a band: rows first_row to first_row + rows - 1
// of its plane (DecodedComponent's geometry; samples empty), width samples
// each. A band may hold no row of a sub-sampled component.
struct BandComponent {
    DecodedComponent plane;  // the whole plane's geometry, samples empty
    int32_t first_row = 0;
    int32_t rows = 0;
    const int32_t* samples = nullptr;  // rows * plane.width, row-major; valid during the call
};

// The rows one tile row gives; bands come top to bottom, and together they
// are every row of every plane, once.
struct RowBand {
    // The decoded area on the reference grid (as DecodedImage's).
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int32_t tile_row = 0;
    std::vector<BandComponent> components;
};

// Returns false to stop the decode (DecodeRows then returns INVALID_ARGUMENT
// with the text "stopped by the row callback").
using RowCallback = std::function<bool(const RowBand& band)>;

// Decodes a file's bytes as Decode does, options included, handing the
// samples to callback a tile row at a time; the bands hold exactly the
// samples of Decode's planes. On failure some bands may have been given:
// the Outcome says why the rest were not. Nothing thrown by the callback
// leaves this call (it ends the decode with the reason LIMIT).
Outcome DecodeRows(Codec& codec, std::span<const uint8_t> file_bytes, const DecodeOptions& options,
                   const RowCallback& callback);

}  // namespace korvax
