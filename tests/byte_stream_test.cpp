// The codestream cursor and the error escape.
#include <gtest/gtest.h>

#include <vector>

#include "codestream/byte_stream.h"
#include "common/escape.h"

namespace korvax {
namespace {

// RunArmed returns true when its body runs to the end and false when an escape cuts it short, and
// the tests here tell the two apart by that result.
TEST(ByteStream, WritesBigEndianAndEscapesAtTheEnd)
{
    ByteStream stream;
    uint8_t buffer[2] = {0, 0};
    StreamOpen(stream, buffer, 2);
    bool returned = RunArmed([&] { StreamWrite(stream, 0xFF4F, 2); });
    EXPECT_TRUE(returned);
    EXPECT_EQ(buffer[0], 0xFF);
    EXPECT_EQ(buffer[1], 0x4F);
    EXPECT_EQ(StreamBytesLeft(stream), 0);
    // The two bytes are full, so a third write escapes. The cursor stays at 2, which shows that a
    // failed write does not advance it.
    EXPECT_FALSE(RunArmed([&] { StreamWriteByte(stream, 1); }));
    EXPECT_EQ(StreamTell(stream), 2);
}

// A growing buffer keeps what was written as it grows, up to its limit and
// no further; a fixed one reserves nothing beyond its end.
TEST(ByteStream, AGrowingBufferHoldsWritesUpToItsLimit)
{
    ByteStream stream;
    std::vector<uint8_t> buffer(3);
    StreamOpenGrowing(stream, buffer, 1000);
    ASSERT_TRUE(RunArmed([&] {
        // From 256 on, i no longer fits in a byte and only its low eight bits are stored: 300 is
        // kept as 44, hence the cast in the comparison below.
        for (int32_t i = 0; i < 600; ++i) StreamWriteByte(stream, i);
    }));
    ASSERT_GE(buffer.size(), 600u);
    for (int32_t i = 0; i < 600; ++i) ASSERT_EQ(buffer[static_cast<size_t>(i)], static_cast<uint8_t>(i)) << i;
    // The cursor is at 600, so 400 more bytes end exactly at the limit of 1000 and 401 would pass
    // it. The pointer is compared with buffer.data() only after the call, since growing a vector
    // may move its storage.
    uint8_t* room = StreamReserve(stream, 400);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room, buffer.data() + 600);
    EXPECT_EQ(StreamReserve(stream, 401), nullptr);
    StreamSeek(stream, 1000);
    EXPECT_FALSE(RunArmed([&] { StreamWriteByte(stream, 0); }));

