#include "codestream/byte_stream.h"

#include "codestream/escape.h"

namespace korvax {
namespace {

ByteStream stream;

int32_t Saturate(int64_t value)
{
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace

void StreamOpen(uint8_t* buffer, int32_t length)
{
    stream.start = buffer;
    stream.current = 0;
    stream.end = length > 0 ? length : 0;
}

int32_t StreamTell() { return Saturate(stream.current); }

void StreamSeek(int32_t position) { stream.current = position; }

void StreamSkip(int32_t count) { stream.current += count; }

int32_t StreamBytesLeft() { return Saturate(stream.end - stream.current); }

uint8_t* StreamCurrent()
{
    if (stream.current < 0 || stream.current > stream.end) return nullptr;
    return stream.start + stream.current;
}

void StreamWriteByte(int32_t value)
{
    if (stream.current < 0 || stream.current >= stream.end) TriggerEscape();
    stream.start[stream.current++] = static_cast<uint8_t>(value);
}

int32_t StreamReadByte()
{
    if (stream.current < 0 || stream.current >= stream.end) TriggerEscape();
    return stream.start[stream.current++];
}

void StreamWrite(uint32_t value, int32_t n)
{
    for (int32_t i = n - 1; i >= 0; --i) StreamWriteByte(static_cast<int32_t>(value >> (8 * i)));
}

int32_t StreamRead(int32_t n)
{
    uint32_t value = 0;
    for (int32_t i = n - 1; i >= 0; --i) value += static_cast<uint32_t>(StreamReadByte()) << (8 * i);
    return static_cast<int32_t>(value);
}

}  // namespace korvax
