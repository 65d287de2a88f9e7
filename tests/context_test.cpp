// Codec contexts are independent: two threads, each with its own Codec,
// encode and decode at the same time and get exactly what one thread alone
// gets. Run under ThreadSanitizer (the tsan preset), a shared mutable state
// anywhere in the codec shows as a data race; without it, as different bytes
// or pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "api/codec_state.h"
#include "api/write_preset.h"
#include "korvax/decode.h"
#include "test_picture.h"

namespace korvax {
namespace {

// The test picture, 8-bit RGB, as three components: every pass and both MQ
// directions get work; seed makes each distinct.
Image Picture(int32_t width, int32_t height, uint32_t seed)
{
    Image image;
    image.x1 = width;
    image.y1 = height;
    image.num_components = 3;
    image.components.resize(3);
    const std::vector<uint16_t> samples = pictures::TestPicture({width, height, 3, 8, seed});
    for (size_t c = 0; c < 3; ++c) {
        ImageComponent& component = image.components[c];
        component.precision = 8;
        component.samples.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
        for (size_t i = 0; i < component.samples.size(); ++i) component.samples[i] = samples[3 * i + c];
    }
    return image;
}

// What one context makes of one picture: the codestream at a lossy budget
// (rate allocation, bisection trials that escape) and its decoded planes.
struct RoundTrip {
    std::vector<uint8_t> codestream;
    std::vector<SamplePlane> planes;
};

RoundTrip RoundTripIn(Codec& codec, const Image& picture, int32_t budget)
{
    RoundTrip result;
    Image image = picture;  // encoding works on the planes in place
    CodingParameters params;
    EXPECT_TRUE(CInterfaceParameters(image, budget, params).Ok());
    const Outcome encoded = Encode(codec, image, params, budget + 2, OutputFormat::CODESTREAM, result.codestream);
    EXPECT_TRUE(encoded.Ok()) << encoded.text;
    DecodedImage decoded;
    const Outcome outcome = Decode(codec, result.codestream, DecodeOptions{}, decoded);
    EXPECT_TRUE(outcome.Ok()) << outcome.text;
    for (DecodedComponent& component : decoded.components) result.planes.push_back(std::move(component.samples));
    return result;
}

struct Job {
    Image picture;
    int32_t budget;
};

TEST(CodecContext, TwoThreadsGetWhatOneThreadAloneGets)
{
    // Different sizes and budgets, so that the two threads' buffers, trees
    // and passes never line up.
    const std::vector<Job> jobs[2] = {
        {{Picture(160, 120, 1), 6000}, {Picture(97, 61, 2), 20000}, {Picture(64, 64, 3), 900}},
        {{Picture(131, 77, 4), 3000}, {Picture(200, 40, 5), 40000}, {Picture(48, 90, 6), 1500}},
    };
    std::vector<RoundTrip> alone[2];
    {
        CodecHandle codec = CreateCodec();
        for (int t = 0; t < 2; ++t)
            for (const Job& job : jobs[t]) alone[t].push_back(RoundTripIn(*codec, job.picture, job.budget));
    }
    for (int t = 0; t < 2; ++t)
        for (const RoundTrip& r : alone[t]) ASSERT_FALSE(r.codestream.empty());

    constexpr int ROUNDS = 3;
    std::vector<RoundTrip> together[2];
    auto worker = [&](int t) {
        CodecHandle codec = CreateCodec();
        for (int round = 0; round < ROUNDS; ++round)
            for (const Job& job : jobs[t]) together[t].push_back(RoundTripIn(*codec, job.picture, job.budget));
    };
    std::thread first(worker, 0);
    std::thread second(worker, 1);
    first.join();
    second.join();

    for (int t = 0; t < 2; ++t) {
        ASSERT_EQ(together[t].size(), ROUNDS * jobs[t].size());
        for (size_t i = 0; i < together[t].size(); ++i) {
            const RoundTrip& want = alone[t][i % jobs[t].size()];
            EXPECT_EQ(together[t][i].codestream, want.codestream) << "thread " << t << ", run " << i;
            EXPECT_EQ(together[t][i].planes, want.planes) << "thread " << t << ", run " << i;
        }
    }
}

// A refusal in one context leaves the other's work alone: one thread decodes
// damaged codestreams while the other round-trips its pictures.
TEST(CodecContext, ARefusalInOneContextLeavesTheOtherAlone)
{
    const Image picture = Picture(120, 90, 9);
    CodecHandle reference = CreateCodec();
    const RoundTrip want = RoundTripIn(*reference, picture, 5000);
    ASSERT_FALSE(want.codestream.empty());

    std::vector<RoundTrip> got;
    std::vector<Outcome> refusals;
    std::thread good([&] {
        CodecHandle codec = CreateCodec();
        for (int i = 0; i < 4; ++i) got.push_back(RoundTripIn(*codec, picture, 5000));
    });
    std::thread bad([&] {
        CodecHandle codec = CreateCodec();
        for (size_t cut = 20; cut < want.codestream.size(); cut += want.codestream.size() / 5) {
            std::vector<uint8_t> damaged(want.codestream.begin(), want.codestream.begin() + static_cast<ptrdiff_t>(cut));
            DecodedImage image;
            refusals.push_back(Decode(*codec, damaged, DecodeOptions{}, image));
        }
    });
    good.join();
    bad.join();

    for (const RoundTrip& r : got) {
        EXPECT_EQ(r.codestream, want.codestream);
        EXPECT_EQ(r.planes, want.planes);
    }
    ASSERT_FALSE(refusals.empty());
    for (const Outcome& outcome : refusals) {
        EXPECT_EQ(outcome.reason, Reason::DAMAGED);
        EXPECT_FALSE(outcome.text.empty());
    }
}

}  // namespace
}  // namespace korvax
