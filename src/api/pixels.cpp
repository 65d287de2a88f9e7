#include "api/pixels.h"

#include <cstddef>
#include <cstring>

namespace korvax {
namespace {

// Samples are read and written through memcpy: a host's 16-bit buffer need
// not be aligned.
template <typename Sample>
int32_t Load(const uint8_t* at)
{
    Sample value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <typename Sample>
void Store(uint8_t* at, int32_t value)
{
    Sample sample = static_cast<Sample>(value);
    std::memcpy(at, &sample, sizeof sample);
}

// Buffer row of image row y.
int32_t BufferRow(int32_t y, int32_t height, int32_t bottom_up) { return bottom_up == 1 ? height - 1 - y : y; }

// Rows [y0, y1) of the frame into the planes.
template <typename Sample>
void Import(const uint8_t* pixels, const _JPEG2K_CORE_PROPERTIES& p, Image& image, int32_t y0, int32_t y1)
{
    // Channel order 2 stores B, G, R: component c takes sample 2 - c.
    int32_t first = p.channel_order == 1 ? 0 : 2;
    int32_t step = p.channel_order == 1 ? 1 : -1;
    int32_t* planes[3];
    for (int32_t c = 0; c < 3; ++c) planes[c] = image.components[first + step * c].samples.data();
    for (int32_t y = y0; y < y1; ++y) {
        const uint8_t* row =
            pixels + static_cast<ptrdiff_t>(BufferRow(y, p.height, p.bottom_up)) * p.stride * sizeof(Sample);
        size_t base = static_cast<size_t>(y) * static_cast<size_t>(p.width);
        int32_t* s0 = planes[0] + base;
        int32_t* s1 = planes[1] + base;
        int32_t* s2 = planes[2] + base;
        for (int32_t x = 0; x < p.width; ++x) {
            const uint8_t* pixel = row + 3 * sizeof(Sample) * static_cast<size_t>(x);
            s0[x] = Load<Sample>(pixel);
            s1[x] = Load<Sample>(pixel + sizeof(Sample));
            s2[x] = Load<Sample>(pixel + 2 * sizeof(Sample));
        }
    }
}

// The first pixels of a row interleaved a group at a time: each pixel's
// three samples packed into the low bytes of a 64-bit word and groups stored
// with 8-byte writes that overlap by the word's unused bytes, which the next
// write puts right; the group loop stops while those bytes still belong to
// the row's next pixel. Returns how many pixels it wrote (none on a
// big-endian host, whose words hold the bytes the other way round).
typedef uint32_t UInt4 __attribute__((vector_size(16)));
typedef uint64_t UInt2x64 __attribute__((vector_size(16)));

template <typename Sample>
int32_t PackedPixels(const int32_t* s0, const int32_t* s1, const int32_t* s2, int32_t width, uint8_t* row)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    int32_t x = 0;
    if constexpr (sizeof(Sample) == 1) {
        // Four pixels: two words of two 3-byte pixels each, 12 bytes in all.
        for (; x + 5 <= width; x += 4) {
            UInt4 r, g, b;
            std::memcpy(&r, s0 + x, sizeof r), std::memcpy(&g, s1 + x, sizeof g), std::memcpy(&b, s2 + x, sizeof b);
            const UInt4 packed = (r & 255) | (g & 255) << 8 | (b & 255) << 16;
            UInt2x64 pairs;
            std::memcpy(&pairs, &packed, sizeof pairs);
            pairs = (pairs & 0xFFFFFF) | ((pairs >> 8) & 0xFFFFFF000000);
            uint64_t words[2];
            std::memcpy(words, &pairs, sizeof words);
            uint8_t* out = row + 3 * static_cast<size_t>(x);
            std::memcpy(out, &words[0], 8);
            std::memcpy(out + 6, &words[1], 8);
        }
    } else {
        // Two pixels of 6 bytes, a word each.
        for (; x + 3 <= width; x += 2) {
            const uint64_t a = uint64_t(uint16_t(s0[x])) | uint64_t(uint16_t(s1[x])) << 16 |
                               uint64_t(uint16_t(s2[x])) << 32;
            const uint64_t b = uint64_t(uint16_t(s0[x + 1])) | uint64_t(uint16_t(s1[x + 1])) << 16 |
                               uint64_t(uint16_t(s2[x + 1])) << 32;
            uint8_t* out = row + 6 * static_cast<size_t>(x);
            std::memcpy(out, &a, 8);
            std::memcpy(out + 6, &b, 8);
        }
    }
    return x;
#else
    (void)s0, (void)s1, (void)s2, (void)width, (void)row;
    return 0;
#endif
}

template <typename Sample>
void Export(const Image& image, int32_t width, int32_t height, const _JPEG2K_CORE_PROPERTIES& p, uint8_t* pixels)
{
    int32_t first = p.channel_order == 1 ? 0 : 2;
    int32_t step = p.channel_order == 1 ? 1 : -1;
    const int32_t* planes[3];
    for (int32_t c = 0; c < 3; ++c) planes[c] = image.components[first + step * c].samples.data();
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = pixels + static_cast<ptrdiff_t>(BufferRow(y, height, p.bottom_up)) * p.stride * sizeof(Sample);
        size_t base = static_cast<size_t>(y) * static_cast<size_t>(width);
        const int32_t* s0 = planes[0] + base;
        const int32_t* s1 = planes[1] + base;
        const int32_t* s2 = planes[2] + base;
        int32_t x = PackedPixels<Sample>(s0, s1, s2, width, row);
        for (; x < width; ++x) {
            uint8_t* pixel = row + 3 * sizeof(Sample) * static_cast<size_t>(x);
            Store<Sample>(pixel, s0[x]);
            Store<Sample>(pixel + sizeof(Sample), s1[x]);
            Store<Sample>(pixel + 2 * sizeof(Sample), s2[x]);
        }
    }
}

}  // namespace

void ImportPixels(const _JPEG2K_CORE_PROPERTIES& properties, Image& image, WorkerPool* pool)
{
    // Each row's samples go to that row of the planes alone: the rows split
    // over the workers in any way give the same planes.
    SpreadWork(pool, properties.height, int64_t{3} * properties.width, [&](int32_t, int32_t, int64_t y0, int64_t y1) {
        const int32_t from = static_cast<int32_t>(y0), to = static_cast<int32_t>(y1);
        if (properties.bits_per_sample == 16) Import<uint16_t>(properties.pixels, properties, image, from, to);
        else Import<uint8_t>(properties.pixels, properties, image, from, to);
    });
}

void ExportPixels(const Image& image, int32_t width, int32_t height, int32_t bits,
                  const _JPEG2K_CORE_PROPERTIES& properties)
{
    if (bits == 16) Export<uint16_t>(image, width, height, properties, properties.pixels);
    else Export<uint8_t>(image, width, height, properties, properties.pixels);
}

}  // namespace korvax
