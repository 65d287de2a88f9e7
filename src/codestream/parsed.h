// What the codestream reader makes of a codestream, apart from the image
// geometry and coding parameters it fills in: the packet data of every tile,
// and the records of the segments a description shows. The decoder drives
// the tiles from these records; a description reads them and parses
// nothing itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvax {

// One tile-part's packet data, in the codestream (which outlives the
// records).
struct TilePartData {
    const uint8_t* bytes = nullptr;
    int64_t length = 0;
};

// The packet data gathered for one tile: its tile-parts' data in the order
// read (the decoder joins them when there are several), and its packed
// packet headers (PPM or PPT) gathered from its tile-parts in order.
struct TileData {
    std::vector<TilePartData> parts;
    bool packed = false;
    std::vector<uint8_t> headers;
    int32_t ppt_segments = 0;  // the PPT segments the tile has had
};

// A COD (component -1) or COC segment as read.
struct CodingStyleRecord {
    int32_t component = -1;
    int32_t scod = 0;  // COD only: precincts 0x01, SOP 0x02, EPH 0x04
    int32_t progression = 0;  // COD only
    int32_t layers = 0;  // COD only
    int32_t mct = 0;  // COD only
    bool explicit_precincts = false;
    int32_t levels = 0;
    int32_t cblk_width_exp = 0;  // xcb + 2
    int32_t cblk_height_exp = 0;
    int32_t cblk_style = 0;
    int32_t transform = 0;  // 1: reversible 5/3, 0: irreversible 9/7
    std::vector<int32_t> precincts;  // per resolution: PPx in the low nibble, PPy in the high
};

// A QCD (component -1) or QCC segment as read.
struct QuantisationRecord {
    int32_t component = -1;
    int32_t style = 0;  // 0 none, 1 scalar derived, 2 scalar expounded
    int32_t guard_bits = 0;
    int32_t step_count = 0;
};

struct MarkerTally {
    int32_t code = 0;
    int32_t count = 0;
};

struct ParsedCodestream {
    // SIZ was read whole (its image geometry is valid), and without a feature
    // this decoder refuses: the decode's planes can be given.
    bool siz_read = false;
    bool siz_supported = false;
    int32_t rsiz = 0;
    // The main header's coding and quantisation segments; a COC or QCC that
    // repeats a component replaces the earlier one, as it does for the
    // decoder.
    bool cod_read = false;
    CodingStyleRecord cod;
    std::vector<CodingStyleRecord> cocs;
    bool qcd_read = false;
    QuantisationRecord qcd;
    std::vector<QuantisationRecord> qccs;
    int32_t roi_segments = 0;  // RGN segments anywhere
    int32_t most_poc_entries = 0;  // of one POC segment
    int32_t tile_header_styles = 0;  // COD, COC, QCD, QCC, RGN and POC segments of tile-part headers
    std::string comment;  // the first COM segment of Latin-1 text, printable characters only
    std::vector<MarkerTally> markers;  // every accepted marker, in the order of first appearance
    int32_t tile_parts = 0;
    int32_t tiles_seen = 0;  // distinct tiles among the tile-parts
    bool eoc_read = false;
    int64_t eoc_at = 0;  // the EOC marker's offset, once read
    std::vector<TileData> tiles;  // every tile's packet data, by tile index
    // A salvaged reading (DecodeWindow::salvage) that stopped before EOC:
    // why, in the reader's words; the tiles' parameters are complete as at
    // EOC. Empty when the reading reached EOC.
    std::string cut;
    // Valid features this decoder does not decode, one text each, in the
    // order met; the reader reads on past them.
    std::vector<std::string> unsupported;
};

// A comment is kept up to this many characters.
constexpr size_t MAX_COMMENT = 120;

}  // namespace korvax
