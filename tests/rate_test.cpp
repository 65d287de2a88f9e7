// Rate allocation: the take rule of MakeLayer on synthetic pass records, and
// AllocateRate's layers against real packet writing.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/escape.h"
#include "common/params.h"
#include "rate/rate.h"
#include "tier1/blocks.h"
#include "tier2/packets.h"
#include "tier2/tag_tree.h"
#include "tile/tree.h"

namespace korvax {
namespace {

struct PassRecord {
    int32_t rate;
    double distortion;
};

// A tile of one component, one resolution, one band and one precinct whose
// code-blocks carry the given cumulative pass records and codewords.
struct RecordTile {
    CodedTile tile;
    std::vector<std::vector<uint8_t>> codewords;
    DataArena arena;  // the blocks' passes and layers

    CodeBlock& block(size_t k)
    {
        return tile.components[0].resolutions[0].bands[0].precincts[0].code_blocks[k];
    }
};

void MakeRecordTile(RecordTile& t, const std::vector<std::vector<PassRecord>>& blocks)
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
        block.encoder.num_passes = static_cast<int32_t>(blocks[k].size());
        GiveEncodingRoom(t.arena, block, block.encoder.num_passes, MAX_BLOCK_LAYERS);
        for (size_t i = 0; i < blocks[k].size(); ++i)
            block.encoder.passes[i] = {blocks[k][i].rate, blocks[k][i].distortion};
        const int32_t bytes = blocks[k].empty() ? 0 : blocks[k].back().rate;
        t.codewords[k].resize(bytes);
        for (int32_t i = 0; i < bytes; ++i) t.codewords[k][i] = static_cast<uint8_t>(k * 31 + i);
        block.data = t.codewords[k].data();
        block.data_capacity = bytes;
    }
}

class RateTest : public ::testing::Test {
protected:
    void Use(RecordTile& t) { coder.current_tile = &t.tile; }

    // Parameters whose packet iterator matches the rate tile: one 64 x 64
    // component of one resolution, one precinct, the given layer budgets.
    void UseForPackets(RecordTile& t, const std::vector<int32_t>& budgets)
    {
        image_ = Image{};
        image_.x1 = image_.y1 = 64;
        image_.num_components = 1;
        image_.components.resize(1);
        image_.components[0].precision = 8;
        params_ = CodingParameters{};
        params_.tile_width = params_.tile_height = 64;
        params_.tiles_wide = params_.tiles_high = 1;
        TileParameters tp;
        tp.num_layers = static_cast<int32_t>(budgets.size());
        for (size_t l = 0; l < budgets.size(); ++l) tp.layer_budgets[l] = budgets[l];
        tp.components.resize(1);
        tp.components[0].num_resolutions = 1;
        tp.components[0].cblk_width_exp = tp.components[0].cblk_height_exp = 6;
        tp.components[0].transform = 1;
        tp.components[0].guard_bits = 2;
        tp.components[0].step_sizes[0] = {8, 0};
        params_.tile_parameters.assign(1, tp);
        coder.current_tile = &t.tile;
        coder.current_tile_index = 0;
        coder.current_tile_params = &params_.tile_parameters[0];
        coder.image = &image_;
        coder.coding_params = &params_;
    }

    bool Allocate(int32_t capacity)
    {
        out_.assign(capacity > 0 ? capacity : 1, 0);
        return RunArmed([&] { AllocateRate(CurrentRateTile(coder), out_.data(), capacity); });
    }

    // The bytes of the packets of layers below the limit as the records now
    // stand; PACKETS_DO_NOT_FIT when they do not fit in capacity.
    int32_t PacketBytes(RecordTile& t, int32_t limit, int32_t capacity)
    {
        std::vector<uint8_t> out(capacity > 0 ? capacity : 1);
        return EncodeTilePackets(coder.bits, image_, params_, 0, t.tile, limit, out.data(), capacity);
    }

    TileCoder coder;
    Image image_;
    CodingParameters params_;
    std::vector<uint8_t> out_;
};

