// The tile tree: geometry of tiles, tile-components, resolutions, bands,
// precincts and code-blocks; step sizes and bit-plane counts; refusal of
// parameters that would write outside the records or take too much memory;
// and the life cycle of the tree and its sample planes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "common/escape.h"
#include "tile/tree.h"

namespace korvax {
namespace {

// An image and its parameters with the encoder's choices: one tile, 8-bit
// components, 6 resolutions, 64 x 64 code-blocks, 5/3, no quantisation,
// 2 guard bits, step exponents of precision + band gain.
struct TreeSetup {
    // A built tree keeps the address of this image, as RebuildingReleasesTheEarlierTree checks
    // through coder.image, so a setup has to stay alive while the planes of its tree are acquired.
    Image image;
    CodingParameters params;

    TreeSetup(int32_t width, int32_t height, int32_t components = 1)
    {
        image.x1 = width;
        image.y1 = height;
        image.num_components = components;
        image.components.resize(components);
        for (ImageComponent& c : image.components) c.precision = 8;
        params.tile_width = width;
        params.tile_height = height;
        params.tiles_wide = params.tiles_high = 1;
        params.tile_parameters.resize(1);
        TileComponentParameters p;
        p.num_resolutions = 6;
        p.cblk_width_exp = p.cblk_height_exp = 6;
        p.transform = 1;
        p.guard_bits = 2;
        // Entry 0 belongs to LL and each following group of three to HL, LH and HH of one
        // resolution, so a multiple of 3 marks an HH band: the exponents run 8, 9, 9, 10, 9, 9,
        // 10. The whole table is filled so that a test can change num_resolutions without touching
        // it.
        for (int32_t s = 0; s < MAX_STEP_SIZES; ++s) {
            const int32_t gain = s == 0 ? 0 : (s % 3 == 0 ? 2 : 1);
            p.step_sizes[s].exponent = 8 + gain;
        }
        params.tile_parameters[0].num_layers = 1;
        // Every component gets its own copy of p, so an edit through Component(0) leaves the other
        // components as they were.
        params.tile_parameters[0].components.assign(components, p);
    }

