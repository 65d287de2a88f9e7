// Decoding: a file's bytes (a plain codestream, a JP2 file or this system's
// scrambled codestream) to the planes of its components, whole or, for an
// image larger than memory, tile row by tile row: a tile row whose planes
// would be large is decoded in stripes of a few dozen rows without whole
// planes (only some rows of each resolution level are held, and the file),
// a smaller one whole and given at once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "korvax/codec.h"
#include "korvax/sample_plane.h"

namespace korvax {

struct DecodeOptions {
    // Discard this many of the highest resolution levels (0 to 32, below
    // every tile-component's levels): the image then has that resolution's
    // size, every coordinate ceil(x / 2^reduce).
    int32_t reduce = 0;
    // A window on the reference grid (x0, y0 inclusive, x1, y1 exclusive),
    // clipped to the image; only what reaches it is decoded, and the result
    // is that window (at the reduced resolution with reduce). It equals the
    // same window cut from a whole decode.
    bool has_region = false;
    int64_t region_x0 = 0, region_y0 = 0, region_x1 = 0, region_y1 = 0;
    int32_t max_layers = 0;  // decode only the first this many quality layers; 0: all
    // A codestream cut short (also in a JP2 file's codestream box) or with
    // damaged packet data decodes from the packets that are complete, the
    // rest of the image as if its coefficients were 0, and the Outcome is
    // partial; without it such a file is refused as damaged. Damage in the
    // main header is refused either way.
    bool partial = false;
    // DecodeRows only: give the rows as interleaved pixels where the image
    // allows (RowBand::pixels), made straight from the inverse wavelets'
    // output; Decode ignores it.
    bool pixel_rows = false;
    // DecodeRows only: the file's bytes are a read-only mapping of the file
    // (POSIX mmap with PROT_READ and MAP_PRIVATE, say) that the caller does
    // not read while the decode runs. The decode then gives their pages back
    // to the system (madvise) as it is done with them, where it decodes in
    // stripes: a page read again comes back from the file. A file larger
    // than memory then costs only the part being decoded.
    bool release_input = false;
};

struct DecodedComponent {
    int32_t x0 = 0, y0 = 0;  // the plane's first sample on the component's grid
    int32_t width = 0, height = 0;
    int32_t dx = 1, dy = 1;
    int32_t precision = 0;
    bool is_signed = false;
    SamplePlane samples;  // width * height, row-major
};

struct DecodedImage {
    // The decoded area on the reference grid (after reduce and region).
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::vector<DecodedComponent> components;
};

// Decodes a file's bytes: a plain codestream, a JP2 file or this system's
// scrambled codestream. On failure the image is left empty.
Outcome Decode(Codec& codec, std::span<const uint8_t> file_bytes, const DecodeOptions& options,
               DecodedImage& image);

// ---- Decoding by rows -----------------------------------------------------
//
// Decoding an image larger than memory: an image decodes tile row by tile
// row, and each row's samples go to a callback as they are made. A tile row
// whose planes would be large is decoded in stripes of a few dozen rows
// without whole planes; a smaller one is decoded whole and given at once.
// The memory limit applies to one tile row; every other limit is the whole
// decode's.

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
// up to 16 bits, at full resolution. A pixel holds a sample of each
// component in turn, one byte each up to 8 bits, else two (big-endian); the
// values are exactly the samples Decode gives. The components' samples are
// then not given.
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
// samples to callback a tile row (or a stripe) at a time; the bands hold exactly the
// samples of Decode's planes. On failure some bands may have been given:
// the Outcome says why the rest were not. Nothing thrown by the callback
// leaves this call (it ends the decode with the reason LIMIT).
Outcome DecodeRows(Codec& codec, std::span<const uint8_t> file_bytes, const DecodeOptions& options,
                   const RowCallback& callback);

}  // namespace korvax
