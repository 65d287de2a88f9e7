// The thread layer and the code-block workers: every job of a run runs once
// on a worker of the pool, spread work covers every unit once, a damaged
// codestream gives the same outcome and pixels (the escape of the first failing block,
// carried to the caller's thread) for every worker count, and encodes and
// decodes whose wavelet, level shift and colour transforms run in strips on
// the workers give the bytes and samples of one thread; so do images of
// many small tiles, decoded (whole and tile row by tile row) and encoded
// tile beside tile, clean and damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>

#include "api/codec_state.h"
#include "api/encode_parameters.h"
#include "api/library.h"
#include "codestream/context.h"
#include "codestream/decoder.h"
#include "common/threads.h"
#include "korvax.h"
#include "korvax/decode.h"
#include "korvax/decode.h"
#include "test_support.h"

namespace korvax {
namespace {

struct Visits {
    std::atomic<int32_t> per_job[40] = {};
    std::atomic<int32_t> foreign_workers{0};  // worker numbers outside the pool
    int32_t helpers = 0;
};

void CountVisit(void* context, int32_t worker, int32_t job)
{
    Visits& visits = *static_cast<Visits*>(context);
    visits.per_job[job].fetch_add(1, std::memory_order_relaxed);
    if (worker < 0 || worker > visits.helpers) visits.foreign_workers.fetch_add(1, std::memory_order_relaxed);
}

TEST(Threads, EveryJobRunsOnceOnAWorkerOfThePool)
{
    for (int32_t helpers : {0, 1, 3, 7}) {
        SCOPED_TRACE(testing::Message() << helpers << " helpers");
        WorkerPoolHandle pool = StartWorkerPool(helpers);
        ASSERT_EQ(PoolHelpers(*pool), helpers);
        Visits visits;
        visits.helpers = helpers;
        for (int32_t jobs : {1, 5, 40}) {
            for (auto& count : visits.per_job) count.store(0);
            for (int32_t run = 0; run < 5; ++run) RunJobs(*pool, jobs, CountVisit, &visits);
            for (int32_t j = 0; j < 40; ++j) EXPECT_EQ(visits.per_job[j].load(), j < jobs ? 5 : 0) << j;
        }
        EXPECT_EQ(visits.foreign_workers.load(), 0);
    }
}

TEST(Threads, SpreadWorkCoversEveryUnitOnceInConsecutiveRanges)
{
    WorkerPoolHandle pool = StartWorkerPool(5);
    const struct {
        int64_t units, unit_samples;
        int32_t jobs;  // the ranges expected
    } cases[] = {
        {1, 1 << 20, 1},  // one unit is never split
        {100, 10, 1},  // too little work to wake a helper
        {4, MIN_JOB_SAMPLES, 4},  // no more jobs than units
        {768, 1024, 18},  // three per worker
        {1 << 20, 1024, 18},
        {1000, 2 * MIN_JOB_SAMPLES, 18},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.units << " units of " << c.unit_samples);
        std::vector<std::atomic<int32_t>> covered(static_cast<size_t>(c.units));
        std::atomic<int32_t> ranges{0};
        std::atomic<int64_t> misplaced{0};
        std::atomic<int32_t> workers_seen[6] = {};
        SpreadWork(pool.get(), c.units, c.unit_samples, [&](int32_t worker, int32_t job, int64_t begin, int64_t end) {
            ranges.fetch_add(1);
            workers_seen[worker].store(1);
            if (begin != SpreadStart(c.units, c.jobs, job) || end != SpreadStart(c.units, c.jobs, job + 1))
                misplaced.fetch_add(1);
            for (int64_t u = begin; u < end; ++u) covered[static_cast<size_t>(u)].fetch_add(1);
        });
        EXPECT_EQ(ranges.load(), c.jobs);
        EXPECT_EQ(misplaced.load(), 0);
        for (size_t u = 0; u < covered.size(); ++u) ASSERT_EQ(covered[u].load(), 1) << "unit " << u;
        if (c.jobs == 1) {
            for (int32_t w = 1; w < 6; ++w) EXPECT_EQ(workers_seen[w].load(), 0) << "one job stays in the caller";
        }
    }
    // No pool: everything in the caller, in one range.
    int32_t calls = 0;
    SpreadWork(nullptr, 1 << 20, 1 << 10, [&](int32_t worker, int32_t, int64_t begin, int64_t end) {
        ++calls;
        EXPECT_EQ(worker, 0);
        EXPECT_EQ(end - begin, 1 << 20);
    });
    EXPECT_EQ(calls, 1);
}

// A textured image of three components at an odd origin (so that the
// wavelet's signals start at odd positions), noise on top.
Image TexturedImage(int32_t width, int32_t height, int32_t precision, uint32_t seed)
{
    Image image;
    image.x0 = 3;
    image.y0 = 5;
    image.x1 = image.x0 + width;
    image.y1 = image.y0 + height;
    image.num_components = 3;
    image.components.resize(3);
    std::mt19937 random(seed);
    const int32_t max = (1 << precision) - 1;
    for (int32_t c = 0; c < 3; ++c) {
        ImageComponent& component = image.components[c];
        component.precision = precision;
        component.samples.resize(static_cast<size_t>(width) * height);
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                int64_t v = (int64_t{x} * (2 + c) + int64_t{y} * (4 - c)) * max / (6 * (width + height));
                if (((x / 37) + (y / 29) + c) % 3 == 0) v += max / 4;
                v += static_cast<int64_t>(random() % 17) * max / 512;
                component.samples[static_cast<size_t>(y) * width + x] = static_cast<int32_t>(std::min<int64_t>(v, max));
            }
        }
    }
    return image;
}