    TileComponentParameters& Component(int32_t c = 0, int32_t tile = 0)
    {
        return params.tile_parameters[tile].components[c];
    }
    // A tile grid of tiles of the given size at the given origin, every tile
    // with the parameters of tile 0.
    void Tiles(int32_t width, int32_t height, int32_t grid_x0 = 0, int32_t grid_y0 = 0)
    {
        params.tile_width = width;
        params.tile_height = height;
        params.grid_x0 = grid_x0;
        params.grid_y0 = grid_y0;
        // Rounds up, so a partly covered last tile counts: 100 columns in tiles of 64 give (100 +
        // 63) / 64 = 2. The sum needs 64 bits, since x1 = INT32_MAX with tiles of 2^30 would
        // overflow 32 bits before the division.
        params.tiles_wide = static_cast<int32_t>((int64_t{image.x1} - grid_x0 + width - 1) / width);
        params.tiles_high = static_cast<int32_t>((int64_t{image.y1} - grid_y0 + height - 1) / height);
        // Only tiles added here copy tile 0, so edits made through Component() have to come before
        // the call to reach the whole grid.
        params.tile_parameters.resize(size_t(params.tiles_wide) * params.tiles_high, params.tile_parameters[0]);
    }
    // The sizes come from the image area and each component's dx and dy, so both must be set
    // before this call. Only tests that acquire planes need it: Build succeeds on components
    // without samples.
    void AllocatePlanes()
    {
        for (int32_t c = 0; c < image.num_components; ++c)
            image.components[c].samples.assign(size_t(ComponentWidth(image, c)) * ComponentHeight(image, c), 0);
    }
    // RunArmed turns a refusal raised inside BuildTileStructures into false, which lets a test
    // check a refused setup like any other result.
    bool Build(TileCoder& coder) { return RunArmed([&] { BuildTileStructures(coder, image, params); }); }
};

// GoogleTest makes a new fixture for each test, so no tree is carried from one test to the next.
// Within a test the same coder is built repeatedly, and each build replaces the tiles, so a
// reference obtained from Tile() has to be fetched again afterwards.
struct TreeTest : ::testing::Test {
    TileCoder coder;
    const CodedTile& Tile(int32_t t = 0) const { return coder.tiles[t]; }
};

// A half-open rectangle: x1 - x0 is the width, and equal edges mean an empty one. It gives tiles,
// components, resolutions, bands, precincts and code-blocks one comparable and printable form.
struct Bounds {
    int32_t x0, y0, x1, y1;
    bool operator==(const Bounds&) const = default;
};
// Takes any record with these four members. The braces forbid narrowing, so a record with 64-bit
// coordinates would fail to compile here instead of being cut to 32 bits.
template <typename T>
Bounds BoundsOf(const T& r)
{
    return {r.x0, r.y0, r.x1, r.y1};
}
// GoogleTest finds this operator by argument-dependent lookup, so a failed EXPECT_EQ prints the
// corners in place of the raw bytes of the struct. It has to stay in the namespace of Bounds for
// that.
std::ostream& operator<<(std::ostream& out, const Bounds& b)
{
    return out << "(" << b.x0 << "," << b.y0 << ")-(" << b.x1 << "," << b.y1 << ")";
}

TEST_F(TreeTest, EncoderSettingsOn640x480)
{
    TreeSetup s(640, 480, 3);
    ASSERT_TRUE(s.Build(coder));
    const CodedTile& tile = Tile();
    EXPECT_EQ(BoundsOf(tile), (Bounds{0, 0, 640, 480}));
    ASSERT_EQ(tile.num_components, 3);
    const TileComponent& tc = tile.components[2];
    EXPECT_EQ(BoundsOf(tc), (Bounds{0, 0, 640, 480}));
    ASSERT_EQ(tc.num_resolutions, 6);
    // Each resolution halves the one above it. 640 and 480 both divide by 32, so five halvings
    // reach 20 x 15 without rounding.
    const int32_t widths[] = {20, 40, 80, 160, 320, 640}, heights[] = {15, 30, 60, 120, 240, 480};
    for (int32_t r = 0; r < 6; ++r) {
        const Resolution& res = tc.resolutions[r];
        EXPECT_EQ(BoundsOf(res), (Bounds{0, 0, widths[r], heights[r]})) << r;
        EXPECT_EQ(res.num_bands, r == 0 ? 1 : 3);
        EXPECT_EQ(res.precincts_wide * res.precincts_high, 1) << r;
        for (int32_t b = 0; b < res.num_bands; ++b) {
            const Band& band = res.bands[b];
            // Resolution 0 holds LL alone, orientation 0. Above it bands[0], bands[1] and bands[2]
            // are HL, LH and HH with orientations 1, 2 and 3, an order the later tests rely on
            // when they index bands.
            EXPECT_EQ(band.orientation, r == 0 ? 0 : b + 1);
            // No quantisation with exponents precision + gain: a step of 1.0
            // and guard bits + exponent - 1 bit-planes (9, 10 or 11).
            EXPECT_EQ(band.step_size, 8192) << r << " " << b;
            const int32_t gain = band.orientation == 0 ? 0 : band.orientation == 3 ? 2 : 1;
            EXPECT_EQ(band.num_bitplanes, 9 + gain) << r << " " << b;
            ASSERT_EQ(band.precincts.size(), 1u);
            EXPECT_EQ(BoundsOf(band.precincts[0]), BoundsOf(band));
        }
    }
    EXPECT_EQ(BoundsOf(tc.resolutions[0].bands[0]), (Bounds{0, 0, 20, 15}));
    const Band& hl = tc.resolutions[5].bands[0];
    EXPECT_EQ(BoundsOf(hl), (Bounds{0, 0, 320, 240}));
    // 64 x 64 blocks: 5 x 4 of them, the last row 48 high.
    const Precinct& precinct = hl.precincts[0];
    EXPECT_EQ(precinct.blocks_wide, 5);
    EXPECT_EQ(precinct.blocks_high, 4);
    EXPECT_EQ(BoundsOf(precinct.code_blocks[0]), (Bounds{0, 0, 64, 64}));
    // Blocks are stored row by row: 19 = 3 * 5 + 4 is row 3, column 4, which starts at (256, 192).
    // A full block would end at row 256, but the band ends at 240.
    EXPECT_EQ(BoundsOf(precinct.code_blocks[19]), (Bounds{256, 192, 320, 240}));
    // Both tag trees have one leaf per code-block, so their leaf grid equals the 5 x 4 block grid.
    EXPECT_EQ(precinct.inclusion_tree.leaves_wide, 5);
    EXPECT_EQ(precinct.zero_bitplane_tree.leaves_high, 4);
    const Precinct& lowest = tc.resolutions[0].bands[0].precincts[0];
    EXPECT_EQ(lowest.blocks_wide * lowest.blocks_high, 1);
    EXPECT_EQ(BoundsOf(lowest.code_blocks[0]), (Bounds{0, 0, 20, 15}));
}

TEST_F(TreeTest, CodeBlocksStartEmpty)
{
    // Neither side is a multiple of 64, so clipped blocks at the right and bottom edges are
    // checked along with full ones.
    TreeSetup s(200, 130);
    ASSERT_TRUE(s.Build(coder));
    for (const Resolution& res : Tile().components[0].resolutions)
        for (int32_t b = 0; b < res.num_bands; ++b)
            for (const Precinct& precinct : res.bands[b].precincts)
                for (const CodeBlock& block : precinct.code_blocks) {
                    EXPECT_EQ(block.data, nullptr);
                    EXPECT_EQ(block.data_capacity, 0);
                    EXPECT_EQ(block.encoder.num_passes + block.decoder.num_segments + block.encoder.num_passes_sent, 0);
                    EXPECT_EQ(block.lblock + block.decoder.data_length + block.num_bitplanes, 0);
                    // Room for segments, passes and layers comes with the
                    // block's first packet or its encoding.
                    EXPECT_EQ(block.decoder.segments, nullptr);
                    EXPECT_EQ(block.encoder.layers, nullptr);
                    EXPECT_EQ(block.encoder.passes, nullptr);
                    EXPECT_EQ(block.decoder.segment_capacity + block.encoder.layer_capacity, 0);
                }
}

TEST_F(TreeTest, TilesAreClippedToTheImage)
{
    TreeSetup s(100, 80);
    s.image.x0 = 10;
    s.image.y0 = 5;
    s.Tiles(64, 64);
    ASSERT_TRUE(s.Build(coder));
    // The grid starts at (0, 0) and not at the image origin: ceil(100 / 64) by ceil(80 / 64) is 2
    // x 2 tiles, numbered row by row. Only the first row and column are cut by the origin (10, 5).
    ASSERT_EQ(coder.tiles.size(), 4u);
    EXPECT_EQ(BoundsOf(Tile(0)), (Bounds{10, 5, 64, 64}));
    EXPECT_EQ(BoundsOf(Tile(1)), (Bounds{64, 5, 100, 64}));
    EXPECT_EQ(BoundsOf(Tile(2)), (Bounds{10, 64, 64, 80}));
    EXPECT_EQ(BoundsOf(Tile(3)), (Bounds{64, 64, 100, 80}));
}

TEST_F(TreeTest, SubsampledComponents)
{
    TreeSetup s(641, 20, 2);
    s.image.components[1].dx = 2;
    s.image.components[1].dy = 3;
    ASSERT_TRUE(s.Build(coder));
    EXPECT_EQ(BoundsOf(Tile().components[0]), (Bounds{0, 0, 641, 20}));
    // Component coordinates are reference grid coordinates divided by dx and dy and rounded up:
    // ceil(641 / 2) = 321 and ceil(20 / 3) = 7.
    EXPECT_EQ(BoundsOf(Tile().components[1]), (Bounds{0, 0, 321, 7}));
}

// Odd sizes split as ceil for the low band, floor for the high band.
TEST_F(TreeTest, OddWidthSplitsCeilLowFloorHigh)
{
    TreeSetup s(25, 9);
    s.Component().num_resolutions = 2;
    ASSERT_TRUE(s.Build(coder));
    const TileComponent& tc = Tile().components[0];
    EXPECT_EQ(BoundsOf(tc.resolutions[0].bands[0]), (Bounds{0, 0, 13, 5}));
    EXPECT_EQ(BoundsOf(tc.resolutions[1].bands[0]), (Bounds{0, 0, 12, 5}));  // HL
    EXPECT_EQ(BoundsOf(tc.resolutions[1].bands[1]), (Bounds{0, 0, 13, 4}));  // LH
    EXPECT_EQ(BoundsOf(tc.resolutions[1].bands[2]), (Bounds{0, 0, 12, 4}));  // HH
}

// A tile-component one sample wide has no HL or HH samples at resolution 1;
// those bands still get the resolution's precinct, without code-blocks (a
// packet header has no bits for them). So too where the empty band lies
// inside a code-block cell: rows 3 to 6 with four levels leave the LH and HH
// bands of resolution 3 empty at row 1 of their grid.
TEST_F(TreeTest, EmptyBandsKeepTheirPrecinctsWithoutCodeBlocks)
{
    TreeSetup s(1, 40);
    s.Component().num_resolutions = 2;
    ASSERT_TRUE(s.Build(coder));
    const Resolution& res = Tile().components[0].resolutions[1];
    // Bands 0 and 2 are HL and HH, the two that hold the horizontal high-pass samples, which a
    // single column at x = 0 does not have.
    for (int32_t b : {0, 2}) {
        const Band& band = res.bands[b];
        EXPECT_EQ(band.x1 - band.x0, 0);
        // The count comes from the resolution and not from the band, so one precinct index is
        // valid in every band of the resolution, empty or not.
        ASSERT_EQ(band.precincts.size(), size_t(res.precincts_wide) * res.precincts_high);
        for (const Precinct& precinct : band.precincts) EXPECT_TRUE(precinct.code_blocks.empty());
    }
    EXPECT_EQ(res.bands[1].x1 - res.bands[1].x0, 1);  // LH
    EXPECT_EQ(res.bands[1].precincts[0].code_blocks.size(), 1u);

    TreeSetup offset(3, 6);
    offset.image.y0 = 3;
    offset.Component().num_resolutions = 5;
    ASSERT_TRUE(offset.Build(coder));
    const Resolution& r3 = Tile().components[0].resolutions[3];
    // Resolution 3 of 5 takes its bands from the second decomposition, where a vertical high band
    // spans ceil((y - 2) / 4). Rows 3 and 6 give ceil(1 / 4) = 1 and ceil(4 / 4) = 1, so nothing
    // is left. HL uses ceil(y / 4), from 1 to 2, and keeps one row.
    EXPECT_EQ(BoundsOf(r3.bands[1]), (Bounds{0, 1, 1, 1}));  // LH
    EXPECT_EQ(BoundsOf(r3.bands[2]), (Bounds{0, 1, 1, 1}));  // HH
    EXPECT_TRUE(r3.bands[1].precincts.at(0).code_blocks.empty());
    EXPECT_TRUE(r3.bands[2].precincts.at(0).code_blocks.empty());
    EXPECT_EQ(r3.bands[0].precincts.at(0).code_blocks.size(), 1u);  // HL
}

// A tile-component one sample wide at x = 5: with two levels its resolution 1
// spans ceil(5 / 2) to ceil(6 / 2), nothing, and has no precinct columns,
// although 3 is not a multiple of the precinct size (B.6).
TEST_F(TreeTest, EmptyResolutionsHaveNoPrecincts)
{
    TreeSetup s(6, 8);
    s.image.x0 = 5;
    s.params.grid_x0 = 5;
    s.Component().num_resolutions = 3;
    ASSERT_TRUE(s.Build(coder));
    const TileComponent& tc = Tile().components[0];
    EXPECT_EQ(tc.resolutions[2].precincts_wide, 1);
    EXPECT_EQ(tc.resolutions[1].x1 - tc.resolutions[1].x0, 0);
    // Counting cells from floor(3 / P) to ceil(3 / P) for a precinct size P above 3 would give 1 -
    // 0 = 1 column. An empty resolution therefore needs its own case to end with none.
    EXPECT_EQ(tc.resolutions[1].precincts_wide, 0);
    EXPECT_EQ(tc.resolutions[1].bands[0].precincts.size(), 0u);
}

TEST_F(TreeTest, ExplicitPrecincts)
{
    TreeSetup s(640, 480);
    TileComponentParameters& p = s.Component();
    p.coding_style = CODING_STYLE_PRECINCTS;
    // Exponent 7 means precincts of 128 x 128 samples at their resolution. Above resolution 0 each
    // band has half the resolution's scale, so the same precinct covers 64 x 64 samples of a band.
    for (int32_t r = 0; r < 6; ++r) p.precinct_width_exp[r] = p.precinct_height_exp[r] = 7;
    p.precinct_width_exp[4] = 6;  // 32-wide cells in the bands: 32-wide blocks
    ASSERT_TRUE(s.Build(coder));
    const TileComponent& tc = Tile().components[0];

    const Resolution& full = tc.resolutions[5];
    // 640 / 128 is exactly 5, while 480 / 128 = 3.75 rounds up to 4 rows, the last one clipped.
    EXPECT_EQ(full.precincts_wide, 5);
    EXPECT_EQ(full.precincts_high, 4);
    const Band& hh = full.bands[2];
    ASSERT_EQ(hh.precincts.size(), 20u);
    // Band-level cells of 64 x 64, one 64 x 64 block each.
    EXPECT_EQ(BoundsOf(hh.precincts[6]), (Bounds{64, 64, 128, 128}));
    EXPECT_EQ(hh.precincts[6].blocks_wide * hh.precincts[6].blocks_high, 1);
    // Precincts are numbered row by row like code-blocks: 19 is row 3, column 4, so it starts at
    // (256, 192), and the band's lower edge cuts it to 48 rows.
    EXPECT_EQ(BoundsOf(hh.precincts[19]), (Bounds{256, 192, 320, 240}));

    const Resolution& r4 = tc.resolutions[4];  // 320 x 240
    EXPECT_EQ(r4.precincts_wide, 5);
    EXPECT_EQ(r4.precincts_high, 2);
    const Precinct& cell = r4.bands[0].precincts[1];
    EXPECT_EQ(BoundsOf(cell), (Bounds{32, 0, 64, 64}));
    // The block size is 64 x 64, but a code-block never crosses its precinct: the 32-wide cell
    // holds one block of 32 x 64, not half of a shared one.
    EXPECT_EQ(cell.blocks_wide, 1);
    EXPECT_EQ(cell.blocks_high, 1);
    EXPECT_EQ(BoundsOf(cell.code_blocks[0]), (Bounds{32, 0, 64, 64}));
    // The bottom row of precincts is clipped by the band (120 high).
    EXPECT_EQ(BoundsOf(r4.bands[0].precincts[5]), (Bounds{0, 64, 32, 120}));

    // Resolution 0 sees the exponents themselves: 20 x 15 in one 128 cell.
    EXPECT_EQ(tc.resolutions[0].precincts_wide * tc.resolutions[0].precincts_high, 1);
}

TEST_F(TreeTest, StepSizesAndBitplanes)
{
    TreeSetup s(64, 64);
    TileComponentParameters& p = s.Component();
    p.num_resolutions = 2;
    p.transform = 0;
    p.quant_style = 2;
    p.guard_bits = 1;
    p.step_sizes[0] = {10, 1024};  // 2^(8 - 10) x 1.5
    p.step_sizes[1] = {8, 0};  // 1.0
    p.step_sizes[2] = {0, 2047};  // 2^8 x (1 + 2047/2048): 13 fractional bits
    p.step_sizes[3] = {31, 0};  // 2^-23: below the fixed-point resolution
    ASSERT_TRUE(s.Build(coder));
    const TileComponent& tc = Tile().components[0];
    // A step is 2^(precision + gain - exponent) * (1 + mantissa / 2048), stored with 13 fractional
    // bits, and the 9/7 transform has no gain. Here that is 0.25 * 1.5 * 8192 = 3072.
    EXPECT_EQ(tc.resolutions[0].bands[0].step_size, 3072);
    EXPECT_EQ(tc.resolutions[1].bands[0].step_size, 8192);
    // 256 * (1 + 2047 / 2048) * 8192 = 4194304 - 1024 = 4193280.
    EXPECT_EQ(tc.resolutions[1].bands[1].step_size, 4193280);
    EXPECT_EQ(tc.resolutions[1].bands[2].step_size, 0);
    // Guard bits + exponent - 1 again, now with one guard bit, so the count equals the exponent:
    // 10, 0 and 31. Both ends of the exponent's range are legal, even the one that leaves no
    // bit-planes.
    EXPECT_EQ(tc.resolutions[0].bands[0].num_bitplanes, 10);
    EXPECT_EQ(tc.resolutions[1].bands[1].num_bitplanes, 0);
    EXPECT_EQ(tc.resolutions[1].bands[2].num_bitplanes, 31);

    // The 5/3 gains (1 for HL and LH, 2 for HH) enter the step; a step beyond
    // the 32-bit range saturates.
    s.Component().transform = 1;
    s.image.components[0].precision = 17;
    ASSERT_TRUE(s.Build(coder));
    // LH has exponent 0, so its step is 2^(17 + 1) * (1 + 2047 / 2048) * 8192, nearly 2^32. HL,
    // with exponent 8, is 2^10 times the unit step and still fits.
    EXPECT_EQ(Tile().components[0].resolutions[1].bands[1].step_size, INT32_MAX);
    EXPECT_EQ(Tile().components[0].resolutions[1].bands[0].step_size, 8192 << 10);
}

// Random geometries: the bands of a tile-component partition its samples,
// the precincts of a band partition the band, the code-blocks of a precinct
// partition the precinct, and each lies inside its parent.
TEST_F(TreeTest, PartitionsNestAndCover)
{
    // The fixed seed repeats the same geometries on every run with the same standard library, so a
    // trial number printed by a failure can be reproduced.
    std::mt19937 rng(17);
    auto pick = [&](int32_t low, int32_t high) { return std::uniform_int_distribution<int32_t>(low, high)(rng); };
    for (int trial = 0; trial < 200; ++trial) {
        TreeSetup s(pick(1, 300), pick(1, 300));
        // The origin stays below x1, so the image is never empty. A sub-sampled component still
        // can be: columns 1 to 2 with dx = 3 give ceil(1 / 3) = ceil(2 / 3) = 1, and the area
        // checks then compare zeros.
        s.image.x0 = pick(0, s.image.x1 - 1);
        s.image.y0 = pick(0, s.image.y1 - 1);
        s.image.components[0].dx = pick(1, 3);
        s.image.components[0].dy = pick(1, 3);
        TileComponentParameters& p = s.Component();
        p.num_resolutions = pick(1, 7);
        // Exponents up to 6 keep a block within 4096 samples, so no random choice runs into the
        // refusal of block areas.
        p.cblk_width_exp = pick(2, 6);
        p.cblk_height_exp = pick(2, 6);
        if (pick(0, 1)) {
            p.coding_style = CODING_STYLE_PRECINCTS;
            for (int32_t r = 0; r < p.num_resolutions; ++r) {
                // Exponent 0 is allowed at resolution 0 only, where it applies to LL directly.
                // Above that the band cell has half the size, and half of a one-sample precinct
                // does not exist.
                p.precinct_width_exp[r] = pick(r == 0 ? 0 : 1, 7);
                p.precinct_height_exp[r] = pick(r == 0 ? 0 : 1, 7);
            }
        }
        s.Tiles(pick(1, 200), pick(1, 200), pick(0, s.image.x0), pick(0, s.image.y0));
        // The grid origin must leave the first tile non-empty.
        if (s.params.grid_x0 + s.params.tile_width <= s.image.x0 ||
            s.params.grid_y0 + s.params.tile_height <= s.image.y0)
            continue;
        s.Tiles(s.params.tile_width, s.params.tile_height, s.params.grid_x0, s.params.grid_y0);
        ASSERT_TRUE(s.Build(coder)) << trial;
        for (const CodedTile& tile : coder.tiles) {
            const TileComponent& tc = tile.components[0];
            int64_t band_area = 0;
            for (const Resolution& res : tc.resolutions) {
                for (int32_t b = 0; b < res.num_bands; ++b) {
                    const Band& band = res.bands[b];
                    const int64_t area = int64_t(band.x1 - band.x0) * (band.y1 - band.y0);
                    band_area += area;
                    ASSERT_EQ(band.precincts.size(), size_t(res.precincts_wide) * res.precincts_high);
                    int64_t precinct_area = 0;
                    for (const Precinct& precinct : band.precincts) {
                        // A precinct cell that misses its band can be clipped past zero. Without
                        // the clamp two negative sides would multiply to a positive area.
                        const int64_t w = std::max(0, precinct.x1 - precinct.x0);
                        const int64_t h = std::max(0, precinct.y1 - precinct.y0);
                        precinct_area += w * h;
                        // A precinct without samples need not have edges inside the band, so the
                        // containment checks apply only to those with an area.
                        if (w * h == 0) continue;
                        ASSERT_TRUE(precinct.x0 >= band.x0 && precinct.x1 <= band.x1);
                        ASSERT_TRUE(precinct.y0 >= band.y0 && precinct.y1 <= band.y1);
                        int64_t block_area = 0;
                        for (const CodeBlock& block : precinct.code_blocks) {
                            ASSERT_TRUE(block.x0 >= precinct.x0 && block.x1 <= precinct.x1);
                            ASSERT_TRUE(block.y0 >= precinct.y0 && block.y1 <= precinct.y1);
                            ASSERT_LE(block.x1 - block.x0, 1 << p.cblk_width_exp);
                            ASSERT_LE(block.y1 - block.y0, 1 << p.cblk_height_exp);
                            block_area += int64_t(block.x1 - block.x0) * (block.y1 - block.y0);
                        }
                        // With every block inside the precinct, a gap lowers the sum and an
                        // overlap raises it. The checks on precincts and bands use the same
                        // reasoning.
                        ASSERT_EQ(block_area, w * h);
                    }
                    ASSERT_EQ(precinct_area, area) << trial;
                }
            }
            // For a 25 x 9 component with one level: 13 * 5 + 12 * 5 + 13 * 4 + 12 * 4 = 225 = 25
            // * 9.
            ASSERT_EQ(band_area, int64_t(tc.x1 - tc.x0) * (tc.y1 - tc.y0)) << trial;
        }
    }
}

// Each mutation of a valid setup must be refused before anything is built.
TEST_F(TreeTest, RefusesParametersOutsideTheRecords)
{
    // Several cases are legal value by value and fail only in combination. Block exponents 7 and 6
    // make 8192 samples; with x0 = 40 and tiles of 40 the first tile ends where the image begins;
    // tiles of 32 need two columns for 64 samples; and two rows of tiles have only one parameter
    // record.
    const struct {
        const char* what;
        std::function<void(TreeSetup&)> mutate;
    } cases[] = {
        {"no resolutions", [](TreeSetup& s) { s.Component().num_resolutions = 0; }},
        {"34 resolutions", [](TreeSetup& s) { s.Component().num_resolutions = 34; }},
        {"block width exponent 1", [](TreeSetup& s) { s.Component().cblk_width_exp = 1; }},
        {"block height exponent 11", [](TreeSetup& s) { s.Component().cblk_height_exp = 11; }},
        {"block area 8192", [](TreeSetup& s) { s.Component().cblk_width_exp = 7, s.Component().cblk_height_exp = 6; }},
        {"precinct exponent 0 above resolution 0",
         [](TreeSetup& s) { s.Component().coding_style = 1, s.Component().precinct_width_exp[3] = 0; }},
        {"precinct exponent 16", [](TreeSetup& s) { s.Component().coding_style = 1, s.Component().precinct_height_exp[0] = 16; }},
        {"negative precinct exponent", [](TreeSetup& s) { s.Component().coding_style = 1, s.Component().precinct_width_exp[0] = -1; }},
        {"step exponent 32", [](TreeSetup& s) { s.Component().step_sizes[15].exponent = 32; }},
        {"step mantissa 2048", [](TreeSetup& s) { s.Component().step_sizes[1].mantissa = 2048; }},
        {"guard bits 8", [](TreeSetup& s) { s.Component().guard_bits = 8; }},
        {"precision 0", [](TreeSetup& s) { s.image.components[0].precision = 0; }},
        {"precision 39", [](TreeSetup& s) { s.image.components[0].precision = 39; }},
        {"dx 0", [](TreeSetup& s) { s.image.components[0].dx = 0; }},
        {"dy negative", [](TreeSetup& s) { s.image.components[0].dy = -2; }},
        {"no components", [](TreeSetup& s) { s.image.num_components = 0, s.image.components.clear(); }},
        {"component count beyond the array", [](TreeSetup& s) { s.image.num_components = 2; }},
        {"tile components missing", [](TreeSetup& s) { s.params.tile_parameters[0].components.pop_back(); }},
        {"empty image", [](TreeSetup& s) { s.image.x1 = s.image.x0; }},
        {"negative origin", [](TreeSetup& s) { s.image.y0 = -1; }},
        {"tile width 0", [](TreeSetup& s) { s.params.tile_width = 0; }},
        {"grid origin after the image", [](TreeSetup& s) { s.image.x0 = 5, s.params.grid_x0 = 6; }},
        {"first tile empty", [](TreeSetup& s) { s.image.x0 = 40, s.params.tile_width = 40, s.params.tiles_wide = 2; }},
        {"a column of tiles beyond the image", [](TreeSetup& s) { s.params.tiles_wide = 2; }},
        {"too few tiles", [](TreeSetup& s) { s.params.tile_width = 32; }},
        {"tile parameters missing", [](TreeSetup& s) { s.params.tiles_high = 2, s.params.tile_height = 32; }},
    };
    for (const auto& c : cases) {
        TreeSetup good(64, 64);
        // Building the unmodified setup first shows that the mutation alone causes the refusal,
        // and leaves a tree in the coder for the refused build to clear.
        ASSERT_TRUE(good.Build(coder)) << c.what;
        TreeSetup s(64, 64);
        c.mutate(s);
        EXPECT_FALSE(s.Build(coder)) << c.what;
        EXPECT_TRUE(coder.tiles.empty()) << c.what;  // the earlier tree is gone too
        EXPECT_EQ(coder.tree_bytes, 0u) << c.what;
    }
}

// Sets a memory limit for one block of code and restores the earlier one when it ends, also when a
// failed ASSERT returns early.
struct MemoryLimitScope {
    TileCoder& coder;
    // Members are initialised in declaration order, so coder must stay declared above saved, which
    // reads through it. The constructor body runs last, so saved holds the limit from before the
    // change.
    uint64_t saved = MemoryLimit(coder);
    MemoryLimitScope(TileCoder& tile_coder, uint64_t limit) : coder(tile_coder) { SetMemoryLimit(coder, limit); }
    ~MemoryLimitScope() { SetMemoryLimit(coder, saved); }
};

TEST_F(TreeTest, MemoryIsCountedAndLimited)
{
    TreeSetup s(640, 480, 3);
    for (ImageComponent& c : s.image.components) c.samples.resize(640 * 480);
    ASSERT_TRUE(s.Build(coder));
    const uint64_t bytes = coder.tree_bytes;
    // The code-block records and a little more; no planes, since the one tile
    // is the whole image and takes the image planes.
    uint64_t blocks = 0;
    for (const TileComponent& tc : Tile().components)
        for (const Resolution& res : tc.resolutions)
            for (int32_t b = 0; b < res.num_bands; ++b)
                for (const Precinct& precinct : res.bands[b].precincts) blocks += precinct.code_blocks.size();
    // Per component, from resolution 0 up: 1 + 3 + 3 + 6 + 18 + 60 = 91. At resolution 4, for
    // example, each 160 x 120 band takes 3 x 2 blocks, and three bands make 18.
    EXPECT_EQ(blocks, 3u * 91);
    EXPECT_GE(bytes, blocks * sizeof(CodeBlock));
    // The margin is far below one plane of 640 * 480 * 4 = 1228800 bytes, so a plane counted by
    // mistake would break this bound.
    EXPECT_LT(bytes, blocks * sizeof(CodeBlock) + 65536);
    // The image planes and parameter records count against the limit too.
    const uint64_t records = coder.image_bytes;
    EXPECT_GE(records, 640u * 480 * 3 * sizeof(int32_t));
    EXPECT_LT(records, 640u * 480 * 3 * sizeof(int32_t) + 65536);

    // Two tiles: the planes of the larger one count as well.
    TreeSetup two(640, 480, 3);
    // Gives tiles 400 and 240 columns wide. Only the larger one sets the plane memory, because the
    // kept planes are reused from tile to tile.
    two.Tiles(400, 480);
    ASSERT_TRUE(two.Build(coder));
    EXPECT_GE(coder.tree_bytes, 400u * 480 * 3 * sizeof(int32_t));

    {
        // The limit applies to the image records and the tree together and is inclusive: one byte
        // less than their sum is refused, the exact sum is accepted.
        MemoryLimitScope scope(coder, records + bytes - 1);
        EXPECT_FALSE(s.Build(coder));
        EXPECT_TRUE(coder.tiles.empty());
    }
    {
        MemoryLimitScope scope(coder, records + bytes);
        EXPECT_TRUE(s.Build(coder));
    }
    EXPECT_EQ(MemoryLimit(coder), DEFAULT_MEMORY_LIMIT);
}

// Parameters that describe an enormous tree are refused quickly, without
// overflowing any coordinate on the way.
TEST_F(TreeTest, RefusesHugeTreesQuickly)
{
    const struct {
        const char* what;
        std::function<void(TreeSetup&)> mutate;
    } cases[] = {
        {"2^31 - 1 samples wide, 33 resolutions", [](TreeSetup& s) {
             s.image.x1 = s.params.tile_width = INT32_MAX;
             s.Component().num_resolutions = 33;
         }},
        {"tiny precincts everywhere", [](TreeSetup& s) {
             s.image.x1 = s.params.tile_width = 1 << 20;
             s.image.y1 = s.params.tile_height = 1 << 20;
             s.Component().coding_style = 1;
             // Exponent 1 is legal at each resolution, so only the size is at issue: at full
             // resolution 2 x 2 precincts on a side of 2^20 make 2^19 * 2^19 = 2^38 of them.
             for (int32_t r = 0; r < 6; ++r) s.Component().precinct_width_exp[r] = s.Component().precinct_height_exp[r] = 1;
         }},
        {"a tile ending at 2^31", [](TreeSetup& s) {
             s.image.x1 = INT32_MAX;
             // The second tile runs from 2^30 to 2^31, one more than INT32_MAX, so its nominal end
             // does not fit a 32-bit coordinate before it is clipped to the image.
             s.Tiles(1 << 30, 64);
         }},
        {"many components", [](TreeSetup& s) {
             s.image.x1 = s.params.tile_width = 1 << 14;
             s.image.y1 = s.params.tile_height = 1 << 14;
             // The count and both component arrays grow together, since a mismatch would be
             // refused for that reason alone. Each component needs 65536 code-blocks, which makes
             // 2^28 over all 4096.
             s.image.num_components = 4096;
             s.image.components.resize(4096, s.image.components[0]);
             s.params.tile_parameters[0].components.resize(4096, s.Component());
         }},
    };
    for (const auto& c : cases) {
        TreeSetup s(64, 64);
        c.mutate(s);
        EXPECT_FALSE(s.Build(coder)) << c.what;
    }
}

TEST_F(TreeTest, RebuildingReleasesTheEarlierTree)
{
    DataArena& arena = coder.arena;
    TreeSetup one(100, 100);
    one.Tiles(50, 50);
    ASSERT_TRUE(one.Build(coder));
    EXPECT_EQ(coder.tiles.size(), 4u);
    // Puts data in the arena as coding a tile would. The code-blocks that could point to it go
    // with the old tree, so the next build has to empty the arena as well.
    ArenaAllocate(arena, 1000);
    EXPECT_GT(coder.arena.total, 0u);
    TreeSetup two(100, 100);
    ASSERT_TRUE(two.Build(coder));
    EXPECT_EQ(coder.tiles.size(), 1u);
    EXPECT_EQ(coder.arena.total, 0u);
    EXPECT_EQ(coder.image, &two.image);
    FreeTileStructures(coder);
    FreeTileStructures(coder);  // harmless without a tree
    EXPECT_TRUE(coder.tiles.empty());
    EXPECT_EQ(coder.image, nullptr);
}

TEST_F(TreeTest, SingleTilePlanesAreTheImagePlanes)
{
    TreeSetup s(33, 17, 3);
    // A sub-sampled component shows that sharing depends on the tile covering the whole image, not
    // on all planes having the same size.
    s.image.components[2].dx = 2;
    s.AllocatePlanes();
    ASSERT_TRUE(s.Build(coder));
    CodedTile& tile = coder.tiles[0];
    AcquireTilePlanes(coder, tile);
    for (int32_t c = 0; c < 3; ++c) EXPECT_EQ(tile.components[c].samples, s.image.components[c].samples.data()) << c;
    EXPECT_TRUE(coder.planes.components.empty()) << "no plane of its own";
    ReleaseTilePlanes(tile);
    // Release only drops the tile's pointer here; the samples still belong to the image.
    EXPECT_EQ(tile.components[0].samples, nullptr);
}

TEST_F(TreeTest, TilesOfAGridOwnTheirPlanes)
{
    TreeSetup s(100, 70, 2);
    s.image.x0 = 3;
    s.image.components[1].dy = 2;
    s.Tiles(64, 64);
    s.AllocatePlanes();
    ASSERT_TRUE(s.Build(coder));
    // Each tile-component gets a kept plane of its size, the first tile's
    // (the largest) serving every later tile, and none is an image plane.
    const int32_t* first_planes[2] = {};
    // The 2 x 2 tiles shrink from 61 x 64 samples in the first to 36 x 6 in the last, so each kept
    // plane changes its size for every tile while its address must stay the same.
    for (CodedTile& tile : coder.tiles) {
        AcquireTilePlanes(coder, tile);
        ASSERT_EQ(coder.planes.components.size(), 2u);
        for (int32_t c = 0; c < 2; ++c) {
            const TileComponent& tc = tile.components[c];
            const SamplePlane& kept = coder.planes.components[c];
            ASSERT_EQ(kept.size(), size_t(tc.x1 - tc.x0) * (tc.y1 - tc.y0));
            EXPECT_EQ(tc.samples, kept.data());
            EXPECT_NE(tc.samples, s.image.components[c].samples.data());
            if (&tile == &coder.tiles[0]) first_planes[c] = tc.samples;
            EXPECT_EQ(tc.samples, first_planes[c]) << "component " << c << " was mapped again";
        }
        ReleaseTilePlanes(tile);
        EXPECT_EQ(tile.components[1].samples, nullptr);
    }
    // ReleaseTilePlanes clears the tile's pointers but keeps the memory for the next tile; this
    // call is what gives it back.
    ReleaseKeptPlanes(coder);
    EXPECT_TRUE(coder.planes.components.empty());
}

TEST_F(TreeTest, RefusesAnImagePlaneOfTheWrongSize)
{
    TreeSetup s(40, 30);
    s.AllocatePlanes();
    ASSERT_TRUE(s.Build(coder));
    // The plane loses one row after the build has succeeded, so only AcquireTilePlanes can notice.
    // It must refuse, because the tile would otherwise use 30 rows of a plane that has 29.
    s.image.components[0].samples.resize(40 * 29);
    CodedTile& tile = coder.tiles[0];
    EXPECT_FALSE(RunArmed([&] { AcquireTilePlanes(coder, tile); }));
}

}  // namespace
}  // namespace korvax
