// Frames of random 16-bit samples through KORVAX_WRITE and KORVAX_READ: the
// worst case of the coder, where every pass of every block carries bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <vector>

#include "korvax.h"

namespace korvax {
namespace {

std::vector<uint16_t> NoiseFrame(int32_t width, int32_t height, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint16_t> frame(static_cast<size_t>(width) * height * 3);
    for (uint16_t& v : frame) v = static_cast<uint16_t>(random());
    return frame;
}

// At the largest rate, a frame the budget can hold comes back exactly; where
// it cannot (1024 x 768: 3.58 MB of budget against 4.7 MB of noise) the file
// fills the budget to within 1/200 rather than stopping far below it.
TEST(NoiseBudget, LargestRateIsLosslessOrFillsTheBudget)
{
    const std::string file = (std::filesystem::temp_directory_path() /
                              ("korvax-noise-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed())))
                                 .string();
    for (const auto& [width, height] : {std::pair{640, 480}, std::pair{800, 600}, std::pair{1024, 768}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        std::vector<uint16_t> frame = NoiseFrame(width, height, static_cast<uint32_t>(width));
        _JPEG2K_CORE_PROPERTIES p;
        KORVAX_INIT(&p);
        p.pixels = reinterpret_cast<unsigned char*>(frame.data());
        p.width = width;
        p.height = height;
        p.stride = 3 * width;
        p.bits_per_sample = 16;
        p.channel_order = 1;
        p.rate = static_cast<int32_t>(int64_t{INT32_MAX} / (int64_t{width} * height));
        p.file_name = file.c_str();
        std::filesystem::remove(file);
        ASSERT_EQ(KORVAX_WRITE(&p, KORVAX_IO_ENCODE_FILE), KORVAX_OK);
        const int64_t budget = int64_t{p.rate} * height * width / 600;
        const int64_t length = p.output_length;
        KORVAX_FREE(&p);
        EXPECT_LE(length, budget + 2);

        std::vector<uint16_t> decoded(frame.size());
        _JPEG2K_CORE_PROPERTIES r;
        KORVAX_INIT(&r);
        r.width = width;
        r.height = height;
        r.file_name = file.c_str();
        ASSERT_EQ(KORVAX_READ(&r, KORVAX_IO_DECODE_FILE), KORVAX_OK);
        r.precision = 8;
        r.pixels = reinterpret_cast<unsigned char*>(decoded.data());
        r.stride = 3 * width;
        r.channel_order = 1;
        ASSERT_EQ(KORVAX_READ(&r, KORVAX_IO_GET_PIXELS), KORVAX_OK);
        if (width * height * 6 < budget) {
            EXPECT_TRUE(decoded == frame) << "the budget holds the raw frame: lossless";
        } else {
            EXPECT_GE(length, budget - budget / 200) << "of a budget of " << budget;
        }
    }
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace korvax
