// The plain coding passes (no code-block style) and the block workspace's
// helpers; the pass bodies are in pass_bodies.h.
#include "tier1/passes.h"

#include "tier1/pass_bodies.h"

namespace korvax {

// Readies one code block for tier-1 coding and runs the plain passes over it. A caller checks the
// size with BlockFits, then sets up the workspace: PrepareBlock clears the flags alone, while
// LoadShiftedBlock also fills the cells. The passes then share the flags, cells and refinement
// list of that workspace together with the MqCoder, so their order matters: a refinement pass uses
// the columns listed by the significance pass of its bit-plane. Significance and clean-up passes
// go through tables of per-orientation instances; refinement needs no orientation.
bool BlockFits(int64_t width, int64_t height)
{
    // The sides are tested first, so the product stays small. 1024 x 4 passes, 1024 x 5 (5120
    // coefficients) does not, and an empty block does.
    return width >= 0 && height >= 0 && width <= MAX_BLOCK_SIDE && height <= MAX_BLOCK_SIDE &&
           width * height <= MAX_BLOCK_AREA;
}

namespace {

void SetBlockSize(BlockWorkspace& ws, int32_t width, int32_t height)
{
    ws.width = width;
    ws.height = height;
    // Rounds up: height 6 gives (6 + 3) / 4 = 2 stripes, height 0 gives none.
    ws.stripes = (height + STRIPE_HEIGHT - 1) / STRIPE_HEIGHT;
    ws.stride = width + 2;
    // Record indexes listed for the previous block mean nothing under the new stride.
    ws.num_refinements = 0;
}

// Rows of the last stripe below the block's height are outside it.
void MarkOutside(BlockWorkspace& ws)
{
    // Height 6 leaves 2 rows in the last stripe, so rows 2 and 3 are marked, bits 47 and 63.
    // Height 0 returns here, before ColumnOf could see row -1.
    const int32_t rows_in_last = ws.height % STRIPE_HEIGHT;
    if (rows_in_last == 0) return;
    uint64_t outside = 0;
    for (int32_t r = rows_in_last; r < STRIPE_HEIGHT; ++r) outside |= At(r, FLAG_OUTSIDE);
    StripeColumn* column = &ColumnOf(ws, ws.height - 1, 0);
    // Assigns instead of OR-ing, so this has to run before any coefficient is marked significant.
    for (int32_t i = 0; i < ws.width; ++i) column[i].flags = outside;
}

}  // namespace

void PrepareBlock(BlockWorkspace& workspace, int32_t width, int32_t height)
{
    BlockWorkspace& ws = workspace;
    SetBlockSize(ws, width, height);
    // Only the flags: a cell is read once its coefficient is significant
    // (decoding) or after it was loaded (encoding).
    const int32_t records = StripeColumns(width, height);
    for (int32_t i = 0; i < records; ++i) ws.columns[i].flags = 0;
    MarkOutside(ws);
}

namespace {

#if defined(__GNUC__)
typedef uint32_t Cells4 __attribute__((vector_size(16)));
typedef int32_t SignedCells4 __attribute__((vector_size(16)));

// SignMagnitude of four samples shifted up.
KORVAX_ALWAYS_INLINE Cells4 SignMagnitudes(Cells4 u)
{
    // The signed shift fills a negative lane with ones; the next line then negates it: -5 is
    // 0xFFFFFFFB, XOR gives 4, and subtracting -1 gives 5.
    const Cells4 sign = reinterpret_cast<Cells4>(reinterpret_cast<SignedCells4>(u) >> 31);
    Cells4 magnitude = (u ^ sign) - sign;
    // Only INT32_MIN still has bit 31 set here; taking 1 off gives 0x7FFFFFFF and frees the bit
    // for the sign.
    magnitude -= magnitude >> 31;
    return magnitude | (u & 0x80000000u);
}

// Columns i to i + 3 of a full stripe whose first row is at row: the four
// rows loaded, converted and transposed into the four columns' cells, and
// the columns' flags cleared.
KORVAX_ALWAYS_INLINE Cells4 LoadFourColumns(StripeColumn* column, const int32_t* row, int32_t stride, int32_t shift)
{
    Cells4 r[STRIPE_HEIGHT];
    for (int32_t k = 0; k < STRIPE_HEIGHT; ++k) {
        // memcpy because a source row need not be 16-byte aligned.
        std::memcpy(&r[k], row + static_cast<int64_t>(k) * stride, sizeof r[k]);
        r[k] = SignMagnitudes(r[k] << shift);
    }
    // Indexes 4 to 7 pick from the second operand, so this holds columns 0 and 1 of rows 0 and 1:
    // r0[0], r1[0], r0[1], r1[1]. Joining it with the same pairs of rows 2 and 3 gives whole
    // columns.
    const Cells4 low01 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
    const Cells4 high01 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
    const Cells4 low23 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
    const Cells4 high23 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
    const Cells4 c0 = __builtin_shufflevector(low01, low23, 0, 1, 4, 5);
    const Cells4 c1 = __builtin_shufflevector(low01, low23, 2, 3, 6, 7);
    const Cells4 c2 = __builtin_shufflevector(high01, high23, 0, 1, 4, 5);
    const Cells4 c3 = __builtin_shufflevector(high01, high23, 2, 3, 6, 7);
    for (int32_t i = 0; i < 4; ++i) column[i].flags = 0;
    std::memcpy(column[0].cells, &c0, sizeof c0);
    std::memcpy(column[1].cells, &c1, sizeof c1);
    std::memcpy(column[2].cells, &c2, sizeof c2);
    std::memcpy(column[3].cells, &c3, sizeof c3);
    // Sign bits are still in this OR; the caller masks them off.
    return (r[0] | r[1]) | (r[2] | r[3]);
}
#endif

}  // namespace

uint32_t LoadShiftedBlock(BlockWorkspace& ws, int32_t width, int32_t height, const int32_t* source, int32_t stride,
                          int32_t shift)
{
    // Shifts as unsigned, since a negative sample may be shifted; it must match the shift in
    // LoadFourColumns.
    auto convert = [shift](int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) << shift); };
