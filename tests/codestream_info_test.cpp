// The codestream description behind `korvax info` (api/describe.h): what it
// reads from sound codestreams, what it lists as unsupported, that no damaged
// byte makes it misread, and that its verdict is the decoder's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korvax/container.h"
#include "korvax/decode.h"
#include "korvax/describe.h"
#include "crafted_codestream.h"
#include "test_support.h"

namespace korvax {
namespace {

using test::CodSegment;
using test::CraftedBytes;
using test::CraftedCoding;
using test::CraftedImage;
using test::MakeSegment;
using test::QcdSegment;
using test::Segment;
using test::SizSegment;

// A 64 x 48 picture of one 8-bit component in one tile.
CraftedImage Picture()
{
    CraftedImage image;
    image.y1 = 48;
    image.tile_height = 48;
    return image;
}

// COD: Scod, LRCP, layers, no MCT, levels, 64 x 64 blocks, style, 5/3, and
// precincts of 128 x 128 where Scod asks for them.
Segment Cod(int32_t scod, int32_t layers, int32_t levels, int32_t cblk_style)
{
    CraftedCoding coding;
    coding.coding_style = scod;
    coding.layers = layers;
    coding.levels = levels;
    coding.cblk_style = cblk_style;
    coding.precinct_exp = 7;
    return CodSegment(coding);
}

// QCD without quantisation, 2 guard bits.
Segment Qcd(int32_t levels) { return QcdSegment(levels, 2, 8); }

CraftedBytes Minimal(const CraftedImage& image = Picture(), int32_t cblk_style = 0)
{
    CraftedBytes s;
    s.Marker(0xFF4F).Put(SizSegment(image)).Put(Cod(0, 1, 2, cblk_style)).Put(Qcd(2));
    return s;
}

struct Described {
    CodestreamDescription info;
    Outcome outcome;
};

Described DescribeBytes(const std::vector<uint8_t>& bytes)
{
    Described d;
    d.outcome = korvax::Describe(bytes, d.info);
    return d;
}

CodestreamDescription Walk(const CraftedBytes& s) { return DescribeBytes(s.bytes).info; }

// The description and the decoder share the reader: what the description
// refuses, a decode refuses with the same reason and words (a decode stops
// at the first unsupported feature); what it accepts, a decode fails at
// most in the packet data or the tile structures.
void ExpectDecoderAgrees(const std::vector<uint8_t>& bytes, const Described& d, const std::string& what)
{
    // One context for every decode, as a program decoding file after file
    // keeps one.
    static CodecHandle codec = CreateCodec();
    DecodedImage image;
    Outcome decoded = Decode(*codec, bytes, DecodeOptions{}, image);
    if (!d.info.unsupported.empty()) {
        EXPECT_TRUE(decoded.reason == Reason::UNSUPPORTED || decoded.reason == Reason::LIMIT) << what;
        EXPECT_EQ(decoded.text, d.info.unsupported[0]) << what;
    } else if (!d.outcome.Ok()) {
        EXPECT_EQ(decoded.reason, d.outcome.reason) << what;
        EXPECT_EQ(decoded.text, d.outcome.text) << what;
    } else {
        EXPECT_TRUE(decoded.Ok() || decoded.reason == Reason::DAMAGED || decoded.reason == Reason::LIMIT)
            << what << ": " << decoded.text;
    }
}

TEST(CodestreamInfo, ReadsTheHeadersOfASoundCodestream)
{
    CraftedImage siz = Picture();
    siz.x1 = 100;
    siz.y1 = 60;
    siz.tile_width = 64;
    siz.tile_height = 32;
    siz.components.resize(3);
    CraftedBytes s;
    s.Marker(0xFF4F).Put(SizSegment(siz)).Put(Cod(0x07, 3, 2, 0x24));
    s.Put(Qcd(2)).Put(MakeSegment(0xFF64, {0, 1, 'h', 'i', 0x07}));
    for (int32_t t = 0; t < 4; ++t) s.Part(t, {0x12, 0x34, 0x56});
    s.Marker(0xFFD9);
    Described d = DescribeBytes(s.bytes);
    const CodestreamDescription& info = d.info;
    EXPECT_TRUE(d.outcome.Ok()) << d.outcome.text;
    EXPECT_TRUE(info.damage.empty()) << info.damage;
    EXPECT_TRUE(info.eoc_read);
    EXPECT_EQ(info.container, ContainerKind::CODESTREAM);
    EXPECT_EQ(info.Width(), 100);
    EXPECT_EQ(info.Height(), 60);
    EXPECT_EQ(info.tiles_wide, 2);
    EXPECT_EQ(info.tiles_high, 2);
    ASSERT_EQ(info.components.size(), 3u);
    EXPECT_EQ(info.components[2].precision, 8);
    EXPECT_EQ(info.cod.layers, 3);
    EXPECT_EQ(info.cod.levels, 2);
    EXPECT_EQ(info.cod.cblk_width_exp, 6);
    EXPECT_EQ(info.cod.scod & 0x06, 0x06);  // SOP and EPH
    EXPECT_EQ(info.cod.precincts, (std::vector<int32_t>{0x77, 0x77, 0x77}));
    EXPECT_EQ(CodeBlockStyleText(info.cod.cblk_style), "termination on every pass, segmentation symbols");
    EXPECT_EQ(info.qcd.guard_bits, 2);
    EXPECT_EQ(info.qcd.step_count, 7);
    EXPECT_EQ(info.tile_parts, 4);
    EXPECT_EQ(info.tiles_seen, 4);
    EXPECT_EQ(info.comment, "hi?");
    EXPECT_TRUE(info.unsupported.empty());
    EXPECT_EQ(info.codestream_bytes, static_cast<int64_t>(s.bytes.size()));
    ASSERT_GE(info.markers.size(), 7u);
    EXPECT_EQ(MarkerName(info.markers[0].code), "SOC");
    EXPECT_EQ(MarkerName(info.markers[5].code), "SOT");
    EXPECT_EQ(info.markers[5].count, 4);
}

TEST(CodestreamInfo, LastTilePartWithPsotZeroRunsToEoc)
{
    CraftedBytes s = Minimal();
    s.Part(0, {1, 2, 3, 0xFF, 0x00}, 0);
    s.Marker(0xFFD9);
    s.U8(0xAA).U8(0xBB);  // old bytes of a longer file
    CodestreamDescription info = Walk(s);
    EXPECT_TRUE(info.eoc_read) << info.damage;
    EXPECT_EQ(info.trailing_bytes, 2);
    EXPECT_EQ(info.tile_parts, 1);
}

TEST(CodestreamInfo, ListsTheFeaturesTheDecoderRefuses)
{
    struct Case {
        const char* name;
        CraftedBytes stream;
        const char* phrase;
    };
    CraftedImage deep = Picture();
    deep.components[0].precision = 17;
    CraftedImage high_throughput = Picture();
    high_throughput.rsiz = 0x4000;
    std::vector<Case> cases;
    cases.push_back({"HT code-blocks", Minimal(Picture(), 0x40), "high-throughput code-blocks"});
    cases.push_back({"17 bits", Minimal(deep), "precision above 16 bits"});
    cases.push_back({"HT", Minimal(high_throughput), "high-throughput"});
    for (Case& c : cases) {
        c.stream.Part(0, {0});
        c.stream.Marker(0xFFD9);
        Described d = DescribeBytes(c.stream.bytes);
        const CodestreamDescription& info = d.info;
        ASSERT_EQ(info.unsupported.size(), 1u) << c.name;
        EXPECT_NE(info.unsupported[0].find(c.phrase), std::string::npos) << c.name << ": " << info.unsupported[0];
        EXPECT_EQ(d.outcome.reason, Reason::UNSUPPORTED) << c.name;
        // A refused feature does not end the walk: the rest is described.
        EXPECT_TRUE(info.eoc_read) << c.name;
        EXPECT_TRUE(info.damage.empty()) << c.name << ": " << info.damage;
        EXPECT_EQ(info.tile_parts, 1) << c.name;
        ExpectDecoderAgrees(c.stream.bytes, d, c.name);
    }
    // Several features are all listed, in the order of the codestream.
    CraftedBytes both = Minimal(deep, 0xC0);
    both.Part(0, {0});
    both.Marker(0xFFD9);
    Described d = DescribeBytes(both.bytes);
    ASSERT_EQ(d.info.unsupported.size(), 3u);
    EXPECT_NE(d.info.unsupported[0].find("precision above 16 bits"), std::string::npos);
    EXPECT_NE(d.info.unsupported[1].find("high-throughput"), std::string::npos);
    EXPECT_NE(d.info.unsupported[2].find("0x80"), std::string::npos);
    EXPECT_EQ(d.outcome.text, d.info.unsupported[0] + "; " + d.info.unsupported[1] + "; " + d.info.unsupported[2]);
    ExpectDecoderAgrees(both.bytes, d, "17 bits, high-throughput and bit 0x80");
    CraftedBytes whole_poc = Minimal();
    whole_poc.Put(MakeSegment(0xFF5F, {0, 0, 0, 1, 3, 1, 2}));  // every layer, resolution and component
    whole_poc.Part(0, {0});
    whole_poc.Marker(0xFFD9);
    EXPECT_TRUE(Walk(whole_poc).unsupported.empty());
}

TEST(CodestreamInfo, OtherBytesAreNotJpeg2000)
{
    for (const std::vector<uint8_t>& bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x89, 'P', 'N', 'G'},
                                              std::vector<uint8_t>{0xFF, 0x4F, 0xFF}}) {
        Described d = DescribeBytes(bytes);
        EXPECT_EQ(d.outcome.reason, Reason::NOT_JPEG2000);
        EXPECT_EQ(d.info.container, ContainerKind::NONE);
        EXPECT_EQ(d.info.file_bytes, static_cast<int64_t>(bytes.size()));
        EXPECT_FALSE(d.info.siz_read);
    }
}

