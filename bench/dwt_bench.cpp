// The wavelet transforms on a 1024 x 768 plane with 5 levels: the green
// channel of a photo (synthetic texture when the photo is absent), level
// shifted, with 13 fractional bits for the 9/7. Each iteration restores the
// plane from a copy first, which costs about 0.05 ns per sample.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "transforms/dwt.h"

namespace {

constexpr int32_t WIDTH = 1024;
constexpr int32_t HEIGHT = 768;
constexpr int32_t LEVELS = 5;

std::vector<int32_t> SourcePlane(int32_t fraction_bits)
{
    const korvax::bench::Photo photo = korvax::bench::LoadBenchPhoto("kodim23_1024x768.ppm");
    std::vector<int32_t> plane(size_t(WIDTH) * HEIGHT);
    for (int32_t y = 0; y < HEIGHT; ++y) {
        for (int32_t x = 0; x < WIDTH; ++x) {
            const size_t i = size_t(y) * WIDTH + x;
            // A failed load leaves width 0, so a missing photo and one of another size both take
            // the synthetic texture, which keeps 3 * i + 1 inside rgb.
            const int32_t sample = photo.width == WIDTH && photo.height == HEIGHT
                                       ? photo.rgb[3 * i + 1]
                                       : (x * 7 + y * 3 + ((x * y) >> 5)) & 255;
            // Multiplied rather than shifted because the difference can be negative: with 13 bits,
            // sample 0 becomes -128 * 8192 = -1048576.
            plane[i] = (sample - 128) * (1 << fraction_bits);
        }
    }
    return plane;
}

using Transform = void (*)(korvax::DwtScratch&, int32_t*, int32_t, int32_t, int32_t, int32_t, int32_t);

void Run(benchmark::State& state, Transform transform, Transform prepare, int32_t fraction_bits)
{
    korvax::DwtScratch scratch;
    std::vector<int32_t> source = SourcePlane(fraction_bits);
    // Runs once, outside the timed loop, so that an inverse transform starts from real
    // coefficients; the forward benchmarks pass null and start from the samples.
    if (prepare != nullptr) prepare(scratch, source.data(), 0, 0, WIDTH, HEIGHT, LEVELS);
    std::vector<int32_t> plane(source.size());
    for (auto _ : state) {
        // The transform overwrites its plane, so without this copy each iteration would work on
        // the previous one's output.
        std::memcpy(plane.data(), source.data(), source.size() * sizeof(int32_t));
        transform(scratch, plane.data(), 0, 0, WIDTH, HEIGHT, LEVELS);
        benchmark::DoNotOptimize(plane.data());
        benchmark::ClobberMemory();
    }
    // The rate counter multiplies by the iterations and divides by the elapsed time; inverting it
    // gives seconds per sample. With 786432 samples, an iteration of 786 microseconds shows as
    // about 1 ns, copy included.
    state.counters["time_per_sample"] = benchmark::Counter(
        double(source.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Forward53(benchmark::State& state) { Run(state, korvax::ForwardDwt53, nullptr, 0); }
void BM_Inverse53(benchmark::State& state) { Run(state, korvax::InverseDwt53, korvax::ForwardDwt53, 0); }
void BM_Forward97(benchmark::State& state) { Run(state, korvax::ForwardDwt97, nullptr, 13); }
void BM_Inverse97(benchmark::State& state) { Run(state, korvax::InverseDwt97, korvax::ForwardDwt97, 13); }

BENCHMARK(BM_Forward53)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Inverse53)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Forward97)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Inverse97)->Unit(benchmark::kMicrosecond);

}  // namespace
