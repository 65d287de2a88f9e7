// The three coding passes of ISO/IEC 15444-1 Annex D (significance
// propagation, magnitude refinement, clean-up), each in an encoding and a
// decoding form, over a block workspace of the tier-1 context.
//
// Layout of the workspace. A block is cut into stripes of four rows, and a
// stripe into columns. One StripeColumn record holds the four flag words
// (tables.h) of a stripe column, row r in bits 16r to 16r + 15 of one
// 64-bit word, and the four coefficients beside them; so a pass tests a
// whole stripe column with one load and reaches a coefficient from the
// same pointer. The records of stripe k, column i sit at (k + 1) *
// (width + 2) + i + 1: a border column on each side and a border stripe
// above and below give every coefficient its eight neighbour cells. Rows of
// the last stripe below the block carry FLAG_OUTSIDE, which keeps them out
// of every pass and out of run-length mode.
//
// A refinement pass always follows the significance pass of its bit-plane,
// which lists the columns it visits.
#pragma once

#include <cstdint>

#include "common/int_math.h"
#include "tier1/mq.h"
#include "tier1/tables.h"
#include "common/tree.h"

namespace korvax {

constexpr int32_t STRIPE_HEIGHT = 4;
constexpr int32_t MAX_BLOCK_SIDE = 1 << MAX_BLOCK_EXP;
// A row of the last stripe below the block's height.
constexpr uint32_t FLAG_OUTSIDE = 0x8000;

struct StripeColumn {
    uint64_t flags;  // row r in bits 16r to 16r + 15
    // Encoding: the magnitude (6 fractional bits) with the sign in bit 31.
    // Decoding: the reconstructed value, as a two's-complement bit pattern.
    uint32_t cells[STRIPE_HEIGHT];
};

// Records of a block: its stripes and the two border stripes, each width + 2
// columns.
constexpr int32_t StripeColumns(int32_t width, int32_t height)
{
    return ((height + STRIPE_HEIGHT - 1) / STRIPE_HEIGHT + 2) * (width + 2);
}

// The most records any block of ISO/IEC 15444-1 needs (an 819 x 5 block
// needs more than a 1024 x 4 one).
constexpr int32_t MaxStripeColumns()
{
    int32_t most = 0;
    for (int32_t width = 1; width <= MAX_BLOCK_SIDE; ++width) {
        const int32_t height = MAX_BLOCK_AREA / width < MAX_BLOCK_SIDE ? MAX_BLOCK_AREA / width : MAX_BLOCK_SIDE;
        if (StripeColumns(width, height) > most) most = StripeColumns(width, height);
    }
    return most;
}
constexpr int32_t COLUMN_CAPACITY = MaxStripeColumns();

struct BlockWorkspace {
    int32_t width = 0;
    int32_t height = 0;
    int32_t stripes = 0;
    int32_t stride = 0;  // records per stripe: width + 2
    StripeColumn columns[COLUMN_CAPACITY];
    // The columns the refinement pass visits (those with a row significant
    // since an earlier bit-plane), as record indexes in scan order. The
    // significance pass of the same bit-plane lists them as it goes.
    uint16_t refinements[COLUMN_CAPACITY];
    int32_t num_refinements = 0;
};
static_assert(COLUMN_CAPACITY <= 65536, "a record index fits 16 bits");

// True when the workspace holds a block of this size (width and height 0 to
// 1024, at most 4096 coefficients).
bool BlockFits(int64_t width, int64_t height);

// Sets the block size and clears the flags of the records it uses (the
// caller has checked BlockFits).
void PrepareBlock(BlockWorkspace& workspace, int32_t width, int32_t height);

inline StripeColumn& ColumnOf(BlockWorkspace& ws, int32_t row, int32_t column)
{
    return ws.columns[(row / STRIPE_HEIGHT + 1) * ws.stride + column + 1];
}

// |v| with the sign in bit 31; the magnitude of INT32_MIN saturates to
// INT32_MAX as AbsInt does.
inline uint32_t SignMagnitude(int32_t v)
{
    const uint32_t u = static_cast<uint32_t>(v);
    const uint32_t sign = static_cast<uint32_t>(v >> 31);
    uint32_t magnitude = (u ^ sign) - sign;
    magnitude -= magnitude >> 31;
    return magnitude | (u & 0x80000000u);
}

// Fills the cells from a row-major source through convert (a sample to a
// coefficient with 6 fractional bits) and returns the OR of the
// magnitudes, whose highest bit is that of the largest one.
template <typename Convert>
uint32_t LoadMagnitudes(BlockWorkspace& ws, const int32_t* source, int32_t stride, Convert convert)
{
    uint32_t all = 0;
    for (int32_t k = 0; k < ws.stripes; ++k) {
        const int32_t rows = MinInt(STRIPE_HEIGHT, ws.height - k * STRIPE_HEIGHT);
        const int32_t* row = source + static_cast<int64_t>(k) * STRIPE_HEIGHT * stride;
        StripeColumn* column = &ColumnOf(ws, k * STRIPE_HEIGHT, 0);
        if (rows == STRIPE_HEIGHT) {
            for (int32_t i = 0; i < ws.width; ++i) {
                for (int32_t r = 0; r < STRIPE_HEIGHT; ++r) {
                    const uint32_t cell = SignMagnitude(convert(row[r * stride + i]));
                    all |= cell;
                    column[i].cells[r] = cell;
                }
            }
        } else {
            for (int32_t r = 0; r < rows; ++r) {
                for (int32_t i = 0; i < ws.width; ++i) {
                    const uint32_t cell = SignMagnitude(convert(row[r * stride + i]));
                    all |= cell;
                    column[i].cells[r] = cell;
                }
            }
        }
    }
    return all & 0x7FFFFFFFu;
}

// PrepareBlock and LoadMagnitudes of samples shifted up by shift bits (the
// reversible path, and shift 0 for coefficients that already carry the
// fractional bits) in one sweep: four columns of a full stripe at a time in
// vector registers where the compiler has them, their flags cleared as
// their cells are written.
uint32_t LoadShiftedBlock(BlockWorkspace& ws, int32_t width, int32_t height, const int32_t* source, int32_t stride,
                          int32_t shift);

// A decoded cell, or 0 when row r is not significant.
inline int32_t ValueOf(const StripeColumn& column, uint64_t q, int32_t r)
{
    const uint32_t keep = 0u - static_cast<uint32_t>((q >> (16 * r + 12)) & 1);
    return static_cast<int32_t>(column.cells[r] & keep);
}

// Writes the reconstructed values through convert into a row-major
// destination: 0 where a coefficient is not significant.
template <typename Convert>
void StoreValues(const BlockWorkspace& ws, int32_t* destination, int64_t stride, Convert convert)
{
    for (int32_t k = 0; k < ws.stripes; ++k) {
        const int32_t rows = MinInt(STRIPE_HEIGHT, ws.height - k * STRIPE_HEIGHT);
        const StripeColumn* column = &ws.columns[(k + 1) * ws.stride + 1];
        int32_t* out = destination + static_cast<int64_t>(k) * STRIPE_HEIGHT * stride;
        if (rows == STRIPE_HEIGHT) {
            for (int32_t i = 0; i < ws.width; ++i) {
                const uint64_t q = column[i].flags;
                out[i] = convert(ValueOf(column[i], q, 0));
                out[stride + i] = convert(ValueOf(column[i], q, 1));
                out[2 * stride + i] = convert(ValueOf(column[i], q, 2));
                out[3 * stride + i] = convert(ValueOf(column[i], q, 3));
            }
        } else {
            for (int32_t r = 0; r < rows; ++r)
                for (int32_t i = 0; i < ws.width; ++i)
                    out[r * stride + i] = convert(ValueOf(column[i], column[i].flags, r));
        }
    }
}

// Gives the loaded block (encoding) the flags the plain passes leave after
// the clean-up pass of bit-plane p: every coefficient with a magnitude bit
// at p or above significant, with its neighbours' flags, and refined when
// it was significant above p.
void MarkSignificantFrom(BlockWorkspace& workspace, int32_t p);

// The encoding passes at bit-plane p return their distortion total (13
// fractional bits).
int32_t EncodeSignificancePass(MqCoder& mq, BlockWorkspace& workspace, int32_t p, int32_t orientation);
int32_t EncodeRefinementPass(MqCoder& mq, BlockWorkspace& workspace, int32_t p);
int32_t EncodeCleanupPass(MqCoder& mq, BlockWorkspace& workspace, int32_t p, int32_t orientation);

void DecodeSignificancePass(MqCoder& mq, BlockWorkspace& workspace, int32_t s, int32_t orientation);
void DecodeRefinementPass(MqCoder& mq, BlockWorkspace& workspace, int32_t s);
void DecodeCleanupPass(MqCoder& mq, BlockWorkspace& workspace, int32_t s, int32_t orientation,
                       bool segmentation_symbols);

// The passes of the code-block styles that change them: raw (bypass)
// significance and refinement passes, which code their bits as they stand
// into the raw segment MqStartRaw began (or read them from the one
// MqStartRawDecoding began), and vertically causal contexts. The plain
// passes above are the same without either; a clean-up pass is never raw.
struct PassStyle {
    bool raw = false;
    bool causal = false;
};
int32_t EncodeSignificancePass(MqCoder& mq, BlockWorkspace& workspace, int32_t p, int32_t orientation,
                               PassStyle style);
int32_t EncodeRefinementPass(MqCoder& mq, BlockWorkspace& workspace, int32_t p, PassStyle style);
// With segmentation symbols the pass ends with 1010 in the uniform context.
int32_t EncodeCleanupPass(MqCoder& mq, BlockWorkspace& workspace, int32_t p, int32_t orientation, PassStyle style,
                          bool segmentation_symbols);
void DecodeSignificancePass(MqCoder& mq, BlockWorkspace& workspace, int32_t s, int32_t orientation, PassStyle style);
void DecodeRefinementPass(MqCoder& mq, BlockWorkspace& workspace, int32_t s, PassStyle style);
void DecodeCleanupPass(MqCoder& mq, BlockWorkspace& workspace, int32_t s, int32_t orientation,
                       bool segmentation_symbols, PassStyle style);

}  // namespace korvax
