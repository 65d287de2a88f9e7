// Where the packets of a codestream lie, and codestreams rewritten from
// that: packet headers moved into PPM or PPT segments, tiles split into
// tile-parts. Built on the decoder's own packet reading, for codestreams
// that decode.
#pragma once

#include <cstdint>
#include <vector>

#include "tier2/packets.h"

namespace korvax::test {

// One tile's data (its tile-parts joined) and its packets in order.
struct TileLayout {
    std::vector<uint8_t> data;
    std::vector<PacketSpan> packets;
};

// Every tile's layout; empty when the codestream does not decode.
std::vector<TileLayout> PacketLayout(const std::vector<uint8_t>& codestream);

enum class HeaderPlace { IN_PACKETS, PPM, PPT };

struct Packing {
    HeaderPlace place = HeaderPlace::PPM;
    // Tile-parts each tile's packets are split into (at packet boundaries);
    // the tile-parts go round the tiles: every tile's first, then every
    // tile's second, and so on.
    int32_t parts_per_tile = 1;
    // Most header bytes per PPM or PPT segment (so that Nppm fields and
    // shares straddle segments when small); more where 256 segments of
    // this size would not hold them (Zppm and Zppt are one byte).
    int32_t segment_bytes = 60000;
    // PPT: Zppt goes on over a tile's tile-parts instead of restarting at 0.
    bool ppt_numbered_per_tile = false;
    // PPM: the segments are written in reverse Zppm order.
    bool ppm_reversed = false;
    // Packets of layers at or above this are left out.
    int32_t layer_limit = INT32_MAX;
    // Where each tile's packets are split into tile-parts, when given (one
    // list of packet counts per tile); else evenly.
    std::vector<std::vector<size_t>> part_packets;
};

// A packing of the headers into segments of segment_bytes, each tile in
// parts tile-parts.
Packing HeadersIn(HeaderPlace place, int32_t parts, int32_t segment_bytes, bool ppt_numbered_per_tile = false,
                  bool ppm_reversed = false);

// The codestream with its packet headers where the packing puts them (and
// its tiles in tile-parts); the same image, bit for bit. Throws when the
// codestream does not decode.
std::vector<uint8_t> RepackCodestream(const std::vector<uint8_t>& codestream, const Packing& packing);

}  // namespace korvax::test
