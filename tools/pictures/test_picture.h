// The one made-up picture of the tests, the demo, the benches and the fuzz
// seeds: a scene with what makes photographs hard to code (smooth
// gradients, sharp edges, thin lines, fine texture, a little sensor noise),
// generated, so that it needs no file, and the same on every run (the
// golden hashes keep their own frame of integer arithmetic, which no
// platform's mathematics library can change).
#pragma once

#include <cstdint>
#include <vector>

namespace korvax::pictures {

// What to make of the scene: its size, its channels (3: R, G, B; 1: its
// grey; 2 and 4: those with an opacity ramp behind), the bits of every
// sample (1 to 16, the scene's 8-bit values scaled to them) and the seed of
// its noise (0: the demo's).
struct PictureShape {
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 3;
    int32_t bits = 8;
    uint32_t seed = 0;
};

// The scene over the whole picture, its samples interleaved (pixel by pixel,
// the channels of each together, rows top first).
std::vector<uint16_t> TestPicture(const PictureShape& shape);

// A window of a picture too large to hold, at (x0, y0) of it: the scene of a
// 1024 x 768 picture repeated, mirrored at its edges so that no seam shows,
// and noise that depends on the position alone (the same samples whichever
// windows cut the picture). Interleaved as TestPicture's, 8 bits.
void TestPictureWindow(int64_t x0, int64_t y0, int32_t width, int32_t height, int32_t channels, uint8_t* samples);

}  // namespace korvax::pictures
