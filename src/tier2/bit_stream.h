// The packet-header bit stream (ISO/IEC 15444-1 B.10.1): bits packed most
// significant first; a byte that follows 0xFF carries only 7 bits, its top bit
// 0. Reading a byte at the end of the buffer triggers the error escape;
// writing one there marks the stream overflowed, which the packet writer
// reports as packets that do not fit.
#pragma once

#include <cstdint>

namespace korvax {

struct BitStream {
    uint8_t* start = nullptr;
    uint8_t* end = nullptr;
    uint8_t* current = nullptr;
    // Bits 0-7: the byte under assembly (writing) or being read; bits 8-15:
    // the byte before it, which decides the 0xFF rule.
    uint32_t bit_buffer = 0;
    int32_t bits_left = 0;
    // Writing: a byte found no room; the bytes after it are dropped.
    bool overflowed = false;
};

void BitStreamStartWriting(BitStream& bits, uint8_t* buffer, int32_t capacity);
void BitStreamStartReading(BitStream& bits, const uint8_t* buffer, int32_t length);
// The byte transfers behind the bits: a byte is full (writing) or used up
// (reading).
void BitStreamEmitByte(BitStream& bits);
void BitStreamFetchByte(BitStream& bits);

// One bit; inline, since headers are coded bit by bit.
inline void BitStreamPutBit(BitStream& bits, int32_t bit)
{
    if (bits.bits_left == 0) BitStreamEmitByte(bits);
    --bits.bits_left;
    bits.bit_buffer |= static_cast<uint32_t>(bit) << bits.bits_left;
}

inline int32_t BitStreamGetBit(BitStream& bits)
{
    if (bits.bits_left == 0) BitStreamFetchByte(bits);
    --bits.bits_left;
    return static_cast<int32_t>((bits.bit_buffer >> bits.bits_left) & 1);
}
// The low count bits, most significant first; count <= 0 moves nothing, and a
// count above 31 triggers the error escape.
void BitStreamPutBits(BitStream& bits, int32_t value, int32_t count);
int32_t BitStreamGetBits(BitStream& bits, int32_t count);
void BitStreamFlush(BitStream& bits);
void BitStreamAlignInput(BitStream& bits);
int32_t BitStreamBytesUsed(const BitStream& bits);

}  // namespace korvax
