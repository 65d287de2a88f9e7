// The codestream decoder: the reader's records first, then the image planes
// and the tiles decoded from the records, whole or one tile row at a time.
#include "codestream/decoder.h"

#include <algorithm>
#include <string>
#include <vector>

#include "codestream/context.h"
#include "codestream/reader.h"
#include "common/escape.h"
#include "common/limits.h"
#include "common/plane_memory.h"
#include "common/workers.h"
#include "tile/tree.h"

namespace korvax {
namespace {

// Gives the image the planes of the window. Fresh planes read as 0 without a
// pass that writes the zeros, and cost nothing until they are written: their
// pages are populated on the workers only once the first tiles' packets are
// read (a codestream refused before then never touches them), and what the
// decode never reaches (a missing tile) stays 0.
void GivePlanes(TileCoder& coder, Image& image, const DecodeWindow& window)
{
    const PlaneDeferral deferral;
    coder.planes_to_populate.clear();
    for (int32_t c = 0; c < image.num_components; ++c) {
        ImageComponent& component = image.components[static_cast<size_t>(c)];
        component.samples = SamplePlane(static_cast<size_t>(WindowPlane(image, c, window).Area()));
        component.samples_zero = true;
        coder.planes_to_populate.push_back(&component.samples);
    }
}

// The most tiles whose tree a whole-image decode holds at once: the tree's
// memory is that of the tiles being decoded, not of all the tiles the
// header names (each batch is a tile row, or a part of a wide one).
constexpr int32_t MAX_BATCH_TILES = 1024;

// The tiles of a whole-image decode, batch by batch in tile order: each
// batch gets its tree, its decode and its release before the next.
void DecodeTileBatches(TileCoder& coder, Image& image, CodingParameters& cp, const ParsedCodestream& parsed,
                       const DecodeWindow& window, TileProgress& progress)
{
    const int32_t tiles = cp.tiles_wide * cp.tiles_high;
    const int32_t batch = std::min(std::max(cp.tiles_wide, 1), MAX_BATCH_TILES);
    for (int32_t first = 0; first < tiles; first += batch) {
        const int32_t count = std::min(batch, tiles - first);
        progress.building_tiles = true;
        BuildTileStructures(coder, image, cp, window, first, count);
        progress.building_tiles = false;
        DecodeParsedTiles(coder, parsed, first, count, progress);
    }
}

// Why the decode of the tiles stopped: the refusal's own text where it gave
// one (with the tile it concerns), else what the decode was doing.
void ExplainTileStop(const TileProgress& progress, int64_t eoc_at, EscapeSignal& refusal)
{
    if (!refusal.text.empty()) {
        if (progress.decoding_tile >= 0) refusal.text += " (tile " + std::to_string(progress.decoding_tile) + ")";
        return;
    }
    refusal.reason = Reason::DAMAGED;
    if (progress.building_tiles) {
        refusal.text = "the tile structures cannot be built (the standard's bounds or the memory limit)";
    } else if (progress.decoding_tile >= 0) {
        refusal.text = "the packet data of tile " + std::to_string(progress.decoding_tile) + " cannot be decoded";
    } else {
        refusal.text = "invalid EOC segment at byte " + std::to_string(eoc_at);
    }
}

// "tile 0: 17 of 96 packets (why)" for the tiles that lacked packets, the
// first few named.
std::string SalvagedTilesText(const std::vector<SalvagedTile>& tiles)
{
    constexpr size_t NAMED = 4;
    std::string text;
    for (size_t i = 0; i < tiles.size() && i < NAMED; ++i) {
        const SalvagedTile& t = tiles[i];
        text += (i == 0 ? "" : ", ") + std::string("tile ") + std::to_string(t.tile) + ": " +
                std::to_string(t.packets_read) + " of " + std::to_string(t.packets) + " packets";
        if (i == 0 && !t.refusal.text.empty()) text += " (" + t.refusal.text + ")";
    }
    if (tiles.size() > NAMED) text += " and " + std::to_string(tiles.size() - NAMED) + " more tiles";
    return text;
}

// After the tiles of a salvaging decode: what was missing and why (the
// context's damage), or a refusal when a cut codestream gave not one packet.
// The decode's end, or 0.
int32_t FinishSalvage(CodestreamContext& codestream, const CodingParameters& cp, int32_t end)
{
    const std::vector<SalvagedTile>& tiles = codestream.tile_coder.salvaged;
    const std::string& cut = codestream.parsed.cut;
    if (cut.empty()) {
        // Packet data damaged before a sound EOC.
        if (!tiles.empty()) codestream.damage = SalvagedTilesText(tiles);
        return end;
    }
    // Not one packet anywhere: no picture, only the cut.
    const bool nothing = static_cast<int64_t>(tiles.size()) == int64_t{cp.tiles_wide} * cp.tiles_high &&
                         std::all_of(tiles.begin(), tiles.end(), [](const SalvagedTile& t) { return t.packets_read == 0; });
    if (nothing) {
        codestream.refusal = EscapeSignal{Reason::DAMAGED, cut + " (before any packet)"};
        return 0;
    }
    codestream.damage = tiles.empty() ? cut : cut + "; " + SalvagedTilesText(tiles);
    return end;
}

// Gives back the tile tree, the kept planes and the tiles' packet data once
// the tiles are decoded: the samples are in the image planes by then.
void DropDecodingState(CodestreamContext& codestream)
{
    codestream.tile_coder.planes_to_populate.clear();
    FreeTileStructures(codestream.tile_coder);
    ReleaseKeptPlanes(codestream.tile_coder);
    codestream.parsed.tiles.clear();
    codestream.parsed.tiles.shrink_to_fit();
}

// The decode with or without a row sink.
int32_t DecodeWith(CodestreamContext& codestream, const uint8_t* buffer, int32_t length, std::unique_ptr<Image>& image,
                   std::unique_ptr<CodingParameters>& coding_params, const DecodeWindow& window,
                   const TileRowSink* sink)
{
    image = std::make_unique<Image>();
    coding_params = std::make_unique<CodingParameters>();
    ParsedCodestream& parsed = codestream.parsed;
    parsed = ParsedCodestream{};
    if (window.reduce < 0 || window.reduce > MAX_REDUCE || window.max_layers < 0 ||
        (window.has_region && (window.x0 >= window.x1 || window.y0 >= window.y1))) {
        codestream.refusal = EscapeSignal{Reason::INVALID_ARGUMENT, "the decode window is malformed"};
        return 0;
    }
    TileCoder& coder = codestream.tile_coder;
    codestream.damage.clear();
    coder.salvaged.clear();
    const ParseRequest request{window, sink != nullptr, MemoryLimit(coder)};
    const int32_t end = ParseCodestream(codestream, buffer, length, request, *image, *coding_params, parsed);
    // A whole decode's planes exist once SIZ was accepted, also when the
    // reading fails after it: the undecoded samples read 0.
    if (DecodedSiz(codestream) && sink == nullptr) GivePlanes(coder, *image, window);
    int32_t result = 0;
    if (!parsed.unsupported.empty()) {
        // The first feature met that this decoder refuses, before any damage.
        codestream.refusal = EscapeSignal{Reason::UNSUPPORTED, parsed.unsupported.front()};
    } else if (end != 0) {
        TileProgress progress;
        const bool decoded = RunArmed(
            [&] {
                if (sink != nullptr) return DecodeTileRows(coder, *image, *coding_params, parsed, window, *sink, progress);
                DecodeTileBatches(coder, *image, *coding_params, parsed, window, progress);
            },
            codestream.refusal);
        if (decoded) result = FinishSalvage(codestream, *coding_params, end);
        else ExplainTileStop(progress, parsed.eoc_at, codestream.refusal);
    }
    DropDecodingState(codestream);
    return result;
}

}  // namespace

TileInput TileInputOf(const ParsedCodestream& parsed, int32_t t, std::vector<uint8_t>& joined)
{
    const TileData& data = parsed.tiles[static_cast<size_t>(t)];
    TileInput input;
    if (data.parts.size() == 1) {
        input.bytes = data.parts[0].bytes;
        input.length = static_cast<int32_t>(data.parts[0].length);
        input.in_codestream = true;
    } else if (data.parts.size() > 1) {
        joined.clear();
        for (const TilePartData& part : data.parts) joined.insert(joined.end(), part.bytes, part.bytes + part.length);
        input.bytes = joined.data();
        input.length = static_cast<int32_t>(joined.size());
    }
    input.source.packed = data.packed;
    input.source.headers = data.headers.data();
    input.source.header_length = static_cast<int64_t>(data.headers.size());
    return input;
}

void DecodeParsedTiles(TileCoder& coder, const ParsedCodestream& parsed, int32_t first, int32_t count,
                       TileProgress& progress)
{
    std::vector<TileInput> inputs(static_cast<size_t>(count));
    std::vector<std::vector<uint8_t>> joined(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        inputs[static_cast<size_t>(i)] = TileInputOf(parsed, first + i, joined[static_cast<size_t>(i)]);
    DecodeTiles(coder, first, count, inputs.data(), progress.decoding_tile);
    progress.decoding_tile = -1;
}

int32_t DecodeCodestream(CodestreamContext& codestream, const uint8_t* buffer, int32_t length,
                         std::unique_ptr<Image>& image, std::unique_ptr<CodingParameters>& coding_params)
{
    return DecodeWith(codestream, buffer, length, image, coding_params, DecodeWindow{}, nullptr);
}

int32_t DecodeCodestream(CodestreamContext& codestream, const uint8_t* buffer, int32_t length,
                         std::unique_ptr<Image>& image, std::unique_ptr<CodingParameters>& coding_params,
                         const DecodeWindow& window)
{
    return DecodeWith(codestream, buffer, length, image, coding_params, window, nullptr);
}

int32_t DecodeCodestreamRows(CodestreamContext& codestream, const uint8_t* buffer, int32_t length,
                             std::unique_ptr<Image>& image, std::unique_ptr<CodingParameters>& coding_params,
                             const DecodeWindow& window, const TileRowSink& sink)
{
    return DecodeWith(codestream, buffer, length, image, coding_params, window, &sink);
}

bool DecodedSiz(const CodestreamContext& codestream)
{
    return codestream.parsed.siz_read && codestream.parsed.siz_supported;
}

void ReleaseCodingState(CodestreamContext& codestream, std::unique_ptr<Image>& image,
                        std::unique_ptr<CodingParameters>& coding_params)
{
    FreeTileStructures(codestream.tile_coder);
    ReleaseKeptPlanes(codestream.tile_coder);
    codestream.parsed.tiles.clear();
    image.reset();
    coding_params.reset();
}

}  // namespace korvax
