// The packet-header bit stream: bit packing with the 0xFF stuffing rule of
// B.10.1 in both directions, the flush and alignment rules, and the escape at
// either end of the buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codestream/escape.h"
#include "tier2/bit_stream.h"

namespace korvax {
namespace {

// Writes the bits of a string of '0' and '1' (other characters are layout)
// and flushes; the header bytes.
std::vector<uint8_t> WriteHeader(const std::string& bits, int32_t capacity = 64)
{
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity) + 1, 0xEE);
    BitStreamStartWriting(buffer.data(), capacity);
    for (char b : bits)
        if (b == '0' || b == '1') BitStreamPutBit(b - '0');
    BitStreamFlush();
    EXPECT_EQ(buffer[static_cast<size_t>(capacity)], 0xEE) << "wrote past the capacity";
    buffer.resize(static_cast<size_t>(BitStreamBytesUsed()));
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

TEST(BitStream, WritingPastTheCapacityEscapesAtTheByteTransfer)
{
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
        bool returned = RunArmed([&] {
            BitStreamStartWriting(buffer.data(), tc.capacity);
            for (const char* b = tc.bits; *b; ++b)
                if (*b != ' ') BitStreamPutBit(*b - '0');
            BitStreamFlush();
        });
        EXPECT_EQ(returned, tc.fits) << tc.name;
        EXPECT_EQ(buffer[static_cast<size_t>(tc.capacity)], 0xEE) << tc.name;
        EXPECT_LE(BitStreamBytesUsed(), tc.capacity) << tc.name;
    }
}

TEST(BitStream, CapacityZeroHoldsEightBitsUntilTheNinth)
{
    uint8_t unused = 0xEE;
    BitStreamStartWriting(&unused, 0);
    EXPECT_TRUE(RunArmed([] { BitStreamPutBits(0xFF, 8); }));
    EXPECT_FALSE(RunArmed([] { BitStreamPutBit(1); }));
    EXPECT_EQ(unused, 0xEE);
}

// Reads n bits of a header as a string of '0' and '1'.
std::string ReadBits(const std::vector<uint8_t>& bytes, int32_t n)
{
    std::string out;
    BitStreamStartReading(bytes.data(), static_cast<int32_t>(bytes.size()));
    for (int32_t i = 0; i < n; ++i) out += static_cast<char>('0' + BitStreamGetBit());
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
    uint8_t byte = 0x5A;
    BitStreamStartReading(&byte, 0);
    EXPECT_FALSE(RunArmed([] { BitStreamGetBit(); }));
    BitStreamStartReading(&byte, 1);
    int32_t value = 0;
    EXPECT_TRUE(RunArmed([&] { value = BitStreamGetBits(8); }));
    EXPECT_EQ(value, 0x5A);
    EXPECT_FALSE(RunArmed([] { BitStreamGetBit(); }));
}

TEST(BitStream, AlignmentConsumesTheRestOfTheByteAndTheByteAfterAFinal0xFF)
{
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
            BitStreamStartReading(tc.bytes.data(), static_cast<int32_t>(tc.bytes.size()));
            BitStreamGetBits(tc.bits_read);
            BitStreamAlignInput();
        });
        EXPECT_EQ(returned, tc.bytes_used >= 0) << tc.name;
        if (returned) {
            EXPECT_EQ(BitStreamBytesUsed(), tc.bytes_used) << tc.name;
        }
    }
}

TEST(BitStream, FieldsOfNoBitsMoveNothing)
{
    uint8_t byte = 0xEE;
    BitStreamStartReading(&byte, 0);
    int32_t value = -1;
    EXPECT_TRUE(RunArmed([&] { value = BitStreamGetBits(0) + BitStreamGetBits(-3); }));
    EXPECT_EQ(value, 0);
    EXPECT_EQ(BitStreamBytesUsed(), 0);

    BitStreamStartWriting(&byte, 0);
    EXPECT_TRUE(RunArmed([] {
        for (int32_t i = 0; i < 20; ++i) BitStreamPutBits(-1, 0);
        BitStreamPutBits(-1, -7);
    }));
    EXPECT_EQ(WriteHeader(""), std::vector<uint8_t>{0x00});  // and the header is still empty
}

TEST(BitStream, PutBitsWritesTheLowBitsOfTheValue)
{
    std::vector<uint8_t> buffer(8);
    BitStreamStartWriting(buffer.data(), 8);
    BitStreamPutBits(-11, 4);  // ...11110101: 0101
    BitStreamPutBits(0x1F3, 4);  // 0011
    BitStreamFlush();
    EXPECT_EQ(BitStreamBytesUsed(), 1);
    EXPECT_EQ(buffer[0], 0x53);
}

TEST(BitStream, FieldsOf31BitsRoundTripAndWiderOnesEscape)
{
    std::vector<uint8_t> buffer(16);
    BitStreamStartWriting(buffer.data(), 16);
    BitStreamPutBits(INT32_MAX, 31);
    BitStreamPutBits(0x5A5A5A5A, 31);
    BitStreamFlush();
    BitStreamStartReading(buffer.data(), 16);
    EXPECT_EQ(BitStreamGetBits(31), INT32_MAX);
    EXPECT_EQ(BitStreamGetBits(31), 0x5A5A5A5A);

    EXPECT_FALSE(RunArmed([&] { BitStreamPutBits(1, 32); }));
    EXPECT_FALSE(RunArmed([&] { BitStreamGetBits(32); }));
    EXPECT_FALSE(RunArmed([&] { BitStreamGetBits(INT32_MAX); }));
}

// Headers of random fields written back to back, then read back: the same
// values, the same lengths, and no byte after a 0xFF with its top bit set.
// Every header holds at least one bit, as packet headers do (a flush with
// no bit stores a byte that an alignment with no bit read does not consume).
TEST(BitStream, RandomHeadersRoundTrip)
{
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
            BitStreamStartWriting(buffer.data() + used, static_cast<int32_t>(buffer.size()) - used);
            for (const Field& f : header) BitStreamPutBits(f.value, f.count);
            BitStreamFlush();
            lengths.push_back(BitStreamBytesUsed());
            used += BitStreamBytesUsed();
        }
        for (size_t i = 1; i < static_cast<size_t>(used); ++i)
            ASSERT_FALSE(buffer[i - 1] == 0xFF && buffer[i] >= 0x80)
                << "trial " << trial << ", byte " << i;
        ASSERT_NE(buffer[static_cast<size_t>(used - 1)], 0xFF);

        int32_t position = 0;
        for (size_t h = 0; h < headers.size(); ++h) {
            BitStreamStartReading(buffer.data() + position, used - position);
            for (const Field& f : headers[h]) ASSERT_EQ(BitStreamGetBits(f.count), f.value);
            BitStreamAlignInput();
            ASSERT_EQ(BitStreamBytesUsed(), lengths[h]) << "trial " << trial << ", header " << h;
            position += BitStreamBytesUsed();
        }
    }
}

}  // namespace
}  // namespace korvax
