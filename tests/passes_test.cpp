// The coding passes on small hand-made blocks, whose decisions are worked
// out by hand from Annex D: run-length mode, run positions, short stripes,
// orientation and sign contexts; and the neighbour marking.
#include "tier1/context.h"
#include "tier1/passes.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tier1/mq.h"
#include "tier1/pass_bodies.h"
#include "tier1/tables.h"
#include "tier1_reference.h"

namespace korvax {
namespace {

// The flag word of a cell; row -1 and column -1 are the border cells above
// and left of the block, rows from height and column width those below and
// right of it.
uint32_t FlagAt(const BlockWorkspace& workspace, int32_t row, int32_t column)
{
    const int32_t stripe = row >= 0 ? row / STRIPE_HEIGHT : -1;
    const int32_t r = row >= 0 ? row % STRIPE_HEIGHT : STRIPE_HEIGHT - 1;
    return Row(workspace.columns[(stripe + 1) * workspace.stride + column + 1].flags, r);
}

// The passes' marking of the eight neighbours of a coefficient that becomes
// significant, with the sign bits when negative is 1; the coefficient's own
// FLAG_SIGNIFICANT is left out (the pass sets it).
void MarkSignificant(BlockWorkspace& workspace, int32_t row, int32_t column, uint32_t negative)
{
    StripeColumn* at = &ColumnOf(workspace, row, column);
    uint64_t own = 0;
    switch (row % STRIPE_HEIGHT) {
    case 0: own = Mark<0>(workspace, at, negative); break;
    case 1: own = Mark<1>(workspace, at, negative); break;
    case 2: own = Mark<2>(workspace, at, negative); break;
    default: own = Mark<3>(workspace, at, negative); break;
    }
    at->flags |= own & ~At(row % STRIPE_HEIGHT, FLAG_SIGNIFICANT);
}

void SeedContexts(MqCoder& mq)
{
    MqResetContexts(mq);
    MqSetContextState(mq, CONTEXT_UNIFORM, 0, 46);
    MqSetContextState(mq, CONTEXT_RUN_LENGTH, 0, 3);
    MqSetContextState(mq, 1, 0, 4);
}

// Codes the block (coefficients with 6 fractional bits) with every pass
// from bit-plane planes - 1 down, and returns the flushed codeword.
std::vector<uint8_t> EncodeAllPasses(Tier1Context& tier1, const std::vector<int32_t>& coefficients, int32_t width,
                                     int32_t height, int32_t orientation, int32_t planes)
{
    MqCoder& mq = tier1.mq;
    BlockWorkspace& workspace = tier1.workspace;
    PrepareBlock(workspace, width, height);
    LoadMagnitudes(workspace, coefficients.data(), width, [](int32_t v) { return v; });
    SeedContexts(mq);
    MqStartEncoding(mq, 0);
    EncodeCleanupPass(mq, workspace, planes - 1, orientation);
    for (int32_t p = planes - 2; p >= 0; --p) {
        EncodeSignificancePass(mq, workspace, p, orientation);
        EncodeRefinementPass(mq, workspace, p);
        EncodeCleanupPass(mq, workspace, p, orientation);
    }
    MqFlush(mq);
    return {MqOutput(mq), MqOutput(mq) + MqBytesWritten(mq)};
}

std::vector<int32_t> DecodeAllPasses(Tier1Context& tier1, const std::vector<uint8_t>& bytes, int32_t width,
                                     int32_t height, int32_t orientation, int32_t planes)
{
    MqCoder& mq = tier1.mq;
    BlockWorkspace& workspace = tier1.workspace;
    PrepareBlock(workspace, width, height);
    SeedContexts(mq);
    MqStartDecoding(mq, bytes.data(), static_cast<int32_t>(bytes.size()));
    DecodeCleanupPass(mq, workspace, planes - 1, orientation, false);
    for (int32_t s = planes - 2; s >= 0; --s) {
        DecodeSignificancePass(mq, workspace, s, orientation);
        DecodeRefinementPass(mq, workspace, s);
        DecodeCleanupPass(mq, workspace, s, orientation, false);
    }
    std::vector<int32_t> values(static_cast<size_t>(width) * height);
    StoreValues(workspace, values.data(), width, [](int32_t v) { return v; });
    return values;
}

// The codeword of a list of (context, decision) pairs from the Annex C model.
std::vector<uint8_t> ScriptCodeword(const std::vector<std::pair<int32_t, int32_t>>& script)
{
    reference::MqEncoderModel model;
    model.cx.SeedForBlock();
    model.Start();
    for (const auto& [context, bit] : script) model.Encode(context, bit);
    model.Flush();
    return model.Codeword(model.BytesWritten());
}

struct Script {
    const char* what;
    int32_t width, height, orientation, planes;
    std::vector<int32_t> coefficients;  // 6 fractional bits, row-major
    std::vector<std::pair<int32_t, int32_t>> decisions;
};

TEST(CodingPasses, HandMadeBlocksMakeTheDecisionsOfAnnexD)
{
    Tier1Context tier1;
    const Script scripts[] = {
        {"run-length mode, run position 2, then the rest of the column", 1, 4, 0, 1,
         {0, 0, 64, 0},
         {{0, 1}, {18, 1}, {18, 0}, {13, 0}, {4, 0}}},
        {"a column with nothing costs a single run-length decision", 3, 4, 0, 1,
         {64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {{0, 1}, {18, 0}, {18, 0}, {13, 0}, {4, 0}, {1, 0}, {1, 0},  // column 0
          {6, 0}, {2, 0}, {1, 0}, {1, 0},  // column 1: W, then NW significant
          {0, 0}}},  // column 2
        {"a stripe of three rows is coded row by row", 1, 3, 0, 1,
         {0, 0, 64},
         {{1, 0}, {1, 0}, {1, 1}, {13, 0}}},
        {"a stripe of one row below a full one", 1, 5, 0, 1,
         {0, 0, 0, 0, -64},
         {{0, 0}, {1, 1}, {13, 1}}},
        {"sign context of a negative W neighbour; no refinement in the plane of significance", 2, 1, 0, 2,
         {-128, 64},
         {{1, 1}, {13, 1}, {6, 0},  // clean-up at plane 1
          {6, 1}, {16, 1},  // significance at plane 0: H = -1 predicts negative
          {11, 0}}},  // refinement of the first coefficient only
        {"HL exchanges horizontal and vertical neighbours", 1, 2, 2, 2,
         {128, 64},
         {{1, 1}, {13, 0}, {6, 0}, {6, 1}, {14, 0}, {11, 0}}},
        {"the same block as LL", 1, 2, 0, 2,
         {128, 64},
         {{1, 1}, {13, 0}, {4, 0}, {4, 1}, {14, 0}, {11, 0}}},
    };
    for (const Script& s : scripts) {
        SCOPED_TRACE(s.what);
        const std::vector<uint8_t> bytes = EncodeAllPasses(tier1, s.coefficients, s.width, s.height, s.orientation, s.planes);
        EXPECT_EQ(bytes, ScriptCodeword(s.decisions));
        std::vector<int32_t> integers;
        for (int32_t v : s.coefficients) integers.push_back(v / 64);
        EXPECT_EQ(DecodeAllPasses(tier1, bytes, s.width, s.height, s.orientation, s.planes), integers);
    }
}

TEST(CodingPasses, CleanupLeavesNoCoefficientVisited)
{
    Tier1Context tier1;
    const BlockWorkspace& workspace = tier1.workspace;
    const std::vector<int32_t> block = {64, 0, 192, 0, 0, 128, 0, 64, 0, 0, 0, 0, 320, 0, 0, 64};
    EncodeAllPasses(tier1, block, 4, 4, 0, 3);
    for (int32_t j = 0; j < 4; ++j)
        for (int32_t i = 0; i < 4; ++i) {
            const uint32_t f = FlagAt(workspace, j, i);
            EXPECT_EQ(f & FLAG_VISITED, 0u) << j << "," << i;
            EXPECT_EQ((f & FLAG_SIGNIFICANT) != 0, block[static_cast<size_t>(j * 4 + i)] != 0) << j << "," << i;
        }
}

TEST(CodingPasses, MarkSignificantSetsTheEightNeighbours)
{
    Tier1Context tier1;
    BlockWorkspace& workspace = tier1.workspace;
    struct Neighbour {
        int32_t dj, di;
        uint32_t bits;  // what a positive coefficient sets
        uint32_t negative;  // what a negative one adds
    };
    const Neighbour around[] = {
        {-1, -1, FLAG_SE_SIGNIFICANT, 0}, {-1, 1, FLAG_SW_SIGNIFICANT, 0},
        {1, -1, FLAG_NE_SIGNIFICANT, 0},  {1, 1, FLAG_NW_SIGNIFICANT, 0},
        {-1, 0, FLAG_S_SIGNIFICANT, FLAG_S_NEGATIVE}, {1, 0, FLAG_N_SIGNIFICANT, FLAG_N_NEGATIVE},
        {0, -1, FLAG_E_SIGNIFICANT, FLAG_E_NEGATIVE}, {0, 1, FLAG_W_SIGNIFICANT, FLAG_W_NEGATIVE},
    };
    // Every row of a stripe (rows 3 and 4 reach across a stripe boundary),
    // and the block's edges, whose neighbours are border cells.
    struct Place {
        int32_t row, column;
    };
    const Place places[] = {{3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}, {0, 0}, {11, 4}, {0, 4}, {11, 0}};
    for (const Place& at : places) {
        for (uint32_t negative : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "row " << at.row << " column " << at.column << " negative "
                                            << negative);
            PrepareBlock(workspace, 5, 12);
            MarkSignificant(workspace, at.row, at.column, negative);
            for (int32_t j = -1; j <= 12; ++j) {
                for (int32_t i = -1; i <= 5; ++i) {
                    uint32_t expected = 0;
                    for (const Neighbour& n : around)
                        if (at.row + n.dj == j && at.column + n.di == i)
                            expected = n.bits | (negative != 0 ? n.negative : 0);
                    EXPECT_EQ(FlagAt(workspace, j, i), expected) << "cell " << j << "," << i;
                }
            }
        }
    }
}

// The one-sweep load of a reversible block gives the cells and flags of
// PrepareBlock and LoadMagnitudes, over flags left by an earlier block:
// widths around the four-column step, short last stripes, and the extreme
// samples whose shifted value wraps (INT32_MIN saturates).
TEST(CodingPasses, ShiftedLoadMatchesPrepareAndLoad)
{
    struct Size {
        int32_t width, height;
    };
    const Size sizes[] = {{1, 1}, {3, 4}, {4, 4}, {5, 7}, {8, 9}, {13, 16}, {64, 64}, {1024, 4}, {4, 1024}, {7, 2}};
    std::mt19937 random(5);
    Tier1Context fast_context;
    Tier1Context plain_context;
    BlockWorkspace& fast = fast_context.workspace;
    BlockWorkspace& plain = plain_context.workspace;
    for (const Size& size : sizes) {
        for (int32_t shift : {0, 6}) {
            SCOPED_TRACE(testing::Message() << size.width << " x " << size.height << " shift " << shift);
            const int32_t stride = size.width + 3;  // a plane wider than the block
            std::vector<int32_t> samples(static_cast<size_t>(stride) * size.height);
            for (int32_t& v : samples) v = static_cast<int32_t>(random()) >> (random() % 32);
            samples[0] = INT32_MIN;
            // The last sample of the block shifts to INT32_MIN.
            samples[static_cast<size_t>(size.height - 1) * stride + size.width - 1] =
                static_cast<int32_t>(0x80000000u >> shift);
            for (StripeColumn& column : fast.columns) column.flags = ~uint64_t{0};
            const uint32_t all = LoadShiftedBlock(fast, size.width, size.height, samples.data(), stride, shift);
            PrepareBlock(plain, size.width, size.height);
            const uint32_t expected = LoadMagnitudes(plain, samples.data(), stride, [shift](int32_t v) {
                return static_cast<int32_t>(static_cast<uint32_t>(v) << shift);
            });
            EXPECT_EQ(all, expected);
            ASSERT_EQ(fast.stride, plain.stride);
            ASSERT_EQ(fast.stripes, plain.stripes);
            for (int32_t k = 0; k < StripeColumns(size.width, size.height); ++k) {
                ASSERT_EQ(fast.columns[k].flags, plain.columns[k].flags) << "record " << k;
                // The cells of the block's own rows; border records have none.
                const int32_t stripe = k / plain.stride - 1;
                const int32_t i = k % plain.stride - 1;
                if (stripe < 0 || stripe >= plain.stripes || i < 0 || i >= size.width) continue;
                for (int32_t r = 0; r < STRIPE_HEIGHT && stripe * STRIPE_HEIGHT + r < size.height; ++r)
                    ASSERT_EQ(fast.columns[k].cells[r], plain.columns[k].cells[r]) << "record " << k << " row " << r;
            }
        }
    }
}

TEST(CodingPasses, RowsBelowTheBlockAreMarkedOutside)
{
    Tier1Context tier1;
    BlockWorkspace& workspace = tier1.workspace;
    PrepareBlock(workspace, 3, 6);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(FlagAt(workspace, 5, i), 0u);
        EXPECT_EQ(FlagAt(workspace, 6, i), FLAG_OUTSIDE);
        EXPECT_EQ(FlagAt(workspace, 7, i), FLAG_OUTSIDE);
    }
}

}  // namespace
}  // namespace korvax
