// The frames of the round-trip target: fuzz bytes choose the frame size,
// sample width, channel order, row order, stride padding, rate and a small
// tile of pixels that is repeated over the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvax::fuzz {

struct FrameChoice {
    int32_t width = 640;
    int32_t height = 480;
    int32_t bits = 8;  // 8 or 16
    int32_t channel_order = 1;
    int32_t bottom_up = 0;
    int32_t num_components = 3;
    int32_t stride = 0;  // samples per row, 3 * width plus padding
    int32_t rate = 0;
    bool lossless_rate = false;  // rate is the largest the budget rule allows
};

// The largest rate whose budget rate * width * height stays within 32 bits:
// 6990, 4473 and 2730 for the three frame sizes.
int32_t LargestRate(int32_t width, int32_t height);

// Reads the choices from the first bytes; `pixels` receives the frame
// (stride * height samples, 16-bit ones in the platform's byte order).
FrameChoice ChooseFrame(const uint8_t* data, size_t size, std::vector<uint8_t>& pixels);

}  // namespace korvax::fuzz
