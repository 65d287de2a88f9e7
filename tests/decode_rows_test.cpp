// The decode tile row by tile row (DecodeRows) against the whole-image
// decode: the bands put together are Decode's planes, sample for sample, for
// own encodes of every awkward geometry (image and tile-grid offsets,
// sub-sampled components, odd tile sizes, 8 to 16 bits, both transforms),
// with reduce, region and layer limits, and for every shared codestream;
// only a tile row has to fit the memory limit; a callback can stop it. The
// tool's files from both paths are compared byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <span>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/codec_state.h"
#include "korvax/decode.h"
#include "korvax/describe.h"
#include "own_encode.h"
#include "test_support.h"
#include "tile/tree.h"

namespace korvax {
namespace {

namespace fs = std::filesystem;

// What one run of DecodeRows left behind. After a failed or stopped run the image holds just the
// rows delivered before the end, so its samples mean something only when outcome is Ok; bands
// counts the callbacks in either case.
struct Assembled {
    Outcome outcome;
    DecodedImage image;
    int32_t bands = 0;
};

// The bands of DecodeRows put back into whole planes; every band must
// continue its components' planes where the last one ended, in the same
// tile row as the last band or a later one.
Assembled AssembleRows(Codec& codec, std::span<const uint8_t> bytes, const DecodeOptions& options)
{
    Assembled out;
    std::vector<int32_t> next_row;
    int32_t last_tile_row = -1;
    out.outcome = DecodeRows(codec, bytes, options, [&](const RowBand& band) {
        EXPECT_GE(band.tile_row, last_tile_row);
        last_tile_row = band.tile_row;
        if (out.bands++ == 0) {
            out.image.x0 = band.x0;
            out.image.y0 = band.y0;
            out.image.x1 = band.x1;
            out.image.y1 = band.y1;
            for (const BandComponent& part : band.components) {
                DecodedComponent plane = part.plane;
                plane.samples.assign(static_cast<size_t>(plane.width) * plane.height, -1);
                out.image.components.push_back(std::move(plane));
            }
            next_row.assign(band.components.size(), 0);
        }
        EXPECT_EQ(band.components.size(), out.image.components.size());
        for (size_t c = 0; c < band.components.size() && c < out.image.components.size(); ++c) {
            const BandComponent& part = band.components[c];
            DecodedComponent& plane = out.image.components[c];
            EXPECT_EQ(part.first_row, next_row[c]) << "component " << c;
            EXPECT_LE(part.first_row + part.rows, plane.height);
            if (part.first_row != next_row[c] || part.first_row + part.rows > plane.height) return false;
            std::copy(part.samples, part.samples + static_cast<size_t>(part.rows) * plane.width,
                      plane.samples.begin() + static_cast<size_t>(part.first_row) * plane.width);
            next_row[c] += part.rows;
        }
        return true;
    });
    for (size_t c = 0; c < next_row.size() && out.outcome.Ok(); ++c)
        EXPECT_EQ(next_row[c], out.image.components[c].height) << "component " << c << " is missing rows";
    return out;
}

Assembled AssembleRows(const std::vector<uint8_t>& bytes, const DecodeOptions& options)
{
    CodecHandle codec = test::CreateRowCodec();
    return AssembleRows(*codec, bytes, options);
}

void ExpectSameImage(const DecodedImage& rows, const DecodedImage& whole, const std::string& what)
{
    EXPECT_EQ(rows.x0, whole.x0) << what;
    EXPECT_EQ(rows.y0, whole.y0) << what;
    EXPECT_EQ(rows.x1, whole.x1) << what;
    EXPECT_EQ(rows.y1, whole.y1) << what;
    // Stops this function on a mismatch because the loop indexes both lists by the same c; the
    // calling test goes on.
    ASSERT_EQ(rows.components.size(), whole.components.size()) << what;
    for (size_t c = 0; c < rows.components.size(); ++c) {
        const DecodedComponent& r = rows.components[c];
        const DecodedComponent& w = whole.components[c];
        EXPECT_EQ(r.x0, w.x0) << what;
        EXPECT_EQ(r.y0, w.y0) << what;
        EXPECT_EQ(r.width, w.width) << what;
        EXPECT_EQ(r.height, w.height) << what;
        EXPECT_EQ(r.dx, w.dx) << what;
        EXPECT_EQ(r.dy, w.dy) << what;
        EXPECT_EQ(r.precision, w.precision) << what;
        EXPECT_EQ(r.is_signed, w.is_signed) << what;
        // Compares inside EXPECT_TRUE so that a failure names the component without printing
        // sample values.
        EXPECT_TRUE(r.samples == w.samples) << what << ": the samples of component " << c << " differ";
    }
}

// Both decodes of bytes with options; the number of bands DecodeRows gave.
int32_t ExpectRowsMatchWhole(const std::vector<uint8_t>& bytes, const DecodeOptions& options, const std::string& what)
{
    DecodedImage whole;
    CodecHandle codec = CreateCodec();
    const Outcome expected = Decode(*codec, bytes, options, whole);
    const Assembled rows = AssembleRows(bytes, options);
    // Only the reason has to agree; the two texts are printed to help and may differ. Damaged
    // input therefore passes when both paths refuse it for the same reason, and a caller that
    // needs success has to check for it separately.
    EXPECT_EQ(rows.outcome.reason, expected.reason) << what << ": " << rows.outcome.text << " / " << expected.text;
    if (expected.Ok() && rows.outcome.Ok()) ExpectSameImage(rows.image, whole, what);
    // Counts bands delivered before a failure too, so a positive number does not prove that the
    // decode succeeded.
    return rows.bands;
}

DecodeOptions Options(int32_t reduce = 0, int32_t layers = 0)
{
    DecodeOptions options;
    options.reduce = reduce;
    options.max_layers = layers;
    return options;
}

// Takes reduce last so that it can be left out; WindowOptions expects it first.
DecodeOptions Region(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int32_t reduce = 0)
{
    return test::WindowOptions(reduce, x0, y0, x1, y1);
}

struct Geometry {
    const char* name;
    test::OwnEncode settings;
};

// Geometries from a base: add(name, edit) puts the base, edited, in cases.
auto GeometryAdder(std::vector<Geometry>& cases, const test::OwnEncode& base)
{
    return [&cases, base](const char* name, auto edit) {
        test::OwnEncode s = base;
        edit(s);
        cases.push_back({name, s});
    };
}

std::vector<Geometry> Geometries()
{
    std::vector<Geometry> cases;
    test::OwnEncode base;
    base.width = 97;
    base.height = 83;
    base.tile_width = 32;
    base.tile_height = 24;
    base.resolutions = 3;
    auto add = GeometryAdder(cases, base);
    add("plain 8-bit", [](test::OwnEncode&) {});
    add("image offset", [](test::OwnEncode& s) { s.x0 = 5, s.y0 = 7; });
    add("image and tile-grid offsets", [](test::OwnEncode& s) { s.x0 = 13, s.y0 = 9, s.grid_x0 = 3, s.grid_y0 = 4; });
    add("sub-sampled 2 x 2", [](test::OwnEncode& s) { s.dx = 2, s.dy = 2, s.x0 = 3, s.y0 = 5; });
    add("sub-sampled 1 x 3, odd tiles", [](test::OwnEncode& s) {
        s.dx = 1, s.dy = 3, s.tile_width = 23, s.tile_height = 17, s.y0 = 2, s.grid_y0 = 1;
    });
    add("16-bit", [](test::OwnEncode& s) { s.precision = 16; });
    add("12-bit 9/7 with the ICT", [](test::OwnEncode& s) {
        s.precision = 12, s.transform = 0, s.use_mct = 1, s.budget = 4000;
    });
    add("8-bit 5/3 with the RCT, two layers", [](test::OwnEncode& s) { s.use_mct = 1, s.layers = 2; });
    add("one component, tall tiles", [](test::OwnEncode& s) { s.components = 1, s.tile_height = 40, s.y0 = 1; });
    return cases;
}

TEST(DecodeRows, OwnEncodesGiveTheWholeDecodesPlanes)
{
    for (const Geometry& g : Geometries()) {
        SCOPED_TRACE(g.name);
        const test::OwnEncoded encoded = test::EncodeOwn(g.settings);
        ASSERT_FALSE(encoded.bytes.empty());
        const int32_t bands = ExpectRowsMatchWhole(encoded.bytes, Options(), "whole");
        const int64_t tile_rows =
            (g.settings.y0 + g.settings.height - g.settings.grid_y0 + g.settings.tile_height - 1) / g.settings.tile_height;
        EXPECT_GE(bands, tile_rows) << "a band or more per tile row";
        ExpectRowsMatchWhole(encoded.bytes, Options(1), "reduce 1");
        ExpectRowsMatchWhole(encoded.bytes, Options(2), "reduce 2");
        ExpectRowsMatchWhole(encoded.bytes, Options(0, 1), "first layer");
        ExpectRowsMatchWhole(encoded.bytes, Region(20, 11, 71, 60), "region");
        ExpectRowsMatchWhole(encoded.bytes, Region(30, 30, 40, 35, 1), "small region, reduce 1");
        ExpectRowsMatchWhole(encoded.bytes, Region(0, 0, 4000, 4000), "region beyond the image");
    }
}

TEST(DecodeRows, SharedCodestreamsDecodeAsWholeImages)
{
    KORVAX_REQUIRE_SHARED("conformance");
    int32_t files = 0, multi_row = 0;
    for (const char* folder : {"conformance", "conformance-b", "interop", "interop-c"}) {
        // A folder that is not there is passed over; the counts at the end keep the test from
        // passing on too few files.
        if (!test::HaveShared(folder)) continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(test::SharedDir() / folder)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".j2k" && ext != ".j2c" && ext != ".jp2" && ext != ".jpc") continue;
            const std::vector<uint8_t> bytes = test::ReadFileBytes(entry.path());
            const int32_t bands = ExpectRowsMatchWhole(bytes, Options(), entry.path().filename().string());
            ++files;
            if (bands > 1) ++multi_row;
        }
    }
    // Guards against a loop that compared next to nothing: at least 21 files, and at least 4 that
    // gave more than one band.
    EXPECT_GT(files, 20);
    EXPECT_GT(multi_row, 3) << "shared files of several tile rows";
}

