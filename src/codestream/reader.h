// The codestream reader: marker segments under a six-state table, tile-part
// gathering, and the decode of every tile at EOC.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/params.h"
#include "tile/tree_geometry.h"

namespace korvax {

struct CodestreamContext;

// The position just after EOC when the whole codestream was read and every
// tile decoded; 0 otherwise (the context's refusal then says why). The
// references receive the new records before parsing starts, so the caller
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
// Whether the last DecodeCodestream got past SIZ (its image geometry and
// planes are valid).
bool DecodedSiz(const CodestreamContext& codestream);

// One marker the reader accepted, seen by a header walk's observer before its
// handler runs (done false) and again once the handler returned (done true).
// at is the marker's offset, end the offset after its segment (done only),
// state the reader state the marker was read in.
struct MarkerEvent {
    int32_t code = 0;
    int64_t at = 0;
    int64_t end = 0;
    int32_t state = 0;
    bool done = false;
};
using MarkerObserver = std::function<void(const MarkerEvent&)>;

// The reader's walk without decoding: every marker and segment is read and
// checked as DecodeCodestream does, but SIZ allocates no planes, tile-part
// data is stepped over and EOC only completes the tiles' parameters. A
// feature this decoder refuses does not end the walk: it is listed in
// unsupported (one text each) and the walk reads on. image and
// coding_params receive what the headers say. The result is as
// DecodeCodestream's: the position after EOC, or 0 with the context's
// refusal saying why.
int32_t ReadCodestreamHeaders(CodestreamContext& codestream, const uint8_t* buffer, int32_t length, Image& image,
                              CodingParameters& coding_params, const MarkerObserver& observer,
                              std::vector<std::string>& unsupported);

// Releases the records with everything they own, the tile tree and the
// reader's tile data, and clears both references.
void ReleaseCodingState(CodestreamContext& codestream, std::unique_ptr<Image>& image,
                        std::unique_ptr<CodingParameters>& coding_params);

}  // namespace korvax
