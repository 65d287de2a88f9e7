// Tier-1 coding of every code-block of a 1024 x 768 x 3 tile of a natural
// photo, with the encoder's choices (reversible component transform, five
// levels of the 5/3 wavelet, 64 x 64 code-blocks): encoding with all passes,
// decoding all passes (a lossless file) and decoding the passes that a 1 bit
// per pixel budget keeps; and the lossless decode again with the
// arithmetic-coder bypass, whose raw passes cost less than coded ones.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../tests/tier1_reference.h"
#include "bench_support.h"
#include "common/escape.h"
#include "common/pass_segments.h"
#include "tier1/blocks.h"
#include "tier1/tables.h"
#include "tier2/packets.h"
#include "tile/tree.h"
#include "transforms/dwt.h"
#include "transforms/mct.h"

namespace korvax {
namespace {

constexpr int32_t RESOLUTIONS = 6;

// The photo's tile after the forward transforms, with its tree.
struct PhotoTile {
    Image image;
    CodingParameters params;
    std::vector<std::vector<int32_t>> coefficients;  // per component, after the transforms
    bool ready = false;
    TileCoder coder;  // the tree

    CodedTile& Tile() { return coder.tiles[0]; }
    const TileParameters& Parameters() const { return params.tile_parameters[0]; }
    void RestorePlanes()
    {
        for (int32_t c = 0; c < 3; ++c)
            std::memcpy(Tile().components[c].samples, coefficients[c].data(), coefficients[c].size() * sizeof(int32_t));
    }
};

PhotoTile& Photo()
{
    static PhotoTile& photo_tile = *[] {
        auto* made = new PhotoTile();
        PhotoTile& p = *made;
        TileCoder& coder = p.coder;
        DwtScratch& scratch = coder.scratch;
        const bench::Photo photo = bench::LoadBenchPhoto("kodim23_1024x768.ppm");
        if (photo.rgb.empty()) return made;
        p.image.x1 = photo.width;
        p.image.y1 = photo.height;
        p.image.num_components = 3;
        p.image.components.resize(3);
        for (int32_t c = 0; c < 3; ++c) {
            p.image.components[c].precision = 8;
            p.image.components[c].samples.resize(size_t(photo.width) * photo.height);
            for (size_t i = 0; i < p.image.components[c].samples.size(); ++i)
                p.image.components[c].samples[i] = photo.rgb[3 * i + c] - 128;
        }
        p.params.tile_width = photo.width;
        p.params.tile_height = photo.height;
        p.params.tiles_wide = p.params.tiles_high = 1;
        p.params.tile_parameters.resize(1);
        TileComponentParameters tcp;
        tcp.num_resolutions = RESOLUTIONS;
        tcp.cblk_width_exp = tcp.cblk_height_exp = 6;
        tcp.transform = 1;
        tcp.guard_bits = 2;
        for (int32_t s = 0; s < MAX_STEP_SIZES; ++s)
            tcp.step_sizes[s].exponent = 8 + (s == 0 ? 0 : (s % 3 == 0 ? 2 : 1));
        p.params.tile_parameters[0].num_layers = 1;
        p.params.tile_parameters[0].components.assign(3, tcp);
        if (!RunArmed([&] {
                BuildTileStructures(coder, p.image, p.params);
                AcquireTilePlanes(coder, p.Tile());
                ForwardComponentTransform(p.Tile(), 1);
                for (TileComponent& tc : p.Tile().components)
                    ForwardDwt53(scratch, tc.samples, tc.x0, tc.y0, tc.x1, tc.y1, RESOLUTIONS - 1);
            }))
            return made;
        for (const TileComponent& tc : p.Tile().components)
            p.coefficients.emplace_back(tc.samples, tc.samples + size_t(tc.x1 - tc.x0) * (tc.y1 - tc.y0));
        p.ready = true;
        return made;
    }();
    return photo_tile;
}

template <typename Visit>
void ForEachCodeBlock(CodedTile& tile, Visit visit)
{
    for (TileComponent& tc : tile.components)
        for (Resolution& r : tc.resolutions)
            for (int32_t b = 0; b < r.num_bands; ++b)
                for (Precinct& precinct : r.bands[b].precincts)
                    for (CodeBlock& block : precinct.code_blocks) visit(block);
}

// MQ decisions of all passes of every block, counted once by the plain
// model of the tests (the codec itself keeps no count).
double Decisions(PhotoTile& p)
{
    static const double count = [&] {
        int64_t n = 0;
        for (int32_t c = 0; c < 3; ++c) {
            const TileComponent& tc = p.Tile().components[c];
            const int32_t stride = tc.x1 - tc.x0;
            for (int32_t r = 0; r < tc.num_resolutions; ++r) {
                const Resolution& res = tc.resolutions[r];
                for (int32_t b = 0; b < res.num_bands; ++b) {
                    const Band& band = res.bands[b];
                    const int32_t o = band.orientation == 1 ? 2 : band.orientation == 2 ? 1 : band.orientation;
                    const Resolution& lower = tc.resolutions[r > 0 ? r - 1 : 0];
                    const int32_t x_offset = r > 0 && band.orientation % 2 == 1 ? lower.x1 - lower.x0 : 0;
                    const int32_t y_offset = r > 0 && band.orientation >= 2 ? lower.y1 - lower.y0 : 0;
                    for (const Precinct& precinct : band.precincts) {
                        for (const CodeBlock& block : precinct.code_blocks) {
                            std::vector<int32_t> values;
                            for (int32_t y = block.y0; y < block.y1; ++y)
                                for (int32_t x = block.x0; x < block.x1; ++x)
                                    values.push_back(p.coefficients[c][size_t(y - band.y0 + y_offset) * stride +
                                                                       (x - band.x0 + x_offset)] *
                                                     64);
                            n += int64_t(reference::ModelEncodeBlock(values, block.x1 - block.x0,
                                                                     block.y1 - block.y0, o)
                                             .log.bits.size());
                        }
                    }
                }
            }
        }
        return double(n);
    }();
    return count;
}

void SetCounters(benchmark::State& state, PhotoTile& p, bool with_decisions)
{
    double coefficients = 0;
    for (const std::vector<int32_t>& plane : p.coefficients) coefficients += double(plane.size());
    state.counters["coefficients_per_second"] =
        benchmark::Counter(coefficients, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["time_per_coefficient"] =
        benchmark::Counter(coefficients, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    if (with_decisions)
        state.counters["mq_decisions_per_second"] =
            benchmark::Counter(Decisions(p), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Tier1EncodeTile(benchmark::State& state)
{
    Tier1Context tier1;
    DataArena arena;
    PhotoTile& p = Photo();
    if (!p.ready) {
        state.SkipWithError("../shared/bench/kodim23_1024x768.ppm is absent");
        return;
    }
    for (auto _ : state) {
        ArenaReset(arena);
        EncodeTileBlocks(tier1, arena, p.Tile(), p.Parameters());
        benchmark::ClobberMemory();
    }
    SetCounters(state, p, true);
}
BENCHMARK(BM_Tier1EncodeTile)->Unit(benchmark::kMillisecond);

// Passes a block keeps under a slope threshold: the last pass whose
// distortion gain per byte over the previous kept one is at least it.
int32_t PassesAtSlope(const CodeBlock& block, double threshold, int64_t* bytes)
{
    int32_t kept = 0;
    int32_t rate = 0;
    double distortion = 0.0;
    for (int32_t n = 0; n < block.encoder.num_passes; ++n) {
        const double gain = block.encoder.passes[n].distortion_decrease - distortion;
        const int32_t more = block.encoder.passes[n].rate - rate;
        if (more > 0 && gain / more >= threshold) {
            kept = n + 1;
            rate = block.encoder.passes[n].rate;
            distortion = block.encoder.passes[n].distortion_decrease;
        }
    }
    *bytes += rate;
    return kept;
}

// Room for every segment a block may have, as packet decoding gives it.
void GiveSegmentRoom(CodeBlock& block)
{
    static DataArena arena;
    ReserveBlockSegments(arena, block, MAX_BLOCK_SEGMENTS);
}

// Every block gets all its passes in the segments of a code-block style, as
// packet decoding would leave them.
int64_t GiveStyledSegments(CodedTile& tile, int32_t style)
{
    int64_t bytes = 0;
    ForEachCodeBlock(tile, [&](CodeBlock& block) {
        GiveSegmentRoom(block);
        block.decoder.num_segments = 0;
        int32_t start = 0;
        for (int32_t n = 0; n < block.encoder.num_passes; ++n) {
            if (n + 1 < block.encoder.num_passes && !PassEndsSegment(style, n)) continue;
            CodeBlockSegment& segment = block.decoder.segments[block.decoder.num_segments++];
            segment = CodeBlockSegment{};
            segment.num_passes = n + 1 - start;
            segment.data_offset = start > 0 ? block.encoder.passes[start - 1].rate : 0;
            segment.length = block.encoder.passes[n].rate - segment.data_offset;
            start = n + 1;
        }
        block.decoder.data_length =
            block.encoder.num_passes > 0 ? block.encoder.passes[block.encoder.num_passes - 1].rate : 0;
        bytes += block.decoder.data_length;
    });
    return bytes;
}

// Every block gets one segment of its first passes, as packet decoding
// would leave it: all passes, or those a byte budget keeps.
int64_t GiveSegments(CodedTile& tile, int64_t budget_bytes)
{
    auto total_at = [&](double threshold) {
        int64_t bytes = 0;
        ForEachCodeBlock(tile, [&](CodeBlock& block) { PassesAtSlope(block, threshold, &bytes); });
        return bytes;
    };
    double threshold = 0.0;
    if (budget_bytes > 0) {
        double low = 0.0, high = 1e15;
        for (int32_t trial = 0; trial < 64; ++trial) {
            const double mid = 0.5 * (low + high);
            (total_at(mid) > budget_bytes ? low : high) = mid;
        }
        threshold = high;
    }
    int64_t bytes = 0;
    ForEachCodeBlock(tile, [&](CodeBlock& block) {
        const int32_t passes = budget_bytes > 0 ? PassesAtSlope(block, threshold, &bytes) : block.encoder.num_passes;
        const int32_t length = passes > 0 ? block.encoder.passes[passes - 1].rate : 0;
        if (budget_bytes == 0) bytes += length;
        GiveSegmentRoom(block);
        block.decoder.num_segments = 1;
        block.decoder.segments[0] = CodeBlockSegment{};
        block.decoder.segments[0].num_passes = passes;
        block.decoder.segments[0].length = length;
        block.decoder.data_length = length;
    });
    return bytes;
}

// Decodes the tile coded with the code-block style: all passes, or with the
// plain style the passes of a byte budget (0: all).
void Decode(benchmark::State& state, int64_t budget_bytes, int32_t style = 0)
{
    Tier1Context tier1;
    DataArena arena;
    PhotoTile& p = Photo();
    if (!p.ready) {
        state.SkipWithError("../shared/bench/kodim23_1024x768.ppm is absent");
        return;
    }
    for (TileComponentParameters& tcp : p.params.tile_parameters[0].components) tcp.cblk_style = style;
    ArenaReset(arena);
    EncodeTileBlocks(tier1, arena, p.Tile(), p.Parameters());
    const int64_t bytes = style != 0 ? GiveStyledSegments(p.Tile(), style) : GiveSegments(p.Tile(), budget_bytes);
    for (auto _ : state) {
        DecodeTileBlocks(tier1, p.Tile(), p.Parameters());
        benchmark::ClobberMemory();
    }
    p.RestorePlanes();
    for (TileComponentParameters& tcp : p.params.tile_parameters[0].components) tcp.cblk_style = 0;
    SetCounters(state, p, budget_bytes == 0 && style == 0);
    state.counters["bytes"] = double(bytes);
}

void BM_Tier1DecodeTileAllPasses(benchmark::State& state) { Decode(state, 0); }
BENCHMARK(BM_Tier1DecodeTileAllPasses)->Unit(benchmark::kMillisecond);

// 1 bit per pixel of the 1024 x 768 photo.
void BM_Tier1DecodeTileOneBitPerPixel(benchmark::State& state) { Decode(state, 1024 * 768 / 8); }
BENCHMARK(BM_Tier1DecodeTileOneBitPerPixel)->Unit(benchmark::kMillisecond);

void BM_Tier1DecodeTileAllPassesBypass(benchmark::State& state) { Decode(state, 0, CBLK_STYLE_BYPASS); }
BENCHMARK(BM_Tier1DecodeTileAllPassesBypass)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvax
