// The packet-header bit stream: bit packing with the 0xFF stuffing rule of
// B.10.1 in both directions, the flush and alignment rules, and the escape at
// either end of the buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/escape.h"
#include "tier2/bit_stream.h"

namespace korvax {
namespace {

// Writes the bits of a string of '0' and '1' (other characters are layout)
// and flushes; the header bytes.
std::vector<uint8_t> WriteHeader(const std::string& pattern, int32_t capacity = 64)
{
    BitStream bits;
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity) + 1, 0xEE);
    BitStreamStartWriting(bits, buffer.data(), capacity);
    for (char b : pattern)
        if (b == '0' || b == '1') BitStreamPutBit(bits, b - '0');
    BitStreamFlush(bits);
    EXPECT_EQ(buffer[static_cast<size_t>(capacity)], 0xEE) << "wrote past the capacity";
    buffer.resize(static_cast<size_t>(BitStreamBytesUsed(bits)));
    return buffer;
}

TEST(BitStream, WritesBitsMostSignificantFirstWithStuffingAfter0xFF)
{
    const struct {
        const char* bits;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"101", {0xA0}},
        {"", {0x00}},  // a flush alone still stores one byte
        {"11111111", {0xFF, 0x00}},  // never ends in 0xFF
        {"11111111 1", {0xFF, 0x40}},  // the ninth bit lands in bit 6
        {"11111111 1111111", {0xFF, 0x7F}},  // seven bits after 0xFF
        {"11111111 0000000 1", {0xFF, 0x00, 0x80}},
        {"11111111 1111111 1", {0xFF, 0x7F, 0x80}},  // 0x7F is not 0xFF
        {"10101010 11111111 1111111 11111111", {0xAA, 0xFF, 0x7F, 0xFF, 0x00}},
        {"11111110 1", {0xFE, 0x80}},
    };
    for (const auto& tc : cases) EXPECT_EQ(WriteHeader(tc.bits), tc.bytes) << tc.bits;
}

TEST(BitStream, WritingPastTheCapacityOverflowsAtTheByteTransfer)
{
    BitStream bits;
    const struct {
        const char* name;
        int32_t capacity;
        const char* bits;
        bool fits;
    } cases[] = {
        {"capacity 0, 8 bits: the flush stores", 0, "10101010", false},
        {"capacity 0, nothing written: the flush stores", 0, "", false},
        {"capacity 1, 8 bits", 1, "10101010", true},
        {"capacity 1, 0xFF: the flush's 0x00", 1, "11111111", false},
        {"capacity 1, 9 bits", 1, "10101010 1", false},
        {"capacity 2, 0xFF and 7 bits", 2, "11111111 1111111", true},
        {"capacity 2, 0xFF 0x7F and one more bit", 2, "11111111 1111111 1", false},
    };
    for (const auto& tc : cases) {
        std::vector<uint8_t> buffer(static_cast<size_t>(tc.capacity) + 1, 0xEE);
        BitStreamStartWriting(bits, buffer.data(), tc.capacity);
        for (const char* b = tc.bits; *b; ++b)
            if (*b != ' ') BitStreamPutBit(bits, *b - '0');
        BitStreamFlush(bits);
        EXPECT_EQ(!bits.overflowed, tc.fits) << tc.name;
        EXPECT_EQ(buffer[static_cast<size_t>(tc.capacity)], 0xEE) << tc.name;
        EXPECT_LE(BitStreamBytesUsed(bits), tc.capacity) << tc.name;
    }
}

TEST(BitStream, CapacityZeroHoldsEightBitsUntilTheNinth)
{
    BitStream bits;
    uint8_t unused = 0xEE;
    BitStreamStartWriting(bits, &unused, 0);
    BitStreamPutBits(bits, 0xFF, 8);
    EXPECT_FALSE(bits.overflowed);
    BitStreamPutBit(bits, 1);
    EXPECT_TRUE(bits.overflowed);
    EXPECT_EQ(unused, 0xEE);
    // A new stream starts without the overflow.
    BitStreamStartWriting(bits, &unused, 1);
    EXPECT_FALSE(bits.overflowed);
}

