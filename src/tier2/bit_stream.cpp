/*
 * Moves packet-header bits between a caller-owned byte buffer and a 16-bit window in BitStream. A
 * start call sets the window up for one direction, the per-bit helpers call the emit or fetch step
 * whenever bits_left reaches 0, and flushing or aligning ends the header on a byte boundary.
 * Written bytes reach the buffer one step late, so BitStreamBytesUsed counts the last one only
 * after BitStreamFlush.
 */
#include "tier2/bit_stream.h"

#include "common/escape.h"

namespace korvax {

void BitStreamEmitByte(BitStream& bits)
{
    bits.bit_buffer = (bits.bit_buffer & 0xFF) << 8;
    // After 0xFF the window is 0xFF00 and 7 bits remain, so the next bit lands in bit 6 and bit 7
    // stays 0.
    bits.bits_left = (bits.bit_buffer >> 8) == 0xFF ? 7 : 8;
    if (bits.current >= bits.end) {
        bits.overflowed = true;
        return;
    }
    *bits.current++ = static_cast<uint8_t>(bits.bit_buffer >> 8);
}

void BitStreamFetchByte(BitStream& bits)
{
    bits.bit_buffer = (bits.bit_buffer & 0xFF) << 8;
    bits.bits_left = (bits.bit_buffer >> 8) == 0xFF ? 7 : 8;
    if (bits.current >= bits.end) TriggerEscape(Reason::DAMAGED, "a packet header runs past the tile's data");
    bits.bit_buffer |= *bits.current++;
}

void BitStreamStartWriting(BitStream& bits, uint8_t* buffer, int32_t capacity)
{
    bits.start = bits.current = buffer;
    bits.end = buffer + (capacity > 0 ? capacity : 0);
    bits.bit_buffer = 0;
    bits.bits_left = 8;
    bits.overflowed = false;
}

void BitStreamStartReading(BitStream& bits, const uint8_t* buffer, int32_t length)
{
    // The reader never stores through these pointers.
    bits.start = bits.current = const_cast<uint8_t*>(buffer);
    bits.end = bits.start + (length > 0 ? length : 0);
    bits.bit_buffer = 0;
    // Zero makes the first bit read fetch a byte, so an empty buffer fails only then.
    bits.bits_left = 0;
}

// Fields wider than 31 bits cannot be held in an int32; a header that asks
// for one is refused.
void BitStreamPutBits(BitStream& bits, int32_t value, int32_t count)
{
    if (count > 31) TriggerEscape(Reason::INVALID_ARGUMENT, "a packet header field wider than 31 bits");
    for (int32_t i = count - 1; i >= 0; --i) BitStreamPutBit(bits, (value >> i) & 1);
}

int32_t BitStreamGetBits(BitStream& bits, int32_t count)
{
    if (count > 31) TriggerEscape(Reason::DAMAGED, "a packet header field wider than 31 bits");
    uint32_t value = 0;
    for (int32_t i = count - 1; i >= 0; --i) value += static_cast<uint32_t>(BitStreamGetBit(bits)) << i;
    return static_cast<int32_t>(value);
}

void BitStreamFlush(BitStream& bits)
{
    // Forces out a partial byte; its unfilled low bits are already 0.
    bits.bits_left = 0;
    BitStreamEmitByte(bits);
    // A header never ends in 0xFF: a stuffed 0x00 follows it.
    if (bits.bits_left == 7) {
        bits.bits_left = 0;
        BitStreamEmitByte(bits);
    }
}

void BitStreamAlignInput(BitStream& bits)
{
    bits.bits_left = 0;
    // A final 0xFF is followed by a stuffed byte, which must be skipped too.
    if ((bits.bit_buffer & 0xFF) == 0xFF) {
        BitStreamFetchByte(bits);
        bits.bits_left = 0;
    }
}

int32_t BitStreamBytesUsed(const BitStream& bits) { return static_cast<int32_t>(bits.current - bits.start); }

}  // namespace korvax