#if defined(__GNUC__)
    const int32_t full_stripes = height / STRIPE_HEIGHT;
    // Width 10 gives 8: columns 8 and 9 take the scalar loop.
    const int32_t wide = width & ~3;
    // Blocks under four rows or columns, empty ones included, have nothing for the vector loop.
    if (full_stripes == 0 || wide == 0) {
        PrepareBlock(ws, width, height);
        return LoadMagnitudes(ws, source, stride, convert);
    }
    // The flags of the full stripes' own columns are cleared as they are
    // loaded; here only those of the border records and the last stripe.
    SetBlockSize(ws, width, height);
    // First record of the lower border stripe: for 8 x 8, (2 + 1) * 10 = 30 of 40 records.
    const int32_t last = (ws.stripes + 1) * ws.stride;
    for (int32_t i = 0; i < ws.stride; ++i) ws.columns[i].flags = 0;
    for (int32_t i = 0; i < ws.stride; ++i) ws.columns[last + i].flags = 0;
    // The left and right border records of each stripe, 10 and 19 for the first stripe of an 8 x 8
    // block.
    for (int32_t k = 1; k <= ws.stripes; ++k) {
        ws.columns[k * ws.stride].flags = 0;
        ws.columns[k * ws.stride + width + 1].flags = 0;
    }
    // For a partial last stripe this assignment is also what clears the old flags of its columns,
    // as the loop below covers full stripes only.
    MarkOutside(ws);
    Cells4 all = {};
    uint32_t rest = 0;
    for (int32_t k = 0; k < full_stripes; ++k) {
        const int32_t* row = source + static_cast<int64_t>(k) * STRIPE_HEIGHT * stride;
        StripeColumn* column = &ColumnOf(ws, k * STRIPE_HEIGHT, 0);
        for (int32_t i = 0; i < wide; i += 4) all |= LoadFourColumns(column + i, row + i, stride, shift);
        for (int32_t i = wide; i < ws.width; ++i) {
            column[i].flags = 0;
            for (int32_t r = 0; r < STRIPE_HEIGHT; ++r) {
                const uint32_t cell = SignMagnitude(convert(row[r * stride + i]));
                rest |= cell;
                column[i].cells[r] = cell;
            }
        }
    }
    // Only rows inside the block are read from the source; cells of the outside rows keep their
    // old contents.
    if (full_stripes * STRIPE_HEIGHT < ws.height) {
        // The last, partial stripe as a block of its own rows.
        const int32_t rows = ws.height - full_stripes * STRIPE_HEIGHT;
        const int32_t* row = source + static_cast<int64_t>(full_stripes) * STRIPE_HEIGHT * stride;
        StripeColumn* column = &ColumnOf(ws, full_stripes * STRIPE_HEIGHT, 0);
        for (int32_t r = 0; r < rows; ++r) {
            for (int32_t i = 0; i < ws.width; ++i) {
                const uint32_t cell = SignMagnitude(convert(row[r * stride + i]));
                rest |= cell;
                column[i].cells[r] = cell;
            }
        }
    }
    // Folds the four lanes and the scalar cells together, without the signs, so the highest set
    // bit is that of the largest magnitude.
    return (all[0] | all[1] | all[2] | all[3] | rest) & 0x7FFFFFFFu;
