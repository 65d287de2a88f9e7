// Systematic damage: codestreams of this codec and of other writers, cut at
// every length of their first and last few hundred bytes and corrupted at
// random in one or several bytes, decode to a defined result — the position
// after an EOC marker, or 0 — without a crash, an overrun or a leak (the
// sanitizer build checks those), and the records they leave are whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>


#include <fstream>

#include "api/container.h"
#include "api/write_preset.h"
#include "codestream/context.h"
#include "codestream/decoder.h"
#include "codestream/writer.h"
#include "crafted_codestream.h"
#include "feature_codestreams.h"
#include "korvax.h"
#include "korvax/decode.h"
#include "own_codestreams.h"
#include "test_support.h"
#include "tile/tree.h"

namespace korvax {
namespace {

// How many lengths are cut at each end, and how many random corruptions
// each file gets: enough to reach every marker segment of the small files
// and a spread of packet bytes of the larger ones, at a few seconds for the
// whole test in a release build.
constexpr size_t CUT_LENGTHS = 192;
constexpr int32_t CORRUPTIONS = 192;
// Files whose decode takes longer are left to the fuzzers.
constexpr size_t MAX_DAMAGED_FILE = 8 << 10;

// Decodes and checks the defined result; `what` names the damage.
void DecodeDamaged(const std::vector<uint8_t>& bytes, bool may_decode, const std::string& what)
{
    CodestreamContext codestream;
    std::unique_ptr<Image> image;
    std::unique_ptr<CodingParameters> params;
    int32_t end = DecodeCodestream(codestream, bytes.data(), static_cast<int32_t>(bytes.size()), image, params);
    ASSERT_GE(end, 0) << what;
    ASSERT_LE(static_cast<size_t>(end), bytes.size()) << what;
    if (!may_decode) {
        EXPECT_EQ(end, 0) << what;
    }
    if (end != 0) {
        // A whole decode ends just after an EOC marker, with planes of the
        // size SIZ gave.
        ASSERT_GE(end, 4) << what;
        EXPECT_EQ(bytes[static_cast<size_t>(end) - 2], 0xFF) << what;
        EXPECT_EQ(bytes[static_cast<size_t>(end) - 1], 0xD9) << what;
        EXPECT_TRUE(DecodedSiz(codestream)) << what;
    }
    if (DecodedSiz(codestream)) {
        ASSERT_NE(image, nullptr) << what;
        for (int32_t c = 0; c < image->num_components; ++c) {
            size_t samples = static_cast<size_t>(ComponentWidth(*image, c)) *
                             static_cast<size_t>(ComponentHeight(*image, c));
            ASSERT_EQ(image->components[static_cast<size_t>(c)].samples.size(), samples) << what;
        }
    }
    ReleaseCodingState(codestream, image, params);
    EXPECT_EQ(image, nullptr);
}

// Every length of the first and last CUT_LENGTHS bytes: none holds a whole
// codestream, since EOC is the last marker.
void CutEverywhere(const std::string& name, const std::vector<uint8_t>& bytes)
{
    std::vector<size_t> lengths;
    for (size_t n = 0; n < std::min(CUT_LENGTHS, bytes.size()); ++n) lengths.push_back(n);
    for (size_t n = bytes.size() > CUT_LENGTHS ? bytes.size() - CUT_LENGTHS : 0; n < bytes.size(); ++n)
        lengths.push_back(n);
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    for (size_t n : lengths) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        DecodeDamaged(cut, false, name + " cut to " + std::to_string(n) + " bytes");
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Random damage of three kinds: one byte replaced, several bytes replaced
// anywhere, and a burst of consecutive bytes replaced. The seed is the
// file's name, so a failure is reproducible from its message.
void CorruptAtRandom(const std::string& name, const std::vector<uint8_t>& bytes)
{
    std::seed_seq seed(name.begin(), name.end());
    std::mt19937 random(seed);
    for (int32_t i = 0; i < CORRUPTIONS; ++i) {
        std::vector<uint8_t> damaged = bytes;
        int32_t kind = i % 3;
        int32_t count = kind == 0 ? 1 : 2 + static_cast<int32_t>(random() % 7);
        size_t start = random() % bytes.size();
        for (int32_t k = 0; k < count; ++k) {
            size_t at = kind == 2 ? (start + static_cast<size_t>(k)) % bytes.size() : random() % bytes.size();
            uint8_t value = static_cast<uint8_t>(random());
            damaged[at] = value == bytes[at] ? static_cast<uint8_t>(value ^ 0x80) : value;
        }
        DecodeDamaged(damaged, true, name + " corruption " + std::to_string(i) + " (kind " +
                                         std::to_string(kind) + ", from byte " + std::to_string(start) + ")");
        if (::testing::Test::HasFatalFailure()) return;
    }
}

void DamageOneFile(const std::string& name, const std::vector<uint8_t>& bytes)
{
    SCOPED_TRACE(name);
    ASSERT_FALSE(bytes.empty());
    DecodeDamaged(bytes, true, name + " undamaged");
    CutEverywhere(name, bytes);
    CorruptAtRandom(name, bytes);
}

TEST(Damage, SmallCodestreamsOfThisCodec)
{
    std::vector<test::OwnCodestream> files = test::SmallOwnCodestreams();
    ASSERT_GE(files.size(), 15u);
    for (const test::OwnCodestream& own : files) DamageOneFile(own.name, own.bytes);
}

// Packed packet headers and progression volumes: lengths, indexes, Nppm
// fields and POC entries damaged in every way the cuts and corruptions
// reach.
TEST(Damage, PackedHeadersAndProgressionVolumes)
{
    std::vector<test::OwnCodestream> files = test::PackedAndVolumeCodestreams();
    ASSERT_EQ(files.size(), 4u);
    for (const test::OwnCodestream& own : files) {
        ASSERT_LE(own.bytes.size(), MAX_DAMAGED_FILE) << own.name;
        CodestreamContext codestream;
        std::unique_ptr<Image> image;
        std::unique_ptr<CodingParameters> params;
        EXPECT_EQ(DecodeCodestream(codestream, own.bytes.data(), static_cast<int32_t>(own.bytes.size()), image,
                                   params),
                  static_cast<int32_t>(own.bytes.size()))
            << own.name << " undamaged";
        ReleaseCodingState(codestream, image, params);
        DamageOneFile(own.name, own.bytes);
    }
}

// The encoder entry's choices at a frame size it accepts, at a low rate.
TEST(Damage, AFrameOfTheEncoderEntry)
{
    CodestreamContext codestream;
    TileCoder& coder = codestream.tile_coder;
    constexpr int32_t RATE = 3;
    const int32_t budget = RATE * 640 * 480 / 600;
    Image image;
    image.x1 = 640;
    image.y1 = 480;
    image.num_components = 3;
    image.components.resize(3);
    for (int32_t c = 0; c < 3; ++c) {
        image.components[c].precision = 8;
        image.components[c].samples.resize(640 * 480);
        for (int32_t i = 0; i < 640 * 480; ++i)
            image.components[c].samples[i] = (i % 640 * (c + 1) + i / 640 * 3) & 0xFF;
    }
    CodingParameters params;
    EXPECT_TRUE(CInterfaceParameters(image, budget, params).Ok());
    std::vector<uint8_t> bytes(static_cast<size_t>(budget) + 2);
    int32_t length = EncodeCodestream(codestream, image, params, bytes.data(), budget + 2);
    FreeTileStructures(coder);
    ASSERT_GT(length, 0);
    bytes.resize(static_cast<size_t>(length));
    DamageOneFile("640x480 at rate 3", bytes);
}

// Damaged scrambled files through KORVAX_READ: type 0 reports a decode or a
// refusal, and type 2 exports into a buffer of exactly the reported size.
TEST(Damage, ScrambledFilesThroughTheReadEntry)
{
    const test::TempFolder folder("damage");
    const std::string path = folder.File("damaged.kvx");
    std::mt19937 random(5);
    int32_t decoded = 0;
    for (const test::OwnCodestream& own : test::SmallOwnCodestreams()) {
        for (int32_t i = 0; i < 16; ++i) {
            std::vector<uint8_t> bytes = own.bytes;
            if (i % 2 == 0) {
                bytes.resize(random() % bytes.size());
            } else {
                for (int32_t k = 0; k < 1 + i % 4; ++k) bytes[random() % bytes.size()] ^= 1 + random() % 255;
            }
            ScrambleBytes(bytes.data(), static_cast<int32_t>(bytes.size()), SCRAMBLE_KEY);
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            SCOPED_TRACE(own.name + " damage " + std::to_string(i));

            _JPEG2K_CORE_PROPERTIES p = test::ReadRecord(path);
            _KORVAX_ERROR result = KORVAX_READ(&p, KORVAX_IO_DECODE_FILE);
            ASSERT_TRUE(result == KORVAX_OK || result == KORVAX_DECODE_FAILURE) << result;
            if (result == KORVAX_OK) ++decoded;
            size_t sample_bytes = p.precision > 8 ? 2 : 1;
            std::vector<uint8_t> frame(3 * static_cast<size_t>(p.decoded_width) * p.decoded_height * sample_bytes);
            p.precision = 8;
            p.pixels = frame.data();
            p.stride = 3 * p.decoded_width;
            p.channel_order = 1;
            EXPECT_EQ(KORVAX_READ(&p, KORVAX_IO_GET_PIXELS), KORVAX_OK);
        }
    }
    EXPECT_GT(decoded, 0);  // some damage is in sample data only
}

// Codestreams whose headers claim far more than their bytes hold: each is
// refused, or decoded, within a memory limit of 256 MiB, through the whole
// decode and the row decode alike; a refusal for size says so (beyond the
// codec's limits, with the figures) rather than calling the data damaged.
// The limit bounds the time too: nothing is done for a sample that was
// not charged against it.
struct ResourceCase {
    const char* what;
    std::vector<uint8_t> bytes;
    Reason at_default_limit;  // NONE: decodes
};

std::vector<ResourceCase> ResourceCases()
{
    test::CraftedCoding five_levels;
    five_levels.levels = 5;
    std::vector<ResourceCase> cases;
    {
        // About 100 bytes declaring a 23170 x 23170 16-bit image (2.1 GB of
        // planes) whose one tile-part holds 3 of its 6 packets.
        test::CraftedImage huge;
        huge.x1 = huge.y1 = huge.tile_width = huge.tile_height = 23170;
        huge.components[0].precision = 16;
        cases.push_back({"23170 x 23170 16-bit, packets cut short",
                         test::CraftCodestream(huge, five_levels, test::TilePartPerTile(1, {0, 0, 0})), Reason::LIMIT});
        cases.push_back({"23170 x 23170 16-bit, every packet empty",
                         test::CraftCodestream(huge, five_levels, test::TilePartPerTile(1, std::vector<uint8_t>(6, 0))),
                         Reason::LIMIT});
    }
    {
        // 65518 x 512 of three components in 26,565 tiles of 37 x 35, of
        // which only the first has a tile-part, cut short.
        test::CraftedImage wide;
        wide.x1 = 65518;
        wide.y1 = 512;
        wide.tile_width = 37;
        wide.tile_height = 35;
        wide.components.assign(3, test::CraftedComponent{});
        cases.push_back({"65518 x 512 in 26565 tiles, one tile-part cut short",
                         test::CraftCodestream(wide, five_levels, test::TilePartPerTile(1, {0, 0, 0})), Reason::DAMAGED});
    }
    {
        // A valid 16384 x 16384 grey image of 4 x 4 code-blocks, every
        // packet empty: 22 million code-blocks.
        test::CraftedImage grey;
        grey.x1 = grey.y1 = grey.tile_width = grey.tile_height = 16384;
        test::CraftedCoding small_blocks = five_levels;
        small_blocks.xcb = small_blocks.ycb = 0;
        cases.push_back({"16384 x 16384 grey in 4 x 4 code-blocks",
                         test::CraftCodestream(grey, small_blocks, test::TilePartPerTile(1, std::vector<uint8_t>(6, 0))),
                         Reason::LIMIT});
    }
    {
        // What fits decodes: a valid 4096 x 4096 grey image of empty packets.
        test::CraftedImage grey;
        grey.x1 = grey.y1 = grey.tile_width = grey.tile_height = 4096;
        cases.push_back({"4096 x 4096 grey, every packet empty",
                         test::CraftCodestream(grey, five_levels, test::TilePartPerTile(1, std::vector<uint8_t>(6, 0))),
                         Reason::NONE});
    }
    return cases;
}

// A refusal for size names a figure.
void ExpectReasonWithWords(const Outcome& outcome, Reason expected, const std::string& what)
{
    EXPECT_EQ(outcome.reason, expected) << what << ": " << outcome.text;
    if (expected == Reason::LIMIT) {
        EXPECT_NE(outcome.text.find_first_of("0123456789"), std::string::npos) << what << ": " << outcome.text;
    }
}

TEST(Damage, ClaimsBeyondWhatTheBytesHoldStayWithinTheMemoryLimit)
{
    constexpr uint64_t LIMIT = uint64_t{256} << 20;
    for (const ResourceCase& c : ResourceCases()) {
        SCOPED_TRACE(c.what);
        ASSERT_LT(c.bytes.size(), 200u);
        CodecHandle codec = CreateCodec();
        DecodedImage image;
        ExpectReasonWithWords(Decode(*codec, c.bytes, DecodeOptions{}, image), c.at_default_limit, "default limit");
        SetMemoryLimit(*codec, LIMIT);
        ASSERT_EQ(MemoryLimit(*codec), LIMIT);
        const Outcome whole = Decode(*codec, c.bytes, DecodeOptions{}, image);
        uint64_t rows = 0;
        bool level_shift = true;  // every sample of empty packets is the level shift
        const Outcome by_rows = DecodeRows(*codec, c.bytes, DecodeOptions{}, [&](const RowBand& band) {
            const BandComponent& part = band.components[0];
            rows += static_cast<uint64_t>(part.rows);
            const size_t samples = static_cast<size_t>(part.rows) * static_cast<size_t>(part.plane.width);
            level_shift = level_shift && std::all_of(part.samples, part.samples + samples, [](int32_t v) { return v == 128; });
            return true;
        });
        if (c.at_default_limit == Reason::NONE) {
            ASSERT_TRUE(whole.Ok()) << whole.text;
            ASSERT_TRUE(by_rows.Ok()) << by_rows.text;
            EXPECT_EQ(rows, static_cast<uint64_t>(image.components[0].height));
            EXPECT_TRUE(level_shift);
            continue;
        }
        for (const auto& [decode, outcome] : {std::pair{"whole decode", whole}, std::pair{"row decode", by_rows}}) {
            EXPECT_TRUE(outcome.reason == Reason::LIMIT || outcome.reason == Reason::DAMAGED) << decode << ": " << outcome.text;
            ExpectReasonWithWords(outcome, outcome.reason, decode);
        }
    }
}

void DamageSharedFolder(const std::string& sub)
{
    size_t damaged = 0;
    for (const auto& entry : std::filesystem::directory_iterator(test::SharedDir() / sub)) {
        if (entry.path().extension() != ".j2k" || entry.file_size() > MAX_DAMAGED_FILE) continue;
        DamageOneFile(sub + "/" + entry.path().filename().string(), test::ReadFileBytes(entry.path()));
        ++damaged;
    }
    EXPECT_GT(damaged, 0u) << "no codestream of at most " << MAX_DAMAGED_FILE << " bytes in " << sub;
}

TEST(Damage, ConformanceCodestreams)
{
    KORVAX_REQUIRE_SHARED("conformance");
    DamageSharedFolder("conformance");
}

TEST(Damage, InteropCodestreams)
{
    KORVAX_REQUIRE_SHARED("interop");
    DamageSharedFolder("interop");
}

}  // namespace
}  // namespace korvax
