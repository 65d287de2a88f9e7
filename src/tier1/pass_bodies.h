// The bodies of the coding passes over the stripe-column workspace, for the
// two files that instantiate them: passes.cpp (the plain passes) and
// passes_styled.cpp (those of the code-block styles), compiled apart.
//
// Every pass walks the stripes top to bottom, the columns of a stripe left
// to right and the rows of a column top to bottom (D.2.1). A column's flags
// are loaded once into a register, tested as a whole, updated there while
// its four rows are coded (a coefficient only changes its own column's
// word through that register) and stored once. Marking the neighbours of a
// new significant coefficient ORs 64-bit patterns into the columns beside
// it, and into the stripes above or below for the first and last rows.
// The MQ registers and the context states live in the pass's coder object
// and go back to the coder when the pass ends; the coder object also carries
// the workspace the pass runs over.
//
// The pass bodies are templates over the coder: the MQ coder, or the raw
// (bypass) one of that code-block style; the coder type also says whether
// contexts are vertically causal (a stripe's last row does not see the
// stripe below). The plain passes are the instances without either.
#pragma once

#include <cstring>
#include <type_traits>

#include "tier1/blocks.h"
#include "tier1/mq.h"
#include "tier1/passes.h"

namespace korvax {
// Internal to the two files that include it: each gets its own copy.
namespace {

constexpr uint64_t At(int32_t row, uint64_t bits) { return bits << (16 * row); }
constexpr uint64_t Lanes(uint64_t bits) { return bits * 0x0001000100010001ull; }

// A column whose rows all lack these is coded in run-length mode.
constexpr uint64_t RUN_LENGTH_MASK = Lanes(FLAG_SIGNIFICANT | FLAG_VISITED | FLAG_OUTSIDE | FLAG_NEIGHBOURS);
constexpr uint64_t ALL_VISITED = Lanes(FLAG_VISITED);

// Rows that the significance and clean-up passes pass over (significant,
// visited or outside the block), gathered at each row's FLAG_VISITED bit.
KORVAX_ALWAYS_INLINE uint64_t PassedOver(uint64_t q) { return (q | (q << 2) | (q >> 1)) & ALL_VISITED; }

// Rows that are not passed over, at bit 8 of each row.
KORVAX_ALWAYS_INLINE uint64_t OpenRows(uint64_t q) { return ~(PassedOver(q) >> 6) & Lanes(0x100); }

// The rows the significance pass codes, at bit 8 of each row: a
// significant neighbour and not passed over. A row that becomes significant
// adds the row below it when that one is open.
KORVAX_ALWAYS_INLINE uint64_t Candidates(uint64_t q, uint64_t open)
{
    return ((q & Lanes(FLAG_NEIGHBOURS)) + Lanes(FLAG_NEIGHBOURS)) & open;
}

template <int32_t R>
KORVAX_ALWAYS_INLINE void OpenTheRowBelow(uint64_t& candidates, uint64_t open)
{
    if constexpr (R < 3) candidates |= open & At(R + 1, 0x100);
}

// The refinement pass's list as the significance pass writes it. Its
// cursor is a local of the pass, stored back into the workspace once the
// pass ends, so that the column loop does not go through the workspace.
struct RefinementList {
    BlockWorkspace& workspace;
    uint16_t* next;