#else
    PrepareBlock(ws, width, height);
    return LoadMagnitudes(ws, source, stride, convert);
#endif
}

namespace {

template <int32_t O>
int32_t EncodeSignificanceAt(MqCoder& mq, BlockWorkspace& workspace, int32_t p)
{
    return RunEncoding(
        mq, workspace,
        [&](MqEncoderLocal& coder) KORVAX_INLINE_LAMBDA { return SignificanceEncode(coder, SignificancePass<O>(p)); });
}

template <int32_t O>
int32_t EncodeCleanupAt(MqCoder& mq, BlockWorkspace& workspace, int32_t p)
{
    return RunEncoding(
        mq, workspace,
        [&](MqEncoderLocal& coder) KORVAX_INLINE_LAMBDA { return CleanupEncode(coder, SignificancePass<O>(p)); });
}

template <int32_t O>
void DecodeSignificanceAt(MqCoder& mq, BlockWorkspace& workspace, int32_t s)
{
    RunDecoding(mq, workspace, [&](MqDecoderLocal& coder) KORVAX_INLINE_LAMBDA { SignificanceDecode(coder, SignificancePass<O>(s)); });
}

// The symbols are decoded in the same run, after the last clean-up decision. Though their values
// are dropped, decoding them moves the coder past them.
template <int32_t O>
void DecodeCleanupAt(MqCoder& mq, BlockWorkspace& workspace, int32_t s, bool segmentation_symbols)
{
    RunDecoding(mq, workspace, [&](MqDecoderLocal& coder) KORVAX_INLINE_LAMBDA {
        CleanupDecode(coder, SignificancePass<O>(s));
        // The segmentation symbol 1010 in the uniform context; its value is
        // not checked.
        if (segmentation_symbols)
            for (int32_t i = 0; i < 4; ++i) coder.Code(CONTEXT_UNIFORM);
    });
}

// One instance per orientation, so that the zero-coding table is indexed
// from a constant address.
constexpr int32_t (*ENCODE_SIGNIFICANCE[TIER1_ORIENTATIONS])(MqCoder&, BlockWorkspace&, int32_t) = {
    EncodeSignificanceAt<0>, EncodeSignificanceAt<1>, EncodeSignificanceAt<2>, EncodeSignificanceAt<3>};
// Slot n must hold instance n, because the orientation is the index.
constexpr int32_t (*ENCODE_CLEANUP[TIER1_ORIENTATIONS])(MqCoder&, BlockWorkspace&, int32_t) = {EncodeCleanupAt<0>, EncodeCleanupAt<1>,
                                                                    EncodeCleanupAt<2>, EncodeCleanupAt<3>};
constexpr void (*DECODE_SIGNIFICANCE[TIER1_ORIENTATIONS])(MqCoder&, BlockWorkspace&, int32_t) = {
    DecodeSignificanceAt<0>, DecodeSignificanceAt<1>, DecodeSignificanceAt<2>, DecodeSignificanceAt<3>};
constexpr void (*DECODE_CLEANUP[TIER1_ORIENTATIONS])(MqCoder&, BlockWorkspace&, int32_t, bool) = {DecodeCleanupAt<0>, DecodeCleanupAt<1>,
                                                                       DecodeCleanupAt<2>, DecodeCleanupAt<3>};

}  // namespace