// Tile rows whose planes would be large are decoded in stripes, without
// whole planes: every geometry the inverse wavelets and the export meet
// (both wavelets, origins of every parity, sub-sampling, precincts, small
// code-blocks, tiles side by side, layers, code-block styles, reduced
// resolutions, one level and none) gives the samples of the whole decode.
TEST(DecodeRows, StripesGiveTheWholeDecodesSamples)
{
    const test::StripesEverywhere stripes;
    std::vector<Geometry> cases;
    test::OwnEncode base;
    base.width = base.tile_width = 520;
    base.height = base.tile_height = 440;
    base.components = 3;
    base.resolutions = 6;
    base.cblk_exp = 4;  // stripes of 32 rows pay from small images on
    base.budget = 3000000;
    auto add = GeometryAdder(cases, base);
    add("5/3 with the RCT", [](test::OwnEncode& s) { s.use_mct = 1; });
    add("9/7 with the ICT", [](test::OwnEncode& s) { s.transform = 0, s.use_mct = 1, s.budget = 60000; });
    add("9/7, 10 bits, at every pass", [](test::OwnEncode& s) { s.transform = 0, s.precision = 10; });
    add("odd origins", [](test::OwnEncode& s) {
        s.x0 = 13, s.y0 = 9, s.width = 507, s.height = 431, s.tile_width = 520, s.tile_height = 440;
    });
    add("odd origins, 9/7", [](test::OwnEncode& s) {
        s.x0 = 7, s.y0 = 31, s.tile_width = 527, s.tile_height = 471, s.transform = 0, s.budget = 50000;
    });
    add("sub-sampled 2 x 2", [](test::OwnEncode& s) {
        s.dx = 2, s.dy = 2, s.y0 = 3, s.height = 880, s.tile_height = 883;
    });
    add("precincts and 8 x 8 blocks", [](test::OwnEncode& s) { s.precinct_exp = 4, s.cblk_exp = 3; });
    add("64 x 64 blocks", [](test::OwnEncode& s) {
        s.width = s.tile_width = 1100, s.height = s.tile_height = 1000, s.cblk_exp = 6, s.components = 1;
    });
    add("4 x 4 blocks, two levels", [](test::OwnEncode& s) { s.cblk_exp = 2, s.resolutions = 3, s.components = 1; });
    add("tiles side by side, two tile rows", [](test::OwnEncode& s) {
        s.height = 880, s.tile_width = 260, s.tile_height = 440, s.components = 1;
    });
    add("a last tile of three columns", [](test::OwnEncode& s) { s.width = 523, s.tile_width = 520; });
    add("two layers, RPCL", [](test::OwnEncode& s) { s.layers = 2, s.progression = PROGRESSION_RPCL; });
    add("code-block styles", [](test::OwnEncode& s) {
        s.cblk_style = CBLK_STYLE_TERMINATE_ALL | CBLK_STYLE_RESET | CBLK_STYLE_VERTICALLY_CAUSAL;
    });
    add("16-bit 5/3", [](test::OwnEncode& s) { s.precision = 16, s.components = 1, s.budget = 4000000; });
    add("one level", [](test::OwnEncode& s) { s.resolutions = 2; });
    add("no level", [](test::OwnEncode& s) { s.resolutions = 1, s.components = 1; });
    for (const Geometry& g : cases) {
        SCOPED_TRACE(g.name);
        const test::OwnEncoded encoded = test::EncodeOwn(g.settings);
        ASSERT_FALSE(encoded.bytes.empty());
        const int32_t tile_rows = (g.settings.y0 + g.settings.height - g.settings.grid_y0 + g.settings.tile_height - 1) /
                                  g.settings.tile_height;
        // Stripes: several bands to each tile row.
        EXPECT_GE(ExpectRowsMatchWhole(encoded.bytes, Options(), "whole"), 4 * tile_rows);
        ExpectRowsMatchWhole(encoded.bytes, Options(1), "reduce 1");
        if (g.settings.layers > 1) ExpectRowsMatchWhole(encoded.bytes, Options(0, 1), "first layer");
        if (g.settings.resolutions > 5) ExpectRowsMatchWhole(encoded.bytes, Options(3), "reduce 3");
        // Damage in a few of them: the whole decode's reason (and samples).
        if (&g - cases.data() > 2) continue;
        for (size_t at = 300; at < encoded.bytes.size(); at += encoded.bytes.size() / 5) {
            std::vector<uint8_t> damaged = encoded.bytes;
            damaged[at] ^= 0x5A;
            ExpectRowsMatchWhole(damaged, Options(), "flipped at " + std::to_string(at));
        }
    }
}

