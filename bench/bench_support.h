// Helpers shared by the benchmarks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvax::bench {

// $KORVAX_SHARED_DIR, else ../shared beside the project.
std::filesystem::path SharedDir();

// An 8-bit binary PPM photo of ../shared/bench (e.g. "kodim23_1024x768.ppm"):
// interleaved RGB samples; empty when the file is absent.
struct Photo {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgb;
};
Photo LoadBenchPhoto(const std::string& name);

// The photo as a 9/7 codestream of the library's own encoder: the
// irreversible wavelet with five levels, the ICT, expounded quantisation,
// 64 x 64 code-blocks, one layer of bits_per_pixel x width x height / 8
// bytes. Empty when the encoder fails. Made with the modules' records
// (bench_records.cpp): only the module benchmarks and korvax_make97 have it.
std::vector<uint8_t> EncodeIrreversible(const Photo& photo, double bits_per_pixel);

}  // namespace korvax::bench
