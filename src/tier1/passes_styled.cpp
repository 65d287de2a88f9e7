// The coding passes of the code-block styles that change them: raw
// (bypass) significance and refinement passes, vertically causal contexts,
// clean-up passes with segmentation symbols. Their instances live apart from
// the plain ones (passes.cpp), which they call where no style applies.
#include <array>
#include <utility>

#include "tier1/pass_bodies.h"
#include "tier1/passes.h"

namespace korvax {
namespace {

// --- the styled passes ----------------------------------------------------

template <bool Causal, bool Raw>
using EncoderOf = std::conditional_t<Raw, RawEncoderLocal<Causal>, MqEncoderLocalT<Causal>>;
// Encoder and decoder must be picked with the same Causal and Raw pair, since the pair settles
// both the neighbour contexts and whether bits bypass the arithmetic coder.
template <bool Causal, bool Raw>
using DecoderOf = std::conditional_t<Raw, RawDecoderLocal<Causal>, MqDecoderLocalT<Causal>>;

// The segmentation symbol 1010 in the uniform context, after a clean-up
// pass (D.5).
template <typename Coder>
KORVAX_ALWAYS_INLINE void EncodeSegmentationSymbol(Coder& coder)
{
    // DecodeCleanupStyled takes exactly four decisions in this context after its pass, so the
    // number coded here and the length of its loop must stay equal.
    coder.Code(CONTEXT_UNIFORM, 1);
    coder.Code(CONTEXT_UNIFORM, 0);
    coder.Code(CONTEXT_UNIFORM, 1);
    coder.Code(CONTEXT_UNIFORM, 0);
}

// Instance I of a styled pass: orientation I / 4, causal (I / 2) % 2, raw
// I % 2.
constexpr int32_t StyleIndex(int32_t orientation, PassStyle style)
{
    // The mask keeps the index within 0 to 15 for any orientation value. Orientation 2 with causal
    // contexts and no raw coding gives 2 * 4 + 2 + 0 = 10, which the instance splits again into 10
    // / 4 = 2, (10 / 2) % 2 = 1 and 10 % 2 = 0.
    return (orientation & 3) * 4 + (style.causal ? 2 : 0) + (style.raw ? 1 : 0);
}
constexpr int32_t STYLED_INSTANCES = 16;

// Orientation and style are template arguments, so the coder type and the pass are fixed for each
// instance and only p remains a run-time argument.
template <size_t I>
int32_t EncodeSignificanceStyled(MqCoder& mq, BlockWorkspace& workspace, int32_t p)
{
    using Coder = EncoderOf<(I / 2) % 2 != 0, I % 2 != 0>;
    return RunEncoding<Coder>(
        mq, workspace,
        [&](Coder& coder) KORVAX_INLINE_LAMBDA { return SignificanceEncode(coder, SignificancePass<I / 4>(p)); });
}

// Needs no instance index: RefinementPass takes no orientation, and the causal choice is fixed at
// false.
int32_t EncodeRawRefinement(MqCoder& mq, BlockWorkspace& workspace, int32_t p)
{
    using Coder = RawEncoderLocal<false>;
    return RunEncoding<Coder>(
        mq, workspace,
        [&](Coder& coder) KORVAX_INLINE_LAMBDA { return RefinementEncode(coder, RefinementPass(p)); });
}

// Clean-up instance I: orientation I / 2, causal I % 2 (never raw).
template <size_t I>
int32_t EncodeCleanupStyled(MqCoder& mq, BlockWorkspace& workspace, int32_t p, bool segmentation_symbols)
{
    using Coder = MqEncoderLocalT<I % 2 != 0>;
    return RunEncoding<Coder>(mq, workspace, [&](Coder& coder) KORVAX_INLINE_LAMBDA {
        // The total is taken before the symbol is coded, so the four extra decisions add nothing
        // to the value returned, yet they go through the same coder directly after the pass's own.
        const int32_t total = CleanupEncode(coder, SignificancePass<I / 2>(p));
        if (segmentation_symbols) EncodeSegmentationSymbol(coder);
        return total;
    });
}

template <size_t I>
void DecodeSignificanceStyled(MqCoder& mq, BlockWorkspace& workspace, int32_t s)
{
    using Coder = DecoderOf<(I / 2) % 2 != 0, I % 2 != 0>;
    RunDecoding<Coder>(
        mq, workspace,
        [&](Coder& coder) KORVAX_INLINE_LAMBDA { SignificanceDecode(coder, SignificancePass<I / 4>(s)); });
}

void DecodeRawRefinement(MqCoder& mq, BlockWorkspace& workspace, int32_t s)
{
    using Coder = RawDecoderLocal<false>;
    RunDecoding<Coder>(mq, workspace, [&](Coder& coder) KORVAX_INLINE_LAMBDA { RefinementDecode(coder, RefinementPass(s)); });
}

template <size_t I>
void DecodeCleanupStyled(MqCoder& mq, BlockWorkspace& workspace, int32_t s, bool segmentation_symbols)
{
    using Coder = MqDecoderLocalT<I % 2 != 0>;
    RunDecoding<Coder>(mq, workspace, [&](Coder& coder) KORVAX_INLINE_LAMBDA {
        CleanupDecode(coder, SignificancePass<I / 2>(s));
        // The four decoded values are dropped: they are read only to move the coder past the
        // symbol and are not compared with 1010. The flag must match the encoder's, or the coder
        // would stand at the wrong decision afterwards.
        if (segmentation_symbols)
            for (int32_t i = 0; i < 4; ++i) coder.Code(CONTEXT_UNIFORM);
    });
}

using EncodeFn = int32_t (*)(MqCoder&, BlockWorkspace&, int32_t);
using DecodeFn = void (*)(MqCoder&, BlockWorkspace&, int32_t);
using EncodeCleanupFn = int32_t (*)(MqCoder&, BlockWorkspace&, int32_t, bool);
using DecodeCleanupFn = void (*)(MqCoder&, BlockWorkspace&, int32_t, bool);

// The instances as constant tables of function pointers; where no style
// applies the table has none, and the plain pass is called instead.
template <size_t I>
constexpr EncodeFn SignificanceEncoder()
{
    // Indices 0, 4, 8 and 12 have neither causal nor raw set. The discarded branch is not
    // instantiated, so no styled duplicate of the plain pass is built for them.
    if constexpr (I % 4 == 0) return nullptr;
    else return EncodeSignificanceStyled<I>;
}
template <size_t I>
constexpr DecodeFn SignificanceDecoder()
{
    if constexpr (I % 4 == 0) return nullptr;
    else return DecodeSignificanceStyled<I>;
}
template <size_t I>
constexpr DecodeCleanupFn CleanupDecoder()
{
    // Even indices are the ones without causal contexts; DecodeCleanupPass sends those to the
    // plain pass, which takes the segmentation flag itself.
    if constexpr (I % 2 == 0) return nullptr;
    else return DecodeCleanupStyled<I>;
}
template <size_t... I>
constexpr std::array<EncodeFn, sizeof...(I)> EncodeSignificanceTable(std::index_sequence<I...>)
{
    return {SignificanceEncoder<I>()...};
}
template <size_t... I>
constexpr std::array<DecodeFn, sizeof...(I)> DecodeSignificanceTable(std::index_sequence<I...>)
{
    return {SignificanceDecoder<I>()...};
}
template <size_t... I>
constexpr std::array<EncodeCleanupFn, sizeof...(I)> EncodeCleanupTable(std::index_sequence<I...>)
{
    return {EncodeCleanupStyled<I>...};
}
template <size_t... I>
constexpr std::array<DecodeCleanupFn, sizeof...(I)> DecodeCleanupTable(std::index_sequence<I...>)
{
    return {CleanupDecoder<I>()...};
}

constexpr auto ENCODE_SIGNIFICANCE_STYLED = EncodeSignificanceTable(std::make_index_sequence<STYLED_INSTANCES>());
constexpr auto DECODE_SIGNIFICANCE_STYLED = DecodeSignificanceTable(std::make_index_sequence<STYLED_INSTANCES>());
// Two causal choices for each of four orientations make eight entries, matching the range 0 to 7
// of CleanupIndex.
constexpr auto ENCODE_CLEANUP_STYLED = EncodeCleanupTable(std::make_index_sequence<2 * TIER1_ORIENTATIONS>());
constexpr auto DECODE_CLEANUP_STYLED = DecodeCleanupTable(std::make_index_sequence<2 * TIER1_ORIENTATIONS>());

// A clean-up instance: orientation and causal contexts (never raw).
constexpr int32_t CleanupIndex(int32_t orientation, PassStyle style)
{
    // Orientation 3 with causal contexts gives 3 * 2 + 1 = 7, which the instance splits again into
    // 7 / 2 = 3 and 7 % 2 = 1.
    return (orientation & 3) * 2 + (style.causal ? 1 : 0);
}

}  // namespace

int32_t EncodeSignificancePass(MqCoder& mq, BlockWorkspace& workspace, int32_t p, int32_t orientation, PassStyle style)
{
    // This test must stay ahead of the lookup: with both flags clear StyleIndex gives a multiple
    // of 4, whose table entry is null. The call resolves to the overload without a style, not back
    // to this one.
    if (!style.raw && !style.causal) return EncodeSignificancePass(mq, workspace, p, orientation);
    return ENCODE_SIGNIFICANCE_STYLED[StyleIndex(orientation, style)](mq, workspace, p);
}

int32_t EncodeRefinementPass(MqCoder& mq, BlockWorkspace& workspace, int32_t p, PassStyle style)
{
    // Refinement passes mark no neighbours: only raw coding changes them.
    if (style.raw) return EncodeRawRefinement(mq, workspace, p);
    return EncodeRefinementPass(mq, workspace, p);
}

int32_t EncodeCleanupPass(MqCoder& mq, BlockWorkspace& workspace, int32_t p, int32_t orientation, PassStyle style,
                         bool segmentation_symbols)
{
    // No plain branch is needed: unlike the decoding table, this one also holds the instances
    // without causal contexts, and they too obey segmentation_symbols.
    return ENCODE_CLEANUP_STYLED[CleanupIndex(orientation, style)](mq, workspace, p, segmentation_symbols);
}

void DecodeSignificancePass(MqCoder& mq, BlockWorkspace& workspace, int32_t s, int32_t orientation, PassStyle style)
{
    if (!style.raw && !style.causal)
        DecodeSignificancePass(mq, workspace, s, orientation);
    else
        DECODE_SIGNIFICANCE_STYLED[StyleIndex(orientation, style)](mq, workspace, s);
}

void DecodeRefinementPass(MqCoder& mq, BlockWorkspace& workspace, int32_t s, PassStyle style)
{
    // A style with only causal set falls through to the plain pass, as it does in encoding, so
    // both directions treat it alike.
    if (style.raw)
        DecodeRawRefinement(mq, workspace, s);
    else
        DecodeRefinementPass(mq, workspace, s);
}

// Takes segmentation_symbols before style, the reverse of EncodeCleanupPass.
void DecodeCleanupPass(MqCoder& mq, BlockWorkspace& workspace, int32_t s, int32_t orientation, bool segmentation_symbols,
                       PassStyle style)
{
    // The raw flag is not consulted, so a style with only raw set takes the plain pass too.
    if (!style.causal)
        DecodeCleanupPass(mq, workspace, s, orientation, segmentation_symbols);
    else
        DECODE_CLEANUP_STYLED[CleanupIndex(orientation, style)](mq, workspace, s, segmentation_symbols);
}

}  // namespace korvax
