// The MQ arithmetic coder of ISO/IEC 15444-1 Annex C: a binary adaptive
// coder whose contexts step through the 47 probability states of Table C.2.
//
// The state table has 94 rows: state s with MPS m is row 2s + m, so a
// context is a single pointer to a row and the MPS switch of an LPS is just
// the move to the next row.
//
// The operations on a coder (start, flush, ...) work on its registers in
// place; the coding passes take the registers into locals (MqTakeEncoder /
// MqTakeDecoder), code with the inline MqEncodeWith / MqDecodeWith and put
// them back at the end of the pass.
//
// Encoding writes into the coder's own growable scratch, whose byte before
// the first output byte takes part in the start (it is read, and could take
// a carry, but is never output). The scratch grows before a stretch of
// decisions (MqReserve), never inside it: a decision adds at most
// MQ_DECISION_BYTES bytes, so the register form needs neither the end of
// the scratch nor the coder at hand. Decoding reads a copy of the segment that
// ends in two 0xFF bytes, which makes the byte input of Annex C feed 1-bits
// past the end without any test of the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Sanitizer builds leave inlining to the compiler (KORVAX_NO_FORCED_INLINE):
// the forced inlining of the unrolled passes, instrumented, compiles for
// many minutes, with the same checks either way.
#if defined(__GNUC__) && !defined(KORVAX_NO_FORCED_INLINE)
#define KORVAX_ALWAYS_INLINE inline __attribute__((always_inline))
// For lambdas, after the parameter list.
#define KORVAX_INLINE_LAMBDA __attribute__((always_inline))
#else
#define KORVAX_ALWAYS_INLINE inline
#define KORVAX_INLINE_LAMBDA
#endif
#if defined(__GNUC__)
#define KORVAX_RARELY(condition) __builtin_expect(!!(condition), 0)
// A condition either way as often: the compiler selects (cmov) rather
// than branches.
#define KORVAX_EITHER_WAY(condition) __builtin_expect_with_probability(!!(condition), 1, 0.5)
#else
#define KORVAX_RARELY(condition) (condition)
#define KORVAX_EITHER_WAY(condition) (condition)
#endif

