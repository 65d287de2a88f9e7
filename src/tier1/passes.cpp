// The plain coding passes (no code-block style) and the block workspace's
// helpers; the pass bodies are in pass_bodies.h.
#include "tier1/passes.h"

#include "tier1/pass_bodies.h"

namespace korvax {

bool BlockFits(int64_t width, int64_t height)
{
    return width >= 0 && height >= 0 && width <= MAX_BLOCK_SIDE && height <= MAX_BLOCK_SIDE &&
           width * height <= MAX_BLOCK_AREA;
}

void PrepareBlock(BlockWorkspace& workspace, int32_t width, int32_t height)
{
    BlockWorkspace& ws = workspace;
    ws.width = width;
    ws.height = height;
    ws.stripes = (height + STRIPE_HEIGHT - 1) / STRIPE_HEIGHT;
    ws.stride = width + 2;
    ws.num_refinements = 0;
    // Only the flags: a cell is read once its coefficient is significant
    // (decoding) or after it was loaded (encoding).
    const int32_t records = StripeColumns(width, height);
    for (int32_t i = 0; i < records; ++i) ws.columns[i].flags = 0;
    const int32_t rows_in_last = height % STRIPE_HEIGHT;
    if (rows_in_last != 0) {
        uint64_t outside = 0;
        for (int32_t r = rows_in_last; r < STRIPE_HEIGHT; ++r) outside |= At(r, FLAG_OUTSIDE);
        StripeColumn* column = &ColumnOf(ws, height - 1, 0);
        for (int32_t i = 0; i < width; ++i) column[i].flags = outside;
    }
}

void StoreValues(BlockWorkspace& workspace)
{
    StoreValues(workspace, workspace.coefficients, workspace.width, [](int32_t v) { return v; });
}

uint32_t FlagAt(const BlockWorkspace& workspace, int32_t row, int32_t column)
{
    const int32_t stripe = row >= 0 ? row / STRIPE_HEIGHT : -1;
    const int32_t r = row >= 0 ? row % STRIPE_HEIGHT : STRIPE_HEIGHT - 1;
    return Row(workspace.columns[(stripe + 1) * workspace.stride + column + 1].flags, r);
}

void MarkSignificant(BlockWorkspace& workspace, int32_t row, int32_t column, uint32_t negative)
{
    StripeColumn* at = &ColumnOf(workspace, row, column);
    uint64_t own = 0;
    switch (row % STRIPE_HEIGHT) {
    case 0: own = Mark<0>(workspace, at, negative); break;
    case 1: own = Mark<1>(workspace, at, negative); break;
    case 2: own = Mark<2>(workspace, at, negative); break;
    default: own = Mark<3>(workspace, at, negative); break;
    }
    // The coefficient's own FLAG_SIGNIFICANT is the pass's to set.
    at->flags |= own & ~At(row % STRIPE_HEIGHT, FLAG_SIGNIFICANT);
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
constexpr int32_t (*ENCODE_CLEANUP[TIER1_ORIENTATIONS])(MqCoder&, BlockWorkspace&, int32_t) = {EncodeCleanupAt<0>, EncodeCleanupAt<1>,
                                                                    EncodeCleanupAt<2>, EncodeCleanupAt<3>};
constexpr void (*DECODE_SIGNIFICANCE[TIER1_ORIENTATIONS])(MqCoder&, BlockWorkspace&, int32_t) = {
    DecodeSignificanceAt<0>, DecodeSignificanceAt<1>, DecodeSignificanceAt<2>, DecodeSignificanceAt<3>};
constexpr void (*DECODE_CLEANUP[TIER1_ORIENTATIONS])(MqCoder&, BlockWorkspace&, int32_t, bool) = {DecodeCleanupAt<0>, DecodeCleanupAt<1>,
                                                                       DecodeCleanupAt<2>, DecodeCleanupAt<3>};

}  // namespace

int32_t EncodeSignificancePass(MqCoder& mq, BlockWorkspace& workspace, int32_t p, int32_t orientation)
{
    return ENCODE_SIGNIFICANCE[orientation & 3](mq, workspace, p);
}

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

void DecodeRefinementPass(MqCoder& mq, BlockWorkspace& workspace, int32_t s)
{
    RunDecoding(mq, workspace, [&](MqDecoderLocal& coder) KORVAX_INLINE_LAMBDA { RefinementDecode(coder, RefinementPass(s)); });
}

void DecodeCleanupPass(MqCoder& mq, BlockWorkspace& workspace, int32_t s, int32_t orientation,
                       bool segmentation_symbols)
{
    DECODE_CLEANUP[orientation & 3](mq, workspace, s, segmentation_symbols);
}

}  // namespace korvax