    uint8_t fixed[4] = {};
    StreamOpen(stream, fixed, 4);
    EXPECT_EQ(StreamReserve(stream, 4), fixed);
    EXPECT_EQ(StreamReserve(stream, 5), nullptr);
    EXPECT_EQ(StreamReserve(stream, -3), fixed) << "less room than there is";
}

TEST(ByteStream, ReadsUnsignedBigEndianFields)
{
    ByteStream stream;
    uint8_t bytes[] = {0x80, 0x00, 0x00, 0x01, 0x12, 0x34};
    StreamOpen(stream, bytes, 6);
    int32_t four = 0, two = 0;
    ASSERT_TRUE(RunArmed([&] {
        four = StreamRead(stream, 4);
        two = StreamRead(stream, 2);
    }));
    // 0x80000001 fills all 32 bits, so as an int32_t it is -2147483648 + 1. A caller must expect
    // negative values from a four-byte read.
    EXPECT_EQ(four, -2147483647);
    EXPECT_EQ(two, 0x1234);
}

TEST(ByteStream, ShortReadConsumesWhatIsThereThenEscapes)
{
    ByteStream stream;
    uint8_t bytes[] = {0xAB};
    StreamOpen(stream, bytes, 1);
    EXPECT_FALSE(RunArmed([&] { StreamRead(stream, 2); }));
    // The one byte present was taken before the escape, so the cursor is at 1 and not back at 0.
    EXPECT_EQ(StreamTell(stream), 1);
}

TEST(ByteStream, SeekAndSkipAnywhereCheckAtTheNextAccess)
{
    ByteStream stream;
    uint8_t bytes[4] = {1, 2, 3, 4};
    StreamOpen(stream, bytes, 4);
    StreamSeek(stream, 10);
    EXPECT_EQ(StreamTell(stream), 10);
    // The count is the length minus the cursor, 4 - 10, and is not held at zero.
    EXPECT_EQ(StreamBytesLeft(stream), -6);
    EXPECT_EQ(StreamCurrent(stream), nullptr);
    EXPECT_FALSE(RunArmed([&] { StreamReadByte(stream); }));
    StreamSeek(stream, 0);
    StreamSkip(stream, -3);  // a length field below 2 moves the cursor backwards
    EXPECT_FALSE(RunArmed([&] { StreamReadByte(stream); }));
    StreamSeek(stream, 3);
    EXPECT_EQ(StreamCurrent(stream), bytes + 3);
    int32_t last = 0;
    EXPECT_TRUE(RunArmed([&] { last = StreamReadByte(stream); }));
    EXPECT_EQ(last, 4);
    EXPECT_EQ(StreamCurrent(stream), bytes + 4);  // one past the end is a valid cursor
}

TEST(ByteStream, LengthBackPatchingCountsTheFieldButNotTheMarker)
{
    ByteStream stream;
    std::vector<uint8_t> buffer(16, 0xEE);
    StreamOpen(stream, buffer.data(), 16);
    ASSERT_TRUE(RunArmed([&] {
        StreamWrite(stream, 0xFF64, 2);
        // p is 2, the place of the length field just after the marker. The segment ends at 7, so
        // the length is 7 - 2 = 5, and seeking to p + length puts the cursor back at the end after
        // the patch.
        int32_t p = StreamTell(stream);
        StreamSkip(stream, 2);
        StreamWrite(stream, 0x0001, 2);
        StreamWrite(stream, 0x41, 1);
        int32_t length = StreamTell(stream) - p;
        StreamSeek(stream, p);
        StreamWrite(stream, static_cast<uint32_t>(length), 2);
        StreamSeek(stream, p + length);
    }));
    EXPECT_EQ(StreamTell(stream), 7);
    const uint8_t expected[] = {0xFF, 0x64, 0x00, 0x05, 0x00, 0x01, 0x41};
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), buffer.begin()));
}

TEST(ErrorEscape, ReachesTheInnermostRunningArmedPoint)
{
    // A trigger inside a nested armed body reaches the inner point; after
    // the inner body has ended, the outer point is armed again.
    int inner_failures = 0;
    bool after_inner = false;
    EscapeSignal caught;
    bool outer = RunArmed(
        [&] {
            for (int trial = 0; trial < 3; ++trial) {
                if (!RunArmed([&] {
                        // Trials 0 and 2 escape and trial 1 ends normally, so the count must be 2.
                        // The loop goes on after each escape because only the inner body is left.
                        if (trial != 1) TriggerEscape(Reason::DAMAGED, "inner");
                    }))
                    ++inner_failures;
            }
            after_inner = true;
            TriggerEscape(Reason::LIMIT, "outer");
        },
        caught);
    EXPECT_EQ(inner_failures, 2);
    EXPECT_TRUE(after_inner);
    EXPECT_FALSE(outer);
    // The signal keeps the reason and the words of where it was triggered.
    EXPECT_EQ(caught.reason, Reason::LIMIT);
    EXPECT_EQ(caught.text, "outer");
}

TEST(ErrorEscape, OtherExceptionsPassThrough)
{
    // Only the escape is turned into a false result; a foreign exception must leave RunArmed with
    // its type unchanged.
    EXPECT_THROW(RunArmed([&] { throw std::runtime_error("not an escape"); }), std::runtime_error);
}

}  // namespace
}  // namespace korvax
