// EncodeTile and DecodeTile of a 1024 x 768 RGB photo with the encoder's
// coding choices, at 1 bit per pixel and lossless, and the rate allocation
// of the same tiles on its own (its share of EncodeTile).
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_support.h"
#include "common/escape.h"
#include "common/params.h"
#include "rate/rate.h"
#include "tile/pipeline.h"
#include "tile/tree.h"

namespace korvax {
namespace {

constexpr const char* PHOTO = "kodim23_1024x768.ppm";

struct Frame {
    Image image;
    CodingParameters params;
    std::vector<std::vector<int32_t>> planes;  // the photo's samples, kept for each run
    int32_t capacity = 0;
    TileCoder coder;
};

// One tile, one layer of the given budget; 6 resolutions, 64 x 64 blocks,
// reversible 5/3 and RCT, no quantisation, 2 guard bits, LRCP.
bool MakeFrame(Frame& f, bool lossless)
{
    const bench::Photo photo = bench::LoadBenchPhoto(PHOTO);
    if (photo.rgb.empty()) return false;
    const int32_t pixels = photo.width * photo.height;
    f.image.x1 = photo.width;
    f.image.y1 = photo.height;
    f.image.num_components = 3;
    f.image.components.resize(3);
    f.planes.assign(3, std::vector<int32_t>(pixels));
    for (int32_t c = 0; c < 3; ++c) {
        f.image.components[c].precision = 8;
        for (int32_t i = 0; i < pixels; ++i) f.planes[c][i] = photo.rgb[3 * i + c];
    }
    f.params.tile_width = photo.width;
    f.params.tile_height = photo.height;
    f.params.tiles_wide = f.params.tiles_high = 1;
    TileParameters tp;
    tp.num_layers = 1;
    tp.use_mct = 1;
    f.capacity = lossless ? pixels * 4 : pixels / 8;
    tp.layer_budgets[0] = f.capacity;
    tp.components.resize(3);
    for (TileComponentParameters& tcp : tp.components) {
        tcp.num_resolutions = 6;
        tcp.cblk_width_exp = tcp.cblk_height_exp = 6;
        tcp.transform = 1;
        tcp.guard_bits = 2;
        for (int32_t b = 0; b < 16; ++b) {
            const int32_t orientation = b == 0 ? 0 : (b - 1) % 3 + 1;
            tcp.step_sizes[b].exponent = 8 + (orientation == 0 ? 0 : orientation == 3 ? 2 : 1);
        }
    }
    f.params.tile_parameters.assign(1, tp);
    return true;
}

// A fresh tree over the photo's samples (EncodeTile works in the planes).
void Reset(Frame& f)
{
    TileCoder& coder = f.coder;
    FreeTileStructures(coder);
    for (int32_t c = 0; c < 3; ++c) f.image.components[c].samples.assign(f.planes[c].begin(), f.planes[c].end());
    BuildTileStructures(coder, f.image, f.params);
}

int32_t EncodeOnce(Frame& f, std::vector<uint8_t>& out)
{
    TileCoder& coder = f.coder;
    int32_t n = 0;
    if (!RunArmed([&] { n = EncodeTile(coder, 0, out.data(), f.capacity); })) return -1;
    return n;
}

void BM_EncodeTile(benchmark::State& state)
{
    Frame f;
    TileCoder& coder = f.coder;
    if (!MakeFrame(f, state.range(0) != 0)) return state.SkipWithError("bench photo absent");
    std::vector<uint8_t> out(f.capacity);
    int32_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Reset(f);
        state.ResumeTiming();
        bytes = EncodeOnce(f, out);
        if (bytes < 0) return state.SkipWithError("encode failed");
    }
    state.counters["bytes"] = bytes;
    FreeTileStructures(coder);
}

void BM_AllocateRate(benchmark::State& state)
{
    Frame f;
    TileCoder& coder = f.coder;
    if (!MakeFrame(f, state.range(0) != 0)) return state.SkipWithError("bench photo absent");
    std::vector<uint8_t> out(f.capacity);
    Reset(f);
    if (EncodeOnce(f, out) < 0) return state.SkipWithError("encode failed");
    // The blocks keep their passes; the tile coder still names the tile.
    for (auto _ : state) {
        if (!RunArmed([&] { AllocateRate(CurrentRateTile(coder), out.data(), f.capacity); }))
            return state.SkipWithError("no fit");
    }
    FreeTileStructures(coder);
}

void BM_DecodeTile(benchmark::State& state)
{
    Frame f;
    TileCoder& coder = f.coder;
    if (!MakeFrame(f, state.range(0) != 0)) return state.SkipWithError("bench photo absent");
    std::vector<uint8_t> out(f.capacity);
    Reset(f);
    const int32_t bytes = EncodeOnce(f, out);
    if (bytes < 0) return state.SkipWithError("encode failed");
    for (auto _ : state) {
        state.PauseTiming();
        Reset(f);
        state.ResumeTiming();
        if (!RunArmed([&] { DecodeTile(coder, out.data(), bytes, 0); }))
            return state.SkipWithError("decode failed");
    }
    FreeTileStructures(coder);
}

// Argument 0: one bit per pixel; 1: lossless.
BENCHMARK(BM_EncodeTile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllocateRate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvax
