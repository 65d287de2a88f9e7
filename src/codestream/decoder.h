// The codestream decoder: the reader's records (codestream/reader.h), then
// the tiles decoded from them into the image planes, whole or one tile row
// at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codestream/parsed.h"
#include "common/params.h"
#include "tile/pipeline.h"
#include "tile/tree_geometry.h"

namespace korvax {

struct CodestreamContext;

// The position just after EOC when the whole codestream was read and every
// tile decoded; 0 otherwise (the context's refusal then says why). The
// references receive the new records before reading starts, so the caller
// holds them whatever the result.
int32_t DecodeCodestream(CodestreamContext& codestream, const uint8_t* buffer, int32_t length,
                         std::unique_ptr<Image>& image, std::unique_ptr<CodingParameters>& coding_params);
// The same for a decode of part of the image: each component's plane then
// holds its WindowPlane, and only what reaches it is decoded. A window the
// codestream does not have (a reduce at or above a tile-component's
// resolution levels, a region outside the image) is refused with the reason
// INVALID_ARGUMENT.
int32_t DecodeCodestream(CodestreamContext& codestream, const uint8_t* buffer, int32_t length,
                         std::unique_ptr<Image>& image, std::unique_ptr<CodingParameters>& coding_params,
                         const DecodeWindow& window);
// What a decode tile row by tile row hands on after each tile row: the
// image whose planes hold that row's part of the decode's window, `rows`
// (each component's plane is WindowPlane(image, c, rows)).
using TileRowSink = std::function<void(const Image& image, const DecodeWindow& rows)>;
// A decode of the window one tile row at a time: the planes, the tile tree
// and the coded data are those of one tile row, rebuilt for the next, and
// the memory limit applies to them rather than to the whole window. The
// tile-parts are gathered first (in any order); each tile row is then
// decoded and given to sink, top to bottom. The rows a sink receives are
// exactly the same rows of DecodeCodestream's planes. A sink ends the decode
// early with the error escape.
int32_t DecodeCodestreamRows(CodestreamContext& codestream, const uint8_t* buffer, int32_t length,
                             std::unique_ptr<Image>& image, std::unique_ptr<CodingParameters>& coding_params,
                             const DecodeWindow& window, const TileRowSink& sink);
// Whether the last decode got past SIZ (its image geometry and, for a whole
// decode, its planes are valid; undecoded samples read 0).
bool DecodedSiz(const CodestreamContext& codestream);

// Releases the records with everything they own, the tile tree and the
// reader's tile data, and clears both references.
void ReleaseCodingState(CodestreamContext& codestream, std::unique_ptr<Image>& image,
                        std::unique_ptr<CodingParameters>& coding_params);

// Driving the tiles from the records, for decoders that take them in their
// own order.
//
// Tile t's packet data as the tile decoder takes it: a view of its one
// tile-part's data, or its tile-parts' data joined in joined.
TileInput TileInputOf(const ParsedCodestream& parsed, int32_t t, std::vector<uint8_t>& joined);
// Where a decode of the tiles is, for the words of a refusal.
struct TileProgress {
    bool building_tiles = false;  // the tile tree is being built
    int32_t decoding_tile = -1;  // the tile being decoded (the one that failed)
};
// Decodes tiles first to first + count - 1 of the records into the image
// planes (whose tree is built for them), side by side where the pool has
// room for them.
void DecodeParsedTiles(TileCoder& coder, const ParsedCodestream& parsed, int32_t first, int32_t count,
                       TileProgress& progress);
// The decode of the window tile row by tile row into planes of one tile row
// (decoder_rows.cpp); each row's tiles' records go once it is decoded.
void DecodeTileRows(TileCoder& coder, Image& image, CodingParameters& coding_params, ParsedCodestream& parsed,
                    const DecodeWindow& window, const TileRowSink& sink, TileProgress& progress);

}  // namespace korvax
