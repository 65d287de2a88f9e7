// KORVAX_WRITE and KORVAX_READ (types 0 and 2) on the photos of
// ../shared/bench at the three frame sizes, at rates 25, 75, 300 and the
// largest rate the budget rule allows (lossless-sized), 8-bit RGB. Files go
// to /dev/shm, so the figures are the codec's, not a disk's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_support.h"
#include "korvax.h"

namespace korvax {
namespace {

// Name and size together give the file to load, such as kodim23_640x480.ppm.
const char* const PHOTOS[] = {"kodim23", "hubble", "motorcycle"};
const int32_t SIZES[][2] = {{640, 480}, {800, 600}, {1024, 768}};

// The largest rate whose budget rate * width * height stays in 31 bits.
int32_t LosslessRate(int32_t width, int32_t height) { return INT32_MAX / (width * height); }

// The process id keeps concurrent runs apart, and the tag keeps the write and read benchmarks off
// each other's file.
std::string ShmFile(const char* tag)
{
    return "/dev/shm/korvax-bench-" + std::to_string(getpid()) + "-" + tag + ".jk";
}

// The record only borrows the pixels and the file name, so photo and file must outlive it.
_JPEG2K_CORE_PROPERTIES Record(bench::Photo& photo, const std::string& file, int32_t rate)
{
    _JPEG2K_CORE_PROPERTIES p;
    KORVAX_INIT(&p);
    p.pixels = photo.rgb.data();
    p.width = photo.width;
    p.height = photo.height;
    // Rows are packed without padding: 1024 pixels take 3072 bytes.
    p.stride = 3 * photo.width;
    p.channel_order = 1;
    p.file_name = file.c_str();
    p.rate = rate;
    return p;
}

void Report(benchmark::State& state, const bench::Photo& photo, int32_t bytes)
{
    const double pixels = double(photo.width) * photo.height;
    state.counters["pixels_per_second"] =
        benchmark::Counter(pixels * double(state.iterations()), benchmark::Counter::kIsRate);
    // This is the compressed size, so 98304 bytes for 1024 x 768 show as 0.125, or 1 bit per
    // pixel.
    state.counters["bytes_per_pixel"] = bytes / pixels;
}

void BM_Write(benchmark::State& state, const char* name, int32_t width, int32_t height, int32_t rate)
{
    bench::Photo photo = bench::LoadBenchPhoto(std::string(name) + "_" + std::to_string(width) + "x" +
                                               std::to_string(height) + ".ppm");
    if (photo.rgb.empty()) return state.SkipWithError("../shared/bench is absent");
    const std::string file = ShmFile("write");
    int32_t bytes = 0;
    // Each iteration builds a new record because the previous one has been freed; setup and
    // release are therefore part of the measured time.
    for (auto _ : state) {
        _JPEG2K_CORE_PROPERTIES p = Record(photo, file, rate);
        if (KORVAX_WRITE(&p, KORVAX_IO_ENCODE_FILE) != KORVAX_OK) return state.SkipWithError("encode failed");
        // The length is taken before KORVAX_FREE is given the record. The value of the last
        // iteration is the one reported.
        bytes = p.output_length;
        KORVAX_FREE(&p);
    }
    std::remove(file.c_str());
    Report(state, photo, bytes);
}

void BM_Read(benchmark::State& state, const char* name, int32_t width, int32_t height, int32_t rate)
{
    bench::Photo photo = bench::LoadBenchPhoto(std::string(name) + "_" + std::to_string(width) + "x" +
                                               std::to_string(height) + ".ppm");
    if (photo.rgb.empty()) return state.SkipWithError("../shared/bench is absent");
    const std::string file = ShmFile("read");
    // The file to decode is written once, before timing starts, with the same settings as in
    // BM_Write.
    _JPEG2K_CORE_PROPERTIES w = Record(photo, file, rate);
    if (KORVAX_WRITE(&w, KORVAX_IO_ENCODE_FILE) != KORVAX_OK) return state.SkipWithError("encode failed");
    const int32_t bytes = w.output_length;
    KORVAX_FREE(&w);
    // Allocated once outside the loop, so the timing holds no allocation of the output frame. It
    // has the photo's size, 3 bytes per pixel, which matches the stride set below.
    std::vector<uint8_t> frame(photo.rgb.size());
    for (auto _ : state) {
        _JPEG2K_CORE_PROPERTIES p;
        KORVAX_INIT(&p);
        p.width = width;
        p.height = height;
        p.file_name = file.c_str();
        // Reading takes two calls on one record: this one decodes the file, and the second
        // delivers the pixels to the frame, whose address, stride and channel order are filled in
        // between. Both are timed.
        if (KORVAX_READ(&p, KORVAX_IO_DECODE_FILE) != KORVAX_OK) return state.SkipWithError("decode failed");
        p.pixels = frame.data();
        p.stride = 3 * width;
        p.channel_order = 1;
        KORVAX_READ(&p, KORVAX_IO_GET_PIXELS);
    }
    std::remove(file.c_str());
    Report(state, photo, bytes);
}

// Registers a write and a read benchmark for each mix of photo, size and rate: 3 * 3 * 4 * 2 = 72
// in all.
int RegisterEntries()
{
    for (const char* photo : PHOTOS) {
        for (const auto& size : SIZES) {
            // The last rate depends on the size: 2147483647 / (1024 * 768) gives 2730, while 640 x
            // 480 gives 6990.
            for (int32_t rate : {25, 75, 300, LosslessRate(size[0], size[1])}) {
                std::string tag = std::string(photo) + "/" + std::to_string(size[0]) + "x" +
                                  std::to_string(size[1]) + "/rate:" + std::to_string(rate);
                // The photo name is kept as a bare pointer until the benchmark runs, which works
                // because PHOTOS points to string literals.
                benchmark::RegisterBenchmark(("BM_KorvaxWrite/" + tag).c_str(), BM_Write, photo, size[0], size[1], rate)
                    ->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark(("BM_KorvaxRead/" + tag).c_str(), BM_Read, photo, size[0], size[1], rate)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    return 0;
}

// Initialising this constant runs the registration before main, so the benchmarks are known when
// the library starts them. PHOTOS and SIZES are constant data and already set by then.
const int registered = RegisterEntries();

}  // namespace
}  // namespace korvax
