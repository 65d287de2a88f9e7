/*
 * Moves a byte cursor over a fixed buffer or a growing vector and codes big-endian fields there.
 * One of the two open functions must set the stream up first. Multi-byte calls go through the
 * single-byte ones, which check bounds and trigger the escape; a write that meets the end first
 * asks StreamReserve for room.
 */
#include "codestream/byte_stream.h"

#include <string>

#include "common/escape.h"

namespace korvax {
namespace {

int32_t Saturate(int64_t value)
{
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

void StreamOpen(ByteStream& stream, uint8_t* buffer, int32_t length)
{
    stream.start = buffer;
    stream.current = 0;
    stream.end = length > 0 ? length : 0;
    stream.growing = nullptr;
    stream.limit = stream.end;
}

void StreamOpenGrowing(ByteStream& stream, std::vector<uint8_t>& buffer, int32_t limit)
{
    StreamOpen(stream, buffer.data(), Saturate(static_cast<int64_t>(buffer.size())));
    stream.growing = &buffer;
    // A limit below the vector's present length is raised to it, so the bytes already there stay
    // writable.
    stream.limit = limit > stream.end ? limit : stream.end;
}

uint8_t* StreamReserve(ByteStream& stream, int64_t bytes)
{
    if (stream.current < 0) return nullptr;
    const int64_t needed = stream.current + (bytes > 0 ? bytes : 0);
    if (needed > stream.end) {
        if (stream.growing == nullptr || needed > stream.limit) return nullptr;
        // Doubling keeps the copies of a buffer grown tile by tile linear
        // in its final length.
        const int64_t doubled = 2 * stream.end;
        // With end 100 and limit 150, needing 101 gives 150, as 200 exceeds the limit; with end
        // 10, needing 50 gives exactly 50.
        const int64_t length = doubled > needed ? (doubled < stream.limit ? doubled : stream.limit) : needed;
        stream.growing->resize(static_cast<size_t>(length));
        // The resize may have moved the bytes, so start must be taken again.
        stream.start = stream.growing->data();
        stream.end = length;
    }
    return stream.start + stream.current;
}

int32_t StreamTell(const ByteStream& stream) { return Saturate(stream.current); }

void StreamSeek(ByteStream& stream, int32_t position) { stream.current = position; }

void StreamSkip(ByteStream& stream, int32_t count) { stream.current += count; }

int32_t StreamBytesLeft(const ByteStream& stream) { return Saturate(stream.end - stream.current); }

uint8_t* StreamCurrent(ByteStream& stream)
{
    if (stream.current < 0 || stream.current > stream.end) return nullptr;
    return stream.start + stream.current;
}

void StreamWriteByte(ByteStream& stream, int32_t value)
{
    // A cursor beyond the end of a growing buffer makes it grow across the gap, which resize fills
    // with zeros.
    if ((stream.current < 0 || stream.current >= stream.end) && StreamReserve(stream, 1) == nullptr)
        TriggerEscape(Reason::BUDGET, "the output of " + std::to_string(stream.limit) + " bytes is full");
    stream.start[stream.current++] = static_cast<uint8_t>(value);
}

int32_t StreamReadByte(ByteStream& stream)
{
    if (stream.current < 0 || stream.current >= stream.end)
        TriggerEscape(Reason::DAMAGED, "the codestream has no byte " + std::to_string(stream.current) + " (it ends at " +
                                           std::to_string(stream.end) + ")");
    return stream.start[stream.current++];
}

void StreamWrite(ByteStream& stream, uint32_t value, int32_t n)
{
    for (int32_t i = n - 1; i >= 0; --i) StreamWriteByte(stream, static_cast<int32_t>(value >> (8 * i)));
}

int32_t StreamRead(ByteStream& stream, int32_t n)
{
    uint32_t value = 0;
    // The unsigned shift keeps a leading byte of 0x80 or more well defined; bytes 0x12 and 0x34
    // give 0x1200 + 0x34 = 0x1234.
    for (int32_t i = n - 1; i >= 0; --i) value += static_cast<uint32_t>(StreamReadByte(stream)) << (8 * i);
    return static_cast<int32_t>(value);
}

}  // namespace korvax