// The kilobytes of the process's mapping at address that are in memory
// (its Rss in /proc/self/smaps); -1 when it cannot be told.
int64_t MappedKilobytes(const void* address)
{
    std::ifstream smaps("/proc/self/smaps");
    const unsigned long at = reinterpret_cast<uintptr_t>(address);
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2) {  // a mapping's first line
            inside = from <= at && at < to;
            continue;
        }
        long kilobytes = 0;
        if (inside && std::sscanf(line.c_str(), "Rss: %ld kB", &kilobytes) == 1) return kilobytes;
    }
    return -1;
}

// A decode in stripes of a mapped file that gives its pages back as it
// goes (DecodeOptions::release_input) reads again from the file what it
// gave back too early, and gives the whole decode's samples; the mapping
// holds none of the tile's pages at the end, where the same decode without
// the release keeps those it read.
TEST(DecodeRows, ReleasedInputPagesReadAgainFromTheFile)
{
    const test::StripesEverywhere stripes;
    test::OwnEncode s;
    s.width = s.tile_width = 1100;
    s.height = s.tile_height = 1000;
    s.components = 3;
    s.resolutions = 5;
    s.cblk_exp = 5;
    s.layers = 2;  // later contributions: copied, not viewed
    s.budget = 3000000;
    const test::OwnEncoded encoded = test::EncodeOwn(s);
    ASSERT_FALSE(encoded.bytes.empty());
    DecodedImage whole;
    CodecHandle plain = CreateCodec();
    ASSERT_TRUE(Decode(*plain, encoded.bytes, Options(), whole).Ok());

    const test::TempFolder folder("release");
    const fs::path file = folder.Path() / "image.j2k";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(encoded.bytes.data()), static_cast<std::streamsize>(encoded.bytes.size()));
    }
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "kept");
        const int fd = open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        void* mapped = mmap(nullptr, encoded.bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        ASSERT_NE(mapped, MAP_FAILED);
        const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(mapped), encoded.bytes.size());
        DecodeOptions options = Options();
        options.release_input = release;
        CodecHandle codec = test::CreateRowCodec();
        const Assembled rows = AssembleRows(*codec, bytes, options);
        ASSERT_TRUE(rows.outcome.Ok()) << rows.outcome.text;
        ExpectSameImage(rows.image, whole, "mapped");
        const int64_t kilobytes = MappedKilobytes(mapped);
        // Given back: all but the pages the tile's data shares with the
        // main headers and the end of the codestream.
        if (kilobytes >= 0) {
            if (release) EXPECT_LE(kilobytes, 8);
            else EXPECT_GT(kilobytes, 64);
        }
        munmap(mapped, encoded.bytes.size());
    }
}

