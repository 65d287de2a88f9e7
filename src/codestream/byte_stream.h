// The byte cursor of the codestream writer and reader over one memory
// buffer, multi-byte fields big-endian.
//
// The cursor may be moved anywhere by seeking and skipping; the check comes
// at the next byte access, which triggers the error escape when the cursor is
// not inside the buffer. The position is kept as a 64-bit offset, so no seek
// or skip, however large or negative, forms an invalid pointer.
#pragma once

#include <cstdint>
#include <vector>

namespace korvax {

struct ByteStream {
    uint8_t* start = nullptr;  // first byte of the buffer
    int64_t current = 0;  // offset of the next byte to write or read
    int64_t end = 0;  // length of the buffer
    // Writing into a buffer that grows (StreamOpenGrowing): the buffer, and
    // the length it may grow to. Growing moves the bytes, so a pointer from
    // StreamCurrent holds only until the next write or StreamReserve.
    std::vector<uint8_t>* growing = nullptr;
    int64_t limit = 0;
};

void StreamOpen(ByteStream& stream, uint8_t* buffer, int32_t length);
// Writing into buffer as it is, grown as the writes need up to limit bytes
// (at most 2^31 - 1); its length at the end is that of its allocation, not
// of what was written.
void StreamOpenGrowing(ByteStream& stream, std::vector<uint8_t>& buffer, int32_t limit);
// Room for bytes more at the cursor (none for 0 or fewer): a growing buffer
// grows to hold them when its limit allows; the cursor's byte, or nullptr
// when the room is not there (StreamBytesLeft then tells how much is).
uint8_t* StreamReserve(ByteStream& stream, int64_t bytes);
// current - start, saturated to the int32 range.
int32_t StreamTell(const ByteStream& stream);
void StreamSeek(ByteStream& stream, int32_t position);
void StreamSkip(ByteStream& stream, int32_t count);
// end - current, saturated to the int32 range; negative past the end.
int32_t StreamBytesLeft(const ByteStream& stream);
// The byte at the cursor, or nullptr when the cursor is outside [start, end].
uint8_t* StreamCurrent(ByteStream& stream);
void StreamWriteByte(ByteStream& stream, int32_t value);
int32_t StreamReadByte(ByteStream& stream);
// The low n bytes of value, most significant first (1 <= n <= 4).
void StreamWrite(ByteStream& stream, uint32_t value, int32_t n);
// n bytes as an unsigned big-endian number (a 4-byte value at or above 2^31
// comes back negative).
int32_t StreamRead(ByteStream& stream, int32_t n);

}  // namespace korvax