// Hostile headers: each is described as far as it is sound, refused with the
// reader's words and the byte where the refused marker starts, and refused
// by a decode in the same words.
TEST(CodestreamInfo, NamesWhatIsDamaged)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        Reason reason;
        std::string phrase;
        bool siz_kept = true;  // SIZ was sound and stays described
    };
    std::vector<Case> cases;
    CraftedImage three = Picture();
    three.components.resize(3);
    Segment siz = SizSegment(three);
    siz.body.pop_back();  // one byte short of its components
    CraftedBytes short_siz;
    short_siz.Marker(0xFF4F).Put(siz);
    cases.push_back({"SIZ length", short_siz.bytes, Reason::DAMAGED,
                     "Lsiz 46 does not match 3 components (SIZ segment at byte 2)", false});
    CraftedBytes long_segment = Minimal();
    size_t com_at = long_segment.bytes.size();
    long_segment.Marker(0xFF64).U16(5000);
    cases.push_back({"length past the end", long_segment.bytes, Reason::DAMAGED,
                     "length 5000 runs past the end (COM segment at byte " + std::to_string(com_at) + ")"});
    CraftedBytes bad_tile = Minimal();
    bad_tile.Part(1, {0});
    bad_tile.Marker(0xFFD9);
    cases.push_back({"tile index", bad_tile.bytes, Reason::DAMAGED, "tile 1 of 1 (SOT segment"});
    CraftedBytes long_psot = Minimal();
    long_psot.Part(0, {0}, 1000);
    long_psot.Marker(0xFFD9);
    cases.push_back({"Psot", long_psot.bytes, Reason::DAMAGED, "ends before EOC"});
    CraftedBytes no_eoc = Minimal();
    no_eoc.Part(0, {0});
    cases.push_back({"no EOC", no_eoc.bytes, Reason::DAMAGED, "ends before EOC"});
    CraftedBytes coc = Minimal();
    coc.Put(MakeSegment(0xFF53, {5, 0, 2, 4, 4, 0, 1}));
    cases.push_back({"COC component", coc.bytes, Reason::DAMAGED, "component 5 of 1 (COC segment"});
    CraftedBytes blocks;
    blocks.Marker(0xFF4F).Put(SizSegment(Picture())).Put(MakeSegment(0xFF52, {0, 0, 0, 1, 0, 2, 9, 9, 0, 1}));
    cases.push_back(
        {"code-block size", blocks.bytes, Reason::DAMAGED, "code-block size exponents 11 and 11 (COD segment"});
    CraftedImage zero_tiles = Picture();
    zero_tiles.tile_width = 0;
    CraftedBytes no_tiles;
    no_tiles.Marker(0xFF4F).Put(SizSegment(zero_tiles));
    cases.push_back({"tile size 0", no_tiles.bytes, Reason::DAMAGED, "a tile size of 0 (SIZ segment", false});
    CraftedImage many_tiles = Picture();
    many_tiles.x1 = many_tiles.y1 = 1 << 20;
    many_tiles.tile_width = many_tiles.tile_height = 1;
    CraftedBytes tiles;
    tiles.Marker(0xFF4F).Put(SizSegment(many_tiles));
    cases.push_back({"tile count", tiles.bytes, Reason::DAMAGED, "1099511627776 tiles (SIZ segment", false});
    CraftedBytes sod = Minimal();
    sod.Marker(0xFF93);
    cases.push_back({"SOD in the main header", sod.bytes, Reason::DAMAGED, "SOD in the main header"});
    CraftedBytes no_marker = Minimal();
    no_marker.U16(0x1234);
    cases.push_back({"no marker", no_marker.bytes, Reason::DAMAGED, "no marker (0x1234)"});
    CraftedBytes no_cod;
    no_cod.Marker(0xFF4F).Put(SizSegment(Picture())).Put(Qcd(2));
    no_cod.Part(0, {0});
    no_cod.Marker(0xFFD9);
    cases.push_back({"no COD", no_cod.bytes, Reason::DAMAGED, "no COD for tile 0"});
    CraftedBytes few_steps;
    few_steps.Marker(0xFF4F).Put(SizSegment(Picture())).Put(Cod(0, 1, 2, 0)).Put(Qcd(1));
    few_steps.Part(0, {0});
    few_steps.Marker(0xFFD9);
    cases.push_back({"step sizes", few_steps.bytes, Reason::DAMAGED, "4 step sizes for the 7 bands of tile 0"});
    // 16384 components of 65535 x 65535 samples: far beyond the memory
    // limit, refused before anything is allocated.
    CraftedImage huge;
    huge.x1 = huge.y1 = huge.tile_width = huge.tile_height = 65535;
    huge.components.resize(16384);
    CraftedBytes vast;
    vast.Marker(0xFF4F).Put(SizSegment(huge));
    cases.push_back({"memory", vast.bytes, Reason::LIMIT, "more than the memory limit", false});
    for (const Case& c : cases) {
        Described d = DescribeBytes(c.bytes);
        EXPECT_FALSE(d.info.eoc_read && d.outcome.Ok()) << c.name;
        EXPECT_EQ(d.outcome.reason, c.reason) << c.name;
        EXPECT_NE(d.outcome.text.find(c.phrase), std::string::npos) << c.name << ": " << d.outcome.text;
        if (c.reason == Reason::LIMIT) {
            EXPECT_EQ(d.info.unsupported, std::vector<std::string>{d.outcome.text}) << c.name;
        } else {
            EXPECT_EQ(d.info.damage, d.outcome.text) << c.name;
        }
        EXPECT_EQ(d.info.siz_read, c.siz_kept) << c.name;
        if (c.siz_kept) {
            EXPECT_EQ(d.info.Width(), 64) << c.name;
        }
        ExpectDecoderAgrees(c.bytes, d, c.name);
    }
}