// Every row DecodeRows gives, concatenated per component, and the outcome.
struct RowSamples {
    Outcome outcome;
    std::vector<std::vector<int32_t>> components;
    int32_t bands = 0;
};

RowSamples DecodeAllRows(Codec& codec, const std::vector<uint8_t>& file, const DecodeOptions& options)
{
    RowSamples rows;
    rows.outcome = DecodeRows(codec, file, options, [&](const RowBand& band) {
        ++rows.bands;
        rows.components.resize(band.components.size());
        for (size_t c = 0; c < band.components.size(); ++c) {
            const BandComponent& part = band.components[c];
            rows.components[c].insert(rows.components[c].end(), part.samples,
                                      part.samples + static_cast<size_t>(part.rows) * part.plane.width);
        }
        return true;
    });
    return rows;
}

// A codec of that many threads, and the codestream it made of original.
CodecHandle EncodeOnThreads(int32_t threads, const Image& original, const EncodeSettings& settings,
                            std::vector<uint8_t>& file)
{
    CodecHandle codec = CreateCodec();
    SetThreads(*codec, threads);
    Image image = original;
    EXPECT_TRUE(EncodeWithSettings(*codec, image, settings, OutputFormat::CODESTREAM, file).Ok());
    return codec;
}

// Encodes and decodes of both wavelets, with and without the component
// transform, one tile or several, whole or reduced or windowed, whole and
// tile row by tile row, on 1, 2, 3 and 16 threads: every file and every
// sample equals one thread's, and the rows equal the whole decode's planes.
// The image is large enough that every pass splits into many strips; the
// small tiles (63 and 99 of them, in tile rows of 9 and 11) are decoded side
// by side, except the tile rows on 16 workers, whose tiles go one by one on
// all of them. Each case is a test of its own, which ctest runs side by side
// with the others.
struct StripCase {
    const char* id;  // the name of the test
    const char* name;
    int32_t precision;
    bool irreversible, mct;
    int32_t tile;  // 0: one tile
    int64_t bytes;  // 0: lossless
};

const StripCase STRIP_CASES[] = {
    {"Rev53Rct", "5/3 lossless RCT", 8, false, true, 0, 0},
    {"Rev53Bits12Tiles", "5/3 lossless 12 bits, tiles", 12, false, true, 192, 0},
    {"Rev53RateNoMct", "5/3 at a rate, no colour transform", 8, false, false, 0, 30000},
    {"Irr97IctRate", "9/7 ICT at a rate", 8, true, true, 0, 30000},
    {"Irr97IctLosslessSizedTiles", "9/7 ICT lossless-sized, tiles", 8, true, true, 256, 0},
    {"Irr97IctBits16", "9/7 ICT 16 bits (double lifting)", 16, true, true, 0, 120000},
    {"Irr97NoMct", "9/7 without colour transform", 10, true, false, 0, 40000},
    {"Rev53RctTiles64", "5/3 lossless RCT, 64 x 64 tiles", 8, false, true, 64, 0},
    {"Irr97IctRateTiles48", "9/7 ICT at a rate, 48 x 48 tiles", 8, true, true, 48, 40000},
};

