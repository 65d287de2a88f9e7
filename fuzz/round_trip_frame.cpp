#include "round_trip_frame.h"

#include <cstring>

namespace korvax::fuzz {
namespace {

constexpr int32_t FRAME_SIZES[3][2] = {{640, 480}, {800, 600}, {1024, 768}};
// The first bytes hold the choices; the rest is the pixel tile.
constexpr size_t CHOICE_BYTES = 6;
constexpr int32_t MAX_TILE_SIDE = 16;

}  // namespace

int32_t LargestRate(int32_t width, int32_t height)
{
    return static_cast<int32_t>(INT32_MAX / (int64_t{width} * height));
}

FrameChoice ChooseFrame(const uint8_t* data, size_t size, std::vector<uint8_t>& pixels)
{
    uint8_t choice[CHOICE_BYTES] = {};
    std::memcpy(choice, data, size < CHOICE_BYTES ? size : CHOICE_BYTES);
    const uint8_t* tile = data + (size < CHOICE_BYTES ? size : CHOICE_BYTES);
    size_t tile_bytes = size - (size < CHOICE_BYTES ? size : CHOICE_BYTES);

    FrameChoice f;
    f.width = FRAME_SIZES[choice[0] % 3][0];
    f.height = FRAME_SIZES[choice[0] % 3][1];
    f.bits = (choice[0] & 0x04) ? 16 : 8;
    f.channel_order = (choice[0] & 0x08) ? 2 : 1;
    f.bottom_up = (choice[0] & 0x10) ? 1 : 0;
    // Rarely one component: nothing is imported and a zero image is coded.
    f.num_components = (choice[0] & 0xE0) == 0xE0 ? 1 : 3;
    f.stride = 3 * f.width + (choice[1] & 0x0F);
    int32_t largest = LargestRate(f.width, f.height);
    f.lossless_rate = (choice[2] & 1) != 0;
    f.rate = f.lossless_rate ? largest : 1 + ((choice[2] >> 1) | (choice[3] << 7)) % largest;

    // The tile: up to 16 x 16 pixels of three samples from the input's tail.
    // 16-bit samples are the tile's byte shifted up by 0 to 8 bits above a
    // common base, so that a lossless-sized budget holds them: eight bits of
    // noise per sample is the most the largest frame's budget (4.55 bytes
    // per pixel) codes losslessly.
    int32_t tile_w = 1 + (choice[4] & 0x0F), tile_h = 1 + (choice[4] >> 4);
    int32_t shift = choice[5] % 9;
    uint32_t base = uint32_t{choice[3]} << 8;
    uint32_t top = 0xFFFFu - (0xFFu << shift);
    if (base > top) base = top;
    int32_t tile_samples = 3 * tile_w * tile_h;
    uint16_t values[3 * MAX_TILE_SIDE * MAX_TILE_SIDE];
    for (int32_t i = 0; i < tile_samples; ++i) {
        uint8_t byte = tile_bytes == 0 ? 0 : tile[static_cast<size_t>(i) % tile_bytes];
        values[i] = f.bits == 8 ? byte : static_cast<uint16_t>(base + (uint32_t{byte} << shift));
    }

    size_t sample_bytes = f.bits == 16 ? 2 : 1;
    pixels.assign(static_cast<size_t>(f.stride) * f.height * sample_bytes, 0);
    for (int32_t y = 0; y < f.height; ++y) {
        uint8_t* row = pixels.data() + static_cast<size_t>(y) * f.stride * sample_bytes;
        const uint16_t* tile_row = values + 3 * tile_w * (y % tile_h);
        for (int32_t x = 0; x < 3 * f.width; ++x) {
            uint16_t v = tile_row[x % (3 * tile_w)];
            if (sample_bytes == 2) std::memcpy(row + 2 * static_cast<size_t>(x), &v, 2);
            else row[x] = static_cast<uint8_t>(v);
        }
    }
    return f;
}

}  // namespace korvax::fuzz