// Only one tile row must fit the limit: a limit the whole image exceeds
// still lets DecodeRows give it, sample for sample.
TEST(DecodeRows, TheMemoryLimitHoldsForOneTileRow)
{
    test::OwnEncode s;
    s.width = 512;
    s.height = 512;
    s.tile_width = 512;
    // 512 / 64 gives eight tile rows of a single tile each, the eight bands expected below.
    s.tile_height = 64;
    s.resolutions = 3;
    s.cblk_exp = 6;
    s.budget = 2000000;
    const test::OwnEncoded encoded = test::EncodeOwn(s);
    ASSERT_FALSE(encoded.bytes.empty());
    DecodedImage whole;
    CodecHandle unlimited = CreateCodec();
    ASSERT_TRUE(Decode(*unlimited, encoded.bytes, Options(), whole).Ok());

    // Three planes of 512 x 512 are 3 MiB; a tile row's three are 384 KiB,
    // and with its tree and tile planes it takes about 1.1 MiB.
    constexpr uint64_t LIMIT = 2u << 20;
    CodecHandle limited = CreateCodec();
    SetMemoryLimit(limited->codestream.tile_coder, LIMIT);
    DecodedImage refused;
    EXPECT_EQ(Decode(*limited, encoded.bytes, Options(), refused).reason, Reason::LIMIT);
    // Runs on the codec that has just refused the whole image, so it also shows that a LIMIT
    // refusal leaves the codec usable.
    const Assembled rows = AssembleRows(*limited, encoded.bytes, Options());
    ASSERT_TRUE(rows.outcome.Ok()) << rows.outcome.text;
    EXPECT_EQ(rows.bands, 8);
    ExpectSameImage(rows.image, whole, "under the lowered limit");

    SetMemoryLimit(limited->codestream.tile_coder, 300u << 10);  // below one tile row's planes
    EXPECT_EQ(AssembleRows(*limited, encoded.bytes, Options()).outcome.reason, Reason::LIMIT);
}

