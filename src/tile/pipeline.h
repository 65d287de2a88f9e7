// One tile from image samples to packet data and back.
#pragma once

#include <cstdint>

#include "common/escape.h"
#include "common/threads.h"
#include "tier1/context.h"
#include "tier2/packets.h"
#include "tile/tree.h"

namespace korvax {

// Level shift, component and wavelet transforms, block coding, rate
// allocation and packet writing of tile t; the bytes written at output, or
// at the place the tile coder's output_room gave for a last layer that
// takes every pass.
int32_t EncodeTile(TileCoder& coder, int32_t tile_index, uint8_t* output, int32_t capacity);
// The inverse chain; the samples go to the image planes. When the packet
// data runs short the tile is still reconstructed from what was read, then
// the error escape is triggered. The source gives packed packet headers, if
// the tile has them. With the tile coder's decode window, only the window's
// samples at its resolution are made and written (a tile outside it is not
// read at all), from the code-blocks that reach them.
int32_t DecodeTile(TileCoder& coder, const uint8_t* input, int32_t length, int32_t tile_index,
                   const PacketSource& source = {});

// What a tile is reconstructed with: the pool its stages spread over, or none
// (a tile decoded side by side with others, in one worker's thread), and the
// tier-1 context and wavelet scratch of that thread.
struct TileLane {
    WorkerPool* pool = nullptr;
    Tier1Context* tier1 = nullptr;
    DwtScratch* scratch = nullptr;
    TilePlanes* planes = nullptr;
};

// DecodeTile in two halves, for tiles decoded side by side. The packets of
// a tile go to its code-blocks and to the tile coder's arena, so tiles read
// theirs one after another in the caller's thread; reached is false for a
// tile outside the decode's window (nothing else to do), and a refusal of
// the packet data is kept for after the reconstruction. The reconstruction
// (tier-1, wavelet, colour transform, export to the image planes) touches
// only the tile's own records, its own samples of the image planes and the
// lane's state, so the tiles of different lanes may run at once.
struct TilePackets {
    bool reached = false;
    bool complete = true;
    EscapeSignal refusal;
    int32_t consumed = 0;
    int64_t packets_read = 0;  // read whole
};
// Whether a tile whose packets ended short (not complete) is kept as it is
// (DecodeWindow::salvage, damaged data): then listed in the coder's salvaged
// tiles, true; else false, and the refusal is to end the decode.
bool SalvageTile(TileCoder& coder, int32_t tile_index, const TilePackets& packets);
TilePackets ReadTilePackets(TileCoder& coder, const uint8_t* input, int32_t length, int32_t tile_index,
                            const PacketSource& source = {});
void ReconstructTile(TileCoder& coder, int32_t tile_index, const TileLane& lane);
// The last stage of a reconstruction: the inverse colour transform and
// each component's rounding, clamping and level shift, from the tile's
// planes (the inverse wavelets' output, which the transform may change in
// place) into the image planes of the window. Also for a decoder that makes
// a tile's samples a stripe at a time: a tile record whose components hold
// a stripe's rows (their bounds those rows) exports that stripe.
void ExportTileSamples(Image& image, CodedTile& tile, const TileParameters& params, const DecodeWindow& window,
                       WorkerPool* pool);
// How many tiles every tile coder of this process has reconstructed since it
// started (a relaxed atomic count, bumped once per ReconstructTile): the
// region decodes' tests read it to see which tiles a window touched.
uint64_t TilesReconstructed();
// Sets the samples tile t gave the image planes back to 0 (a tile decoded
// side by side with one that failed before it, which a decode in one
// thread never reaches).
void ClearTileFromImage(TileCoder& coder, int32_t tile_index);

// The gathered packet data of one tile.
struct TileInput {
    const uint8_t* bytes = nullptr;
    int32_t length = 0;
    PacketSource source;
    // The bytes lie in the codestream's own buffer (one tile-part), not in a
    // copy that joins several.
    bool in_codestream = false;
};
// DecodeTile of tiles first to first + count - 1 (inputs[i] being tile
// first + i's), side by side on the tile coder's pool where there are
// enough of them: the samples, and the failure that ends the decode, are
// those of the tiles decoded one after another in order; decoding_tile
// names the tile being decoded, and on a failure the tile that failed.
void DecodeTiles(TileCoder& coder, int32_t first, int32_t count, const TileInput* inputs, int32_t& decoding_tile);

}  // namespace korvax
