// The MQ coder against the Annex C model: state table, byte output with
// carries and stuffing, flushing, and decoding of short or damaged input.
#include "tier1/mq.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tier1_reference.h"

namespace korvax {
namespace {

using reference::MqDecoderModel;
using reference::MqEncoderModel;
using reference::TABLE_C2;

const MqState* Row(int32_t index) { return &MQ_STATES.rows[index]; }

// One decision in context cx through the register form, as the passes code
// them.
void Encode(MqCoder& mq, int32_t cx, int32_t decision)
{
    MqReserve(mq, MQ_DECISION_BYTES);
    MqEncoderRegisters r = MqTakeEncoder(mq);
    MqEncodeWith(r, MqContextSlots(mq)[cx], static_cast<uint32_t>(decision));
    MqPutEncoder(mq, r);
}

int32_t Decode(MqCoder& mq, int32_t cx)
{
    MqDecoderRegisters r = MqTakeDecoder(mq);
    const uint32_t d = MqDecodeWith(r, MqContextSlots(mq)[cx]);
    MqPutDecoder(mq, r);
    return static_cast<int32_t>(d);
}

TEST(MqStateTable, EveryRowFollowsTableC2)
{
    for (int32_t s = 0; s < MQ_STATE_COUNT; ++s) {
        for (int32_t m = 0; m < 2; ++m) {
            SCOPED_TRACE(testing::Message() << "state " << s << " mps " << m);
            const MqState& row = MQ_STATES.rows[2 * s + m];
            EXPECT_EQ(row.qe, TABLE_C2[s].qe);
            EXPECT_EQ(row.mps, static_cast<uint32_t>(m));
            EXPECT_EQ(row.next_if_mps, Row(2 * TABLE_C2[s].nmps + m));
            const int32_t lps_mps = TABLE_C2[s].switch_mps == 1 ? 1 - m : m;
            EXPECT_EQ(row.next_if_lps, Row(2 * TABLE_C2[s].nlps + lps_mps));
        }
    }
}

TEST(MqStateTable, SwitchingAndTerminalRows)
{
    // State 0 switches the MPS on an LPS; state 46 (the uniform state)
    // never leaves itself.
    EXPECT_EQ(Row(0)->next_if_lps, Row(3));
    EXPECT_EQ(Row(1)->next_if_lps, Row(2));
    for (int32_t r : {92, 93}) {
        EXPECT_EQ(Row(r)->next_if_mps, Row(r));
        EXPECT_EQ(Row(r)->next_if_lps, Row(r));
        EXPECT_EQ(Row(r)->qe, 0x5601u);
    }
}

// A sequence of decisions over random contexts, each context with its own
// bias so that states move both ways.
struct DecisionSequence {
    std::vector<int32_t> contexts;
    std::vector<int32_t> bits;
};

DecisionSequence RandomDecisions(uint32_t seed, size_t count, int32_t num_contexts = 19)
{
    std::mt19937 rng(seed);
    std::vector<double> bias(static_cast<size_t>(num_contexts));
    for (double& b : bias) b = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    DecisionSequence seq;
    for (size_t i = 0; i < count; ++i) {
        const int32_t cx = std::uniform_int_distribution<int32_t>(0, num_contexts - 1)(rng);
        seq.contexts.push_back(cx);
        seq.bits.push_back(std::bernoulli_distribution(bias[static_cast<size_t>(cx)])(rng) ? 1 : 0);
    }
    return seq;
}

struct Encoded {
    std::vector<uint8_t> bytes;  // the counted codeword
    uint8_t after = 0;  // the byte after it in the scratch
};

Encoded EncodeWithCodec(const DecisionSequence& seq, uint8_t before = 0)
{
    MqCoder mq;
    MqResetContexts(mq);
    MqStartEncoding(mq, before);
    for (size_t i = 0; i < seq.bits.size(); ++i) Encode(mq, seq.contexts[i], seq.bits[i]);
    MqFlush(mq);
    const int32_t n = MqBytesWritten(mq);
    Encoded out;
    out.bytes.assign(MqOutput(mq), MqOutput(mq) + n);
    out.after = MqOutput(mq)[n];
    return out;
}

MqEncoderModel EncodeWithModel(const DecisionSequence& seq, uint8_t before = 0)
{
    MqEncoderModel model;
    model.Start(before);
    for (size_t i = 0; i < seq.bits.size(); ++i) model.Encode(seq.contexts[i], seq.bits[i]);
    model.Flush();
    return model;
}

std::vector<int32_t> DecodeWithCodec(const std::vector<uint8_t>& bytes, const DecisionSequence& seq)
{
    MqCoder mq;
    MqResetContexts(mq);
    MqStartDecoding(mq, bytes.empty() ? nullptr : bytes.data(), static_cast<int32_t>(bytes.size()));
    std::vector<int32_t> bits;
    for (int32_t cx : seq.contexts) bits.push_back(Decode(mq, cx));
    return bits;
}

std::vector<int32_t> DecodeWithModel(const std::vector<uint8_t>& bytes, const DecisionSequence& seq)
{
    MqDecoderModel model;
    model.Start(bytes.data(), bytes.size());
    std::vector<int32_t> bits;
    for (int32_t cx : seq.contexts) bits.push_back(model.Decode(cx));
    return bits;
}

TEST(MqCoder, RandomSequencesMatchTheModelAndRoundTrip)
{
    struct Case {
        uint32_t seed;
        size_t count;
        int32_t contexts;
    };
    // The long equiprobable-ish runs make the scratch grow several times.
    const Case cases[] = {{1, 1, 19}, {2, 10, 19}, {3, 1000, 19}, {4, 50000, 19}, {5, 400000, 1},
                          {6, 200000, 32}, {7, 3, 2}, {8, 100000, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed);
        const DecisionSequence seq = RandomDecisions(c.seed, c.count, c.contexts);
        const Encoded codec = EncodeWithCodec(seq);
        const MqEncoderModel model = EncodeWithModel(seq);
        ASSERT_EQ(static_cast<int32_t>(codec.bytes.size()), model.BytesWritten());
        ASSERT_EQ(codec.bytes, model.Codeword(model.BytesWritten()));
        EXPECT_EQ(DecodeWithCodec(codec.bytes, seq), seq.bits);
        EXPECT_EQ(DecodeWithModel(codec.bytes, seq), seq.bits);
    }
}

TEST(MqCoder, RegisterFormMatchesThePlainOperations)
{
    MqCoder mq;
    const DecisionSequence seq = RandomDecisions(11, 20000);
    const Encoded plain = EncodeWithCodec(seq);

    MqResetContexts(mq);
    MqStartEncoding(mq, 0);
    // The register form codes into the room reserved before it.
    MqReserve(mq, seq.bits.size() * MQ_DECISION_BYTES);
    MqEncoderRegisters r = MqTakeEncoder(mq);
    const MqState** slots = MqContextSlots(mq);
    for (size_t i = 0; i < seq.bits.size(); ++i)
        MqEncodeWith(r, slots[seq.contexts[i]], static_cast<uint32_t>(seq.bits[i]));
    MqPutEncoder(mq, r);
    MqFlush(mq);
    EXPECT_EQ(std::vector<uint8_t>(MqOutput(mq), MqOutput(mq) + MqBytesWritten(mq)), plain.bytes);

    MqResetContexts(mq);
    MqStartDecoding(mq, plain.bytes.data(), static_cast<int32_t>(plain.bytes.size()));
    MqDecoderRegisters d = MqTakeDecoder(mq);
    std::vector<int32_t> bits;
    for (int32_t cx : seq.contexts) bits.push_back(static_cast<int32_t>(MqDecodeWith(d, slots[cx])));
    MqPutDecoder(mq, d);
    EXPECT_EQ(bits, seq.bits);
}

TEST(MqCoder, SelectFormCodesLikeTheModel)
{
    // The select form alone, and mixed with the branching form decision by
    // decision as the passes mix them; the biased contexts reach the
    // exchanges, the MPS switches and the renormalisations of several bytes.
    struct Case {
        uint32_t seed;
        size_t count;
        int32_t contexts;
        bool mixed;
    };
    const Case cases[] = {{21, 60000, 19, false}, {22, 60000, 19, true}, {23, 200000, 1, true}, {24, 5000, 32, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed);
        const DecisionSequence seq = RandomDecisions(c.seed, c.count, c.contexts);
        MqCoder mq;
        MqResetContexts(mq);
        MqStartEncoding(mq, 0);
        MqReserve(mq, seq.bits.size() * MQ_DECISION_BYTES);
        MqEncoderRegisters r = MqTakeEncoder(mq);
        const MqState** slots = MqContextSlots(mq);
        for (size_t i = 0; i < seq.bits.size(); ++i) {
            const uint32_t d = static_cast<uint32_t>(seq.bits[i]);
            if (c.mixed && i % 3 == 0)
                MqEncodeWith(r, slots[seq.contexts[i]], d);
            else
                MqEncodeSelect(r, slots[seq.contexts[i]], d);
        }
        MqPutEncoder(mq, r);
        MqFlush(mq);
        const MqEncoderModel model = EncodeWithModel(seq);
        EXPECT_EQ(std::vector<uint8_t>(MqOutput(mq), MqOutput(mq) + MqBytesWritten(mq)),
                  model.Codeword(model.BytesWritten()));
    }
}

TEST(MqCoder, RepeatedDecisionsCodeLikeSingleOnes)
{
    MqCoder mq;
    // Runs of one decision in one context, between random decisions in
    // others, from every state the run context passes through.
    std::mt19937 rng(61);
    MqEncoderModel model;
    model.Start();
    MqResetContexts(mq);
    MqStartEncoding(mq, 0);
    constexpr int32_t STEPS = 3000;
    constexpr uint32_t LONGEST_RUN = 40;
    MqReserve(mq, size_t{STEPS} * LONGEST_RUN * MQ_DECISION_BYTES);
    MqEncoderRegisters r = MqTakeEncoder(mq);
    const MqState** slots = MqContextSlots(mq);
    for (int32_t step = 0; step < STEPS; ++step) {
        const int32_t cx = std::uniform_int_distribution<int32_t>(0, 3)(rng);
        const uint32_t d = std::bernoulli_distribution(0.2)(rng) ? 1 : 0;
        const uint32_t n = std::uniform_int_distribution<uint32_t>(0, LONGEST_RUN)(rng);
        MqEncodeRepeated(r, slots[cx], d, n);
        for (uint32_t i = 0; i < n; ++i) model.Encode(cx, static_cast<int32_t>(d));
    }
    MqPutEncoder(mq, r);
    MqFlush(mq);
    model.Flush();
    EXPECT_EQ(std::vector<uint8_t>(MqOutput(mq), MqOutput(mq) + MqBytesWritten(mq)),
              model.Codeword(model.BytesWritten()));
}

TEST(MqCoder, CountStartsAt12Or13AndNothingIsCountedBeforeTheFirstByte)
{
    MqCoder mq;
    MqResetContexts(mq);
    MqStartEncoding(mq, 0);
    EXPECT_EQ(mq.count_ct, 12);
    EXPECT_EQ(MqBytesWritten(mq), -1);
    // An MPS renormalises by one bit at most: eleven of them leave CT above
    // zero, so no byte has been transferred yet.
    for (int32_t i = 0; i < 11; ++i) Encode(mq, 0, 0);
    EXPECT_EQ(MqBytesWritten(mq), -1);

    MqStartEncoding(mq, 0xFF);
    EXPECT_EQ(mq.count_ct, 13);
    // After a 0xFF the start behaves as after a stuffed byte; compare with
    // the model started the same way.
    const DecisionSequence seq = RandomDecisions(21, 3000);
    const Encoded codec = EncodeWithCodec(seq, 0xFF);
    const MqEncoderModel model = EncodeWithModel(seq, 0xFF);
    EXPECT_EQ(codec.bytes, model.Codeword(model.BytesWritten()));
}

TEST(MqCoder, CarryIntoAPendingByteThatBecomes0xFF)
{
    // Search sequences until the model sees a carry turn the pending byte
    // into 0xFF; the codec must then stuff exactly as the model does.
    int32_t found = 0;
    for (uint32_t seed = 100; seed < 3000 && found < 5; ++seed) {
        const DecisionSequence seq = RandomDecisions(seed, 400, 3);
        const MqEncoderModel model = EncodeWithModel(seq);
        if (model.carries_into_ff == 0) continue;
        ++found;
        const Encoded codec = EncodeWithCodec(seq);
        ASSERT_EQ(codec.bytes, model.Codeword(model.BytesWritten())) << "seed " << seed;
        // After every 0xFF the next byte carries 7 bits only.
        for (size_t i = 0; i + 1 < codec.bytes.size(); ++i)
            if (codec.bytes[i] == 0xFF) {
                EXPECT_LT(codec.bytes[i + 1], 0x80) << "seed " << seed;
            }
        EXPECT_EQ(DecodeWithCodec(codec.bytes, seq), seq.bits);
    }
    EXPECT_GT(found, 0);
}

TEST(MqCoder, AFinal0xFFStaysInTheBufferButIsNotCounted)
{
    int32_t found = 0;
    for (uint32_t seed = 5000; seed < 30000 && found < 3; ++seed) {
        const DecisionSequence seq = RandomDecisions(seed, 20, 2);
        const Encoded codec = EncodeWithCodec(seq);
        if (codec.after != 0xFF) continue;
        ++found;
        const MqEncoderModel model = EncodeWithModel(seq);
        EXPECT_EQ(static_cast<int32_t>(codec.bytes.size()), model.BytesWritten());
        EXPECT_EQ(model.bytes[model.bp], 0xFF);
        EXPECT_TRUE(codec.bytes.empty() || codec.bytes.back() != 0xFF);
        EXPECT_EQ(DecodeWithCodec(codec.bytes, seq), seq.bits);
    }
    EXPECT_GT(found, 0);
}

TEST(MqDecoder, AnEmptySegmentReadsAsAll0xFF)
{
    const DecisionSequence seq = RandomDecisions(31, 2000);
    const std::vector<int32_t> from_nothing = DecodeWithCodec({}, seq);
    EXPECT_EQ(from_nothing, DecodeWithCodec(std::vector<uint8_t>(64, 0xFF), seq));
    EXPECT_EQ(from_nothing, DecodeWithModel({}, seq));
}

TEST(MqDecoder, TruncatedSegmentsDecodeLikeTheModel)
{
    const DecisionSequence seq = RandomDecisions(41, 5000);
    const Encoded full = EncodeWithCodec(seq);
    const size_t n = full.bytes.size();
    // The bytes counted after each decision, plus 3, is the rate a pass
    // ending there is given; decoding from that many bytes must be right.
    std::vector<int32_t> counted;
    MqEncoderModel model;
    model.Start();
    for (size_t i = 0; i < seq.bits.size(); ++i) {
        model.Encode(seq.contexts[i], seq.bits[i]);
        counted.push_back(model.BytesWritten());
    }
    for (size_t length : {size_t{0}, size_t{1}, size_t{2}, n / 3, n / 2, n - 1}) {
        SCOPED_TRACE(testing::Message() << "length " << length);
        // An exact-size copy, so that a read past its end is caught.
        const std::vector<uint8_t> cut(full.bytes.begin(), full.bytes.begin() + static_cast<ptrdiff_t>(length));
        const std::vector<int32_t> bits = DecodeWithCodec(cut, seq);
        EXPECT_EQ(bits, DecodeWithModel(cut, seq));
        size_t sure = 0;
        while (sure < counted.size() && counted[sure] + 3 <= static_cast<int32_t>(length)) ++sure;
        EXPECT_TRUE(std::equal(seq.bits.begin(), seq.bits.begin() + static_cast<ptrdiff_t>(sure), bits.begin()));
    }
}

// Decodes seq's contexts with both register-form decoders from the same
// start; they must agree in every decision, register and context row.
std::vector<int32_t> DecodeBothWays(const std::vector<uint8_t>& bytes, const DecisionSequence& seq)
{
    MqCoder branched;
    MqCoder unbranched;
    for (MqCoder* mq : {&branched, &unbranched}) {
        MqResetContexts(*mq);
        MqStartDecoding(*mq, bytes.empty() ? nullptr : bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    MqDecoderRegisters b = MqTakeDecoder(branched);
    MqDecoderRegisters u = MqTakeDecoder(unbranched);
    std::vector<int32_t> bits;
    for (size_t i = 0; i < seq.contexts.size(); ++i) {
        const int32_t cx = seq.contexts[i];
        const uint32_t d = MqDecodeWith(b, MqContextSlots(branched)[cx]);
        const uint32_t e = MqDecodeUnbranched(u, MqContextSlots(unbranched)[cx]);
        EXPECT_EQ(e, d) << "decision " << i;
        EXPECT_EQ(u.a, b.a) << "decision " << i;
        EXPECT_EQ(u.c, b.c) << "decision " << i;
        EXPECT_EQ(u.ct, b.ct) << "decision " << i;
        EXPECT_EQ(u.bp - unbranched.buffer_start, b.bp - branched.buffer_start) << "decision " << i;
        if (e != d) break;
        bits.push_back(static_cast<int32_t>(e));
    }
    for (int32_t cx = 0; cx < MQ_CONTEXT_SLOTS; ++cx)
        EXPECT_EQ(MqContextSlots(unbranched)[cx] - MQ_STATES.rows, MqContextSlots(branched)[cx] - MQ_STATES.rows);
    return bits;
}

TEST(MqDecoder, UnbranchedDecisionsAreThoseOfTheBranchedDecoder)
{
    // Codewords of skewed and even decisions (every exchange and state
    // change), cut short (1-bits past the end), and noise with 0xFF bytes
    // (stuffed bytes and markers).
    for (uint32_t seed : {21u, 22u, 23u}) {
        for (int32_t contexts : {1, 3, 19}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << contexts << " contexts");
            const DecisionSequence seq = RandomDecisions(seed, 20000, contexts);
            const Encoded codec = EncodeWithCodec(seq);
            EXPECT_EQ(DecodeBothWays(codec.bytes, seq), seq.bits);
            const std::vector<uint8_t> cut(codec.bytes.begin(), codec.bytes.begin() + static_cast<ptrdiff_t>(codec.bytes.size() / 2));
            EXPECT_EQ(DecodeBothWays(cut, seq), DecodeWithModel(cut, seq));
        }
    }
    std::mt19937 rng(24);
    for (int32_t trial = 0; trial < 20; ++trial) {
        std::vector<uint8_t> noise(300);
        for (uint8_t& byte : noise) {
            const uint32_t v = rng();
            byte = (v & 7) == 0 ? 0xFF : static_cast<uint8_t>(v >> 8);
        }
        const DecisionSequence seq = RandomDecisions(100 + static_cast<uint32_t>(trial), 5000, 4);
        EXPECT_EQ(DecodeBothWays(noise, seq), DecodeWithModel(noise, seq));
    }
}

TEST(MqDecoder, StuffedByteVersusMarker)
{
    MqCoder mq;
    struct Case {
        uint8_t second;
        int32_t advanced;  // bytes byte_ptr moved during the start
        int32_t count;
    };
    // 0xFF 0x8F: the 0x8F is a stuffed byte with 7 bits; 0xFF 0x90 is a
    // marker, where the input stops and 1-bits follow.
    for (const Case& c : {Case{0x8F, 1, 0}, Case{0x90, 0, 1}}) {
        SCOPED_TRACE(testing::Message() << "second byte " << int{c.second});
        const std::vector<uint8_t> input = {0xFF, c.second, 0x12, 0x34};
        MqResetContexts(mq);
        MqStartDecoding(mq, input.data(), static_cast<int32_t>(input.size()));
        EXPECT_EQ(mq.byte_ptr - mq.buffer_start, c.advanced);
        EXPECT_EQ(mq.count_ct, c.count);
        MqDecoderModel model;
        model.Start(input.data(), input.size());
        EXPECT_EQ(mq.code_c, model.c);
        const DecisionSequence seq = RandomDecisions(51, 200);
        EXPECT_EQ(DecodeWithCodec(input, seq), DecodeWithModel(input, seq));
    }
}

}  // namespace
}  // namespace korvax