    explicit RefinementList(BlockWorkspace& ws) : workspace(ws), next(ws.refinements) {}
    void Finish() const { workspace.num_refinements = static_cast<int32_t>(next - workspace.refinements); }
};

// Lists the column for the refinement pass when, at the start of the
// significance pass, it has a significant row: one significant since an
// earlier bit-plane. Such a column always has neighbour bits (the row marks
// its vertical neighbour in the column), so the significance pass sees it.
KORVAX_ALWAYS_INLINE void ListRefinements(RefinementList& list, const StripeColumn* column, uint64_t q)
{
    if ((q & Lanes(FLAG_SIGNIFICANT)) == 0) return;
    *list.next++ = static_cast<uint16_t>(column - list.workspace.columns);
}

KORVAX_ALWAYS_INLINE uint32_t Row(uint64_t q, int32_t r) { return static_cast<uint32_t>(q >> (16 * r)) & 0xFFFF; }

// What a coefficient in row R that becomes significant sets in the flags of
// its neighbours (Table D.1's neighbourhood), by column: the one to its
// left, its own (its FLAG_SIGNIFICANT included), the one to its right; and
// the own column's cell in the stripe above (R = 0) or below (R = 3). The
// second of each pair is for a negative coefficient.
struct MarkPattern {
    uint64_t west;
    uint64_t own;
    uint64_t east;
    uint64_t across;
};

constexpr MarkPattern BuildMarkPattern(int32_t r, bool negative)
{
    auto up = [r](uint64_t bits) { return r > 0 ? At(r - 1, bits) : 0; };
    auto down = [r](uint64_t bits) { return r < 3 ? At(r + 1, bits) : 0; };
    const uint64_t sign = negative ? ~uint64_t{0} : 0;
    MarkPattern m{};
    m.west = up(FLAG_SE_SIGNIFICANT) | At(r, FLAG_E_SIGNIFICANT) | down(FLAG_NE_SIGNIFICANT) |
             (At(r, FLAG_E_NEGATIVE) & sign);
    m.east = up(FLAG_SW_SIGNIFICANT) | At(r, FLAG_W_SIGNIFICANT) | down(FLAG_NW_SIGNIFICANT) |
             (At(r, FLAG_W_NEGATIVE) & sign);
    m.own = up(FLAG_S_SIGNIFICANT) | down(FLAG_N_SIGNIFICANT) | At(r, FLAG_SIGNIFICANT) |
            ((up(FLAG_S_NEGATIVE) | down(FLAG_N_NEGATIVE)) & sign);
    if (r == 0) m.across = At(3, FLAG_S_SIGNIFICANT) | (At(3, FLAG_S_NEGATIVE) & sign);
    if (r == 3) m.across = At(0, FLAG_N_SIGNIFICANT) | (At(0, FLAG_N_NEGATIVE) & sign);
    return m;
}

constexpr MarkPattern MARK_PATTERNS[STRIPE_HEIGHT][2] = {
    {BuildMarkPattern(0, false), BuildMarkPattern(0, true)},
    {BuildMarkPattern(1, false), BuildMarkPattern(1, true)},
    {BuildMarkPattern(2, false), BuildMarkPattern(2, true)},
    {BuildMarkPattern(3, false), BuildMarkPattern(3, true)},
};

// Marks the neighbours outside the coefficient's own column and returns
// what to OR into its own column's flags. The stripe stride is read from
// the workspace where it is needed (rarely), rather than kept at hand,
// which would cost the column loops two more pointers to advance. With
// vertically causal contexts the first row leaves the stripe above alone:
// its last row codes as if the stripe below were insignificant (D.7).
template <int32_t R, bool Causal = false>
KORVAX_ALWAYS_INLINE uint64_t Mark(BlockWorkspace& workspace, StripeColumn* column, uint32_t negative)
{
    const MarkPattern& m = MARK_PATTERNS[R][negative];
    column[-1].flags |= m.west;
    column[1].flags |= m.east;
    if constexpr (R == 0 && !Causal) {
        StripeColumn* above = column - workspace.stride;
        above[-1].flags |= At(3, FLAG_SE_SIGNIFICANT);
        above[0].flags |= m.across;
        above[1].flags |= At(3, FLAG_SW_SIGNIFICANT);
    }
    if constexpr (R == 3) {
        StripeColumn* below = column + workspace.stride;
        below[-1].flags |= At(0, FLAG_NE_SIGNIFICANT);
        below[0].flags |= m.across;
        below[1].flags |= At(0, FLAG_NW_SIGNIFICANT);
    }
    return m.own;
}

// Room for the codeword bytes of one pass, reserved before it: a pass codes
// at most three decisions per coefficient (significance: zero coding and
// sign; refinement: one; clean-up: at most 11 for a run-length column of
// four, 2 for any other coefficient).
constexpr size_t MQ_PASS_BYTES = size_t{3} * MAX_BLOCK_AREA * MQ_DECISION_BYTES;

// A pass's copy of the context states, a local array apart from the
// registers.
struct ContextCopy {
    const MqState* slot[TIER1_CONTEXTS];
    explicit ContextCopy(MqCoder& mq) { std::memcpy(slot, MqContextSlots(mq), sizeof slot); }
    void PutBack(MqCoder& mq) const { std::memcpy(MqContextSlots(mq), slot, sizeof slot); }
};

// The registers are copied in and out through temporaries, so that their
// own address never escapes and they can live in machine registers.
template <typename Registers, Registers (*Take)(const MqCoder&), void (*Put)(MqCoder&, const Registers&)>
struct MqLocal {
    Registers r;
    ContextCopy& contexts;
    MqCoder& mq;
    BlockWorkspace& workspace;

