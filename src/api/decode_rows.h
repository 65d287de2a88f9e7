// Decoding an image larger than memory: an image decodes tile row by tile
// row, and each row's samples go to a callback as they are made. A tile row
// whose planes would be large is decoded in stripes of a few dozen rows
// without whole planes (only some rows of each resolution level are held,
// and the file); a smaller one is decoded whole and given at once. The
// memory limit applies to one tile row; every other limit is the whole
// decode's.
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

// A band's rows as interleaved pixels, offered when DecodeOptions'
// pixel_rows asks for them and the image allows: one tile for the whole
// image (or tile rows decoded in stripes, their tiles all transformed as the
// first), one or three components of one size, unsigned, of one precision
// up to 16 bits, at full resolution. A pixel holds a sample of each component in turn, one byte
// each up to 8 bits, else two (big-endian); the values are exactly the
// samples Decode gives. The components' samples are then not given.
struct PixelRows {
    int32_t channels = 0;      // 0: not offered
    int32_t sample_bytes = 0;  // 1 or 2
    // Writes the band's rows first to first + rows - 1 (counted from the
    // band's first row) to out, width * channels samples a row with no
    // padding; false (nothing written) for rows outside the band. Valid
    // during the callback.
    std::function<bool(int32_t first, int32_t rows, uint8_t* out)> write;
};

// Rows of one tile row: the whole tile row, or a stripe of it. Bands come
// top to bottom, and together they are every row of every plane, once.
struct RowBand {
    // The decoded area on the reference grid (as DecodedImage's).
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int32_t tile_row = 0;
    std::vector<BandComponent> components;  // with pixels: samples nullptr
    PixelRows pixels;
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
