// Writes a 9/7 codestream of a photo of ../shared/bench for the decode
// benchmarks (bench_support's EncodeIrreversible).
//
// Usage: korvax_make97 PHOTO RATE_BPP OUTPUT.j2k   (PHOTO e.g. kodim23_1024x768.ppm)
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "bench_support.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: korvax_make97 PHOTO RATE_BPP OUTPUT.j2k\n");
        return 2;
    }
    const korvax::bench::Photo photo = korvax::bench::LoadBenchPhoto(argv[1]);
    if (photo.rgb.empty()) {
        std::fprintf(stderr, "%s: no such 8-bit PPM in %s/bench\n", argv[1], korvax::bench::SharedDir().c_str());
        return 1;
    }
    const std::vector<uint8_t> bytes = korvax::bench::EncodeIrreversible(photo, std::atof(argv[2]));
    if (bytes.empty()) {
        std::fprintf(stderr, "encoding failed\n");
        return 1;
    }
    std::ofstream out(argv[3], std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return out ? 0 : 1;
}