int32_t EncodeSignificancePass(MqCoder& mq, BlockWorkspace& workspace, int32_t p, int32_t orientation)
{
    // The mask keeps the index inside the four entries.
    return ENCODE_SIGNIFICANCE[orientation & 3](mq, workspace, p);
}

namespace {

// Marks row R if its magnitude reaches the threshold. The column's own new flags gather in q,
// which the caller stores after all four rows.
template <int32_t R>
KORVAX_ALWAYS_INLINE void MarkRow(BlockWorkspace& workspace, StripeColumn* column, uint64_t& q, uint32_t significant,
                                  uint32_t refined)
{
    const uint32_t cell = column->cells[R];
    const uint32_t magnitude = cell & 0x7FFFFFFFu;
    // The outside test is needed because cells of those rows were never loaded and may hold large
    // leftovers.
    if (magnitude < significant || (q & At(R, FLAG_OUTSIDE)) != 0) return;
    q |= Mark<R>(workspace, column, cell >> 31);
    if (magnitude >= refined) q |= At(R, FLAG_REFINED);
}

}  // namespace

void MarkSignificantFrom(BlockWorkspace& workspace, int32_t p)
{
    // At p = 25, with 6 fractional bits, the threshold would be bit 31, the sign, which no
    // magnitude reaches.
    if (p < 0 || p + BLOCK_FRACTION_BITS >= 31) return;
    const uint32_t significant = uint32_t{1} << (p + BLOCK_FRACTION_BITS);
    // For p = 2 the thresholds are 256 and 512: magnitude 300 becomes significant only, 600 also
    // refined.
    const uint32_t refined = significant << 1;
    ForEachColumn(workspace, [&](StripeColumn* column) {
        // Read when the column's turn comes, to keep the neighbour flags that columns before it
        // have set here.
        uint64_t q = column->flags;
        MarkRow<0>(workspace, column, q, significant, refined);
        MarkRow<1>(workspace, column, q, significant, refined);
        MarkRow<2>(workspace, column, q, significant, refined);
        MarkRow<3>(workspace, column, q, significant, refined);
        column->flags = q;
    });
}

// Run after the significance pass of the same p, whose column list it depends on.
int32_t EncodeRefinementPass(MqCoder& mq, BlockWorkspace& workspace, int32_t p)
{
    return RunEncoding(mq, workspace, [&](MqEncoderLocal& coder) KORVAX_INLINE_LAMBDA {
        return RefinementEncode(coder, RefinementPass(p));
    });
}

int32_t EncodeCleanupPass(MqCoder& mq, BlockWorkspace& workspace, int32_t p, int32_t orientation)
{
    return ENCODE_CLEANUP[orientation & 3](mq, workspace, p);
}

void DecodeSignificancePass(MqCoder& mq, BlockWorkspace& workspace, int32_t s, int32_t orientation)
{
    DECODE_SIGNIFICANCE[orientation & 3](mq, workspace, s);
}

// As in encoding, the significance pass of the same bit-plane must have run first to list the
// columns.
void DecodeRefinementPass(MqCoder& mq, BlockWorkspace& workspace, int32_t s)
{
    RunDecoding(mq, workspace, [&](MqDecoderLocal& coder) KORVAX_INLINE_LAMBDA { RefinementDecode(coder, RefinementPass(s)); });
}

// The segmentation_symbols argument must match the stream: a wrong value reads four decisions too
// many or leaves four unread.
void DecodeCleanupPass(MqCoder& mq, BlockWorkspace& workspace, int32_t s, int32_t orientation,
                       bool segmentation_symbols)
{
    DECODE_CLEANUP[orientation & 3](mq, workspace, s, segmentation_symbols);
}

}  // namespace korvax