TEST(DecodeRows, TheCallbackStopsTheDecodeAndBadInputIsRefused)
{
    // Apart from the tile height this relies on the defaults of OwnEncode; the three bands
    // expected further down change if those defaults or the 16 do.
    test::OwnEncode s;
    s.tile_height = 16;
    const test::OwnEncoded encoded = test::EncodeOwn(s);
    CodecHandle codec = CreateCodec();
    int32_t bands = 0;
    // Returns true for the first band (1 < 2) and false for the second, so a count of exactly 2
    // shows that no band follows a refusal.
    Outcome stopped = DecodeRows(*codec, encoded.bytes, Options(), [&](const RowBand&) { return ++bands < 2; });
    EXPECT_EQ(stopped.reason, Reason::INVALID_ARGUMENT);
    EXPECT_EQ(bands, 2);
    // An int is thrown because it does not derive from std::exception: DecodeRows has to turn any
    // thrown type into an Outcome. The return type is spelled out since a body that only throws
    // would be deduced as void.
    Outcome thrown = DecodeRows(*codec, encoded.bytes, Options(), [](const RowBand&) -> bool { throw 5; });
    EXPECT_EQ(thrown.reason, Reason::LIMIT);
    // The codec decodes again after both.
    EXPECT_EQ(ExpectRowsMatchWhole(encoded.bytes, Options(), "after a stop"), 3);

    // Damage: cut files and flipped bytes give the whole decode's reason.
    for (size_t cut : {size_t{0}, size_t{40}, encoded.bytes.size() / 2, encoded.bytes.size() - 3}) {
        // A cut of 0 makes an empty vector, so input without a single byte is covered as well.
        const std::vector<uint8_t> part(encoded.bytes.begin(), encoded.bytes.begin() + static_cast<ptrdiff_t>(cut));
        ExpectRowsMatchWhole(part, Options(), "cut at " + std::to_string(cut));
    }
    // Spreads about seven single-byte changes evenly from byte 50 to the end, each on a new copy.
    for (size_t at = 50; at < encoded.bytes.size(); at += encoded.bytes.size() / 7) {
        std::vector<uint8_t> damaged = encoded.bytes;
        // XOR with a non-zero value changes the byte whatever it held. Some changes may still
        // decode; then the samples of both paths have to agree.
        damaged[at] ^= 0x5A;
        ExpectRowsMatchWhole(damaged, Options(), "flipped at " + std::to_string(at));
    }
    EXPECT_EQ(AssembleRows(encoded.bytes, Options(-1)).outcome.reason, Reason::INVALID_ARGUMENT);
}