// Cuts (every one near a marker) and many single-byte changes of a sound
// codestream: the walk ends without reading outside the bytes (the sanitizer
// build checks), a cut before EOC is always reported, and the decoder agrees with every verdict
// (for small codestreams, where decoding each change is quick).
// Where a cut can change what the walk sees: in the main header and near
// every marker of a tile-part header (SOT to SOD). Inside packet data every
// cut meets the same rule, so there a sample of cuts stands for all.
bool CutNearMarkers(const std::vector<uint8_t>& bytes, size_t cut)
{
    constexpr size_t HEADER = 4096, NEAR = 32, SAMPLE = 61;
    if (cut < HEADER || cut % SAMPLE == 0) return true;
    size_t from = cut < NEAR ? 0 : cut - NEAR;
    for (size_t i = from; i + 1 < bytes.size() && i <= cut + NEAR; ++i) {
        if (bytes[i] == 0xFF && (bytes[i + 1] == 0x90 || bytes[i + 1] == 0x93 || bytes[i + 1] == 0xD9)) return true;
    }
    return false;
}

void HammerWalk(const std::vector<uint8_t>& sound, bool ask_decoder)
{
    for (size_t cut = 0; cut < sound.size(); ++cut) {
        if (!CutNearMarkers(sound, cut)) continue;
        std::vector<uint8_t> part(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(cut));
        Described d = DescribeBytes(part);
        EXPECT_FALSE(d.info.eoc_read) << "cut " << cut;
        EXPECT_FALSE(d.outcome.Ok()) << "cut " << cut;
        if (ask_decoder) ExpectDecoderAgrees(part, d, "cut " + std::to_string(cut));
    }
    uint32_t state = 2463534242u;
    std::vector<uint8_t> changed = sound;
    for (int trial = 0; trial < 4000; ++trial) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        size_t at = state % changed.size();
        uint8_t old = changed[at];
        changed[at] = static_cast<uint8_t>(state >> 24);
        Described d = DescribeBytes(changed);
        EXPECT_EQ(d.outcome.Ok(), d.info.eoc_read && d.info.damage.empty() && d.info.unsupported.empty())
            << "byte " << at;
        if (ask_decoder && trial % 4 == 0) ExpectDecoderAgrees(changed, d, "byte " + std::to_string(at));
        changed[at] = old;
    }
}