// Random cumulative records of decreasing slopes, a few passes without bytes.
std::vector<std::vector<PassRecord>> RandomBlocks(uint32_t seed, int32_t count)
{
    std::mt19937 rng(seed);
    std::vector<std::vector<PassRecord>> blocks(count);
    for (auto& passes : blocks) {
        const int32_t n = static_cast<int32_t>(rng() % 30);
        int32_t rate = 0;
        double distortion = 0.0, slope = 50.0 + rng() % 200;
        for (int32_t p = 0; p < n; ++p) {
            const int32_t bytes = rng() % 5 == 0 ? 0 : 1 + static_cast<int32_t>(rng() % 60);
            rate += bytes;
            distortion += bytes == 0 ? (rng() % 2 ? 1.0 : 0.0) : slope * bytes;
            slope *= 0.6 + 0.3 * (rng() % 100) / 100.0;
            passes.push_back({rate, distortion});
        }
    }
    return blocks;
}

int32_t LayerPasses(RecordTile& t, int32_t layer)
{
    int32_t n = 0;
    for (size_t k = 0; k < t.codewords.size(); ++k) n += t.block(k).encoder.layers[layer].num_passes;
    return n;
}

// Slopes from the start: 10, 7.5, 8, 9.33; from the pass before: 10, 5, -,
// 12; from a cut after pass 0: 5, 6, 9. Pass 2 adds distortion without
// bytes; pass 4 adds neither.
const std::vector<PassRecord> MIXED = {
    {10, 100.0}, {20, 150.0}, {20, 160.0}, {30, 280.0}, {30, 280.0}};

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
        {8.5, 4, 30},   // pass 0, then pass 3 from cut 1 (slope 9) with passes 1 and 2
        {-1.0, 4, 30},  // pass 4 adds neither bytes nor distortion
        {TAKE_EVERY_PASS, 5, 30},
    };
    for (const Case& c : cases) {
        RecordTile t;
        MakeRecordTile(t, {MIXED});
        Use(t);
        MakeLayer(*coder.current_tile, 0, c.threshold, 1);
        const CodeBlock& block = t.block(0);
        EXPECT_EQ(block.encoder.layers[0].num_passes, c.passes) << "threshold " << c.threshold;
        EXPECT_EQ(block.encoder.num_passes_in_layers, c.passes) << "threshold " << c.threshold;
        if (c.passes > 0) {
            EXPECT_EQ(block.encoder.layers[0].length, c.length) << "threshold " << c.threshold;
            EXPECT_EQ(block.encoder.layers[0].data, block.data) << "threshold " << c.threshold;
        }
    }
}

TEST_F(RateTest, PassWithoutBytesIsTakenOnlyWhenItAddsDistortion)
{
    RecordTile t;
    MakeRecordTile(t, {{{0, 5.0}, {0, 5.0}}, {{0, 0.0}}, {{0, 0.0}, {0, 2.0}}});
    Use(t);
    MakeLayer(*coder.current_tile, 0, 1e300, 1);
    EXPECT_EQ(t.block(0).encoder.layers[0].num_passes, 1);
    EXPECT_EQ(t.block(0).encoder.layers[0].length, 0);
    EXPECT_EQ(t.block(1).encoder.layers[0].num_passes, 0);
    EXPECT_EQ(t.block(2).encoder.layers[0].num_passes, 2);  // pass 1 takes pass 0 with it
}