#ifdef KORVAX_CLI
// The tool writes the same bytes tile row by tile row as from the whole
// image (--whole), in every format.
class RowFiles : public ::testing::Test {
protected:
    test::TempFolder folder{"rows"};

    int Run(const std::string& args) const
    {
        // The shell splits args, so callers quote the paths in it themselves. Each run overwrites
        // the err file, so its text must be read before the next run.
        const std::string line = std::string("'") + KORVAX_CLI + "' decode -q " + args + " 2>'" + folder.File("err") + "'";
        const int status = std::system(line.c_str());
        // Gives -1 when the tool did not exit by itself, for instance when a signal ended it,
        // which keeps that apart from the exit codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Decodes input both ways into files named NAME in two folders; the
    // number of files compared.
    int32_t ExpectSameFiles(const std::string& input, const std::string& name, const std::string& options = "")
    {
        // Two folders allow both runs to use the same file name, and let the check find whatever
        // files a format writes without knowing their names.
        const fs::path rows = folder.Path() / "rows", whole = folder.Path() / "whole";
        // Tests call this several times, and files left by an earlier call would be counted as
        // output of this one.
        fs::remove_all(rows);
        fs::remove_all(whole);
        fs::create_directories(rows);
        fs::create_directories(whole);
        const int a = Run(options + " '" + input + "' '" + (rows / name).string() + "'");
        const int b = Run(options + " --whole '" + input + "' '" + (whole / name).string() + "'");
        // The exit codes must agree but need not be 0: a format that both ways refuse passes with
        // 0 files compared. Callers that expect output check the returned count.
        EXPECT_EQ(a, b) << input << " -> " << name;
        int32_t compared = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(whole)) {
            const fs::path twin = rows / entry.path().filename();
            EXPECT_TRUE(fs::exists(twin)) << twin;
            // Already reported by the line above; going on would read a file that does not exist.
            if (!fs::exists(twin)) continue;
            EXPECT_TRUE(test::ReadFileBytes(entry.path()) == test::ReadFileBytes(twin))
                << input << " -> " << entry.path().filename() << " " << options;
            ++compared;
        }
        // The loop above finds files missing from rows; this count finds extra ones. Two files in
        // rows against one compared fails here.
        size_t made = 0;
        for ([[maybe_unused]] const fs::directory_entry& entry : fs::directory_iterator(rows)) ++made;
        EXPECT_EQ(made, static_cast<size_t>(compared)) << input;
        return compared;
    }
};

TEST_F(RowFiles, OwnEncodesWriteTheSameFiles)
{
    for (const Geometry& g : Geometries()) {
        SCOPED_TRACE(g.name);
        const test::OwnEncoded encoded = test::EncodeOwn(g.settings);
        const std::string input = folder.File("in.j2k");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the tool opens the file.
        std::ofstream(input, std::ios::binary)
            .write(reinterpret_cast<const char*>(encoded.bytes.data()), static_cast<std::streamsize>(encoded.bytes.size()));
        // Requiring more than 0 files rules out the case where both ways refuse and nothing is
        // compared.
        for (const char* name : {"out.ppm", "out.png", "out.pgx"}) EXPECT_GT(ExpectSameFiles(input, name), 0);
        ExpectSameFiles(input, "out.pgm");  // grey for one component, refused for three different ones
        ExpectSameFiles(input, "out.png", "--reduce 1");
        ExpectSameFiles(input, "out.ppm", "--region 10,9,60,50");
    }
}