    MqLocal(ContextCopy& copy, MqCoder& coder, BlockWorkspace& ws) : contexts(copy), mq(coder), workspace(ws)
    {
        const Registers taken = Take(mq);
        r = taken;
    }
    void Finish()
    {
        const Registers put = r;
        Put(mq, put);
        contexts.PutBack(mq);
    }
};

template <bool Causal>
struct MqEncoderLocalT : MqLocal<MqEncoderRegisters, MqTakeEncoder, MqPutEncoder> {
    static constexpr bool CAUSAL = Causal;
    using MqLocal::MqLocal;
    KORVAX_ALWAYS_INLINE void Code(int32_t context, uint32_t decision)
    {
        MqEncodeWith(r, contexts.slot[context], decision);
    }
    // A decision whose outcome is close to a coin toss.
    KORVAX_ALWAYS_INLINE void CodeUnpredictable(int32_t context, uint32_t decision)
    {
        MqEncodeSelect(r, contexts.slot[context], decision);
    }
    KORVAX_ALWAYS_INLINE void CodeRepeated(int32_t context, uint32_t decision, uint32_t n)
    {
        MqEncodeRepeated(r, contexts.slot[context], decision, n);
    }
    // The sign in the context of sign index j, against its prediction.
    KORVAX_ALWAYS_INLINE void CodeSign(int32_t j, uint32_t negative)
    {
        CodeUnpredictable(TIER1_TABLES.sign_contexts[j],
                          negative ^ static_cast<uint32_t>(TIER1_TABLES.sign_predictions[j]));
    }
};
using MqEncoderLocal = MqEncoderLocalT<false>;

template <bool Causal>
struct MqDecoderLocalT : MqLocal<MqDecoderRegisters, MqTakeDecoder, MqPutDecoder> {
    static constexpr bool CAUSAL = Causal;
    using MqLocal::MqLocal;
    KORVAX_ALWAYS_INLINE uint32_t Code(int32_t context) { return MqDecodeWith(r, contexts.slot[context]); }
    // A decision through MqDecodeUnbranched (see there which ones).
    KORVAX_ALWAYS_INLINE uint32_t CodeUnbranched(int32_t context)
    {
        return MqDecodeUnbranched(r, contexts.slot[context]);
    }
    KORVAX_ALWAYS_INLINE uint32_t DecodeSign(int32_t j)
    {
        return CodeUnbranched(TIER1_TABLES.sign_contexts[j]) ^ static_cast<uint32_t>(TIER1_TABLES.sign_predictions[j]);
    }
};
using MqDecoderLocal = MqDecoderLocalT<false>;

// Raw coding: every decision is a bit as it stands, signs without
// prediction; the contexts are not used.
template <typename Registers, Registers (*Take)(const MqCoder&), void (*Put)(MqCoder&, const Registers&)>
struct RawLocal {
    Registers r;
    MqCoder& mq;
    BlockWorkspace& workspace;

    RawLocal(ContextCopy&, MqCoder& coder, BlockWorkspace& ws) : mq(coder), workspace(ws)
    {
        const Registers taken = Take(mq);
        r = taken;
    }
    void Finish()
    {
        const Registers put = r;
        Put(mq, put);
    }
};

template <bool Causal>
struct RawEncoderLocal : RawLocal<MqEncoderRegisters, MqTakeEncoder, MqPutEncoder> {
    static constexpr bool CAUSAL = Causal;
    using RawLocal::RawLocal;
    KORVAX_ALWAYS_INLINE void Code(int32_t, uint32_t decision) { RawPutBit(r, decision); }
    KORVAX_ALWAYS_INLINE void CodeUnpredictable(int32_t, uint32_t decision) { RawPutBit(r, decision); }
    KORVAX_ALWAYS_INLINE void CodeSign(int32_t, uint32_t negative) { RawPutBit(r, negative); }
};

template <bool Causal>
struct RawDecoderLocal : RawLocal<RawDecoderRegisters, MqTakeRawDecoder, MqPutRawDecoder> {
    static constexpr bool CAUSAL = Causal;
    using RawLocal::RawLocal;
    KORVAX_ALWAYS_INLINE uint32_t Code(int32_t) { return RawGetBit(r); }
    KORVAX_ALWAYS_INLINE uint32_t CodeUnbranched(int32_t) { return RawGetBit(r); }
    KORVAX_ALWAYS_INLINE uint32_t DecodeSign(int32_t) { return RawGetBit(r); }
};

// The state of one pass at orientation O: where it is in the block and
// what it needs.
template <int32_t O>
struct Pass {
    const int32_t* distortion;  // encoding: the table of this bit-plane
    uint32_t one;  // encoding: the bit of the current bit-plane
    int32_t p;  // the bit-plane
    int32_t total = 0;  // encoding: distortion decrease

