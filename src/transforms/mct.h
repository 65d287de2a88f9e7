// The multi-component transforms of ISO/IEC 15444-1 Annex G on the first three
// components: the reversible RCT on integers and the irreversible ICT in fixed
// point with 13 fractional bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/tree.h"

namespace korvax {

struct WorkerPool;

// The transforms of the tile pipeline: the ICT when component 0's
// transform is the irreversible wavelet (0), else the RCT, on tile-components
// 0 to 2. A tile with fewer than three components, or whose first three
// planes differ in size, is refused through the error escape. With a pool,
// runs of samples are spread over its workers (the same results).
void ForwardComponentTransform(CodedTile& tile, int32_t transform, WorkerPool* pool = nullptr);
void InverseComponentTransform(CodedTile& tile, int32_t transform, WorkerPool* pool = nullptr);
// The forward RCT of n samples of three rows in place, as
// ForwardComponentTransform gives them (for encoders that go a row at a
// time).
void ForwardRctSamples(int32_t* c0, int32_t* c1, int32_t* c2, int64_t n);

// Where a decoded component goes: rows of its image plane, the centred
// range [low, high] its values are clamped to and the level shift added
// after clamping.
struct SampleExport {
    int32_t* first = nullptr;  // the sample of the tile-component's first row and column
    size_t stride = 0;         // samples per image row
    int32_t low = 0, high = 0, shift = 0;
};

// Where an encoded component comes from: rows of its image plane and the
// level shift subtracted on the way in.
struct SampleImport {
    const int32_t* first = nullptr;  // the sample of the tile-component's first row and column
    size_t stride = 0;               // samples per image row
    int32_t shift = 0;
};

// The import of tile-components 0 to 2 fused with the forward ICT: each
// sample level-shifted, transformed with the real coefficients (float up to
// 12 bits of precision, double above) and rounded to the nearest value with
// 13 fractional bits (halves away from zero, within the 32-bit range), in
// one pass. Refused like ForwardComponentTransform; with a pool, strips of
// rows are spread over its workers.
void ForwardIctImport(CodedTile& tile, const SampleImport (&sources)[3], int32_t precision,
                      WorkerPool* pool = nullptr);

// The inverse ICT of tile-components 0 to 2 (13 fractional bits) fused with
// their export: each sample rounded to the nearest integer (halves up),
// clamped, shifted and stored in one pass, which may be in place. Computed
// in floating point with the transform's real coefficients (float up to 12
// bits of precision, double above), so that a sample may differ by one
// from the integer transform's. Refused like InverseComponentTransform;
// with a pool, strips of rows are spread over its workers.
void InverseIctExport(CodedTile& tile, const SampleExport (&targets)[3], int32_t precision,
                      WorkerPool* pool = nullptr);

// The last pass of a decode straight to pixels: planes holding the inverse
// wavelets' output (before any component transform), all of one size and
// one unsigned precision, become rows of interleaved pixels with the values
// the export to image planes gives (InverseIctExport, or the inverse RCT or
// none and then each component's rounding, clamping and level shift).
enum class PixelTransform { NONE, ICT, RCT };

struct PixelSource {
    const int32_t* planes[3] = {};  // width samples a row, row-major
    int32_t channels = 0;           // 1, or 3 (required by ICT and RCT)
    int32_t width = 0;
    int32_t precision = 0;  // 1 to 16; a sample is 1 byte up to 8 bits, else 2 (big-endian)
    PixelTransform transform = PixelTransform::NONE;
    int32_t fraction_bits[3] = {};  // without a transform: 13 on the irreversible path, else 0
};

// Whether ExportPixelRows takes the source.
bool PixelSourceFits(const PixelSource& source);

// Rows first_row to first_row + rows - 1 of the source as pixels at out
// (width * channels samples a row, no padding). A source that does not fit
// is refused through the error escape; with a pool, strips of rows are
// spread over its workers.
void ExportPixelRows(const PixelSource& source, int64_t first_row, int64_t rows, uint8_t* out,
                  WorkerPool* pool = nullptr);

}  // namespace korvax