// A single-tile RGB frame goes tile row by tile row too, its 8-bit PPM rows
// packed four pixels at a time: widths around the group size and the 9/7
// with the ICT (whose samples are clamped) give the bytes of the frame
// export (--whole).
TEST_F(RowFiles, SingleTileFramesWriteTheSameFilesAsTheFrameExport)
{
    // Widths 1 and 2 are below one group of four, 4 and 8 fill groups exactly, and the others
    // leave one or two pixels over: 6 = 4 + 2, 97 = 24 x 4 + 1.
    for (int32_t width : {1, 2, 4, 5, 6, 8, 9, 13, 97}) {
        for (int32_t precision : {8, 16}) {
            test::OwnEncode s;
            // Tile and image sizes are set together, which is what makes this a single tile.
            s.width = s.tile_width = width;
            s.height = s.tile_height = 11;
            s.resolutions = 2;
            s.precision = precision;
            s.transform = 0, s.use_mct = 1, s.budget = 300;
            SCOPED_TRACE("width " + std::to_string(width) + ", " + std::to_string(precision) + "-bit");
            const test::OwnEncoded encoded = test::EncodeOwn(s);
            ASSERT_FALSE(encoded.bytes.empty());
            const std::string input = folder.File("frame.j2k");
            std::ofstream(input, std::ios::binary)
                .write(reinterpret_cast<const char*>(encoded.bytes.data()),
                       static_cast<std::streamsize>(encoded.bytes.size()));
            for (const char* name : {"out.ppm", "out.png"}) EXPECT_EQ(ExpectSameFiles(input, name), 1) << name;
            ExpectSameFiles(input, "out.pgm");  // refused both ways for three different components
        }
    }
}

// A file damaged after its first tile rows: with --strict both ways fail
// with the same words and leave no file (and an existing one untouched);
// without it both ways write the same partial picture (exit status 4).
TEST_F(RowFiles, DamagedFilesFailAlikeAndWriteNothing)
{
    test::OwnEncode s;
    s.width = 120;
    s.height = 100;
    s.tile_width = 40;
    s.tile_height = 20;
    const test::OwnEncoded encoded = test::EncodeOwn(s);
    const std::string input = folder.File("cut.j2k");
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(encoded.bytes.data()), static_cast<std::streamsize>(encoded.bytes.size() * 3 / 4));
    std::string errors[2];
    for (int whole = 0; whole < 2; ++whole) {
        const std::string output = folder.File("old.ppm");
        std::ofstream(output) << "kept";
        EXPECT_EQ(Run(std::string(whole ? "--whole " : "") + "--strict '" + input + "' '" + output + "'"), 3);
        EXPECT_EQ(test::ReadFileBytes(output), (std::vector<uint8_t>{'k', 'e', 'p', 't'}));
        errors[whole] = std::string(std::istreambuf_iterator<char>(std::ifstream(folder.File("err")).rdbuf()), {});
    }
    EXPECT_FALSE(errors[0].empty());
    EXPECT_EQ(errors[0], errors[1]);
    EXPECT_EQ(ExpectSameFiles(input, "out.png", "--strict"), 0);
    for (const char* name : {"out.png", "out.ppm", "out.pgx"}) {
        EXPECT_GT(ExpectSameFiles(input, name), 0) << name;
        EXPECT_EQ(Run("'" + input + "' '" + folder.File(name) + "'"), 4) << name;
    }
}

TEST_F(RowFiles, SharedMultiTileFilesWriteTheSameFiles)
{
    KORVAX_REQUIRE_SHARED("conformance");
    int32_t multi_tile = 0;
    for (const char* folder_name : {"conformance", "conformance-b", "interop", "interop-c"}) {
        if (!test::HaveShared(folder_name)) continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(test::SharedDir() / folder_name)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".j2k" && ext != ".j2c" && ext != ".jp2") continue;
            CodestreamDescription description;
            const std::vector<uint8_t> bytes = test::ReadFileBytes(entry.path());
            // Leaves out files whose description cannot be read and single-tile images. Two tiles
            // side by side are enough, so a file with only one tile row still counts here.
            if (!Describe(bytes, description).Ok() || description.tiles_wide * description.tiles_high < 2) continue;
            ++multi_tile;
            // The returned count is ignored because some files may not fit a format; what matters
            // is that both ways agree.
            for (const char* name : {"out.ppm", "out.png", "out.pgx"}) ExpectSameFiles(entry.path().string(), name);
        }
    }
    EXPECT_GT(multi_tile, 3);
}
#endif

}  // namespace
}  // namespace korvax
