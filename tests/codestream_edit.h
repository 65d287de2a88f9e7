// A small editor of codestreams for the reader's tests: split a codestream
// into marker segments and tile-parts, change them, and put it back together
// with its lengths and Psot fields recomputed.
#pragma once

#include <cstdint>
#include <vector>

namespace korvax::test {

struct Segment {
    int32_t code = 0;
    std::vector<uint8_t> body;  // the fields after the length field (empty for SOC)
};

struct TilePart {
    int32_t tile = 0;
    int32_t part = 0;  // TPsot
    int32_t parts = 1;  // TNsot
    std::vector<Segment> header;  // between SOT and SOD
    std::vector<uint8_t> data;  // after SOD
    bool psot_zero = false;  // write Psot 0 (runs to EOC)
};

struct Codestream {
    std::vector<Segment> main_header;  // after SOC, before the first SOT
    std::vector<TilePart> tile_parts;
    std::vector<uint8_t> trailer;  // bytes after EOC
};

// Splits a well-formed codestream (as the writer makes them).
Codestream SplitCodestream(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> JoinCodestream(const Codestream& codestream);

// Big-endian field helpers for building segment bodies.
void PutBytes(std::vector<uint8_t>& out, uint32_t value, int n);
Segment MakeSegment(int32_t code, std::vector<uint8_t> body);
// Index of the first segment with the code in a list, or -1.
int FindSegment(const std::vector<Segment>& segments, int32_t code);

}  // namespace korvax::test