// The case's name in the test list (ctest shows it in place of the number).
void PrintTo(const StripCase& c, std::ostream* out) { *out << c.id; }

class TransformsInStrips : public testing::TestWithParam<StripCase> {};

TEST_P(TransformsInStrips, GiveTheBytesAndSamplesOfOneThread)
{
    const int32_t width = 517, height = 389;
    DecodeOptions reduced;
    reduced.reduce = 1;
    DecodeOptions window;
    window.has_region = true;
    window.region_x0 = 40, window.region_y0 = 31, window.region_x1 = 420, window.region_y1 = 333;
    const DecodeOptions decodes[] = {{}, reduced, window};
    const StripCase& c = GetParam();
    SCOPED_TRACE(c.name);
    const Image original = TexturedImage(width, height, c.precision, 7);
    EncodeSettings settings;
    settings.irreversible = c.irreversible;
    settings.use_mct = c.mct;
    settings.tile_width = settings.tile_height = c.tile;
    if (c.bytes > 0) settings.layer_bytes = {c.bytes / 4, c.bytes};
    std::vector<uint8_t> reference;
    std::vector<DecodedImage> reference_images(std::size(decodes));
    for (int32_t threads : {1, 2, 3, 16}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        std::vector<uint8_t> file;
        CodecHandle codec = EncodeOnThreads(threads, original, settings, file);
        ASSERT_FALSE(file.empty());
        if (threads == 1) reference = file;
        EXPECT_TRUE(file == reference) << "the codestream differs from one thread's";
        for (size_t d = 0; d < std::size(decodes); ++d) {
            DecodedImage decoded;
            ASSERT_TRUE(Decode(*codec, file, decodes[d], decoded).Ok()) << "decode " << d;
            ASSERT_EQ(decoded.components.size(), 3u);
            const RowSamples rows = DecodeAllRows(*codec, file, decodes[d]);
            ASSERT_TRUE(rows.outcome.Ok()) << "rows of decode " << d << ": " << rows.outcome.text;
            ASSERT_EQ(rows.components.size(), 3u);
            for (int32_t k = 0; k < 3; ++k)
                EXPECT_TRUE(std::equal(rows.components[k].begin(), rows.components[k].end(),
                                       decoded.components[k].samples.begin(), decoded.components[k].samples.end()))
                    << "decode " << d << ", component " << k << ": the rows differ from the whole decode";
            if (threads == 1) {
                reference_images[d] = decoded;
                if (d == 0 && c.bytes == 0 && !c.irreversible) {
                    for (int32_t k = 0; k < 3; ++k)
                        EXPECT_TRUE(decoded.components[k].samples == original.components[k].samples) << "lossless";
                }
                continue;
            }
            for (int32_t k = 0; k < 3; ++k) {
                EXPECT_TRUE(decoded.components[k].samples == reference_images[d].components[k].samples)
                    << "decode " << d << ", component " << k << " differs from one thread's";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, TransformsInStrips, testing::ValuesIn(STRIP_CASES));

// A tile of one component has no neighbour to be transformed beside: each
// wavelet pass goes in strips over the workers (three components of this
// size are transformed side by side instead, one on each worker), and the
// codestream and the samples are those of one thread.
TEST(Threads, TransformsInStripsOfOneComponentGiveTheBytesAndSamplesOfOneThread)
{
    const int32_t width = 517, height = 389;
    struct Case {
        const char* name;
        bool irreversible;
        int32_t precision;
        int64_t bytes;  // 0: lossless
    } cases[] = {
        {"5/3 lossless", false, 8, 0},
        {"5/3 at a rate, 12 bits", false, 12, 12000},
        {"9/7 at a rate", true, 8, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image original = TexturedImage(width, height, c.precision, 11);
        original.num_components = 1;
        original.components.resize(1);
        EncodeSettings settings;
        settings.irreversible = c.irreversible;
        settings.use_mct = false;
        if (c.bytes > 0) settings.layer_bytes = {c.bytes};
        std::vector<uint8_t> reference;
        DecodedImage reference_image;
        for (int32_t threads : {1, 2, 3, 16}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            std::vector<uint8_t> file;
            CodecHandle codec = EncodeOnThreads(threads, original, settings, file);
            ASSERT_FALSE(file.empty());
            DecodedImage decoded;
            ASSERT_TRUE(Decode(*codec, file, DecodeOptions{}, decoded).Ok());
            ASSERT_EQ(decoded.components.size(), 1u);
            if (threads == 1) {
                reference = file;
                reference_image = decoded;
                if (c.bytes == 0) {
                    EXPECT_TRUE(decoded.components[0].samples == original.components[0].samples) << "lossless";
                }
                continue;
            }
            EXPECT_TRUE(file == reference) << "the codestream differs from one thread's";
            EXPECT_TRUE(decoded.components[0].samples == reference_image.components[0].samples)
                << "the samples differ from one thread's";
        }
    }
}

// KORVAX_WRITE imports the host's frame on the context's workers, a stripe
// of rows each, into planes whose pages the workers populate: every layout
// (8 and 16 bits, either channel order, bottom-up rows, padded rows) gives
// the file of one thread.
TEST(Threads, ImportedFramesGiveTheFileOfOneThread)
{
    const test::TempFolder folder("import");
    const std::string file = folder.File("frame.jk");
    const test::HostLayout layouts[] = {{8, 1, 0, 0}, {8, 2, 1, 0}, {16, 1, 1, 0}, {16, 2, 0, 3 * 800 + 5}};
    for (const test::HostLayout& layout : layouts) {
        SCOPED_TRACE(testing::Message() << layout.bits << " bits, order " << layout.channel_order << ", bottom-up "
                                        << layout.bottom_up << ", stride " << layout.stride);
        const int32_t width = 800, height = 600, stride = layout.stride > 0 ? layout.stride : 3 * width;
        const size_t bytes = layout.bits / 8;
        std::vector<uint8_t> frame(static_cast<size_t>(stride) * height * bytes);
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 7919 + (i / 4801) * 31) % 253);
        std::vector<uint8_t> reference;
        for (int32_t threads : {1, 2, 3, 16}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            SetWorkerCount(Library().codec.codestream.tile_coder.workers, threads);
            _JPEG2K_CORE_PROPERTIES p = test::WriteRecord(frame.data(), width, height, layout, file, 60);
            ASSERT_EQ(KORVAX_WRITE(&p, KORVAX_IO_ENCODE_FILE), KORVAX_OK);
            std::vector<uint8_t> written(p.output_buffer, p.output_buffer + p.output_length);
            KORVAX_FREE(&p);
            if (threads == 1) reference = written;
            EXPECT_FALSE(written.empty());
            EXPECT_TRUE(written == reference) << "the file differs from one thread's";
        }
        SetWorkerCount(Library().codec.codestream.tile_coder.workers, 0);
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

// Tile rows decoded in stripes, their code-blocks and syntheses on the
// workers in rounds: every row (and, for damaged data, the rows given before
// the failure, and the failure's words) those of one thread.
TEST(Threads, StripesGiveTheRowsOfOneThread)
{
    const test::StripesEverywhere stripes;
    const Image original = TexturedImage(600, 560, 8, 11);
    struct Case {
        const char* name;
        bool irreversible;
        int32_t tile;
    } cases[] = {{"5/3, one tile", false, 0}, {"9/7, one tile", true, 0}, {"5/3, tiles of 300 x 280", false, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncodeSettings settings;
        settings.irreversible = c.irreversible;
        settings.block_width_exp = settings.block_height_exp = 4;  // stripes of 32 rows
        if (c.tile > 0) settings.tile_width = c.tile, settings.tile_height = 280;
        if (c.irreversible) settings.layer_bytes = {60000};
        std::vector<uint8_t> clean;
        EncodeOnThreads(1, original, settings, clean);
        ASSERT_FALSE(clean.empty());
        CodecHandle single = test::CreateRowCodec();
        SetThreads(*single, 1);
        for (size_t at = 0; at < clean.size(); at += clean.size() / 11 + 1) {
            SCOPED_TRACE(testing::Message() << "byte " << at);
            std::vector<uint8_t> bytes = clean;
            if (at >= 300) bytes[at] ^= 0x5A;
            const RowSamples one = DecodeAllRows(*single, bytes, {});
            if (at == 0) {
                ASSERT_TRUE(one.outcome.Ok()) << one.outcome.text;
                EXPECT_GT(one.bands, 8) << "stripes";
            }
            for (int32_t threads : {2, 3, 16}) {
                CodecHandle codec = test::CreateRowCodec();
                SetThreads(*codec, threads);
                const RowSamples many = DecodeAllRows(*codec, bytes, {});
                EXPECT_EQ(many.outcome.reason, one.outcome.reason) << threads << " threads";
                EXPECT_EQ(many.outcome.text, one.outcome.text) << threads << " threads";
                EXPECT_EQ(many.bands, one.bands) << threads << " threads";
                EXPECT_TRUE(many.components == one.components) << threads << " threads";
            }
        }
    }
}

// A tiled codestream damaged at many places, its tiles decoded side by side
// on 3 workers: the tile whose packets fail first in tile order gives the
// outcome and its text (which names it), the tiles before it and that tile
// are reconstructed and the tiles after it left at 0, as one thread leaves
// them; the tile-row decode gives the same rows and stops at the same row.
TEST(Threads, DamagedTilesDecodeAlikeOnEveryWorkerCount)
{
    Image image = TexturedImage(400, 300, 8, 5);
    EncodeSettings settings;
    settings.use_mct = true;
    settings.irreversible = true;
    settings.tile_width = settings.tile_height = 64;
    settings.layer_bytes = {30000};
    CodecHandle encoder = CreateCodec();
    std::vector<uint8_t> clean;
    ASSERT_TRUE(EncodeWithSettings(*encoder, image, settings, OutputFormat::CODESTREAM, clean).Ok());
    CodecHandle single = CreateCodec();
    SetThreads(*single, 1);
    CodecHandle several = CreateCodec();
    SetThreads(*several, 3);
    int32_t refused = 0;
    for (size_t at = 300; at < clean.size(); at += clean.size() / 61 + 1) {
        for (uint8_t flip : {0x5a, 0xff}) {
            SCOPED_TRACE(testing::Message() << "byte " << at << " xor " << int{flip});
            std::vector<uint8_t> bytes = clean;
            bytes[at] ^= flip;
            // The planes a failed decode leaves (its undecoded samples 0),
            // as the C interface hands them out.
            std::unique_ptr<Image> one, many;
            std::unique_ptr<CodingParameters> one_params, many_params;
            const int32_t a = DecodeCodestream(single->codestream, bytes.data(), static_cast<int32_t>(bytes.size()),
                                               one, one_params);
            const int32_t b = DecodeCodestream(several->codestream, bytes.data(),
                                               static_cast<int32_t>(bytes.size()), many, many_params);
            EXPECT_EQ(a, b);
            EXPECT_EQ(single->codestream.refusal.reason, several->codestream.refusal.reason);
            EXPECT_EQ(single->codestream.refusal.text, several->codestream.refusal.text);
            ASSERT_EQ(one->components.size(), many->components.size());
            for (size_t c = 0; c < one->components.size(); ++c)
                EXPECT_TRUE(one->components[c].samples == many->components[c].samples) << "component " << c;
            ReleaseCodingState(single->codestream, one, one_params);
            ReleaseCodingState(several->codestream, many, many_params);
            const RowSamples rows_one = DecodeAllRows(*single, bytes, {});
            const RowSamples rows_many = DecodeAllRows(*several, bytes, {});
            EXPECT_EQ(rows_one.outcome.reason, rows_many.outcome.reason);
            EXPECT_EQ(rows_one.outcome.text, rows_many.outcome.text);
            EXPECT_EQ(rows_one.bands, rows_many.bands);
            EXPECT_EQ(rows_one.components, rows_many.components);
            if (a == 0) ++refused;
        }
    }
    EXPECT_GT(refused, 0) << "the damage must reach refusals";
}

}  // namespace
}  // namespace korvax