// Reads n bits of a header as a string of '0' and '1'.
std::string ReadBits(const std::vector<uint8_t>& bytes, int32_t n)
{
    BitStream bits;
    std::string out;
    BitStreamStartReading(bits, bytes.data(), static_cast<int32_t>(bytes.size()));
    for (int32_t i = 0; i < n; ++i) out += static_cast<char>('0' + BitStreamGetBit(bits));
    return out;
}

TEST(BitStream, ReadingSkipsTheTopBitOfTheByteAfter0xFF)
{
    const struct {
        std::vector<uint8_t> bytes;
        const char* bits;
    } cases[] = {
        {{0xA0}, "10100000"},
        {{0xFF, 0x80}, "11111111 0000000"},  // bit 7 of 0x80 is never returned
        {{0xFF, 0x40}, "11111111 1000000"},
        // A second 0xFF (seven 1-bits) makes the next byte a 7-bit one too.
        {{0xFF, 0xFF, 0x40}, "11111111 1111111 1000000"},
        {{0xFE, 0x80}, "11111110 10000000"},
    };
    for (const auto& tc : cases) {
        std::string expected = tc.bits;
        std::erase(expected, ' ');
        EXPECT_EQ(ReadBits(tc.bytes, static_cast<int32_t>(expected.size())), expected);
    }
}

TEST(BitStream, ReadingPastTheEndEscapes)
{
    BitStream bits;
    uint8_t byte = 0x5A;
    BitStreamStartReading(bits, &byte, 0);
    EXPECT_FALSE(RunArmed([&] { BitStreamGetBit(bits); }));
    BitStreamStartReading(bits, &byte, 1);
    int32_t value = 0;
    EXPECT_TRUE(RunArmed([&] { value = BitStreamGetBits(bits, 8); }));
    EXPECT_EQ(value, 0x5A);
    EXPECT_FALSE(RunArmed([&] { BitStreamGetBit(bits); }));
}

TEST(BitStream, AlignmentConsumesTheRestOfTheByteAndTheByteAfterAFinal0xFF)
{
    BitStream bits;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t bits_read;
        int32_t bytes_used;  // -1: the alignment escapes
    } cases[] = {
        {"nothing read", {0x00}, 0, 0},
        {"one-byte header 0x00", {0x00, 0x12}, 1, 1},
        {"all eight bits of a byte", {0xA5, 0x12}, 8, 1},
        {"into the second byte", {0xA5, 0x12, 0x34}, 9, 2},
        {"header ending in 0xFF, then its 0x00", {0x12, 0xFF, 0x00, 0x34}, 12, 3},
        {"a bit of a 0xFF", {0xFF, 0x00, 0x34}, 1, 2},
        {"header ending in 0xFF, nothing after", {0x12, 0xFF}, 12, -1},
    };
    for (const auto& tc : cases) {
        bool returned = RunArmed([&] {
            BitStreamStartReading(bits, tc.bytes.data(), static_cast<int32_t>(tc.bytes.size()));
            BitStreamGetBits(bits, tc.bits_read);
            BitStreamAlignInput(bits);
        });
        EXPECT_EQ(returned, tc.bytes_used >= 0) << tc.name;
        if (returned) {
            EXPECT_EQ(BitStreamBytesUsed(bits), tc.bytes_used) << tc.name;
        }
    }
}

TEST(BitStream, FieldsOfNoBitsMoveNothing)
{
    BitStream bits;
    uint8_t byte = 0xEE;
    BitStreamStartReading(bits, &byte, 0);
    int32_t value = -1;
    EXPECT_TRUE(RunArmed([&] { value = BitStreamGetBits(bits, 0) + BitStreamGetBits(bits, -3); }));
    EXPECT_EQ(value, 0);
    EXPECT_EQ(BitStreamBytesUsed(bits), 0);

    BitStreamStartWriting(bits, &byte, 0);
    EXPECT_TRUE(RunArmed([&] {
        for (int32_t i = 0; i < 20; ++i) BitStreamPutBits(bits, -1, 0);
        BitStreamPutBits(bits, -1, -7);
    }));
    EXPECT_EQ(WriteHeader(""), std::vector<uint8_t>{0x00});  // and the header is still empty
}