TEST_F(RateTest, LaterLayersStartAtTheFinalCut)
{
    RecordTile t;
    MakeRecordTile(t, {MIXED});
    Use(t);
    CodeBlock& block = t.block(0);

    MakeLayer(*coder.current_tile, 0, 9.5, 0);  // a trial: the cut stays
    EXPECT_EQ(block.encoder.layers[0].num_passes, 1);
    EXPECT_EQ(block.encoder.num_passes_in_layers, 0);
    MakeLayer(*coder.current_tile, 0, 9.5, 1);
    EXPECT_EQ(block.encoder.num_passes_in_layers, 1);

    // From cut 1 the slopes are 5, 6, 10.
    MakeLayer(*coder.current_tile, 1, 5.5, 1);
    EXPECT_EQ(block.encoder.layers[1].num_passes, 3);
    EXPECT_EQ(block.encoder.layers[1].length, 20);
    EXPECT_EQ(block.encoder.layers[1].data, block.data + 10);
    EXPECT_EQ(block.encoder.num_passes_in_layers, 4);

    MakeLayer(*coder.current_tile, 2, 0.0, 1);  // nothing left that adds anything
    EXPECT_EQ(block.encoder.layers[2].num_passes, 0);
    MakeLayer(*coder.current_tile, 3, TAKE_EVERY_PASS, 1);
    EXPECT_EQ(block.encoder.layers[3].num_passes, 1);
    EXPECT_EQ(block.encoder.num_passes_in_layers, 5);

    MakeLayer(*coder.current_tile, 0, 1e300, 0);  // layer 0 starts over
    EXPECT_EQ(block.encoder.num_passes_in_layers, 0);
    EXPECT_EQ(block.encoder.layers[0].num_passes, 0);
}

TEST_F(RateTest, LayerIndexBeyondTheRecordsIsRefused)
{
    RecordTile t;
    MakeRecordTile(t, {MIXED});
    Use(t);
    EXPECT_FALSE(RunArmed([&] { MakeLayer(*coder.current_tile, MAX_BLOCK_LAYERS, 0.0, 1); }));
    EXPECT_FALSE(RunArmed([&] { MakeLayer(*coder.current_tile, -1, 0.0, 1); }));
    // A block whose encoding made room for two layers takes no third.
    t.block(0).encoder.layer_capacity = 2;
    EXPECT_TRUE(RunArmed([&] { MakeLayer(*coder.current_tile, 1, 0.0, 1); }));
    EXPECT_FALSE(RunArmed([&] { MakeLayer(*coder.current_tile, 2, 0.0, 1); }));
}

// ---- AllocateRate ----

TEST_F(RateTest, BudgetBelowTheEmptyPacketsFails)
{
    RecordTile t;
    MakeRecordTile(t, {MIXED});
    UseForPackets(t, {0});
    EXPECT_FALSE(Allocate(1000));
    UseForPackets(t, {1000});
    EXPECT_FALSE(Allocate(0)) << "the capacity bounds the budget too";
}

TEST_F(RateTest, BudgetThatHoldsEveryPassTakesEveryPass)
{
    // Besides MIXED (whose last pass adds nothing), a pass that loses
    // distortion and one block without passes.
    const std::vector<std::vector<PassRecord>> blocks = {
        MIXED, {{10, 50.0}, {20, -100.0}}, {}, {{5, 1.0}}};
    RecordTile t;
    MakeRecordTile(t, blocks);
    UseForPackets(t, {1 << 20});
    ASSERT_TRUE(Allocate(1 << 20));
    for (size_t k = 0; k < blocks.size(); ++k) {
        EXPECT_EQ(t.block(k).encoder.layers[0].num_passes, static_cast<int32_t>(blocks[k].size()))
            << "block " << k;
        EXPECT_EQ(t.block(k).encoder.num_passes_in_layers, static_cast<int32_t>(blocks[k].size()))
            << "block " << k;
    }
    const int32_t all = PacketBytes(t, 1, 1 << 20);
    ASSERT_GT(all, 0);

    // Exactly that many bytes still hold every pass; one byte fewer does not.
    UseForPackets(t, {all});
    ASSERT_TRUE(Allocate(1 << 20));
    EXPECT_EQ(LayerPasses(t, 0), 8);
    UseForPackets(t, {all - 1});
    ASSERT_TRUE(Allocate(1 << 20));
    EXPECT_LT(LayerPasses(t, 0), 8);
    EXPECT_GE(PacketBytes(t, 1, all - 1), 0) << "the final records fit the budget";
}

TEST_F(RateTest, PassesWithoutBytesAreTakenAtAnyBudget)
{
    // Block 2's one byte has the tile's largest slope, which every trial
    // threshold stays below; block 1's passes do not fit.
    RecordTile t;
    MakeRecordTile(t, {{{0, 5.0}, {0, 9.0}}, {{100, 1000.0}, {200, 1500.0}}, {{1, 1e6}}});
    UseForPackets(t, {8});
    ASSERT_TRUE(Allocate(1000));
    EXPECT_EQ(t.block(0).encoder.layers[0].num_passes, 2);
    EXPECT_EQ(t.block(0).encoder.layers[0].length, 0);
    EXPECT_EQ(t.block(1).encoder.layers[0].num_passes, 0);
    EXPECT_EQ(t.block(2).encoder.layers[0].num_passes, 1);
}

TEST_F(RateTest, PassesOfTheLargestSlopeAreInEveryTrial)
{
    // The bisection's thresholds lie below the largest slope, so a budget
    // that holds only the empty packets finds no layer.
    RecordTile t;
    MakeRecordTile(t, {{{100, 1000.0}}, {{100, 500.0}}});
    UseForPackets(t, {3});
    EXPECT_FALSE(Allocate(1000));
    UseForPackets(t, {110});
    ASSERT_TRUE(Allocate(1000));
    EXPECT_EQ(t.block(0).encoder.layers[0].num_passes, 1);
    EXPECT_EQ(t.block(1).encoder.layers[0].num_passes, 0);
}

TEST_F(RateTest, EachBudgetIsMetAndMoreBudgetTakesMorePasses)
{
    RecordTile t;
    MakeRecordTile(t, RandomBlocks(21, 12));
    UseForPackets(t, {1 << 20});
    ASSERT_TRUE(Allocate(1 << 20));
    const int32_t all = PacketBytes(t, 1, 1 << 20);
    int32_t previous = -1;
    for (int32_t budget = 64; budget <= all; budget += all / 40 + 1) {
        UseForPackets(t, {budget});
        ASSERT_TRUE(Allocate(1 << 20)) << "budget " << budget;
        const int32_t bytes = PacketBytes(t, 1, budget);
        EXPECT_GE(bytes, 0) << "budget " << budget;
        const int32_t passes = LayerPasses(t, 0);
        EXPECT_GE(passes, previous) << "budget " << budget;
        previous = passes;
    }
}

TEST_F(RateTest, TwoLayersShareTheBudgetOfTheSecond)
{
    const auto blocks = RandomBlocks(5, 9);
    RecordTile t;
    MakeRecordTile(t, blocks);
    UseForPackets(t, {1 << 20});
    ASSERT_TRUE(Allocate(1 << 20));
    const int32_t all = PacketBytes(t, 1, 1 << 20);

    struct Case {
        int32_t first;
        int32_t second;
    };
    for (Case c : {Case{all / 4, all / 2}, Case{all / 3, all}, Case{all / 2, all * 2}}) {
        SCOPED_TRACE(::testing::Message() << "budgets " << c.first << ", " << c.second);
        UseForPackets(t, {c.first, c.second});
        ASSERT_TRUE(Allocate(1 << 20));
        EXPECT_GE(PacketBytes(t, 1, c.first), 0);
        EXPECT_GE(PacketBytes(t, 2, c.second), 0);
        int32_t total = 0, expected = 0;
        for (size_t k = 0; k < blocks.size(); ++k) {
            const CodeBlock& block = t.block(k);
            EXPECT_EQ(block.encoder.num_passes_in_layers,
                      block.encoder.layers[0].num_passes + block.encoder.layers[1].num_passes);
            if (block.encoder.layers[1].num_passes > 0) {
                EXPECT_EQ(block.encoder.layers[1].data,
                          block.data + (block.encoder.layers[0].num_passes == 0
                                            ? 0
                                            : block.encoder.passes[block.encoder.layers[0].num_passes - 1].rate));
            }
            total += block.encoder.num_passes_in_layers;
            expected += block.encoder.num_passes;
        }
        if (c.second >= 2 * all) {
            EXPECT_EQ(total, expected) << "the second layer completes every block";
        }
    }
}

}  // namespace
}  // namespace korvax