TEST(CodestreamInfo, DamagedBytesNeverMisleadTheWalk)
{
    CraftedBytes s = Minimal();
    s.Put(MakeSegment(0xFF64, {0, 1, 'x'}));
    s.Part(0, {1, 2, 3, 4, 5, 6, 7, 8});
    s.Marker(0xFFD9);
    HammerWalk(s.bytes, true);
}

TEST(CodestreamInfo, DamagedConformanceCodestreams)
{
    KORVAX_REQUIRE_SHARED("conformance");
    for (const char* name : {"p0_03.j2k", "p0_12.j2k", "p1_04.j2k"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> bytes = test::ReadFileBytes(test::SharedDir() / "conformance" / name);
        ASSERT_FALSE(bytes.empty());
        HammerWalk(bytes, bytes.size() < 1000);
    }
}

// The walk against what the conformance references say of each component:
// their size (the component's own, after sub-sampling), precision and sign.
TEST(CodestreamInfo, AgreesWithTheConformanceReferences)
{
    KORVAX_REQUIRE_SHARED("conformance");
    std::filesystem::path dir = test::SharedDir() / "conformance";
    std::vector<std::vector<std::string>> rows = test::ReadTsv(dir / "TOLERANCES.tsv");
    ASSERT_GT(rows.size(), 1u);
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string>& row = rows[i];
        ASSERT_GE(row.size(), 3u);
        SCOPED_TRACE(row[0] + " component " + row[1]);
        std::vector<uint8_t> bytes = test::ReadFileBytes(dir / row[0]);
        CodestreamDescription info = DescribeBytes(bytes).info;
        EXPECT_TRUE(info.eoc_read) << info.damage;
        EXPECT_TRUE(info.unsupported.empty());
        test::ReferenceImage reference = test::ReadPgx(dir / row[2]);
        size_t c = std::stoul(row[1]);
        ASSERT_LT(c, info.components.size());
        const ComponentDescription& component = info.components[c];
        auto ceil_div = [](int64_t a, int64_t b) { return (a + b - 1) / b; };
        EXPECT_EQ(ceil_div(info.x1, component.dx) - ceil_div(info.x0, component.dx), reference.width);
        EXPECT_EQ(ceil_div(info.y1, component.dy) - ceil_div(info.y0, component.dy), reference.height);
        EXPECT_EQ(component.precision, reference.precision);
        EXPECT_EQ(component.is_signed, reference.is_signed);
    }
}