TEST(BitStream, PutBitsWritesTheLowBitsOfTheValue)
{
    BitStream bits;
    std::vector<uint8_t> buffer(8);
    BitStreamStartWriting(bits, buffer.data(), 8);
    BitStreamPutBits(bits, -11, 4);  // ...11110101: 0101
    BitStreamPutBits(bits, 0x1F3, 4);  // 0011
    BitStreamFlush(bits);
    EXPECT_EQ(BitStreamBytesUsed(bits), 1);
    EXPECT_EQ(buffer[0], 0x53);
}

TEST(BitStream, FieldsOf31BitsRoundTripAndWiderOnesEscape)
{
    BitStream bits;
    std::vector<uint8_t> buffer(16);
    BitStreamStartWriting(bits, buffer.data(), 16);
    BitStreamPutBits(bits, INT32_MAX, 31);
    BitStreamPutBits(bits, 0x5A5A5A5A, 31);
    BitStreamFlush(bits);
    BitStreamStartReading(bits, buffer.data(), 16);
    EXPECT_EQ(BitStreamGetBits(bits, 31), INT32_MAX);
    EXPECT_EQ(BitStreamGetBits(bits, 31), 0x5A5A5A5A);

    EXPECT_FALSE(RunArmed([&] { BitStreamPutBits(bits, 1, 32); }));
    EXPECT_FALSE(RunArmed([&] { BitStreamGetBits(bits, 32); }));
    EXPECT_FALSE(RunArmed([&] { BitStreamGetBits(bits, INT32_MAX); }));
}

// Headers of random fields written back to back, then read back: the same
// values, the same lengths, and no byte after a 0xFF with its top bit set.
// Every header holds at least one bit, as packet headers do (a flush with
// no bit stores a byte that an alignment with no bit read does not consume).
TEST(BitStream, RandomHeadersRoundTrip)
{
    BitStream bits;
    std::mt19937 rng(7);
    std::vector<uint8_t> buffer(4096);
    for (int32_t trial = 0; trial < 300; ++trial) {
        struct Field {
            int32_t value, count;
        };
        std::vector<std::vector<Field>> headers(static_cast<size_t>(rng() % 4 + 1));
        std::vector<int32_t> lengths;
        int32_t used = 0;
        for (auto& header : headers) {
            int32_t n = static_cast<int32_t>(rng() % 40) + 1;
            // Runs of 1-bits make 0xFF bytes common.
            bool ones = rng() % 2 == 0;
            for (int32_t i = 0; i < n; ++i) {
                int32_t count = static_cast<int32_t>(rng() % 32) + (i == 0 ? 1 : 0);
                if (count > 31) count = 31;
                int32_t value = ones ? INT32_MAX : static_cast<int32_t>(rng() & 0x7FFFFFFF);
                int32_t mask = static_cast<int32_t>((uint32_t{1} << count) - 1);
                header.push_back({value & mask, count});
            }
            BitStreamStartWriting(bits, buffer.data() + used, static_cast<int32_t>(buffer.size()) - used);
            for (const Field& f : header) BitStreamPutBits(bits, f.value, f.count);
            BitStreamFlush(bits);
            lengths.push_back(BitStreamBytesUsed(bits));
            used += BitStreamBytesUsed(bits);
        }
        for (size_t i = 1; i < static_cast<size_t>(used); ++i)
            ASSERT_FALSE(buffer[i - 1] == 0xFF && buffer[i] >= 0x80)
                << "trial " << trial << ", byte " << i;
        ASSERT_NE(buffer[static_cast<size_t>(used - 1)], 0xFF);

        int32_t position = 0;
        for (size_t h = 0; h < headers.size(); ++h) {
            BitStreamStartReading(bits, buffer.data() + position, used - position);
            for (const Field& f : headers[h]) ASSERT_EQ(BitStreamGetBits(bits, f.count), f.value);
            BitStreamAlignInput(bits);
            ASSERT_EQ(BitStreamBytesUsed(bits), lengths[h]) << "trial " << trial << ", header " << h;
            position += BitStreamBytesUsed(bits);
        }
    }
}

}  // namespace
}  // namespace korvax
