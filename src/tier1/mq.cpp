// The MQ coder's state table and the plain operations.
#include "tier1/mq.h"

#include <algorithm>
#include <cstring>

namespace korvax {
namespace {

// ISO/IEC 15444-1 Table C.2: Qe, NMPS, NLPS and SWITCH of the 47 states.
struct QeState {
    uint32_t qe;
    uint8_t nmps;
    uint8_t nlps;
    uint8_t switch_mps;
};

constexpr QeState TABLE_C2[MQ_STATE_COUNT] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},
    {0x0521, 5, 29, 0},  {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},
    {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0}, {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0},
    {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1}, {0x5401, 16, 14, 0},
    {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0},
    {0x1C01, 25, 22, 0}, {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0},
    {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0}, {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0},
    {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0}, {0x02A1, 36, 33, 0},
    {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0},
    {0x0005, 45, 42, 0}, {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

// Row 2s + m holds state s with MPS m; an LPS in a switching state moves to
// the other MPS sense of NLPS(s).
constexpr MqStateTable BuildStateRows(const MqStateTable* table)
{
    MqStateTable built{};
    for (int32_t s = 0; s < MQ_STATE_COUNT; ++s) {
        for (uint32_t m = 0; m < 2; ++m) {
            const QeState& row = TABLE_C2[s];
            const uint32_t lps_mps = row.switch_mps != 0 ? 1 - m : m;
            MqState& state = built.rows[2 * s + m];
            state.qe = row.qe;
            state.mps = m;
            state.next_if_mps = &table->rows[2 * row.nmps + m];
            state.next_if_lps = &table->rows[2 * row.nlps + lps_mps];
        }
    }
    return built;
}

// Room for a 64 x 64 block at the usual rates before the first growth.
constexpr size_t FIRST_OUTPUT_SIZE = size_t{32} << 10;

}  // namespace

constexpr MqStateTable MQ_STATES = BuildStateRows(&MQ_STATES);

const MqState** MqContextSlots(MqCoder& mq) { return mq.contexts; }

void MqResetContexts(MqCoder& mq)
{
    for (const MqState*& slot : mq.contexts) slot = &MQ_STATES.rows[0];
}

void MqSetContextState(MqCoder& mq, int32_t context, int32_t mps, int32_t state)
{
    mq.contexts[context] = &MQ_STATES.rows[2 * state + mps];
}

MqEncoderRegisters MqTakeEncoder(const MqCoder& mq)
{
    return {mq.interval_a, mq.code_c, mq.count_ct, mq.byte_ptr};
}

void MqPutEncoder(MqCoder& mq, const MqEncoderRegisters& r)
{
    mq.interval_a = r.a;
    mq.code_c = r.c;
    mq.count_ct = r.ct;
    mq.byte_ptr = r.bp;
}

MqDecoderRegisters MqTakeDecoder(const MqCoder& mq) { return {mq.interval_a, mq.code_c, mq.count_ct, mq.byte_ptr}; }

void MqPutDecoder(MqCoder& mq, const MqDecoderRegisters& r)
{
    mq.interval_a = r.a;
    mq.code_c = r.c;
    mq.count_ct = r.ct;
    // The decoder only reads through byte_ptr; it points into mq.input.
    mq.byte_ptr = const_cast<uint8_t*>(r.bp);
}

namespace {

// Grows the scratch to at least size bytes, keeping the used ones.
void GrowOutput(MqCoder& mq, size_t size, size_t used)
{
    std::unique_ptr<uint8_t[]> grown(new uint8_t[size]);
    if (used > 0) std::memcpy(grown.get(), mq.output.get(), used);
    mq.output = std::move(grown);
    mq.output_size = size;
}

}  // namespace

void MqReserve(MqCoder& mq, size_t bytes)
{
    // Room after the byte at byte_ptr, which a byte-out may still change.
    const size_t used = static_cast<size_t>(mq.byte_ptr - mq.output.get()) + 1;
    if (mq.output_size - used >= bytes) return;
    GrowOutput(mq, std::max({FIRST_OUTPUT_SIZE, 2 * mq.output_size, used + bytes}), used);
    uint8_t* base = mq.output.get();
    mq.byte_ptr = base + (used - 1);
    mq.buffer_start = base + 1;
    mq.output_end = base + mq.output_size;
}

void MqStartEncoding(MqCoder& mq, uint8_t byte_before)
{
    if (mq.output_size < FIRST_OUTPUT_SIZE) GrowOutput(mq, FIRST_OUTPUT_SIZE, 0);
    uint8_t* base = mq.output.get();
    base[0] = byte_before;
    mq.buffer_start = base + 1;
    mq.output_end = base + mq.output_size;
    mq.byte_ptr = base;
    mq.interval_a = 0x8000;
    mq.code_c = 0;
    mq.count_ct = byte_before == 0xFF ? 13 : 12;
}

void MqFlush(MqCoder& mq)
{
    MqReserve(mq, MQ_DECISION_BYTES);
    MqEncoderRegisters r = MqTakeEncoder(mq);
    // SETBITS: as many 1-bits as the interval allows.
    const uint32_t top = r.c + r.a;
    r.c |= 0xFFFF;
    if (r.c >= top) r.c -= 0x8000;
    r.c <<= r.ct;
    MqByteOut(r);
    r.c <<= r.ct;
    MqByteOut(r);
    // A final 0xFF stays in the buffer but is not counted.
    if (*r.bp != 0xFF) ++r.bp;
    MqPutEncoder(mq, r);
}

int32_t MqBytesWritten(const MqCoder& mq) { return static_cast<int32_t>(mq.byte_ptr - mq.buffer_start); }

MqSnapshot MqTakeSnapshot(const MqCoder& mq)
{
    MqSnapshot snapshot;
    snapshot.a = mq.interval_a;
    snapshot.c = mq.code_c;
    snapshot.ct = mq.count_ct;
    snapshot.written = MqBytesWritten(mq);
    for (int32_t i = 0; i < MQ_CONTEXT_SLOTS; ++i)
        snapshot.rows[i] = static_cast<uint8_t>(mq.contexts[i] - MQ_STATES.rows);
    return snapshot;
}

int32_t MqSnapshotBytes(const MqSnapshot& snapshot) { return snapshot.written + 2; }

const uint8_t* MqSnapshotStart(const MqCoder& mq) { return mq.buffer_start - 1; }

void MqResumeEncoding(MqCoder& mq, const MqSnapshot& snapshot, const uint8_t* bytes)
{
    MqStartEncoding(mq, 0);
    const int32_t count = MqSnapshotBytes(snapshot);
    MqReserve(mq, static_cast<size_t>(count));
    uint8_t* base = mq.buffer_start - 1;
    std::memcpy(base, bytes, static_cast<size_t>(count));
    mq.byte_ptr = base + (count - 1);
    mq.interval_a = snapshot.a;
    mq.code_c = snapshot.c;
    mq.count_ct = snapshot.ct;
    for (int32_t i = 0; i < MQ_CONTEXT_SLOTS; ++i) mq.contexts[i] = &MQ_STATES.rows[snapshot.rows[i] % MQ_TABLE_ROWS];
}

void MqRestartEncoding(MqCoder& mq)
{
    --mq.byte_ptr;  // the last counted byte, or the byte before the buffer
    mq.interval_a = 0x8000;
    mq.code_c = 0;
    mq.count_ct = 12;
}

void MqFlushPredictable(MqCoder& mq)
{
    MqReserve(mq, MQ_DECISION_BYTES);
    MqEncoderRegisters r = MqTakeEncoder(mq);
    // The bits of C from the next byte down to bit 15, the top of the
    // smallest interval: 12 - CT of them.
    int32_t k = 12 - r.ct;
    while (k > 0) {
        r.c <<= r.ct;
        MqByteOut(r);
        k -= r.ct;
    }
    if (*r.bp != 0xFF) ++r.bp;
    MqPutEncoder(mq, r);
}

void MqStartRaw(MqCoder& mq)
{
    --mq.byte_ptr;
    mq.code_c = 0;
    mq.count_ct = 8;
}

void MqFlushRaw(MqCoder& mq)
{
    MqReserve(mq, 1);
    MqEncoderRegisters r = MqTakeEncoder(mq);
    // ct bits are free in the byte being filled; all of them when no bit
    // is pending.
    const int32_t free_bits = *r.bp == 0xFF ? 7 : 8;
    if (r.ct != free_bits)
        for (int32_t n = r.ct; n > 0; --n) RawPutBit(r, 0);
    if (*r.bp != 0xFF) ++r.bp;
    MqPutEncoder(mq, r);
}

int32_t MqRawBytesWritten(const MqCoder& mq)
{
    const int32_t free_bits = *mq.byte_ptr == 0xFF ? 7 : 8;
    return static_cast<int32_t>(mq.byte_ptr - mq.buffer_start) + 1 + (mq.count_ct != free_bits ? 1 : 0);
}

RawDecoderRegisters MqTakeRawDecoder(const MqCoder& mq) { return {mq.code_c, mq.count_ct, mq.byte_ptr, mq.input_end}; }

void MqPutRawDecoder(MqCoder& mq, const RawDecoderRegisters& r)
{
    mq.code_c = r.c;
    mq.count_ct = r.ct;
    mq.byte_ptr = const_cast<uint8_t*>(r.bp);
}

const uint8_t* MqOutput(const MqCoder& mq) { return mq.buffer_start; }

void MqStartDecoding(MqCoder& mq, const uint8_t* input, int32_t length)
{
    const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    if (mq.input.size() < n + 2) mq.input.resize(std::max(n + 2, 2 * mq.input.size()));
    uint8_t* copy = mq.input.data();
    if (n > 0) std::memcpy(copy, input, n);
    copy[n] = 0xFF;
    copy[n + 1] = 0xFF;
    mq.buffer_start = copy;
    mq.input_end = copy + n;
    // INITDEC; with no input the first byte reads as 0xFF (the padding).
    MqDecoderRegisters r{0, static_cast<uint32_t>(copy[0]) << 16, 0, copy};
    MqByteIn(r);
    r.c <<= 7;
    r.ct -= 7;
    r.a = 0x8000;
    MqPutDecoder(mq, r);
}

void MqStartRawDecoding(MqCoder& mq, const uint8_t* input, int32_t length)
{
    MqStartDecoding(mq, input, length);
    mq.byte_ptr = mq.buffer_start;
    mq.code_c = 0;
    mq.count_ct = 0;
}

}  // namespace korvax
