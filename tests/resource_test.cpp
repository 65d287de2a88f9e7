// Resource bounds of the decoder on crafted headers: what a small file can
// make it allocate is held to the memory limit (image planes, parameter
// records, tile tree and coded data together), counts that would stretch its
// loops are refused or cost only what their bytes carry, and repeated encode
// and decode cycles through the exported functions leave the heap as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVAX_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KORVAX_TEST_ASAN 1
#endif
#ifdef KORVAX_TEST_ASAN
// The sanitizer's allocator keeps its own count (mallinfo2 does not see it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "codestream/context.h"
#include "codestream/decoder.h"
#include "crafted_codestream.h"
#include "korvax.h"
#include "own_encode.h"
#include "test_support.h"
#include "tile/tree.h"

namespace korvax {
namespace {

using test::CraftCodestream;
using test::CraftedCoding;
using test::CraftedComponent;
using test::CraftedImage;
using test::TilePartPerTile;

constexpr uint64_t MIB = uint64_t{1} << 20;

// The outcome of one decode in a context of its own.
struct Decoded {
    CodestreamContext codestream;
    int32_t end = 0;
    bool siz = false;
    std::unique_ptr<Image> image;
    std::unique_ptr<CodingParameters> params;
    ~Decoded() { ReleaseCodingState(codestream, image, params); }
};

std::unique_ptr<Decoded> Decode(const std::vector<uint8_t>& bytes, uint64_t memory_limit = DEFAULT_MEMORY_LIMIT)
{
    auto d = std::make_unique<Decoded>();
    CodestreamContext& codestream = d->codestream;
    SetMemoryLimit(codestream.tile_coder, memory_limit);
    d->end = DecodeCodestream(codestream, bytes.data(), static_cast<int32_t>(bytes.size()), d->image, d->params);
    d->siz = DecodedSiz(codestream);
    return d;
}

// A square one-component image of `side` samples in one tile; its packets
// are all empty, one zero byte each.
CraftedImage Square(uint32_t side, int32_t components = 1)
{
    CraftedImage image;
    image.x1 = image.y1 = image.tile_width = image.tile_height = side;
    image.components.assign(static_cast<size_t>(components), CraftedComponent{});
    return image;
}

// Every sample of a decode of empty packets is the level shift.
bool AllSamples(const Image& image, int32_t value)
{
    for (const ImageComponent& c : image.components)
        for (int32_t v : c.samples)
            if (v != value) return false;
    return true;
}

TEST(ResourceBounds, SizBeyondTheLimitIsRefusedBeforeItsPlanes)
{
    CraftedImage huge = Square(0x7FFFFFFF);
    EXPECT_EQ(Decode(CraftCodestream(huge, {}, {}))->siz, false);
    // 16384 components of 4096 x 4096: 1 TiB of planes.
    EXPECT_EQ(Decode(CraftCodestream(Square(4096, 16384), {}, {}))->siz, false);
    // Sizes beyond 2^31 - 1 are refused whatever the limit.
    CraftedImage wide = Square(64);
    wide.x1 = 0x80000000u;
    EXPECT_EQ(Decode(CraftCodestream(wide, {}, {}))->siz, false);
    // Two planes of about 2^61 samples: their bytes pass 2^64, where a sum
    // that wrapped would come to 291 MB, within the limit, and the planes'
    // allocation would end the process.
    CraftedImage wrapping = Square(1518500249, 2);
    wrapping.y1 = wrapping.tile_height = 1518500251;
    const std::unique_ptr<Decoded> wrapped = Decode(CraftCodestream(wrapping, {}, {}));
    EXPECT_FALSE(wrapped->siz);
    EXPECT_EQ(wrapped->codestream.refusal.reason, Reason::LIMIT) << wrapped->codestream.refusal.text;
}

// A few bytes can describe a large constant image legitimately: it decodes
// while it fits, and the limit refuses it once planes and tree pass it.
TEST(ResourceBounds, ATinyFileOfALargeImageDecodesWithinTheLimit)
{
    std::vector<uint8_t> bytes = CraftCodestream(Square(2048), {}, TilePartPerTile(1, {0}));
    ASSERT_LT(bytes.size(), 100u);
    {
        std::unique_ptr<Decoded> d = Decode(bytes);
        EXPECT_EQ(d->end, static_cast<int32_t>(bytes.size()));
        EXPECT_TRUE(AllSamples(*d->image, 128));
    }
    // 16 MiB of plane: under a 16 MiB limit SIZ refuses it; 64 KiB more hold
    // the plane and its parameter records, or the tree (1024 code-blocks),
    // but not both.
    for (uint64_t limit : {16 * MIB, 16 * MIB + 64 * 1024}) {
        std::unique_ptr<Decoded> d = Decode(bytes, limit);
        EXPECT_EQ(d->end, 0) << limit;
        EXPECT_EQ(d->siz, limit > 16 * MIB) << limit;
        EXPECT_EQ(d->codestream.refusal.reason, Reason::LIMIT) << limit << ": " << d->codestream.refusal.text;
    }
    // The tree's refusal names what needs the memory.
    EXPECT_NE(Decode(bytes, 16 * MIB + 64 * 1024)->codestream.refusal.text.find("tile structures"), std::string::npos);
}

struct CountCase {
    const char* what;
    std::vector<uint8_t> bytes;
    uint64_t refusing_limit;  // a limit under which the decode is refused
};

// Counts that multiply records: each case decodes at the default limit and
// is refused under a lowered one.
std::vector<CountCase> CountCases()
{
    std::vector<CountCase> cases;
    {
        // 4096 tiles of one sample, one empty packet each: their parameter
        // records take about 6 MiB (the trees are built a tile row at a
        // time).
        CraftedImage image = Square(64);
        image.tile_width = image.tile_height = 1;
        cases.push_back({"4096 tiles", CraftCodestream(image, {}, TilePartPerTile(4096, {0})), 4 * MIB});
    }
    {
        // 31 resolutions (the most whose precincts fit the reference grid's
        // 31 bits: 2^30 at the lowest) of 4 x 4 code-blocks in 2 x 2
        // precincts: 4096 blocks and precincts at the top one.
        CraftedCoding coding;
        coding.levels = 30;
        coding.xcb = coding.ycb = 0;
        coding.coding_style = 1;
        coding.precinct_exp = 1;
        coding.lowest_precinct_exp = 0;
        size_t packets = 0;
        for (int32_t r = 0; r <= 30; ++r) {
            int32_t side = 256 >> std::max(0, 30 - r);
            packets += static_cast<size_t>(std::max(1, side / 2) * std::max(1, side / 2));
        }
        cases.push_back({"31 resolutions, 4 x 4 blocks",
                         CraftCodestream(Square(256), coding, TilePartPerTile(1, std::vector<uint8_t>(packets, 0))),
                         16 * MIB});
    }
    {
        // Precincts of 2 x 2 at every resolution: one 4 x 4 block each.
        CraftedCoding coding;
        coding.coding_style = 1;
        coding.precinct_exp = 1;
        coding.levels = 3;
        coding.xcb = coding.ycb = 0;
        cases.push_back({"2 x 2 precincts",
                         CraftCodestream(Square(128), coding, TilePartPerTile(1, std::vector<uint8_t>(5461, 0))),
                         4 * MIB});
    }
    {
        // 100 layers (the most this decoder takes) of 16 resolutions: the
        // code-block records hold nothing per layer, so the decode needs
        // little more than its planes.
        CraftedCoding coding;
        coding.layers = 100;
        coding.levels = 15;
        cases.push_back({"100 layers, 16 resolutions",
                         CraftCodestream(Square(64), coding, TilePartPerTile(1, std::vector<uint8_t>(1600, 0))),
                         24 * 1024});
    }
    {
        // 2000 components, each with its parameter records in every tile.
        CraftedImage image = Square(4, 2000);
        image.tile_width = image.tile_height = 2;
        cases.push_back({"2000 components in 4 tiles",
                         CraftCodestream(image, {}, TilePartPerTile(4, std::vector<uint8_t>(2000, 0))),
                         8 * MIB});
    }
    return cases;
}

TEST(ResourceBounds, CountsThatMultiplyRecordsDecodeOrMeetTheLimit)
{
    for (const CountCase& c : CountCases()) {
        {
            std::unique_ptr<Decoded> d = Decode(c.bytes);
            EXPECT_EQ(d->end, static_cast<int32_t>(c.bytes.size())) << c.what;
            if (d->end != 0) {
                EXPECT_TRUE(AllSamples(*d->image, 128)) << c.what;
            }
        }
        std::unique_ptr<Decoded> refused = Decode(c.bytes, c.refusing_limit);
        EXPECT_EQ(refused->end, 0) << c.what;
        EXPECT_TRUE(refused->codestream.tile_coder.tiles.empty()) << c.what;
        // A memory limit is a limit of the codec, not damage.
        EXPECT_EQ(refused->codestream.refusal.reason, Reason::LIMIT)
            << c.what << ": " << refused->codestream.refusal.text;
    }
}

TEST(ResourceBounds, CountsBeyondTheStandardAreRefused)
{
    CraftedCoding layers;
    layers.layers = 101;
    CraftedCoding levels;
    levels.levels = 33;
    // 33 resolutions pass the reader but not the packets' arithmetic: the
    // lowest one's precincts are 2^32 or more on the reference grid.
    CraftedCoding most_levels;
    most_levels.levels = 32;
    most_levels.coding_style = 1;
    most_levels.precinct_exp = 1;
    most_levels.lowest_precinct_exp = 0;
    CraftedImage tiles = Square(256);
    tiles.tile_width = tiles.tile_height = 1;  // 65536 tiles, one more than Isot can name
    for (const auto& [what, bytes] : std::vector<std::pair<const char*, std::vector<uint8_t>>>{
             {"101 layers", CraftCodestream(Square(64), layers, TilePartPerTile(1, {0}))},
             {"34 resolutions", CraftCodestream(Square(64), levels, TilePartPerTile(1, {0}))},
             {"33 resolutions", CraftCodestream(Square(64), most_levels, TilePartPerTile(1, std::vector<uint8_t>(64, 0)))},
             {"65536 tiles", CraftCodestream(tiles, {}, {})},
         }) {
        EXPECT_EQ(Decode(bytes)->end, 0) << what;
    }
}

// A tile of thousands of tile-parts with many components: each tile-part
// costs its own bytes, not the component count.
TEST(ResourceBounds, ThousandsOfTilePartsOfOneTile)
{
    std::vector<test::TilePart> parts(5000);
    for (size_t i = 0; i < parts.size(); ++i) {
        parts[i].part = static_cast<int32_t>(i % 255);
        parts[i].data = {0};  // 5000 bytes of empty packets: far more than the tile's 2000
    }
    std::vector<uint8_t> bytes = CraftCodestream(Square(1, 2000), {}, parts);
    std::unique_ptr<Decoded> d = Decode(bytes);
    EXPECT_EQ(d->end, static_cast<int32_t>(bytes.size()));
}

// A COD or QCD rewrites every component; one per header (and per tile) is
// all the standard allows, and a repeated one is refused rather than paid
// for again.
TEST(ResourceBounds, ARepeatedCodOrQcdIsRefused)
{
    CraftedCoding coding;
    CraftedImage image = Square(8, 3);
    image.tile_width = 4;  // two tiles
    const std::vector<uint8_t> packets(3, 0);
    test::Segment cod = test::CodSegment(coding);
    test::Segment qcd = test::QcdSegment(0);

    EXPECT_GT(Decode(CraftCodestream(image, coding, TilePartPerTile(2, packets)))->end, 0);
    EXPECT_EQ(Decode(CraftCodestream(image, coding, TilePartPerTile(2, packets), {cod}))->end, 0);
    EXPECT_EQ(Decode(CraftCodestream(image, coding, TilePartPerTile(2, packets), {qcd}))->end, 0);

    // One COD and QCD in each tile's header: accepted.
    std::vector<test::TilePart> parts = TilePartPerTile(2, packets);
    for (test::TilePart& part : parts) part.header = {cod, qcd};
    EXPECT_GT(Decode(CraftCodestream(image, coding, parts))->end, 0);
    // The same again in a second tile-part of tile 0: refused.
    for (const test::Segment& repeated : {cod, qcd}) {
        std::vector<test::TilePart> more = parts;
        test::TilePart second;
        second.tile = 0;
        second.part = 1;
        second.header = {repeated};
        more.insert(more.begin() + 1, second);
        EXPECT_EQ(Decode(CraftCodestream(image, coding, more))->end, 0);
    }
}

// The position-driven orders with many components, one of which has many
// small precincts: every packet is found (the packets of 1 + 2047 precincts
// and the layer are all read).
TEST(ResourceBounds, PositionOrdersWithManyComponents)
{
    constexpr int32_t COMPONENTS = 2048;
    CraftedImage image;
    image.x1 = image.tile_width = 256;
    image.y1 = image.tile_height = 64;
    CraftedComponent sub;
    sub.dx = sub.dy = 255;
    image.components.assign(COMPONENTS, sub);
    image.components[0] = CraftedComponent{};
    CraftedCoding small_precincts;
    small_precincts.coding_style = 1;
    small_precincts.precinct_exp = 1;
    const size_t packets = 128 * 32 + (COMPONENTS - 1);
    for (int32_t progression : {2, 3, 4}) {
        CraftedCoding coding;
        coding.progression = progression;
        std::vector<uint8_t> bytes =
            CraftCodestream(image, coding, TilePartPerTile(1, std::vector<uint8_t>(packets, 0)),
                            {test::CocSegment(0, COMPONENTS, small_precincts)});
        std::unique_ptr<Decoded> d = Decode(bytes);
        EXPECT_EQ(d->end, static_cast<int32_t>(bytes.size())) << progression;
        // One byte short of the packets: the last packet is missing.
        bytes = CraftCodestream(image, coding, TilePartPerTile(1, std::vector<uint8_t>(packets - 1, 0)),
                                {test::CocSegment(0, COMPONENTS, small_precincts)});
        EXPECT_EQ(Decode(bytes)->end, 0) << progression;
    }
}

// An encode builds the tree of the tile it codes, and of no other: the
// limit must hold the image (planes and every tile's parameter records),
// one tile's tree and its coded data, not the trees of all the tiles (and
// so the cost of a tile does not grow with their number).
TEST(ResourceBounds, AnEncodeHoldsTheTreeOfOneTileAtATime)
{
    test::OwnEncode many;
    many.width = many.height = 128;
    many.tile_width = many.tile_height = 8;  // 256 tiles
    many.resolutions = 3;
    many.cblk_exp = 2;
    // The planes take 192 KiB and the 256 tiles' parameter records about
    // 1 MiB; the trees of all the tiles would take 2 MiB more.
    many.memory_limit = 2 * MIB;
    EXPECT_FALSE(test::EncodeOwn(many).bytes.empty());
    many.memory_limit = 1 * MIB;
    EXPECT_TRUE(test::EncodeOwn(many).bytes.empty());
}

// Bytes the heap holds now (the sanitizer's count under AddressSanitizer).
size_t HeapInUse()
{
#ifdef KORVAX_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// One round of every path of the exported functions: a write and its free,
// a failed write, a read and export, a read of a damaged file left held and
// replaced, an export refused.
void EntryCycle(const std::string& file, std::vector<uint8_t>& frame)
{
    _JPEG2K_CORE_PROPERTIES p = test::WriteRecord(frame.data(), 640, 480, {8, 1, 0, 0}, file, 20);
    ASSERT_EQ(KORVAX_WRITE(&p, KORVAX_IO_ENCODE_FILE), KORVAX_OK);
    KORVAX_FREE(&p);
    p.rate = 0;
    ASSERT_EQ(KORVAX_WRITE(&p, KORVAX_IO_DECODE_FILE), KORVAX_ENCODE_FAILURE);
    KORVAX_FREE(&p);

    ASSERT_EQ(KORVAX_READ(&p, KORVAX_IO_DECODE_FILE), KORVAX_OK);
    p.stride = 2;  // refused: the image stays held
    ASSERT_EQ(KORVAX_READ(&p, KORVAX_IO_GET_PIXELS), KORVAX_OK);
    ASSERT_EQ(KORVAX_READ(&p, KORVAX_IO_DECODE_FILE), KORVAX_OK);  // replaces it
    p.stride = 3 * 640;
    ASSERT_EQ(KORVAX_READ(&p, KORVAX_IO_GET_PIXELS), KORVAX_OK);

    // A cut file: decoded in part, held, and released by the next export.
    std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
    ASSERT_EQ(KORVAX_READ(&p, KORVAX_IO_DECODE_FILE), KORVAX_DECODE_FAILURE);
    ASSERT_EQ(KORVAX_READ(&p, KORVAX_IO_GET_PIXELS), KORVAX_OK);
    std::filesystem::remove(file);
    ASSERT_EQ(KORVAX_READ(&p, KORVAX_IO_DECODE_FILE), KORVAX_FILE_FAILURE);
}

TEST(Leaks, RepeatedEntryCyclesKeepTheHeapFlat)
{
    // The workers keep their workspaces from call to call, each grown to the
    // largest block it has happened to code: with many workers on a loaded
    // machine one may take its first large block only after many cycles. One
    // worker (the caller's thread) makes the heap's high-water mark that of
    // the first cycles. The library context takes the count at its first
    // tile, so this holds when the test runs in a process of its own, as
    // ctest runs it.
    const char* before = std::getenv("KORVAX_THREADS");
    const std::string kept = before != nullptr ? before : "";
    setenv("KORVAX_THREADS", "1", 1);
    struct Restore {
        const char* before;
        const std::string& kept;
        ~Restore() { before != nullptr ? setenv("KORVAX_THREADS", kept.c_str(), 1) : unsetenv("KORVAX_THREADS"); }
    } restore{before, kept};
    const test::TempFolder folder("cycles");
    const std::string file = folder.File("cycle.kvx");
    std::vector<uint8_t> frame(3 * 640 * 480);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + i / 1920);
    size_t after_two = 0;
    for (int32_t cycle = 1; cycle <= 20; ++cycle) {
        EntryCycle(file, frame);
        if (HasFatalFailure()) return;
        if (cycle == 2) after_two = HeapInUse();
    }
    size_t after_twenty = HeapInUse();
    // 18 more cycles, each of which allocates megabytes, change the heap by
    // less than one cycle's smallest record.
    EXPECT_LT(after_twenty, after_two + 64 * 1024) << after_two << " then " << after_twenty;
}

}  // namespace
}  // namespace korvax
