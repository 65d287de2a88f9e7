// State of the codestream reader, shared by its marker loop and its segment
// handlers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codestream/byte_stream.h"
#include "codestream/parsed.h"
#include "codestream/reader.h"
#include "common/params.h"

namespace korvax {

// Reader states, as bits so that the marker table can hold sets of them.
constexpr int32_t READER_EXPECT_SOC = 1;
constexpr int32_t READER_EXPECT_SIZ = 2;
constexpr int32_t READER_MAIN_HEADER = 4;
constexpr int32_t READER_EXPECT_SOT = 8;
constexpr int32_t READER_TILE_PART_HEADER = 16;
constexpr int32_t READER_DONE = 32;

// What the headers said about one tile (or, for the default record, the main
// header): which segments were seen, and the progression-order changes of
// its POC segments, in the order read (a tile's over all its tile-parts).
struct HeaderRecord {
    bool has_cod = false;
    bool has_qcd = false;
    std::vector<ProgressionVolume> volumes;
};

// One PPM segment's packet-header bytes in the codestream.
struct PpmPiece {
    int32_t index = 0;  // Zppm
    const uint8_t* bytes = nullptr;  // in the codestream, which outlives the decode
    int32_t length = 0;
};

// The main header's packed packet headers: its PPM segments joined in Zppm
// order, then taken tile-part by tile-part (Nppm and that many bytes each).
struct PackedMainHeaders {
    std::vector<PpmPiece> pieces;
    std::vector<uint8_t> joined;
    bool joined_ready = false;
    size_t next = 0;  // offset of the next tile-part's Nppm in joined
};

struct CodestreamReader {
    Image* image = nullptr;
    CodingParameters* coding_params = nullptr;
    ParsedCodestream* parsed = nullptr;  // the records the reader makes
    const ParseRequest* request = nullptr;
    int32_t state = READER_EXPECT_SOC;
    bool tiles_begun = false;  // an SOT was read: the main header is complete
    bool first_tile_part = false;  // the current tile-part is its tile's first
    int32_t current_tile = 0;
    int64_t tile_part_end = 0;  // stream offset one past the tile-part's last byte
    TileParameters default_params;  // the main header's COD, COC, QCD, QCC, RGN, POC
    HeaderRecord default_record;
    std::vector<HeaderRecord> tile_records;
    std::vector<uint8_t> tile_seen;  // a tile-part of the tile has been read
    // Headers are numbered as they are read (the main header 1, each
    // tile-part header the next); a component given a COC or QCC holds the
    // number of the header that gave it, so that a new header starts with
    // none given without clearing a per-component array at every SOT.
    int32_t header_number = 1;
    std::vector<int32_t> coc_in_header;
    std::vector<int32_t> qcc_in_header;
    PackedMainHeaders ppm;
    // Zppt the current tile-part header's next PPT must carry; -1 before its
    // first.
    int32_t next_ppt = -1;
    // The marker being handled, for the words of a refusal.
    int32_t code = 0;
    int64_t code_at = 0;
    bool in_handler = false;
};

// The parameters and record the current segment applies to: the current
// tile's in a tile-part header, else the main header's defaults.
TileParameters& TargetParams(CodestreamReader& reader);
HeaderRecord& TargetRecord(CodestreamReader& reader);

// Segment handlers of the coding and quantisation segments; each is called
// after its marker code has been read.
void ReadCod(ByteStream& stream, CodestreamReader& reader);
void ReadCoc(ByteStream& stream, CodestreamReader& reader);
void ReadQcd(ByteStream& stream, CodestreamReader& reader);
void ReadQcc(ByteStream& stream, CodestreamReader& reader);
void ReadRgn(ByteStream& stream, CodestreamReader& reader);
void ReadPoc(ByteStream& stream, CodestreamReader& reader);
// Packed packet headers: PPM in the main header, PPT in tile-part headers,
// and the main header's share for each tile-part as its SOT is read.
void ReadPpm(ByteStream& stream, CodestreamReader& reader);
void ReadPpt(ByteStream& stream, CodestreamReader& reader);
void TakePpmForTilePart(CodestreamReader& reader);

// Reads a segment's length field and checks it against the bytes the segment
// needs at least; returns the stream offset of the segment's end.
int32_t ReadSegmentLength(ByteStream& stream, int32_t minimum);
// Moves the cursor to the segment's end (bytes a handler did not parse are
// skipped).
void EndSegment(ByteStream& stream, int32_t segment_end);
// Refuses the codestream as damaged, in words: what is wrong ("tile 7 of
// 4"); the reader adds the segment and its position.
[[noreturn]] void Refuse(std::string text);
// A valid feature this decoder does not decode: listed in the records, and
// the reading goes on (the callers leave the reader consistent); the decoder
// then refuses the codestream with the first one listed.
void Unsupported(CodestreamReader& reader, const std::string& text);

}  // namespace korvax
