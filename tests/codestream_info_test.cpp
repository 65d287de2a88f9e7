// The marker walk of `korvax info`: what it reads from sound codestreams,
// what it lists as unsupported, and that no damaged byte makes it misread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "codestream_info.h"
#include "test_support.h"

namespace korvax::tool {
namespace {

// A small codestream assembled segment by segment.
struct Stream {
    std::vector<uint8_t> bytes;

    Stream& U8(int64_t v)
    {
        bytes.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Stream& U16(int64_t v) { return U8(v >> 8).U8(v); }
    Stream& U32(int64_t v) { return U16(v >> 16).U16(v); }
    Stream& Marker(int32_t code) { return U16(code); }
    // A marker segment: code, length (2 + payload), payload.
    Stream& Segment(int32_t code, const std::vector<uint8_t>& payload)
    {
        Marker(code).U16(static_cast<int64_t>(payload.size()) + 2);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return *this;
    }
};

struct SizFields {
    int64_t width = 64, height = 48, tile_w = 64, tile_h = 48;
    int32_t components = 1;
    int32_t ssiz = 7;  // 8-bit unsigned
    int32_t rsiz = 0;
};

std::vector<uint8_t> SizPayload(const SizFields& f)
{
    Stream s;
    s.U16(f.rsiz).U32(f.width).U32(f.height).U32(0).U32(0).U32(f.tile_w).U32(f.tile_h).U32(0).U32(0).U16(f.components);
    for (int32_t c = 0; c < f.components; ++c) s.U8(f.ssiz).U8(1).U8(1);
    return s.bytes;
}

// COD: Scod, LRCP, layers, MCT, levels, 64 x 64 blocks, style, 5/3.
std::vector<uint8_t> CodPayload(int32_t scod, int32_t layers, int32_t levels, int32_t cblk_style)
{
    Stream s;
    s.U8(scod).U8(0).U16(layers).U8(0).U8(levels).U8(4).U8(4).U8(cblk_style).U8(1);
    if (scod & 1) {
        for (int32_t r = 0; r <= levels; ++r) s.U8(0x77);
    }
    return s.bytes;
}

std::vector<uint8_t> QcdPayload(int32_t levels)
{
    Stream s;
    s.U8(0x40);  // no quantisation, 2 guard bits
    for (int32_t b = 0; b < 3 * levels + 1; ++b) s.U8(8 << 3);
    return s.bytes;
}

// SOT ... SOD with `data` packet bytes; Psot covers the whole tile-part
// unless psot is given.
void TilePart(Stream& s, int32_t tile, const std::vector<uint8_t>& data, int64_t psot = -1)
{
    int64_t length = 12 + 2 + static_cast<int64_t>(data.size());
    s.Marker(0xFF90).U16(10).U16(tile).U32(psot >= 0 ? psot : length).U8(0).U8(1).Marker(0xFF93);
    s.bytes.insert(s.bytes.end(), data.begin(), data.end());
}

Stream Minimal(const SizFields& siz = {}, int32_t cblk_style = 0)
{
    Stream s;
    s.Marker(0xFF4F).Segment(0xFF51, SizPayload(siz)).Segment(0xFF52, CodPayload(0, 1, 2, cblk_style));
    s.Segment(0xFF5C, QcdPayload(2));
    return s;
}

CodestreamInfo Walk(const Stream& s) { return InspectCodestream(s.bytes.data(), static_cast<int64_t>(s.bytes.size())); }

TEST(CodestreamInfo, ReadsTheHeadersOfASoundCodestream)
{
    SizFields siz;
    siz.width = 100;
    siz.height = 60;
    siz.tile_w = 64;
    siz.tile_h = 32;
    siz.components = 3;
    Stream s;
    s.Marker(0xFF4F).Segment(0xFF51, SizPayload(siz)).Segment(0xFF52, CodPayload(0x07, 3, 2, 0x24));
    s.Segment(0xFF5C, QcdPayload(2)).Segment(0xFF64, {0, 1, 'h', 'i', 0x07});
    for (int32_t t = 0; t < 4; ++t) TilePart(s, t, {0x12, 0x34, 0x56});
    s.Marker(0xFFD9);
    CodestreamInfo info = Walk(s);
    EXPECT_TRUE(info.damage.empty()) << info.damage;
    EXPECT_TRUE(info.eoc_read);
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
    Stream s = Minimal();
    TilePart(s, 0, {1, 2, 3, 0xFF, 0x00}, 0);
    s.Marker(0xFFD9);
    s.U8(0xAA).U8(0xBB);  // old bytes of a longer file
    CodestreamInfo info = Walk(s);
    EXPECT_TRUE(info.eoc_read) << info.damage;
    EXPECT_EQ(info.trailing_bytes, 2);
    EXPECT_EQ(info.tile_parts, 1);
}

TEST(CodestreamInfo, ListsTheFeaturesTheDecoderRefuses)
{
    struct Case {
        const char* name;
        Stream stream;
        const char* phrase;
    };
    SizFields deep;
    deep.ssiz = 16;  // 17 bits
    SizFields high_throughput;
    high_throughput.rsiz = 0x4000;
    std::vector<Case> cases;
    cases.push_back({"HT code-blocks", Minimal({}, 0x40), "high-throughput code-blocks"});
    cases.push_back({"17 bits", Minimal(deep), "precision above 16 bits"});
    cases.push_back({"HT", Minimal(high_throughput), "high-throughput"});
    Stream ppm = Minimal();
    ppm.Segment(0xFF60, {0, 0, 0, 0, 0});
    cases.push_back({"PPM", ppm, "PPM"});
    Stream poc = Minimal();
    poc.Segment(0xFF5F, {0, 0, 0, 1, 3, 1, 0, 0, 0, 0, 1, 3, 1, 1});
    cases.push_back({"two POC entries", poc, "more than one entry"});
    Stream partial_poc = Minimal();
    partial_poc.Segment(0xFF5F, {0, 0, 0, 1, 2, 1, 0});  // resolutions 0 to 1 of 3
    cases.push_back({"partial POC", partial_poc, "does not span"});
    for (Case& c : cases) {
        TilePart(c.stream, 0, {0});
        c.stream.Marker(0xFFD9);
        CodestreamInfo info = Walk(c.stream);
        ASSERT_EQ(info.unsupported.size(), 1u) << c.name;
        EXPECT_NE(info.unsupported[0].find(c.phrase), std::string::npos) << c.name << ": " << info.unsupported[0];
    }
    Stream whole_poc = Minimal();
    whole_poc.Segment(0xFF5F, {0, 0, 0, 1, 3, 1, 2});  // every layer, resolution and component
    TilePart(whole_poc, 0, {0});
    whole_poc.Marker(0xFFD9);
    EXPECT_TRUE(Walk(whole_poc).unsupported.empty());
}

TEST(CodestreamInfo, NamesWhatIsDamaged)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* phrase;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, "no SOC"});
    cases.push_back({"not a codestream", {0x89, 'P', 'N', 'G'}, "no SOC"});
    SizFields three;
    three.components = 3;
    std::vector<uint8_t> siz = SizPayload(three);
    siz.pop_back();  // one byte short of its components
    Stream short_siz;
    short_siz.Marker(0xFF4F).Segment(0xFF51, siz);
    cases.push_back({"SIZ length", short_siz.bytes, "SIZ length"});
    Stream long_segment = Minimal();
    long_segment.Marker(0xFF64).U16(5000);
    cases.push_back({"length past the end", long_segment.bytes, "runs past the end"});
    Stream bad_tile = Minimal();
    TilePart(bad_tile, 1, {0});
    bad_tile.Marker(0xFFD9);
    cases.push_back({"tile index", bad_tile.bytes, "names tile 1"});
    Stream long_psot = Minimal();
    TilePart(long_psot, 0, {0}, 1000);
    long_psot.Marker(0xFFD9);
    cases.push_back({"Psot", long_psot.bytes, "runs past the end"});
    Stream no_eoc = Minimal();
    TilePart(no_eoc, 0, {0});
    cases.push_back({"no EOC", no_eoc.bytes, "ends before EOC"});
    Stream coc = Minimal();
    coc.Segment(0xFF53, {5, 0, 2, 4, 4, 0, 1});
    cases.push_back({"COC component", coc.bytes, "names component 5"});
    Stream blocks = Minimal();
    blocks.Segment(0xFF52, {0, 0, 0, 1, 0, 2, 9, 9, 0, 1});
    cases.push_back({"code-block size", blocks.bytes, "code-block size"});
    SizFields zero_tiles;
    zero_tiles.tile_w = 0;
    Stream no_tiles;
    no_tiles.Marker(0xFF4F).Segment(0xFF51, SizPayload(zero_tiles));
    cases.push_back({"tile size 0", no_tiles.bytes, "tile size"});
    SizFields many_tiles;
    many_tiles.width = 1 << 20;
    many_tiles.height = 1 << 20;
    many_tiles.tile_w = 1;
    many_tiles.tile_h = 1;
    Stream tiles;
    tiles.Marker(0xFF4F).Segment(0xFF51, SizPayload(many_tiles));
    cases.push_back({"tile count", tiles.bytes, "tiles"});
    for (const Case& c : cases) {
        CodestreamInfo info = InspectCodestream(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
        EXPECT_FALSE(info.eoc_read) << c.name;
        EXPECT_NE(info.damage.find(c.phrase), std::string::npos) << c.name << ": " << info.damage;
    }
}

// Every cut and many single-byte changes of a sound codestream: the walk
// ends without reading outside the bytes (the sanitizer build checks), and a
// cut before EOC is always reported.
void HammerWalk(const std::vector<uint8_t>& sound)
{
    for (size_t cut = 0; cut < sound.size(); ++cut) {
        CodestreamInfo info = InspectCodestream(sound.data(), static_cast<int64_t>(cut));
        EXPECT_FALSE(info.eoc_read) << "cut " << cut;
        EXPECT_FALSE(info.damage.empty()) << "cut " << cut;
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
        CodestreamInfo info = InspectCodestream(changed.data(), static_cast<int64_t>(changed.size()));
        EXPECT_TRUE(info.eoc_read || !info.damage.empty()) << "byte " << at;
        changed[at] = old;
    }
}

TEST(CodestreamInfo, DamagedBytesNeverMisleadTheWalk)
{
    Stream s = Minimal();
    s.Segment(0xFF64, {0, 1, 'x'});
    TilePart(s, 0, {1, 2, 3, 4, 5, 6, 7, 8});
    s.Marker(0xFFD9);
    HammerWalk(s.bytes);
}

TEST(CodestreamInfo, DamagedConformanceCodestreams)
{
    KORVAX_REQUIRE_SHARED("conformance");
    for (const char* name : {"p0_03.j2k", "p0_12.j2k", "p1_04.j2k"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> bytes = test::ReadFileBytes(test::SharedDir() / "conformance" / name);
        ASSERT_FALSE(bytes.empty());
        HammerWalk(bytes);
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
        CodestreamInfo info = InspectCodestream(bytes.data(), static_cast<int64_t>(bytes.size()));
        EXPECT_TRUE(info.eoc_read) << info.damage;
        EXPECT_TRUE(info.unsupported.empty());
        test::ReferenceImage reference = test::ReadPgx(dir / row[2]);
        size_t c = std::stoul(row[1]);
        ASSERT_LT(c, info.components.size());
        const ComponentInfo& component = info.components[c];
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
        CodestreamInfo info = InspectCodestream(bytes.data(), static_cast<int64_t>(bytes.size()));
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

}  // namespace
}  // namespace korvax::tool