namespace korvax {

constexpr int32_t MQ_STATE_COUNT = 47;
constexpr int32_t MQ_TABLE_ROWS = 2 * MQ_STATE_COUNT;
constexpr int32_t MQ_CONTEXT_SLOTS = 32;

struct MqState {
    uint32_t qe;  // LPS probability estimate (16 bits)
    uint32_t mps;  // the more probable symbol of this row
    const MqState* next_if_mps;  // after an MPS that renormalised
    const MqState* next_if_lps;  // after an LPS
};

struct MqStateTable {
    MqState rows[MQ_TABLE_ROWS];
};

// Row 2s + m: state s of Table C.2 with MPS m.
extern const MqStateTable MQ_STATES;

struct MqCoder {
    const MqState* contexts[MQ_CONTEXT_SLOTS] = {};
    const uint8_t* input_end = nullptr;  // decoding: one past the segment's last byte
    uint8_t* buffer_start = nullptr;  // first output byte, or first input byte
    uint8_t* byte_ptr = nullptr;  // BP; the byte there is B
    int32_t count_ct = 0;  // CT
    uint32_t interval_a = 0;  // A
    uint32_t code_c = 0;  // C
    uint8_t* output_end = nullptr;  // encoding: end of the scratch
    // Encoding scratch; byte 0 is the byte before the codeword. Not
    // cleared when it grows: every byte is written before it is read.
    std::unique_ptr<uint8_t[]> output;
    size_t output_size = 0;
    // Decoding: the current segment followed by two 0xFF bytes.
    std::vector<uint8_t> input;
};

void MqResetContexts(MqCoder& mq);
void MqSetContextState(MqCoder& mq, int32_t context, int32_t mps, int32_t state);

// Starts a codeword in the coder's scratch; byte_before is the byte the
// start reads just before it (0 for a code-block, which gives CT = 12).
void MqStartEncoding(MqCoder& mq, uint8_t byte_before = 0);
// The most bytes one decision (or the flush) adds: a renormalisation shifts
// A at most 15 times, and a byte goes out at most every 7 shifts after the
// first.
constexpr size_t MQ_DECISION_BYTES = 3;
// Grows the scratch, when needed, so that bytes more bytes fit after the
// current one; the register form must not code more decisions than that
// room allows before the next reserve.
void MqReserve(MqCoder& mq, size_t bytes);
void MqFlush(MqCoder& mq);
// Final bytes so far; -1 before the first byte transfer, the codeword
// length after MqFlush.
int32_t MqBytesWritten(const MqCoder& mq);
// The first byte of the codeword (valid until the next MqStartEncoding).
const uint8_t* MqOutput(const MqCoder& mq);

void MqStartDecoding(MqCoder& mq, const uint8_t* input, int32_t length);

// --- Codeword segments of the code-block styles --------------------------
//
// With termination on every pass or the arithmetic-coder bypass a block's
// codeword is a sequence of segments, each terminated, written one after
// the other into the same scratch.

// Starts the next MQ codeword right after the bytes counted so far (the
// previous segment must be terminated). The byte before it is never 0xFF
// (a terminated segment does not end in one), so the count starts at 12.
void MqRestartEncoding(MqCoder& mq);
// The predictable termination of D.4.2: just enough bits of C that any
// continuation decodes the same decisions.
void MqFlushPredictable(MqCoder& mq);

// Raw (bypass) segments: bits most significant first, a 0 stuffed after
// every 0xFF byte. The registers are those of the MQ encoder: c collects
// the bits, ct counts the free ones, bp is the last byte written.
void MqStartRaw(MqCoder& mq);
// Pads the last byte with 0-bits; a final 0xFF is not counted (the decoder
// reads 1-bits past the end, which gives it back).
void MqFlushRaw(MqCoder& mq);
// Bytes counted so far, a byte with pending bits included.
int32_t MqRawBytesWritten(const MqCoder& mq);

// Decoding a raw segment: the segment is copied as for MqStartDecoding.
void MqStartRawDecoding(MqCoder& mq, const uint8_t* input, int32_t length);

// An encoder between two passes, to go on later exactly where it stopped:
// its registers, its count of final bytes and its context states. The
// bytes from the one before the codeword up to the pending one (written + 2
// of them, MqSnapshotBytes) are kept by the caller.
struct MqSnapshot {
    uint32_t a = 0;
    uint32_t c = 0;
    int32_t ct = 0;
    int32_t written = -1;  // MqBytesWritten
    uint8_t rows[MQ_CONTEXT_SLOTS] = {};  // each context's row of MQ_STATES
};
MqSnapshot MqTakeSnapshot(const MqCoder& mq);
// The bytes the snapshot needs back, and where they start in the scratch
// (the byte before the codeword).
int32_t MqSnapshotBytes(const MqSnapshot& snapshot);
const uint8_t* MqSnapshotStart(const MqCoder& mq);
// Starts the coder again in the state of the snapshot, with its bytes.
void MqResumeEncoding(MqCoder& mq, const MqSnapshot& snapshot, const uint8_t* bytes);
// The context slots, for the passes to pick their contexts from.
const MqState** MqContextSlots(MqCoder& mq);

// --- Register-level form used by the coding passes -------------------------

struct MqEncoderRegisters {
    uint32_t a;
    uint32_t c;
    int32_t ct;
    uint8_t* bp;
};

struct MqDecoderRegisters {
    uint32_t a;
    uint32_t c;
    int32_t ct;
    const uint8_t* bp;
};

struct RawDecoderRegisters {
    uint32_t c;  // the current byte
    int32_t ct;  // its bits not yet read
    const uint8_t* bp;  // the next byte
    const uint8_t* end;  // one past the segment
};

MqEncoderRegisters MqTakeEncoder(const MqCoder& mq);
void MqPutEncoder(MqCoder& mq, const MqEncoderRegisters& r);
MqDecoderRegisters MqTakeDecoder(const MqCoder& mq);
void MqPutDecoder(MqCoder& mq, const MqDecoderRegisters& r);
RawDecoderRegisters MqTakeRawDecoder(const MqCoder& mq);
void MqPutRawDecoder(MqCoder& mq, const RawDecoderRegisters& r);

// BYTEOUT of C.2.4 with bit stuffing after 0xFF and the carry into the
// pending byte, into the room MqReserve made.
KORVAX_ALWAYS_INLINE void MqByteOut(MqEncoderRegisters& r)
{
    if (KORVAX_RARELY(*r.bp == 0xFF)) {
        *++r.bp = static_cast<uint8_t>(r.c >> 20);
        r.c &= 0xFFFFF;
        r.ct = 7;
        return;
    }
    if (KORVAX_RARELY((r.c & 0x8000000) != 0)) {
        ++*r.bp;
        if (*r.bp == 0xFF) {
            r.c &= 0x7FFFFFF;
            *++r.bp = static_cast<uint8_t>(r.c >> 20);
            r.c &= 0xFFFFF;
            r.ct = 7;
            return;
        }
    }
    *++r.bp = static_cast<uint8_t>(r.c >> 19);
    r.c &= 0x7FFFF;
    r.ct = 8;
}

// RENORME: shifts A left until bit 15 is set, one byte out each time CT
// reaches 0; all shifts up to the next byte transfer happen at once.
KORVAX_ALWAYS_INLINE void MqRenormEncoder(MqEncoderRegisters& r)
{
    int32_t n = __builtin_clz(r.a) - 16;
    while (KORVAX_RARELY(n >= r.ct)) {
        r.a <<= r.ct;
        r.c <<= r.ct;
        n -= r.ct;
        MqByteOut(r);
    }
    r.a <<= n;
    r.c <<= n;
    r.ct -= n;
}

KORVAX_ALWAYS_INLINE void MqEncodeWith(MqEncoderRegisters& r, const MqState*& slot, uint32_t d)
{
    const MqState* s = slot;
    const uint32_t q = s->qe;
    r.a -= q;
    if (d == s->mps) {
        if ((r.a & 0x8000) != 0) {
            r.c += q;
            return;
        }
        if (r.a < q)
            r.a = q;
        else
            r.c += q;
        slot = s->next_if_mps;
        // A is now max(Qe, A - Qe) >= 0x4000: one shift renormalises it.
        r.a <<= 1;
        r.c <<= 1;
        if (KORVAX_RARELY(--r.ct == 0)) MqByteOut(r);
        return;
    }
    if (r.a < q)
        r.c += q;
    else
        r.a = q;
    slot = s->next_if_lps;
    MqRenormEncoder(r);
}

// MqEncodeWith for decisions whose MPS or LPS outcome the branch
// predictor cannot guess (refinement bits, signs, the significance pass):
// the sub-interval, the next row and the shift are selected rather than
// branched to, which costs more instructions but no misprediction; only a
// byte transfer branches.
KORVAX_ALWAYS_INLINE void MqEncodeSelect(MqEncoderRegisters& r, const MqState*& slot, uint32_t d)
{
    const MqState* s = slot;
    const uint32_t q = s->qe;
    const uint32_t lower = r.a - q;
    const MqState* next_if_mps = s->next_if_mps;
    const MqState* next_if_lps = s->next_if_lps;
    const bool lps = KORVAX_EITHER_WAY(d != s->mps);
    // The upper sub-interval (C + Qe, A - Qe) is kept for an MPS unless the
    // conditional exchange swaps it, and for an LPS only when it does. Its
    // addition to C is a mask: as a select the compiler branches there. The
    // next rows are loaded before they are selected, for the same reason.
    const uint32_t upper = 0 - static_cast<uint32_t>((lower >= q) != lps);
    const MqState* after_mps = KORVAX_EITHER_WAY(lower < 0x8000) ? next_if_mps : s;
    slot = lps ? next_if_lps : after_mps;
    r.c += q & upper;
    r.a = KORVAX_EITHER_WAY(upper != 0) ? lower : q;
    MqRenormEncoder(r);
}

// n decisions d in a row in one context: the stretch of MPS decisions that
// do not renormalise is coded at once, which gives the bytes of n
// MqEncodeWith calls.
KORVAX_ALWAYS_INLINE void MqEncodeRepeated(MqEncoderRegisters& r, const MqState*& slot, uint32_t d, uint32_t n)
{
    while (n != 0) {
        const MqState* s = slot;
        const uint32_t q = s->qe;
        if (d == s->mps && r.a - q >= 0x8000) {
            // A stays at or above 0x8000 for k more MPS decisions.
            uint32_t k = (r.a - 0x8000) / q;
            if (k > n) k = n;
            r.a -= k * q;
            r.c += k * q;
            n -= k;
            if (n == 0) return;
        }
        MqEncodeWith(r, slot, d);
        --n;
    }
}

// BYTEIN of C.3.4 over input that ends in two 0xFF bytes: at the end, or at
// 0xFF followed by a byte above 0x8F, it adds 1-bits and stays put.
KORVAX_ALWAYS_INLINE void MqByteIn(MqDecoderRegisters& r)
{
    if (*r.bp == 0xFF) {
        if (r.bp[1] > 0x8F) {
            r.c += 0xFF00;
            r.ct = 8;
        } else {
            ++r.bp;
            r.c += static_cast<uint32_t>(*r.bp) << 9;
            r.ct = 7;
        }
    } else {
        ++r.bp;
        r.c += static_cast<uint32_t>(*r.bp) << 8;
        r.ct = 8;
    }
}

// BYTEIN when CT is 0, two bytes at once where neither the byte last read
// nor the next one is 0xFF (then the second is plain data too): the second
// goes into the 8 bits of C below the first, which are 0 when CT is, and
// CT counts 16. The next byte is at most the first of the two 0xFF bytes
// after the segment, so the second is inside the copy. Half the byte
// inputs, and half their mispredicted tests of CT.
KORVAX_ALWAYS_INLINE void MqBytesIn(MqDecoderRegisters& r)
{
    if (r.bp[0] != 0xFF && r.bp[1] != 0xFF) {
        r.c += (static_cast<uint32_t>(r.bp[1]) << 8) | r.bp[2];
        r.bp += 2;
        r.ct = 16;
        return;
    }
    MqByteIn(r);
}

// RENORMD: byte input whenever CT is 0 before a shift.
KORVAX_ALWAYS_INLINE void MqRenormDecoder(MqDecoderRegisters& r)
{
    int32_t n = __builtin_clz(r.a) - 16;
    while (KORVAX_RARELY(n > r.ct)) {
        r.a <<= r.ct;
        r.c <<= r.ct;
        n -= r.ct;
        MqBytesIn(r);
    }
    r.a <<= n;
    r.c <<= n;
    r.ct -= n;
}

KORVAX_ALWAYS_INLINE uint32_t MqDecodeWith(MqDecoderRegisters& r, const MqState*& slot)
{
    const MqState* s = slot;
    const uint32_t q = s->qe;
    uint32_t d;
    r.a -= q;
    if ((r.c >> 16) < q) {
        // LPS exchange
        if (r.a < q) {
            d = s->mps;
            slot = s->next_if_mps;
        } else {
            d = s->mps ^ 1;
            slot = s->next_if_lps;
        }
        r.a = q;
        MqRenormDecoder(r);
        return d;
    }
    r.c -= q << 16;
    if ((r.a & 0x8000) != 0) return s->mps;
    // MPS exchange
    if (r.a < q) {
        slot = s->next_if_lps;
        MqRenormDecoder(r);
        return s->mps ^ 1;
    }
    slot = s->next_if_mps;
    // Qe <= A < 0x8000 with A + Qe >= 0x8000: A >= 0x4000, one shift.
    if (KORVAX_RARELY(r.ct == 0)) MqBytesIn(r);
    r.a <<= 1;
    r.c <<= 1;
    --r.ct;
    return s->mps;
}

// MqDecodeWith without a branch on the decision: the exchanges and the
// next row are selected with masks, and A renormalises by its leading
// zeros (none after an MPS that does not need it). For decisions that are
// close to even (refinement, sign, the uniform context) or that change the
// context's state often (zero coding in the significance pass), where the
// branches of MqDecodeWith are mispredicted about a third of the time: a
// pass that branches on such a decision misses once, not in every branch
// of the coder. It costs a longer chain of dependent instructions, which
// does not pay for the skewed decisions of the clean-up pass.
KORVAX_ALWAYS_INLINE uint32_t MqDecodeUnbranched(MqDecoderRegisters& r, const MqState*& slot)
{
    const MqState* s = slot;
    const uint32_t q = s->qe;
    const uint32_t a = r.a - q;
    // All ones when C is below Qe: the LPS sub-interval (or the exchanged
    // MPS) was decoded, A becomes Qe and C stays.
    const uint32_t lower = 0 - static_cast<uint32_t>((r.c >> 16) < q);
    const uint32_t exchange = a < q ? 1 : 0;
    const uint32_t lps = (lower & 1) ^ exchange;
    r.a = (q & lower) | (a & ~lower);
    r.c -= (q << 16) & ~lower;
    // An LPS moves to the LPS row, an MPS that renormalises to the MPS row,
    // an MPS that does not stays.
    const MqState* next = lps != 0 ? s->next_if_lps : s->next_if_mps;
    slot = r.a < 0x8000 ? next : s;
    const uint32_t d = s->mps ^ lps;
    MqRenormDecoder(r);
    return d;
}

// One raw bit; a full byte goes out, and after a 0xFF byte the next one
// takes only 7 bits.
// Like the MQ decisions, into the room MqReserve made (a raw bit adds at
// most one byte).
KORVAX_ALWAYS_INLINE void RawPutBit(MqEncoderRegisters& r, uint32_t bit)
{
    r.c = (r.c << 1) | bit;
    if (--r.ct != 0) return;
    *++r.bp = static_cast<uint8_t>(r.c);
    r.ct = r.c == 0xFF ? 7 : 8;
    r.c = 0;
}

// One raw bit; 1-bits past the end of the segment.
KORVAX_ALWAYS_INLINE uint32_t RawGetBit(RawDecoderRegisters& r)
{
    if (r.ct == 0) {
        const bool stuffed = r.c == 0xFF;
        r.c = r.bp < r.end ? *r.bp++ : 0xFF;
        r.ct = stuffed ? 7 : 8;
    }
    --r.ct;
    return (r.c >> r.ct) & 1;
}

}  // namespace korvax
