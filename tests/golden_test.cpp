// Golden hashes of the encoder's bytes and the decoder's pixels for fixed
// inputs. The encoder's output and every decoded sample are defined exactly by
// the codec's algorithms; these hashes were taken from the straightforward
// implementation, checked against the plain models of the tier-1 tests, and
// guard every speed change against altering a single byte or pixel.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "api/library.h"
#include "codestream/context.h"
#include "codestream/decoder.h"
#include "korvax.h"
#include "test_support.h"

namespace korvax {
namespace {

uint64_t Fnv1a(const uint8_t* bytes, size_t n, uint64_t hash = 0xcbf29ce484222325ull)
{
    for (size_t i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
    return hash;
}

// A photo-like frame: gradients, hard edges, fine texture and noise, from a
// fixed generator (raw mt19937 output, the same on every platform).
std::vector<uint8_t> GoldenFrame(int32_t width, int32_t height, int32_t bits, uint32_t seed)
{
    std::mt19937 random(seed);
    const int32_t max = (1 << bits) - 1;
    const size_t bytes = bits == 16 ? 2 : 1;
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 3 * bytes);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            for (int32_t c = 0; c < 3; ++c) {
                int64_t v = (int64_t{x} * (3 + c) + int64_t{y} * (5 - c)) * max / (8 * (width + height));
                if (((x / 61) + (y / 47) + c) % 3 == 0) v += max / 3;  // edges
                v += ((x * 7 + y * 13) % 11) * max / 200;  // texture
                v += static_cast<int64_t>(random() % 9) * max / 256;  // noise
                const int32_t sample = static_cast<int32_t>(std::min<int64_t>(v, max));
                size_t at = ((static_cast<size_t>(y) * width + x) * 3 + c) * bytes;
                frame[at] = static_cast<uint8_t>(sample);
                if (bytes == 2) std::memcpy(&frame[at], &sample, 2);  // little-endian host order
            }
        }
    }
    return frame;
}

struct GoldenCase {
    int32_t width, height, bits, rate;
    uint64_t codestream, pixels;
};

// Every golden case for 1, 2, 3 and 16 workers: the code-blocks go to the
// workers in an order that changes from run to run, their results may not.
class Golden : public testing::TestWithParam<int32_t> {
protected:
    void SetUp() override { SetWorkerCount(Library().codec.codestream.tile_coder.workers, GetParam()); }
    void TearDown() override { SetWorkerCount(Library().codec.codestream.tile_coder.workers, 0); }
};

INSTANTIATE_TEST_SUITE_P(Workers, Golden, testing::Values(1, 2, 3, 16),
                         [](const testing::TestParamInfo<int32_t>& info) { return std::to_string(info.param); });

TEST_P(Golden, EncoderBytesAndDecodedPixelsStayTheSame)
{
    const GoldenCase cases[] = {
        {640, 480, 8, 75, 0x7b035f22256cae69ull, 0xf6b0490ce82a6f10ull},
        {800, 600, 8, 300, 0x8500e2ad06e9556aull, 0xe9d5bf7d5614a8beull},
        {1024, 768, 8, 25, 0xe035526082c70202ull, 0x2c3833d75a852a73ull},
        {640, 480, 8, 2500, 0xe1febc5b4d6aa272ull, 0x8602d0a3999dd3fbull},
        {800, 600, 16, 100, 0xccae80024fccd86cull, 0x03c333bb707e626full},
        // The rate allocation refines a layer left more than 1/200 short of
        // its budget: this budget-bound frame now fills it.
        {1024, 768, 16, 2700, 0xe80222a5e09c880cull, 0x6c18b2361d29f7c1ull},
    };
    const test::TempFolder folder("golden");
    const std::string file = folder.File("frame.jk");
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " bits " << c.bits << " rate " << c.rate);
        std::vector<uint8_t> frame = GoldenFrame(c.width, c.height, c.bits, 2026);
        _JPEG2K_CORE_PROPERTIES p =
            test::WriteRecord(frame.data(), c.width, c.height, {c.bits, 1, 0, 0}, file, c.rate);
        std::remove(file.c_str());
        ASSERT_EQ(KORVAX_WRITE(&p, KORVAX_IO_ENCODE_FILE), KORVAX_OK);
        uint64_t codestream = Fnv1a(p.output_buffer, static_cast<size_t>(p.output_length));
        KORVAX_FREE(&p);

        std::vector<uint8_t> decoded(frame.size());
        _JPEG2K_CORE_PROPERTIES r = test::ReadRecord(file);
        ASSERT_EQ(KORVAX_READ(&r, KORVAX_IO_DECODE_FILE), KORVAX_OK);
        r.precision = 8;
        r.pixels = decoded.data();
        r.stride = 3 * c.width;
        r.channel_order = 1;
        ASSERT_EQ(KORVAX_READ(&r, KORVAX_IO_GET_PIXELS), KORVAX_OK);
        uint64_t pixels = Fnv1a(decoded.data(), decoded.size());
        if (c.bits == 8 && c.rate >= 2500) {
            EXPECT_EQ(decoded, frame) << "a lossless-sized rate gives the frame back";
        }
        EXPECT_EQ(codestream, c.codestream);
        EXPECT_EQ(pixels, c.pixels);
    }
    std::remove(file.c_str());
}

// Decoded pixels of other encoders' codestreams: both wavelets, tiles,
// precincts, layers, all progressions and code-block styles. The
// irreversible ones (p0_04, a03, a05) were taken again when dequantisation
// became exact, and the 12-bit p1_04 when the inverse 9/7 above 10 bits
// came to lift every signal in double (a few samples one apart, as close to
// the reference as before: peak error 253, MSE 56.39).
TEST_P(Golden, DecodedPixelsOfOtherEncodersStayTheSame)
{
    CodestreamContext codestream;
    SetWorkerCount(codestream.tile_coder.workers, GetParam());
    KORVAX_REQUIRE_SHARED("interop");
    const struct {
        const char* file;
        uint64_t pixels;
    } cases[] = {
        {"conformance/p0_03.j2k", 0x3fb1b53e21ac4179ull},
        {"conformance/p0_04.j2k", 0xc00670efad7f5590ull},
        {"conformance/p1_04.j2k", 0x850772e751315d24ull},
        {"interop/a03_irr97_3layers_rgb_640x480_rlcp.j2k", 0x5335b5213a5b2c5eull},
        {"interop/a04_rev53_lossless_tiles256_rpcl.j2k", 0x83a0401b83eee8e8ull},
        {"interop/a05_irr97_prc128_pcrl.j2k", 0x4090001be849965eull},
        {"interop/a07_rev53_lossless_termall_segsym_pterm.j2k", 0xbd7b0283a4f1de37ull},
        {"interop/a10_rev53_lossless_grey16.j2k", 0x30302f5665b5034dull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<uint8_t> bytes = test::ReadFileBytes(test::SharedDir() / c.file);
        ASSERT_FALSE(bytes.empty());
        std::unique_ptr<Image> image;
        std::unique_ptr<CodingParameters> params;
        ASSERT_NE(DecodeCodestream(codestream, bytes.data(), static_cast<int32_t>(bytes.size()), image, params), 0);
        uint64_t hash = 0xcbf29ce484222325ull;
        for (const ImageComponent& component : image->components)
            hash = Fnv1a(reinterpret_cast<const uint8_t*>(component.samples.data()),
                         component.samples.size() * sizeof(int32_t), hash);
        ReleaseCodingState(codestream, image, params);
        EXPECT_EQ(hash, c.pixels);
    }
}

}  // namespace
}  // namespace korvax
