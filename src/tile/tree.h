// The tile coder: the tile tree of every tile (records in common/tree.h),
// its arena and memory limit, and the state of the stages that code a tile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/arena.h"
#include "common/escape.h"
#include "common/params.h"
#include "common/tree.h"
#include "common/workers.h"
#include "rate/rate.h"
#include "tier1/context.h"
#include "tier2/bit_stream.h"
#include "tile/tier1_workers.h"
#include "tile/tree_geometry.h"
#include "transforms/dwt.h"

namespace korvax {

// Upper bound of the memory a decode or encode may take: the image planes and
// parameter records, and the tile tree (tile planes, code-block records, tag
// trees and coded data); large enough for an 8192 x 8192 image of four
// components.
constexpr uint64_t DEFAULT_MEMORY_LIMIT = uint64_t{2} << 30;
// The planes of a tile row from which a row decode goes in stripes: 32 MiB,
// three components of about 1700 x 1700 (a 1024 x 768 frame's planes take
// 9 MiB).
constexpr uint64_t DEFAULT_STRIPES_FROM_BYTES = uint64_t{32} << 20;

// The planes of the tile-components being coded that are not image planes,
// one per component: kept from tile to tile, so that each tile finds its
// pages mapped and warm rather than mapping and zeroing fresh ones. A plane
// grows and never shrinks; its samples are what the last tile left, since
// every stage writes all the samples of its tile-component before any are
// read (import, or tier-1 with zeros for the blocks without data). One set
// for the caller's thread, and one for each worker that codes tiles side by
// side.
struct TilePlanes {
    std::vector<SamplePlane> components;
};

// A tile decoded from fewer packets than it has (DecodeWindow::salvage):
// how many of them were read whole, and why the rest were not.
struct SalvagedTile {
    int32_t tile = 0;
    int64_t packets_read = 0;
    int64_t packets = 0;
    EscapeSignal refusal;
};

// Encoding: more room where the current tile's packets go, for a last
// layer that takes every pass (CodingParameters::last_layer_every_pass):
// reserve(owner, bytes) makes room for bytes there and gives the first of
// them (the place may move), or nullptr when the output cannot grow so far.
struct OutputRoom {
    void* owner = nullptr;
    uint8_t* (*reserve)(void* owner, int64_t bytes) = nullptr;
};

// Encoding from rows rather than from the image planes (tile/stripe_encoder.h):
// read(first, count, planes) fills rows first to first + count - 1 of the
// image (0 its first row) of every component into planes[c], the image's
// width a row. A failure is an exception (the error escape with its reason).
struct RowSource {
    std::function<void(int32_t first, int32_t count, int32_t* const* planes)> read;
};

struct TileCoder {
    int32_t current_tile_index = 0;
    TileParameters* current_tile_params = nullptr;
    CodedTile* current_tile = nullptr;
    CodingParameters* coding_params = nullptr;
    Image* image = nullptr;
    int32_t tiles_wide = 0, tiles_high = 0;
    // The tiles built: tiles[i] is tile first_tile + i (a tree of some
    // tiles holds those alone, so that its cost is theirs, not the image's).
    // Empty when no tree exists.
    std::vector<CodedTile> tiles;
    int32_t first_tile = 0;
    DataArena arena;
    uint64_t memory_limit = DEFAULT_MEMORY_LIMIT;
    uint64_t tree_bytes = 0;  // what the current tree takes, planes included
    // The image planes and parameter records the tree works on: they count
    // against the limit with the tree and the arena, so that all the records
    // of a decode together stay within it.
    uint64_t image_bytes = 0;
    // The stages' own state: the wavelet transforms' scratch, the tier-1
    // coder and workspace, the packet-header bit stream.
    DwtScratch scratch;
    std::vector<DwtScratch> helper_scratch;  // of the workers' helpers, as their pool has
    TilePlanes planes;  // the caller's thread's
    std::vector<TilePlanes> helper_planes;  // of the workers' helpers, for tiles side by side
    Tier1Context tier1;  // also worker 0's, the caller's thread
    Workers workers;
    std::vector<std::unique_ptr<Tier1Context>> tier1_helpers;  // of workers 1 and up (Tier1Pool)
    // Lossy encoding skips the passes that cannot reach the file (the
    // bytes are the same either way); off codes every pass.
    bool skip_passes = true;
    BitStream bits;
    // What the decode of this tree produces (whole for an encode).
    DecodeWindow window;
    // Encoding: the byte length of every packet of the last tile encoded,
    // in the order written (for PLT segments).
    std::vector<int32_t> packet_lengths;
    // Encoding: what the writer's output can grow to, for the tile being
    // coded (nothing: the room EncodeTile is given is all there is).
    OutputRoom output_room;
    // Decoding: image planes mapped without their pages, populated on the
    // pool once the first tiles' packets are read and before any sample is
    // written (a codestream refused earlier never touches them).
    std::vector<SamplePlane*> planes_to_populate;
    // Decoding with DecodeWindow::salvage: the tiles that lacked packets,
    // in tile order.
    std::vector<SalvagedTile> salvaged;
    // A row decode takes a tile row in stripes (stripe_decoder.h) from planes
    // of this many bytes on; below, the planes are small and their decode
    // faster (tests lower it).
    uint64_t stripes_from_bytes = DEFAULT_STRIPES_FROM_BYTES;
    // Encoding: where the samples come from when the image holds no planes
    // (none: from the planes). The tiles of a tile row are then coded
    // together from the rows, at the row's first tile, and their blocks
    // wait in the tree for each tile's rate allocation.
    const RowSource* rows = nullptr;
};

// The tile coder's current tile, as rate allocation takes it.
inline RateTile CurrentRateTile(TileCoder& coder)
{
    return RateTile{&coder.bits,           coder.image,         coder.coding_params,
                    coder.current_tile_index, coder.current_tile, coder.current_tile_params};
}

// Builds the tree of every tile from the parameters (releasing an earlier
// tree first), for a decode of the window (whose planes the image holds).
// Parameters that would write outside the records, or a tree above the
// memory limit, are refused through the error escape before anything is
// allocated for them.
void BuildTileStructures(TileCoder& coder, Image& image, CodingParameters& coding_params,
                         const DecodeWindow& window = {});
// The same for tiles first_tile to first_tile + tile_count - 1 alone (a
// decode tile row by tile row, an encode tile by tile): the tree holds
// those, and a tile coder asked for another refuses it.
void BuildTileStructures(TileCoder& coder, Image& image, CodingParameters& coding_params,
                         const DecodeWindow& window, int32_t first_tile, int32_t tile_count);
// Tile t of the tree; the error escape for a tile it does not hold.
CodedTile& TreeTile(TileCoder& coder, int32_t t);
const CodedTile& TreeTile(const TileCoder& coder, int32_t t);
// Releases everything BuildTileStructures allocated; nothing when no tree
// exists.
void FreeTileStructures(TileCoder& coder);

// The memory limit of the tile tree and its coded data (tests and fuzzers
// lower it).
void SetMemoryLimit(TileCoder& coder, uint64_t bytes);
uint64_t MemoryLimit(const TileCoder& coder);

// Gives every tile-component of the tile its sample plane (the image plane
// itself where the tile-component covers its whole image component, else
// one of the kept planes, the caller's thread's by default), and takes them
// back (the kept planes stay).
void AcquireTilePlanes(TileCoder& coder, CodedTile& tile);
void AcquireTilePlanes(TileCoder& coder, CodedTile& tile, TilePlanes& kept);
void ReleaseTilePlanes(CodedTile& tile);
// Gives back the memory of every kept plane (at the end of a decode or
// encode).
void ReleaseKeptPlanes(TileCoder& coder);
// Populates planes_to_populate on the tile coder's pool and forgets them.
void PopulateWaitingPlanes(TileCoder& coder);

}  // namespace korvax
