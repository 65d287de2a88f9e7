// Decoding 9/7 codestreams of the 1024 x 768 photos at 0.1, 0.5, 1 and 2
// bits per pixel (the library's own encoder, bench_support's
// EncodeIrreversible) through the C++ interface: tier-1 and tier-2, the
// inverse 9/7, the fused inverse ICT and export.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "korvax/decode.h"

namespace korvax {
namespace {

void BM_Decode97(benchmark::State& state, const char* photo_name, double bits_per_pixel)
{
    const bench::Photo photo = bench::LoadBenchPhoto(std::string(photo_name) + "_1024x768.ppm");
    if (photo.rgb.empty()) return state.SkipWithError("../shared/bench is absent");
    const std::vector<uint8_t> bytes = bench::EncodeIrreversible(photo, bits_per_pixel);
    if (bytes.empty()) return state.SkipWithError("the encoder failed");
    CodecHandle codec = CreateCodec();
    for (auto _ : state) {
        DecodedImage image;
        if (!Decode(*codec, bytes, DecodeOptions{}, image).Ok()) return state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(image.components.data());
    }
    state.counters["pixels_per_second"] =
        benchmark::Counter(double(photo.width) * photo.height * double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_Decode97, kodim23_0_1bpp, "kodim23", 0.1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode97, kodim23_0_5bpp, "kodim23", 0.5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode97, kodim23_1bpp, "kodim23", 1.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode97, kodim23_2bpp, "kodim23", 2.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode97, hubble_1bpp, "hubble", 1.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode97, motorcycle_1bpp, "motorcycle", 1.0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvax
