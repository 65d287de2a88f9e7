// Rate allocation: the take rule of MakeLayer on synthetic pass records, and
// AllocateRate's layers against real packet writing.
#include <gtest/gtest.h>

#include <vector>

#include "codestream/escape.h"
#include "codestream/params.h"
#include "tier2/packets.h"
#include "tier2/tag_tree.h"
#include "tile/rate.h"
#include "tile/tree.h"

namespace korvax {
namespace {

struct PassRecord {
    int32_t rate;
    double distortion;
};

// A tile of one component, one resolution, one band and one precinct whose
// code-blocks carry the given cumulative pass records and codewords.
struct RateTile {
    CodedTile tile;
    std::vector<std::vector<uint8_t>> codewords;

    CodeBlock& block(size_t k) { return tile.components[0].resolutions[0].bands[0].precincts[0].code_blocks[k]; }
};

void MakeRateTile(RateTile& t, const std::vector<std::vector<PassRecord>>& blocks)
{
    t.tile.num_components = 1;
    t.tile.components.resize(1);
    TileComponent& tc = t.tile.components[0];
    tc.num_resolutions = 1;
    tc.resolutions.resize(1);
    Resolution& res = tc.resolutions[0];
    res.num_bands = 1;
    res.precincts_wide = res.precincts_high = 1;
    Band& band = res.bands[0];
    band.num_bitplanes = 20;
    band.precincts.resize(1);
    Precinct& p = band.precincts[0];
    p.blocks_wide = static_cast<int32_t>(blocks.size());
    p.blocks_high = 1;
    p.code_blocks.resize(blocks.size());
    p.inclusion_tree = TagTreeCreate(p.blocks_wide, 1);
    p.zero_bitplane_tree = TagTreeCreate(p.blocks_wide, 1);
    t.codewords.resize(blocks.size());
    for (size_t k = 0; k < blocks.size(); ++k) {
        CodeBlock& block = p.code_blocks[k];
        block.num_bitplanes = 18;
        block.num_passes = static_cast<int32_t>(blocks[k].size());
        for (size_t i = 0; i < blocks[k].size(); ++i)
            block.passes[i] = {blocks[k][i].rate, blocks[k][i].distortion};
        const int32_t bytes = blocks[k].empty() ? 0 : blocks[k].back().rate;
        t.codewords[k].resize(bytes);
        for (int32_t i = 0; i < bytes; ++i) t.codewords[k][i] = static_cast<uint8_t>(k * 31 + i);
        block.data = t.codewords[k].data();
        block.data_capacity = bytes;
    }
}

class RateTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        TileCoder& coder = TileCoderState();
        coder.current_tile = nullptr;
        coder.current_tile_params = nullptr;
        coder.image = nullptr;
        coder.coding_params = nullptr;
    }
    void Use(RateTile& t) { TileCoderState().current_tile = &t.tile; }
};

// Slopes from the start: 10, 7.5, 8, 9.33; from the pass before: 10, 5, -,
// 12; from a cut after pass 0: 5, 6, 9. Pass 2 adds distortion without
// bytes; pass 4 adds neither.
const std::vector<PassRecord> MIXED = {{10, 100.0}, {20, 150.0}, {20, 160.0}, {30, 280.0}, {30, 280.0}};

TEST_F(RateTest, TakeRuleMeasuresSlopesFromTheMovingCut)
{
    struct Case {
        double threshold;
        int32_t passes;
        int32_t length;
    };
    const Case cases[] = {
        {1e300, 0, 0},
        {11.0, 0, 0},  // pass 3's slope to pass 2 is 12, but from the cut only 9.33
        {10.0, 0, 0},  // strictly greater
        {9.5, 1, 10},
        {8.5, 4, 30},  // pass 0, then pass 3 from cut 1 (slope 9) with passes 1 and 2
        {-1.0, 4, 30},  // pass 4 adds neither bytes nor distortion
        {TAKE_EVERY_PASS, 5, 30},
    };
    for (const Case& c : cases) {
        RateTile t;
        MakeRateTile(t, {MIXED});
        Use(t);
        MakeLayer(0, c.threshold, 1);
        const CodeBlock& block = t.block(0);
        EXPECT_EQ(block.layers[0].num_passes, c.passes) << "threshold " << c.threshold;
        EXPECT_EQ(block.num_passes_in_layers, c.passes) << "threshold " << c.threshold;
        if (c.passes > 0) {
            EXPECT_EQ(block.layers[0].length, c.length) << "threshold " << c.threshold;
            EXPECT_EQ(block.layers[0].data, block.data) << "threshold " << c.threshold;
        }
    }
}

TEST_F(RateTest, PassWithoutBytesIsTakenOnlyWhenItAddsDistortion)
{
    RateTile t;
    MakeRateTile(t, {{{0, 5.0}, {0, 5.0}}, {{0, 0.0}}, {{0, 0.0}, {0, 2.0}}});
    Use(t);
    MakeLayer(0, 1e300, 1);
    EXPECT_EQ(t.block(0).layers[0].num_passes, 1);
    EXPECT_EQ(t.block(0).layers[0].length, 0);
    EXPECT_EQ(t.block(1).layers[0].num_passes, 0);
    EXPECT_EQ(t.block(2).layers[0].num_passes, 2);  // pass 1 takes pass 0 with it
}

TEST_F(RateTest, LaterLayersStartAtTheFinalCut)
{
    RateTile t;
    MakeRateTile(t, {MIXED});
    Use(t);
    CodeBlock& block = t.block(0);

    MakeLayer(0, 9.5, 0);  // a trial: the cut stays
    EXPECT_EQ(block.layers[0].num_passes, 1);
    EXPECT_EQ(block.num_passes_in_layers, 0);
    MakeLayer(0, 9.5, 1);
    EXPECT_EQ(block.num_passes_in_layers, 1);

    // From cut 1 the slopes are 5, 6, 10.
    MakeLayer(1, 5.5, 1);
    EXPECT_EQ(block.layers[1].num_passes, 3);
    EXPECT_EQ(block.layers[1].length, 20);
    EXPECT_EQ(block.layers[1].data, block.data + 10);
    EXPECT_EQ(block.num_passes_in_layers, 4);

    MakeLayer(2, 0.0, 1);  // nothing left that adds anything
    EXPECT_EQ(block.layers[2].num_passes, 0);
    MakeLayer(3, TAKE_EVERY_PASS, 1);
    EXPECT_EQ(block.layers[3].num_passes, 1);
    EXPECT_EQ(block.num_passes_in_layers, 5);

    MakeLayer(0, 1e300, 0);  // layer 0 starts over
    EXPECT_EQ(block.num_passes_in_layers, 0);
    EXPECT_EQ(block.layers[0].num_passes, 0);
}

TEST_F(RateTest, LayerIndexBeyondTheRecordsIsRefused)
{
    RateTile t;
    MakeRateTile(t, {MIXED});
    Use(t);
    EXPECT_FALSE(RunArmed([] { MakeLayer(MAX_BLOCK_LAYERS, 0.0, 1); }));
    EXPECT_FALSE(RunArmed([] { MakeLayer(-1, 0.0, 1); }));
}

}  // namespace
}  // namespace korvax
