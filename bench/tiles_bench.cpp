// The cost of a tile as the tile count grows: a crop of the 1024 x 768 photo
// in 8 x 8 tiles, encoded lossless and at 8 bits per pixel (the rate
// allocation of every tile) and decoded, through the C++ interface in one
// thread. The counter per_tile is the time of one tile: it should stay the
// same from 64 to 4096 tiles.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_support.h"
#include "korvax/decode.h"
#include "korvax/encode.h"

namespace korvax {
namespace {

constexpr int32_t TILE = 8;

// A side x side crop of the photo, 8-bit RGB.
bool CropOfPhoto(int32_t side, SourceImage& image)
{
    const bench::Photo photo = bench::LoadBenchPhoto("kodim23_1024x768.ppm");
    if (photo.rgb.empty() || side > photo.height) return false;
    image = SourceImage{};
    image.x1 = image.y1 = side;
    image.components.resize(3);
    for (int32_t c = 0; c < 3; ++c) {
        SourceComponent& component = image.components[static_cast<size_t>(c)];
        component.precision = 8;
        component.samples.resize(static_cast<size_t>(side) * side);
        for (int32_t y = 0; y < side; ++y)
            for (int32_t x = 0; x < side; ++x)
                component.samples[static_cast<size_t>(y) * side + x] =
                    photo.rgb[3 * (static_cast<size_t>(y) * photo.width + x) + c];
    }
    return true;
}

EncodeSettings TiledSettings(int32_t side, bool lossless)
{
    EncodeSettings settings;
    settings.tile_width = settings.tile_height = TILE;
    settings.levels = 2;
    if (!lossless) settings.layer_bytes = {int64_t{side} * side};  // 8 bits per pixel
    return settings;
}

void PerTile(benchmark::State& state, int32_t side)
{
    const double tiles = double(side / TILE) * double(side / TILE);
    state.counters["tiles"] = tiles;
    state.counters["per_tile"] = benchmark::Counter(tiles * double(state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Argument 0: the crop's side (64 to 512: 64 to 4096 tiles); 1: lossless.
void BM_EncodeTiles(benchmark::State& state)
{
    const int32_t side = static_cast<int32_t>(state.range(0));
    SourceImage original;
    if (!CropOfPhoto(side, original)) return state.SkipWithError("../shared/bench is absent");
    const EncodeSettings settings = TiledSettings(side, state.range(1) != 0);
    CodecHandle codec = CreateCodec();
    SetThreads(*codec, 1);
    std::vector<uint8_t> bytes;
    for (auto _ : state) {
        state.PauseTiming();
        SourceImage image = original;  // the encoder works in the planes
        state.ResumeTiming();
        if (!EncodeWithSettings(*codec, image, settings, OutputFormat::CODESTREAM, bytes).Ok())
            return state.SkipWithError("encode failed");
    }
    PerTile(state, side);
}

void BM_DecodeTiles(benchmark::State& state)
{
    const int32_t side = static_cast<int32_t>(state.range(0));
    SourceImage image;
    if (!CropOfPhoto(side, image)) return state.SkipWithError("../shared/bench is absent");
    CodecHandle codec = CreateCodec();
    SetThreads(*codec, 1);
    std::vector<uint8_t> bytes;
    if (!EncodeWithSettings(*codec, image, TiledSettings(side, state.range(1) != 0), OutputFormat::CODESTREAM, bytes)
             .Ok())
        return state.SkipWithError("encode failed");
    for (auto _ : state) {
        DecodedImage decoded;
        if (!Decode(*codec, bytes, DecodeOptions{}, decoded).Ok()) return state.SkipWithError("decode failed");
    }
    PerTile(state, side);
}

BENCHMARK(BM_EncodeTiles)->ArgsProduct({{64, 128, 256, 512}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeTiles)->ArgsProduct({{64, 128, 256, 512}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvax
