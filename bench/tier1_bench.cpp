// Tier-1 coding of every code-block of a 1024 x 768 x 3 tile of wavelet
// coefficients of a natural photo: encoding with all passes, and decoding
// all passes (a lossless file) or the passes a 1 bit-per-pixel budget keeps.
//
// The wavelet coefficients come from a stand-in of the tile pipeline (the
// reversible component transform and five levels of a plain 5/3 lifting,
// bands laid out as the tile tree places them), until the codec's own
// transforms are available here.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "tier1/blocks.h"
#include "tier1/passes.h"
#include "tier1/tables.h"
#include "tile/tree.h"

namespace korvax {
namespace {

constexpr int32_t LEVELS = 5;
constexpr int32_t BLOCK_SIZE = 64;

// The reversible 5/3 lifting of n values at stride (whole-sample symmetric
// extension, first sample at an even position), low-pass results first.
void Lift53StandIn(int32_t* signal, int32_t n, int32_t stride, std::vector<int32_t>& scratch)
{
    if (n < 2) return;
    scratch.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) scratch[static_cast<size_t>(i)] = signal[i * stride];
    auto x = [&](int32_t i) -> int32_t& { return scratch[static_cast<size_t>(i)]; };
    for (int32_t i = 1; i < n; i += 2) x(i) -= (x(i - 1) + x(i + 1 < n ? i + 1 : i - 1)) >> 1;
    for (int32_t i = 0; i < n; i += 2) {
        const int32_t left = i > 0 ? x(i - 1) : x(i + 1);
        const int32_t right = i + 1 < n ? x(i + 1) : x(i - 1);
        x(i) += (left + right + 2) >> 2;
    }
    const int32_t low = (n + 1) / 2;
    for (int32_t i = 0; i < n; ++i) signal[(i % 2 == 0 ? i / 2 : low + i / 2) * stride] = x(i);
}

struct BenchBlock {
    int32_t orientation;  // tier-1
    int32_t component;
    int32_t level;
    int32_t width;
    int32_t height;
    std::vector<int32_t> coefficients;  // 6 fractional bits
};

// The photo through the stand-in transforms, cut into the code-blocks of
// every band.
std::vector<BenchBlock> PhotoBlocks()
{
    const bench::Photo photo = bench::LoadBenchPhoto("kodim23_1024x768.ppm");
    std::vector<BenchBlock> blocks;
    if (photo.rgb.empty()) return blocks;
    const int32_t w = photo.width;
    const int32_t h = photo.height;
    std::vector<std::vector<int32_t>> planes(3, std::vector<int32_t>(static_cast<size_t>(w) * h));
    for (size_t i = 0; i < planes[0].size(); ++i) {
        const int32_t r = photo.rgb[3 * i] - 128;
        const int32_t g = photo.rgb[3 * i + 1] - 128;
        const int32_t b = photo.rgb[3 * i + 2] - 128;
        planes[0][i] = (r + 2 * g + b) >> 2;
        planes[1][i] = b - g;
        planes[2][i] = r - g;
    }
    std::vector<int32_t> scratch;
    for (auto& plane : planes) {
        for (int32_t l = 0; l < LEVELS; ++l) {
            const int32_t lw = (w + (1 << l) - 1) >> l;
            const int32_t lh = (h + (1 << l) - 1) >> l;
            for (int32_t y = 0; y < lh; ++y) Lift53StandIn(plane.data() + static_cast<size_t>(y) * w, lw, 1, scratch);
            for (int32_t x = 0; x < lw; ++x) Lift53StandIn(plane.data() + x, lh, w, scratch);
        }
    }
    // Bands: (x, y, width, height, tier-1 orientation, level).
    struct BandRect {
        int32_t x, y, width, height, orientation, level;
    };
    std::vector<BandRect> bands;
    const int32_t lw = (w + (1 << LEVELS) - 1) >> LEVELS;
    const int32_t lh = (h + (1 << LEVELS) - 1) >> LEVELS;
    bands.push_back({0, 0, lw, lh, 0, LEVELS - 1});
    for (int32_t l = LEVELS - 1; l >= 0; --l) {
        const int32_t low_w = (w + (2 << l) - 1) >> (l + 1);
        const int32_t low_h = (h + (2 << l) - 1) >> (l + 1);
        const int32_t full_w = (w + (1 << l) - 1) >> l;
        const int32_t full_h = (h + (1 << l) - 1) >> l;
        bands.push_back({low_w, 0, full_w - low_w, low_h, 2, l});  // HL
        bands.push_back({0, low_h, low_w, full_h - low_h, 1, l});  // LH
        bands.push_back({low_w, low_h, full_w - low_w, full_h - low_h, 3, l});  // HH
    }
    for (int32_t c = 0; c < 3; ++c) {
        for (const BandRect& band : bands) {
            for (int32_t by = 0; by < band.height; by += BLOCK_SIZE) {
                for (int32_t bx = 0; bx < band.width; bx += BLOCK_SIZE) {
                    BenchBlock block{band.orientation, c, band.level, std::min(BLOCK_SIZE, band.width - bx),
                                     std::min(BLOCK_SIZE, band.height - by), {}};
                    for (int32_t j = 0; j < block.height; ++j)
                        for (int32_t i = 0; i < block.width; ++i)
                            block.coefficients.push_back(
                                planes[static_cast<size_t>(c)]
                                      [static_cast<size_t>(band.y + by + j) * w + band.x + bx + i] *
                                64);
                    blocks.push_back(std::move(block));
                }
            }
        }
    }
    return blocks;
}

const std::vector<BenchBlock>& Blocks()
{
    static const std::vector<BenchBlock> blocks = PhotoBlocks();
    return blocks;
}

int64_t Coefficients(const std::vector<BenchBlock>& blocks)
{
    int64_t n = 0;
    for (const BenchBlock& b : blocks) n += int64_t{b.width} * b.height;
    return n;
}

void EncodeOne(const BenchBlock& b, CodeBlock& record)
{
    record.x0 = record.y0 = 0;
    record.x1 = b.width;
    record.y1 = b.height;
    std::memcpy(Tier1Workspace().coefficients, b.coefficients.data(), b.coefficients.size() * sizeof(int32_t));
    EncodeCodeBlock(record, b.orientation, b.component, b.level, 1, 8192.0);
}

void SetCounters(benchmark::State& state, int64_t coefficients)
{
    state.counters["coefficients"] = static_cast<double>(coefficients);
    state.counters["ns_per_coefficient"] = benchmark::Counter(
        static_cast<double>(coefficients),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Tier1EncodeAllPasses(benchmark::State& state)
{
    const std::vector<BenchBlock>& blocks = Blocks();
    if (blocks.empty()) {
        state.SkipWithError("../shared/bench/kodim23_1024x768.ppm is absent");
        return;
    }
    BuildTier1Tables();
    auto record = std::make_unique<CodeBlock>();
    for (auto _ : state) {
        ArenaReset();
        for (const BenchBlock& b : blocks) EncodeOne(b, *record);
        benchmark::DoNotOptimize(record->passes[0].rate);
    }
    SetCounters(state, Coefficients(blocks));
}
BENCHMARK(BM_Tier1EncodeAllPasses)->Unit(benchmark::kMillisecond);

// Each block's codeword, and how many passes the decoder is given.
struct Coded {
    std::vector<uint8_t> bytes;
    std::vector<int32_t> rates;
    std::vector<double> distortions;
    int32_t num_bitplanes = 0;
};

std::vector<Coded> EncodeAll(const std::vector<BenchBlock>& blocks)
{
    BuildTier1Tables();
    std::vector<Coded> coded;
    auto record = std::make_unique<CodeBlock>();
    for (const BenchBlock& b : blocks) {
        EncodeOne(b, *record);
        Coded c;
        c.bytes.assign(record->data, record->data + record->data_capacity);
        for (int32_t n = 0; n < record->num_passes; ++n) {
            c.rates.push_back(record->passes[n].rate);
            c.distortions.push_back(record->passes[n].distortion_decrease);
        }
        c.num_bitplanes = record->num_bitplanes;
        coded.push_back(std::move(c));
    }
    ArenaReset();
    return coded;
}

// Passes per block under a slope threshold: the last pass whose distortion
// gain per byte over the previous kept pass is at least the threshold.
std::vector<int32_t> PassesAtSlope(const std::vector<Coded>& coded, double threshold, int64_t* bytes)
{
    std::vector<int32_t> passes;
    *bytes = 0;
    for (const Coded& c : coded) {
        int32_t kept = 0;
        int32_t rate = 0;
        double distortion = 0.0;
        for (int32_t n = 0; n < static_cast<int32_t>(c.rates.size()); ++n) {
            const double gain = c.distortions[static_cast<size_t>(n)] - distortion;
            const int32_t more = c.rates[static_cast<size_t>(n)] - rate;
            if (more > 0 && gain / more >= threshold) {
                kept = n + 1;
                rate = c.rates[static_cast<size_t>(n)];
                distortion = c.distortions[static_cast<size_t>(n)];
            }
        }
        passes.push_back(kept);
        *bytes += rate;
    }
    return passes;
}

void Decode(benchmark::State& state, int64_t budget_bytes)
{
    const std::vector<BenchBlock>& blocks = Blocks();
    if (blocks.empty()) {
        state.SkipWithError("../shared/bench/kodim23_1024x768.ppm is absent");
        return;
    }
    const std::vector<Coded> coded = EncodeAll(blocks);
    std::vector<int32_t> passes;
    int64_t bytes = 0;
    if (budget_bytes == 0) {
        for (const Coded& c : coded) {
            passes.push_back(static_cast<int32_t>(c.rates.size()));
            bytes += c.rates.empty() ? 0 : c.rates.back();
        }
    } else {
        double low = 0.0, high = 1e12;
        for (int32_t trial = 0; trial < 60; ++trial) {
            const double mid = 0.5 * (low + high);
            PassesAtSlope(coded, mid, &bytes);
            if (bytes > budget_bytes)
                low = mid;
            else
                high = mid;
        }
        passes = PassesAtSlope(coded, high, &bytes);
    }
    std::vector<std::unique_ptr<CodeBlock>> records;
    for (size_t i = 0; i < blocks.size(); ++i) {
        auto r = std::make_unique<CodeBlock>();
        r->x1 = blocks[i].width;
        r->y1 = blocks[i].height;
        r->num_bitplanes = coded[i].num_bitplanes;
        r->data = const_cast<uint8_t*>(coded[i].bytes.data());
        r->data_capacity = static_cast<int32_t>(coded[i].bytes.size());
        const int32_t n = passes[i];
        r->data_length = n > 0 ? coded[i].rates[static_cast<size_t>(n - 1)] : 0;
        r->num_segments = 1;
        r->segments[0].num_passes = n;
        r->segments[0].length = r->data_length;
        records.push_back(std::move(r));
    }
    BuildTier1Tables();
    for (auto _ : state) {
        for (size_t i = 0; i < blocks.size(); ++i) DecodeCodeBlock(*records[i], blocks[i].orientation, 0, 0);
        benchmark::DoNotOptimize(Tier1Workspace().coefficients[0]);
    }
    SetCounters(state, Coefficients(blocks));
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Tier1DecodeAllPasses(benchmark::State& state) { Decode(state, 0); }
BENCHMARK(BM_Tier1DecodeAllPasses)->Unit(benchmark::kMillisecond);

// 1 bit per pixel of the 1024 x 768 photo.
void BM_Tier1DecodeOneBitPerPixel(benchmark::State& state) { Decode(state, 1024 * 768 / 8); }
BENCHMARK(BM_Tier1DecodeOneBitPerPixel)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvax
