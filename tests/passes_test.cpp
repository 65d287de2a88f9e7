// The coding passes on small hand-made blocks, whose decisions are worked
// out by hand from Annex D: run-length mode, run positions, short stripes,
// orientation and sign contexts; and the neighbour marking.
#include "tier1/context.h"
#include "tier1/passes.h"

#include <gtest/gtest.h>

#include <vector>

#include "tier1/mq.h"
#include "tier1/tables.h"
#include "tier1_reference.h"

namespace korvax {
namespace {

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
    StoreValues(workspace);
    const BlockWorkspace& ws = workspace;
    return {ws.coefficients, ws.coefficients + width * height};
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
