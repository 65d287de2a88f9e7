// The thread layer and the code-block workers: every worker takes part in
// every task, and a damaged codestream gives the same outcome and pixels
// (the escape of the first failing block, carried to the caller's thread)
// for every worker count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "api/codec.h"
#include "common/threads.h"
#include "korvax.h"
#include "test_support.h"

namespace korvax {
namespace {

struct Visits {
    std::atomic<int32_t> per_worker[8] = {};
};

void CountVisit(void* context, int32_t worker)
{
    static_cast<Visits*>(context)->per_worker[worker].fetch_add(1, std::memory_order_relaxed);
}

TEST(Threads, EveryWorkerRunsEveryTaskOnce)
{
    for (int32_t helpers : {0, 1, 3, 7}) {
        SCOPED_TRACE(testing::Message() << helpers << " helpers");
        WorkerPoolHandle pool = StartWorkerPool(helpers);
        ASSERT_EQ(PoolHelpers(*pool), helpers);
        Visits visits;
        for (int32_t task = 0; task < 5; ++task) RunOnWorkers(*pool, CountVisit, &visits);
        for (int32_t w = 0; w < 8; ++w) EXPECT_EQ(visits.per_worker[w].load(), w <= helpers ? 5 : 0) << w;
    }
}

// A 640 x 480 frame with texture, its codestream at a lossy rate.
std::vector<uint8_t> SmallCodestream(const test::TempFolder& folder)
{
    std::vector<uint8_t> frame(640 * 480 * 3);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 7919 + (i / 1920) * 31) % 251);
    const std::string file = folder.File("frame.jk");
    _JPEG2K_CORE_PROPERTIES p = test::WriteRecord(frame.data(), 640, 480, {8, 1, 0, 0}, file, 40);
    EXPECT_EQ(KORVAX_WRITE(&p, KORVAX_IO_ENCODE_FILE), KORVAX_OK);
    std::vector<uint8_t> bytes(p.output_buffer, p.output_buffer + p.output_length);
    KORVAX_FREE(&p);
    std::remove(file.c_str());
    return bytes;
}

TEST(Threads, DamagedCodestreamDecodesAlikeOnEveryWorkerCount)
{
    const test::TempFolder folder("threads");
    const std::vector<uint8_t> clean = SmallCodestream(folder);
    ASSERT_GT(clean.size(), 2000u);
    CodecHandle single = CreateCodec();
    SetThreads(*single, 1);
    CodecHandle several = CreateCodec();
    SetThreads(*several, 5);
    int32_t refused = 0;
    // Damage at many places of the packet data (and the clean file):
    // headers that give blocks more passes than their bit-planes allow,
    // segments beyond the data, and codewords that decode to noise.
    for (size_t at = 0; at < clean.size(); at += clean.size() / 97 + 1) {
        for (uint8_t flip : {0x00, 0x5a, 0xff}) {
            SCOPED_TRACE(testing::Message() << "byte " << at << " xor " << int{flip});
            std::vector<uint8_t> bytes = clean;
            if (at >= 200) bytes[at] ^= flip;  // the main header stays
            DecodedImage one, many;
            const Outcome a = Decode(*single, bytes, {}, one);
            const Outcome b = Decode(*several, bytes, {}, many);
            EXPECT_EQ(a.reason, b.reason);
            EXPECT_EQ(a.text, b.text);
            ASSERT_EQ(one.components.size(), many.components.size());
            for (size_t c = 0; c < one.components.size(); ++c)
                EXPECT_EQ(one.components[c].samples, many.components[c].samples) << "component " << c;
            if (!a.Ok()) ++refused;
        }
    }
    EXPECT_EQ(Threads(*several), 5);
    // The table must reach the refusals, not only concealed damage.
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace korvax