// The options column of the interop manifest: "-O key=value" or "-O flag".
std::string OptionOf(const std::string& options, const std::string& key, const std::string& fallback)
{
    size_t at = options.find("-O " + key);
    if (at == std::string::npos) return fallback;
    at += 3 + key.size();
    if (at >= options.size() || options[at] != '=') return "yes";
    size_t end = options.find(' ', at);
    return options.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

// The walk against how the interop codestreams were made: the manifest's
// sizes and the encoder options each file was written with.
TEST(CodestreamInfo, AgreesWithTheInteropManifest)
{
    KORVAX_REQUIRE_SHARED("interop");
    std::filesystem::path dir = test::SharedDir() / "interop";
    std::vector<std::vector<std::string>> rows = test::ReadTsv(dir / "MANIFEST.tsv");
    ASSERT_GT(rows.size(), 1u);
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string>& row = rows[i];
        ASSERT_GE(row.size(), 7u);
        SCOPED_TRACE(row[0]);
        const std::string& options = row[2];
        std::vector<uint8_t> bytes = test::ReadFileBytes(dir / (row[0] + ".j2k"));
        CodestreamDescription info = DescribeBytes(bytes).info;
        ASSERT_TRUE(info.eoc_read) << info.damage;
        EXPECT_EQ(info.Width(), std::stoll(row[3]));
        EXPECT_EQ(info.Height(), std::stoll(row[4]));
        ASSERT_EQ(info.components.size(), std::stoul(row[5]));
        EXPECT_EQ(info.components[0].precision, std::stoi(row[6]));
        EXPECT_EQ(info.cod.transform, OptionOf(options, "mode", "int") == "int" ? 1 : 0);
        EXPECT_EQ(info.cod.levels, std::stoi(OptionOf(options, "numrlvls", "6")) - 1);
        std::string progression = ProgressionName(info.cod.progression);
        for (char& ch : progression) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(progression, OptionOf(options, "prg", "lrcp"));
        std::string layer_rates = OptionOf(options, "ilyrrates", "");
        EXPECT_EQ(info.cod.layers, layer_rates.empty() ? 1 : 2 + std::count(layer_rates.begin(), layer_rates.end(), ','));
        std::string tile = OptionOf(options, "tilewidth", "");
        EXPECT_EQ(info.tile_width, tile.empty() ? info.Width() : std::stoll(tile));
        std::string precinct = OptionOf(options, "prcwidth", "");
        EXPECT_EQ(info.cod.explicit_precincts, !precinct.empty());
        for (int32_t p : info.cod.precincts) EXPECT_EQ(1 << (p & 0x0F), std::stoi(precinct));
        EXPECT_EQ(1 << info.cod.cblk_width_exp, std::stoi(OptionOf(options, "cblkwidth", "64")));
        EXPECT_EQ(info.qcd.guard_bits, std::stoi(OptionOf(options, "numgbits", "2")));
        EXPECT_EQ((info.cod.scod & 0x02) != 0, OptionOf(options, "sop", "") == "yes");
        EXPECT_EQ((info.cod.scod & 0x04) != 0, OptionOf(options, "eph", "") == "yes");
        EXPECT_EQ((info.cod.cblk_style & 0x04) != 0, OptionOf(options, "termall", "") == "yes");
        EXPECT_EQ((info.cod.cblk_style & 0x20) != 0, OptionOf(options, "segsym", "") == "yes");
        EXPECT_EQ(info.cod.mct, info.components.size() == 3 && OptionOf(options, "nomct", "") != "yes" ? 1 : 0);
        EXPECT_TRUE(info.unsupported.empty());
    }
}

