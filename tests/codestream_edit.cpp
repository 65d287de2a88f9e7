/*
 * Converts a codestream between raw bytes and an editable structure of marker segments and
 * tile-parts. Splitting walks the bytes with one moving offset, and joining writes the pieces back
 * in the same order. SOC, SOT, SOD and EOC are not stored as segments: splitting uses them as
 * boundaries and joining writes them itself. Segment lengths and Psot are not stored either but
 * derived from the current contents, so a caller can resize a body or packet data without
 * adjusting any count.
 */
#include "codestream_edit.h"

#include <stdexcept>

namespace korvax::test {
namespace {

uint32_t GetBig(const std::vector<uint8_t>& bytes, size_t at, int n)
{
    // Reading past the end throws, which also ends the ReadSegments loop when the stop code never
    // appears.
    if (at + n > bytes.size()) throw std::runtime_error("codestream ends inside a field");
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) value = (value << 8) | bytes[at + i];
    return value;
}

void PutSegment(std::vector<uint8_t>& out, const Segment& segment)
{
    PutBytes(out, static_cast<uint32_t>(segment.code), 2);
    // The length field counts its own two bytes but not the marker: an 8-byte body is written with
    // length 10.
    PutBytes(out, static_cast<uint32_t>(segment.body.size() + 2), 2);
    out.insert(out.end(), segment.body.begin(), segment.body.end());
}

// Reads segments from at until the code stop; returns the position of stop.
size_t ReadSegments(const std::vector<uint8_t>& bytes, size_t at, int32_t stop, std::vector<Segment>& out)
{
    for (;;) {
        int32_t code = static_cast<int32_t>(GetBig(bytes, at, 2));
        if (code == stop) return at;
        uint32_t length = GetBig(bytes, at + 2, 2);
        Segment segment;
        segment.code = code;
        // The length counts from at + 2, so length 10 gives the 8 body bytes from at + 4 up to at
        // + 12, where the next marker starts.
        segment.body.assign(bytes.begin() + static_cast<long>(at + 4), bytes.begin() + static_cast<long>(at + 2 + length));
        out.push_back(std::move(segment));
        at += 2 + length;
    }
}

}  // namespace

void PutBytes(std::vector<uint8_t>& out, uint32_t value, int n)
{
    // Highest byte first, so 0xFF4F with n = 2 appends 0xFF, then 0x4F; bits above the low n bytes
    // are dropped.
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

Segment MakeSegment(int32_t code, std::vector<uint8_t> body)
{
    Segment segment;
    segment.code = code;
    segment.body = std::move(body);
    return segment;
}

int FindSegment(const std::vector<Segment>& segments, int32_t code)
{
    for (size_t i = 0; i < segments.size(); ++i) {
        if (segments[i].code == code) return static_cast<int>(i);
    }
    return -1;
}

Codestream SplitCodestream(const std::vector<uint8_t>& bytes)
{
    Codestream codestream;
    if (GetBig(bytes, 0, 2) != 0xFF4F) throw std::runtime_error("no SOC");
    size_t at = ReadSegments(bytes, 2, 0xFF90, codestream.main_header);
    while (GetBig(bytes, at, 2) == 0xFF90) {
        TilePart part;
        part.tile = static_cast<int32_t>(GetBig(bytes, at + 4, 2));
        uint32_t psot = GetBig(bytes, at + 6, 4);
        part.part = bytes.at(at + 10);
        part.parts = bytes.at(at + 11);
        size_t sod = ReadSegments(bytes, at + 12, 0xFF93, part.header);
        // Psot counts from the first byte of the SOT marker, not from the packet data.
        size_t end = at + psot;
        part.data.assign(bytes.begin() + static_cast<long>(sod + 2), bytes.begin() + static_cast<long>(end));
        codestream.tile_parts.push_back(std::move(part));
        at = end;
    }
    if (GetBig(bytes, at, 2) != 0xFFD9) throw std::runtime_error("no EOC");
    codestream.trailer.assign(bytes.begin() + static_cast<long>(at + 2), bytes.end());
    return codestream;
}

std::vector<uint8_t> JoinCodestream(const Codestream& codestream)
{
    std::vector<uint8_t> out;
    PutBytes(out, 0xFF4F, 2);
    for (const Segment& segment : codestream.main_header) PutSegment(out, segment);
    for (const TilePart& part : codestream.tile_parts) {
        size_t sot = out.size();
        PutBytes(out, 0xFF90, 2);
        PutBytes(out, 10, 2);
        PutBytes(out, static_cast<uint32_t>(part.tile), 2);
        // Placeholder for Psot, whose value is known only once the header and data are written.
        PutBytes(out, 0, 4);
        out.push_back(static_cast<uint8_t>(part.part));
        out.push_back(static_cast<uint8_t>(part.parts));
        for (const Segment& segment : part.header) PutSegment(out, segment);
        PutBytes(out, 0xFF93, 2);
        out.insert(out.end(), part.data.begin(), part.data.end());
        uint32_t psot = part.psot_zero ? 0 : static_cast<uint32_t>(out.size() - sot);
        // Psot sits 6 bytes into the tile-part, after marker, length and tile index. With no
        // header segments and 3 data bytes it is 12 + 2 + 3 = 17.
        for (int i = 0; i < 4; ++i) out[sot + 6 + i] = static_cast<uint8_t>(psot >> (24 - 8 * i));
    }
    PutBytes(out, 0xFFD9, 2);
    out.insert(out.end(), codestream.trailer.begin(), codestream.trailer.end());
    return out;
}

}  // namespace korvax::test