    Pass(int32_t plane, const int32_t* main_table, const int32_t* lowest_table)
        : distortion(plane > 0 ? main_table : lowest_table),
          one(plane >= 0 && plane + BLOCK_FRACTION_BITS < 32 ? uint32_t{1} << (plane + BLOCK_FRACTION_BITS) : 0),
          p(plane)
    {
    }
    // Encoding: a cell from the bit-plane's bit up, which holds both the
    // bit (Bit) and the index of the distortion table.
    KORVAX_ALWAYS_INLINE uint32_t Bits(uint32_t cell) const { return cell >> p; }
    static KORVAX_ALWAYS_INLINE uint32_t Bit(uint32_t bits) { return (bits >> BLOCK_FRACTION_BITS) & 1; }
    static KORVAX_ALWAYS_INLINE int32_t ZeroCoding(uint32_t flags)
    {
        return TIER1_TABLES.zero_coding_contexts[O * 256 + (flags & FLAG_NEIGHBOURS)];
    }
};

template <int32_t O>
Pass<O> SignificancePass(int32_t p)
{
    return Pass<O>(p, TIER1_TABLES.significance_distortion, TIER1_TABLES.significance_distortion_lowest);
}

inline Pass<0> RefinementPass(int32_t p)
{
    return Pass<0>(p, TIER1_TABLES.refinement_distortion, TIER1_TABLES.refinement_distortion_lowest);
}

// Calls code(column) for every stripe column of the block in scan order.
template <typename Code>
KORVAX_ALWAYS_INLINE void ForEachColumn(BlockWorkspace& workspace, Code code)
{
    const int32_t stride = workspace.stride;
    for (int32_t k = 0; k < workspace.stripes; ++k) {
        StripeColumn* column = workspace.columns + (k + 1) * stride + 1;
        StripeColumn* end = column + workspace.width;
        for (; column != end; ++column) code(column);
    }
}

// The column walk of the significance pass: calls rows(column, q,
// candidates, open) for every column with rows to code (its flags in q,
// stored back afterwards), and lists the refinement pass's columns on the
// way.
template <typename Rows>
KORVAX_ALWAYS_INLINE void ForEachSignificanceColumn(BlockWorkspace& workspace, Rows rows)
{
    RefinementList refinements(workspace);
    ForEachColumn(workspace, [&](StripeColumn* column) KORVAX_INLINE_LAMBDA {
        uint64_t q = column->flags;
        if ((q & Lanes(FLAG_NEIGHBOURS)) == 0) return;
        ListRefinements(refinements, column, q);
        const uint64_t open = OpenRows(q);
        uint64_t candidates = Candidates(q, open);
        if (candidates == 0) return;
        rows(column, q, candidates, open);
        column->flags = q;
    });
    refinements.Finish();
}

KORVAX_ALWAYS_INLINE int32_t SignContextIndex(uint32_t flags) { return static_cast<int32_t>((flags >> 4) & 0xFF); }

// --- encoding ------------------------------------------------------------

// Row R becomes significant: its distortion, its sign, its neighbours.
template <int32_t R, typename Coder, typename P>
KORVAX_ALWAYS_INLINE void EncodeNewSignificant(Coder& coder, P& pass, StripeColumn* column, uint64_t& q)
{
    const uint32_t cell = column->cells[R];
    const uint32_t negative = cell >> 31;
    const int32_t j = SignContextIndex(Row(q, R));
    pass.total += pass.distortion[(cell >> pass.p) & 0x7F];
    coder.CodeSign(j, negative);
    q |= Mark<R, Coder::CAUSAL>(coder.workspace, column, negative);
}

template <int32_t R, typename Coder, typename P>
KORVAX_ALWAYS_INLINE void SignificanceRowEncode(Coder& coder, P& pass, StripeColumn* column, uint64_t& q,
                                                uint64_t& candidates, uint64_t open)
{
    if ((candidates & At(R, 0x100)) == 0) return;
    const uint32_t v = (column->cells[R] & pass.one) != 0 ? 1 : 0;
    coder.CodeUnpredictable(P::ZeroCoding(Row(q, R)), v);
    if (v != 0) {
        EncodeNewSignificant<R>(coder, pass, column, q);
        OpenTheRowBelow<R>(candidates, open);
    }
    q |= At(R, FLAG_VISITED);
}

template <typename Coder, typename P>
KORVAX_ALWAYS_INLINE int32_t SignificanceEncode(Coder& coder, P pass)
{
    ForEachSignificanceColumn(
        coder.workspace,
        [&](StripeColumn* column, uint64_t& q, uint64_t& candidates, uint64_t open) KORVAX_INLINE_LAMBDA {
            SignificanceRowEncode<0>(coder, pass, column, q, candidates, open);
            SignificanceRowEncode<1>(coder, pass, column, q, candidates, open);
            SignificanceRowEncode<2>(coder, pass, column, q, candidates, open);
            SignificanceRowEncode<3>(coder, pass, column, q, candidates, open);
        });
    return pass.total;
}

KORVAX_ALWAYS_INLINE int32_t RefinementContextOf(uint32_t flags)
{
    return TIER1_TABLES.refinement_contexts[((flags & FLAG_REFINED) >> 2) | (flags & FLAG_NEIGHBOURS)];
}

// Calls refine(column) for every listed column, in scan order.
template <typename Refine>
KORVAX_ALWAYS_INLINE void ForEachRefinedColumn(BlockWorkspace& workspace, Refine refine)
{
    const uint16_t* entry = workspace.refinements;
    const uint16_t* end = entry + workspace.num_refinements;
    for (; entry != end; ++entry) refine(workspace.columns + *entry);
}

// Rows significant since an earlier bit-plane: not visited in this one.
KORVAX_ALWAYS_INLINE uint64_t RefinedRows(uint64_t q) { return q & ~(q >> 2) & Lanes(FLAG_SIGNIFICANT); }

template <int32_t R, typename Coder, typename P>
KORVAX_ALWAYS_INLINE void RefinementRowEncode(Coder& coder, P& pass, StripeColumn* column, uint64_t& q,
                                              uint64_t rows)
{
    if ((rows & At(R, FLAG_SIGNIFICANT)) == 0) return;
    const uint32_t bits = pass.Bits(column->cells[R]);
    pass.total += pass.distortion[bits & 0x7F];
    coder.CodeUnpredictable(RefinementContextOf(Row(q, R)), P::Bit(bits));
    q |= At(R, FLAG_REFINED);
}

template <typename Coder, typename P>
KORVAX_ALWAYS_INLINE int32_t RefinementEncode(Coder& coder, P pass)
{
    ForEachRefinedColumn(coder.workspace, [&](StripeColumn* column) KORVAX_INLINE_LAMBDA {
        uint64_t q = column->flags;
        const uint64_t rows = RefinedRows(q);
        RefinementRowEncode<0>(coder, pass, column, q, rows);
        RefinementRowEncode<1>(coder, pass, column, q, rows);
        RefinementRowEncode<2>(coder, pass, column, q, rows);
        RefinementRowEncode<3>(coder, pass, column, q, rows);
        column->flags = q;
    });
    return pass.total;
}

template <int32_t R, typename Coder, typename P>
KORVAX_ALWAYS_INLINE void CleanupRowEncode(Coder& coder, P& pass, StripeColumn* column, uint64_t& q)
{
    const uint32_t flags = Row(q, R);
    if ((flags & (FLAG_SIGNIFICANT | FLAG_VISITED | FLAG_OUTSIDE)) != 0) return;
    const uint32_t v = (column->cells[R] & pass.one) != 0 ? 1 : 0;
    coder.Code(P::ZeroCoding(flags), v);
    if (v != 0) EncodeNewSignificant<R>(coder, pass, column, q);
}

// Rows First to 3 of a column by the clean-up step.
template <int32_t First, typename Coder, typename P>
KORVAX_ALWAYS_INLINE void CleanupRowsEncode(Coder& coder, P& pass, StripeColumn* column, uint64_t& q)
{
    if constexpr (First <= 0) CleanupRowEncode<0>(coder, pass, column, q);
    if constexpr (First <= 1) CleanupRowEncode<1>(coder, pass, column, q);
    if constexpr (First <= 2) CleanupRowEncode<2>(coder, pass, column, q);
    if constexpr (First <= 3) CleanupRowEncode<3>(coder, pass, column, q);
}

// Run-length mode found row R to be the first with a 1-bit: it is
// significant without a zero-coding decision, the rows after it take the
// clean-up step.
template <int32_t R, typename Coder, typename P>
KORVAX_ALWAYS_INLINE void AfterRunEncode(Coder& coder, P& pass, StripeColumn* column, uint64_t& q)
{
    EncodeNewSignificant<R>(coder, pass, column, q);
    CleanupRowsEncode<R + 1>(coder, pass, column, q);
}

template <typename Coder, typename P>
KORVAX_ALWAYS_INLINE int32_t CleanupEncode(Coder& coder, P pass)
{
    // Run-length columns without a 1-bit, whose 0 decisions are coded
    // together before the next decision of the pass.
    uint32_t empty_runs = 0;
    auto code_empty_runs = [&]() KORVAX_INLINE_LAMBDA {
        if (empty_runs == 0) return;
        coder.CodeRepeated(CONTEXT_RUN_LENGTH, 0, empty_runs);
        empty_runs = 0;
    };
    ForEachColumn(coder.workspace, [&](StripeColumn* column) KORVAX_INLINE_LAMBDA {
        uint64_t q = column->flags;
        if ((q & RUN_LENGTH_MASK) == 0) {
            // Rows 0 and 1, and rows 2 and 3, in one word each.
            uint64_t upper;
            uint64_t lower;
            std::memcpy(&upper, column->cells, sizeof upper);
            std::memcpy(&lower, column->cells + 2, sizeof lower);
            const uint64_t ones = uint64_t{pass.one} * 0x100000001u;
            if (((upper | lower) & ones) == 0) {
                ++empty_runs;
                return;
            }
            code_empty_runs();
            coder.Code(CONTEXT_RUN_LENGTH, 1);
            const uint32_t r = (upper & ones) != 0 ? ((upper & pass.one) != 0 ? 0 : 1)
                                                   : ((lower & pass.one) != 0 ? 2 : 3);
            coder.Code(CONTEXT_UNIFORM, r >> 1);
            coder.Code(CONTEXT_UNIFORM, r & 1);
            switch (r) {
            case 0: AfterRunEncode<0>(coder, pass, column, q); break;
            case 1: AfterRunEncode<1>(coder, pass, column, q); break;
            case 2: AfterRunEncode<2>(coder, pass, column, q); break;
            default: AfterRunEncode<3>(coder, pass, column, q); break;
            }
            column->flags = q;
            return;
        }
        if (PassedOver(q) != ALL_VISITED) {
            code_empty_runs();
            CleanupRowsEncode<0>(coder, pass, column, q);
        }
        column->flags = q & ~ALL_VISITED;
    });
    code_empty_runs();
    return pass.total;
}

// --- decoding ------------------------------------------------------------

// 1.5 * 2^s, and 1 at bit-plane 0.
inline int32_t NewMagnitude(int32_t s) { return (1 << s) | ((1 << s) >> 1); }

// Row R becomes significant: its sign, its value +-1.5 * 2^s, its neighbours.
template <int32_t R, typename Coder>
KORVAX_ALWAYS_INLINE void DecodeNewSignificant(Coder& coder, StripeColumn* column, uint64_t& q, uint32_t magnitude)
{
    const uint32_t negative = coder.DecodeSign(SignContextIndex(Row(q, R)));
    column->cells[R] = negative != 0 ? 0 - magnitude : magnitude;
    q |= Mark<R, Coder::CAUSAL>(coder.workspace, column, negative);
}

// Mark for a row known only at run time, without a branch on it: the cells
// across the stripe border are marked through an offset of one stripe up
// (row 0), down (row 3) or none, with patterns that are 0 where nothing is
// marked there.
struct AcrossMarks {
    int32_t direction;  // stripes up (-1) or down (+1), or 0
    uint64_t west;
    uint64_t own;
    uint64_t east;
};

constexpr AcrossMarks BuildAcrossMarks(int32_t r, bool negative, bool causal)
{
    const uint64_t own = BuildMarkPattern(r, negative).across;
    if (r == 0 && !causal) return {-1, At(3, FLAG_SE_SIGNIFICANT), own, At(3, FLAG_SW_SIGNIFICANT)};
    if (r == 3) return {1, At(0, FLAG_NE_SIGNIFICANT), own, At(0, FLAG_NW_SIGNIFICANT)};
    return {0, 0, 0, 0};
}

template <bool Causal>
constexpr AcrossMarks ACROSS_MARKS[STRIPE_HEIGHT][2] = {
    {BuildAcrossMarks(0, false, Causal), BuildAcrossMarks(0, true, Causal)},
    {BuildAcrossMarks(1, false, Causal), BuildAcrossMarks(1, true, Causal)},
    {BuildAcrossMarks(2, false, Causal), BuildAcrossMarks(2, true, Causal)},
    {BuildAcrossMarks(3, false, Causal), BuildAcrossMarks(3, true, Causal)},
};

template <bool Causal>
KORVAX_ALWAYS_INLINE uint64_t MarkRow(BlockWorkspace& workspace, StripeColumn* column, int32_t r, uint32_t negative)
{
    const MarkPattern& m = MARK_PATTERNS[r][negative];
    const AcrossMarks& across = ACROSS_MARKS<Causal>[r][negative];
    column[-1].flags |= m.west;
    column[1].flags |= m.east;
    // With no stripe to mark, zeros go into the row's own column and its
    // neighbours.
    StripeColumn* other = column + across.direction * workspace.stride;
    other[-1].flags |= across.west;
    other[0].flags |= across.own;
    other[1].flags |= across.east;
    return m.own;
}

// The row at bit shift of q, whose flags are given, becomes significant.
template <typename Coder>
KORVAX_ALWAYS_INLINE void DecodeNewSignificantAt(Coder& coder, StripeColumn* column, uint64_t& q, int32_t shift,
                                                 uint32_t flags, uint32_t magnitude)
{
    const int32_t r = shift >> 4;
    const uint32_t negative = coder.DecodeSign(SignContextIndex(flags));
    column->cells[r] = negative != 0 ? 0 - magnitude : magnitude;
    q |= MarkRow<Coder::CAUSAL>(coder.workspace, column, r, negative);
}

// The rows to code one after the other (lowest first), rather than a test
// per row that the predictor misses; a row that becomes significant adds
// the open row below it, which comes next.
template <typename Coder, typename P>
KORVAX_ALWAYS_INLINE void SignificanceDecode(Coder& coder, const P& pass)
{
    const uint32_t magnitude = static_cast<uint32_t>(NewMagnitude(pass.p));
    ForEachSignificanceColumn(
        coder.workspace,
        [&](StripeColumn* column, uint64_t& q, uint64_t& candidates, uint64_t open) KORVAX_INLINE_LAMBDA {
            do {
                // Candidates sit at bit 8 of their rows.
                const int32_t shift = __builtin_ctzll(candidates) & ~15;
                candidates &= candidates - 1;
                const uint32_t flags = static_cast<uint32_t>(q >> shift) & 0xFFFF;
                if (coder.CodeUnbranched(P::ZeroCoding(flags)) != 0) {
                    DecodeNewSignificantAt(coder, column, q, shift, flags, magnitude);
                    // The row below (none below row 3: the bit shifts out).
                    candidates |= open & ((uint64_t{0x100} << 16) << shift);
                }
                q |= uint64_t{FLAG_VISITED} << shift;
            } while (candidates != 0);
        });
}
template <typename Coder, typename P>
KORVAX_ALWAYS_INLINE void RefinementDecode(Coder& coder, const P& pass)
{
    // Half the bit-plane's step; at bit-plane 0 a 1 leaves the magnitude
    // and a 0 lowers it by one.
    const int32_t up = (1 << pass.p) >> 1;
    const int32_t down = pass.p > 0 ? -up : -1;
    ForEachRefinedColumn(coder.workspace, [&](StripeColumn* column) KORVAX_INLINE_LAMBDA {
        const uint64_t q = column->flags;
        // The refined rows one after the other, rather than a test per row
        // that the predictor misses; their contexts come from the flags as
        // they were (the pass changes only each row's own FLAG_REFINED).
        uint64_t rows = RefinedRows(q);
        column->flags = q | (rows << 1);
        static_assert(FLAG_REFINED == FLAG_SIGNIFICANT << 1);
        while (rows != 0) {
            const int32_t shift = __builtin_ctzll(rows) & ~15;
            rows &= rows - 1;
            const uint32_t flags = static_cast<uint32_t>(q >> shift) & 0xFFFF;
            // The decision moves the value away from zero by the step of a
            // 1, or towards it by that of a 0, without a branch on it or on
            // the value's sign.
            const int32_t bit = static_cast<int32_t>(coder.CodeUnbranched(RefinementContextOf(flags)));
            const int32_t step = down + ((up - down) & -bit);
            uint32_t& cell = column->cells[shift >> 4];
            const int32_t value = static_cast<int32_t>(cell);
            const int32_t sign = value >> 31;
            cell = static_cast<uint32_t>(value + ((step ^ sign) - sign));
        }
    });
}

template <int32_t R, typename Coder, typename P>
KORVAX_ALWAYS_INLINE void CleanupRowDecode(Coder& coder, const P&, StripeColumn* column, uint64_t& q,
                                           uint32_t magnitude)
{
    const uint32_t flags = Row(q, R);
    if ((flags & (FLAG_SIGNIFICANT | FLAG_VISITED | FLAG_OUTSIDE)) != 0) return;
    if (coder.Code(P::ZeroCoding(flags)) != 0)
        DecodeNewSignificant<R>(coder, column, q, magnitude);
}

template <int32_t First, typename Coder, typename P>
KORVAX_ALWAYS_INLINE void CleanupRowsDecode(Coder& coder, const P& pass, StripeColumn* column, uint64_t& q,
                                            uint32_t magnitude)
{
    if constexpr (First <= 0) CleanupRowDecode<0>(coder, pass, column, q, magnitude);
    if constexpr (First <= 1) CleanupRowDecode<1>(coder, pass, column, q, magnitude);
    if constexpr (First <= 2) CleanupRowDecode<2>(coder, pass, column, q, magnitude);
    if constexpr (First <= 3) CleanupRowDecode<3>(coder, pass, column, q, magnitude);
}

template <int32_t R, typename Coder, typename P>
KORVAX_ALWAYS_INLINE void AfterRunDecode(Coder& coder, const P& pass, StripeColumn* column, uint64_t& q,
                                         uint32_t magnitude)
{
    DecodeNewSignificant<R>(coder, column, q, magnitude);
    CleanupRowsDecode<R + 1>(coder, pass, column, q, magnitude);
}

template <typename Coder, typename P>
KORVAX_ALWAYS_INLINE void CleanupDecode(Coder& coder, const P& pass)
{
    const uint32_t magnitude = static_cast<uint32_t>(NewMagnitude(pass.p));
    ForEachColumn(coder.workspace, [&](StripeColumn* column) KORVAX_INLINE_LAMBDA {
        uint64_t q = column->flags;
        if ((q & RUN_LENGTH_MASK) == 0) {
            if (coder.Code(CONTEXT_RUN_LENGTH) == 0) return;
            uint32_t r = coder.CodeUnbranched(CONTEXT_UNIFORM) << 1;
            r |= coder.CodeUnbranched(CONTEXT_UNIFORM);
            switch (r) {
            case 0: AfterRunDecode<0>(coder, pass, column, q, magnitude); break;
            case 1: AfterRunDecode<1>(coder, pass, column, q, magnitude); break;
            case 2: AfterRunDecode<2>(coder, pass, column, q, magnitude); break;
            default: AfterRunDecode<3>(coder, pass, column, q, magnitude); break;
            }
            column->flags = q;
            return;
        }
        // The open rows one after the other, as in the significance pass;
        // a new significant row changes only the contexts of the others.
        uint64_t rows = OpenRows(q);
        while (rows != 0) {
            const int32_t shift = __builtin_ctzll(rows) & ~15;
            rows &= rows - 1;
            const uint32_t flags = static_cast<uint32_t>(q >> shift) & 0xFFFF;
            if (coder.Code(P::ZeroCoding(flags)) != 0) DecodeNewSignificantAt(coder, column, q, shift, flags, magnitude);
        }
        column->flags = q & ~ALL_VISITED;
    });
}


// Runs one pass with the coder's registers and contexts in locals.
template <typename Coder = MqEncoderLocal, typename Body>
KORVAX_ALWAYS_INLINE int32_t RunEncoding(MqCoder& mq, BlockWorkspace& workspace, Body body)
{
    MqReserve(mq, MQ_PASS_BYTES);
    ContextCopy contexts(mq);
    Coder coder(contexts, mq, workspace);
    const int32_t total = body(coder);
    coder.Finish();
    return total;
}

template <typename Coder = MqDecoderLocal, typename Body>
KORVAX_ALWAYS_INLINE void RunDecoding(MqCoder& mq, BlockWorkspace& workspace, Body body)
{
    ContextCopy contexts(mq);
    Coder coder(contexts, mq, workspace);
    body(coder);
    coder.Finish();
}

}  // namespace
}  // namespace korvax