// The JSON form against what `korvax info --json` printed for these files
// before the description moved into the library (its own walk then; kept
// under data/describe without the "file" field).
TEST(CodestreamInfo, JsonKeepsItsStructure)
{
    std::filesystem::path kept = std::filesystem::path(KORVAX_TEST_DATA_DIR) / "describe";
    int compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kept)) {
        std::string name = entry.path().stem().string();  // conformance_p0_01: conformance/p0_01.j2k
        size_t split = name.find('_');
        ASSERT_NE(split, std::string::npos) << name;
        std::string folder = name.substr(0, split);
        if (!test::HaveShared(folder)) continue;
        std::vector<uint8_t> bytes =
            test::ReadFileBytes(test::SharedDir() / folder / (name.substr(split + 1) + ".j2k"));
        ASSERT_FALSE(bytes.empty()) << name;
        std::ifstream file(entry.path());
        std::stringstream expected;
        expected << file.rdbuf();
        CodestreamDescription info;
        EXPECT_TRUE(korvax::Describe(bytes, info).Ok()) << name;
        EXPECT_EQ(DescribeJson(info) + "\n", expected.str()) << name;
        EXPECT_EQ(DescribeJson(info, "x.j2k"), "{\"file\": \"x.j2k\", " + DescribeJson(info).substr(1)) << name;
        ++compared;
    }
    if (compared == 0) GTEST_SKIP() << "no shared data for the kept descriptions; set KORVAX_SHARED_DIR";
}

}  // namespace
}  // namespace korvax
