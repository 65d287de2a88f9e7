// Helpers shared by the benchmarks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvax::bench {

// $KORVAX_SHARED, else ../shared beside the project.
std::filesystem::path SharedDir();

// An 8-bit binary PPM photo of ../shared/bench (e.g. "kodim23_1024x768.ppm"):
// interleaved RGB samples; empty when the file is absent.
struct Photo {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgb;
};
Photo LoadBenchPhoto(const std::string& name);

}  // namespace korvax::bench
