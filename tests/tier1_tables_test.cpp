// The tier-1 tables: entries of Tables D.1, D.3 and D.4 for telling flag
// words, the symmetries the standard's tables have, and the distortion
// tables at their ends.
#include "tier1/tables.h"

#include <gtest/gtest.h>

#include "tier1_lookup.h"

namespace korvax {
namespace {

using Tier1TableEntries = testing::Test;

// Known flag words are looked up in the four orientation columns, and one last word with unrelated
// bits set shows that those bits do not reach the lookup.
TEST_F(Tier1TableEntries, ZeroCodingContexts)
{
    struct Case {
        uint32_t flags;
        // The columns run LL, LH, HL, HH. The band records of the tile tree number HL as 1 and LH
        // as 2, so an orientation from there cannot index these columns unchanged.
        int32_t expected[TIER1_ORIENTATIONS];  // by tier-1 orientation
    };
    // W and E together give 9 in the first two columns, while HL reads them as a vertical pair and
    // gives 5. HH takes them as two non-diagonal neighbours and gives 3.
    const Case cases[] = {
        {0x0000, {1, 1, 1, 1}},  // nothing significant
        {FLAG_W_SIGNIFICANT | FLAG_E_SIGNIFICANT, {9, 9, 5, 3}},
        {FLAG_N_SIGNIFICANT | FLAG_S_SIGNIFICANT, {5, 5, 9, 3}},
        {FLAG_NE_SIGNIFICANT, {2, 2, 2, 4}},
        {FLAG_NE_SIGNIFICANT | FLAG_SW_SIGNIFICANT, {3, 3, 3, 7}},
        {FLAG_W_SIGNIFICANT, {6, 6, 4, 2}},
        {FLAG_W_SIGNIFICANT | FLAG_NW_SIGNIFICANT, {7, 7, 4, 5}},
        {FLAG_W_SIGNIFICANT | FLAG_N_SIGNIFICANT, {8, 8, 8, 3}},
        {FLAG_NE_SIGNIFICANT | FLAG_SE_SIGNIFICANT | FLAG_NW_SIGNIFICANT, {3, 3, 3, 9}},
        {0x00FF, {9, 9, 9, 9}},
    };
    for (const Case& c : cases)
        for (int32_t o = 0; o < TIER1_ORIENTATIONS; ++o)
            EXPECT_EQ(ZeroCodingContext(c.flags, o), c.expected[o]) << "flags " << c.flags << " orientation " << o;
    // Only the neighbour byte counts.
    EXPECT_EQ(ZeroCodingContext(FLAG_SIGNIFICANT | FLAG_VISITED | 0x0F00 | FLAG_NE_SIGNIFICANT, 0), 2);
}

// Exchanges the horizontal neighbours with the vertical ones (a transposed
// neighbourhood): W <-> N, E <-> S, NE <-> SW stay diagonal.
uint32_t Transpose(uint32_t f)
{
    // The diagonal bits are kept as they are. Transposing would exchange NE and SW, but the
    // contexts depend on how many diagonals are significant and not on which, so the result is the
    // same.
    uint32_t t = f & (FLAG_NE_SIGNIFICANT | FLAG_SE_SIGNIFICANT | FLAG_SW_SIGNIFICANT | FLAG_NW_SIGNIFICANT);
    if (f & FLAG_W_SIGNIFICANT) t |= FLAG_N_SIGNIFICANT;
    if (f & FLAG_N_SIGNIFICANT) t |= FLAG_W_SIGNIFICANT;
    if (f & FLAG_E_SIGNIFICANT) t |= FLAG_S_SIGNIFICANT;
    if (f & FLAG_S_SIGNIFICANT) t |= FLAG_E_SIGNIFICANT;
    return t;
}

TEST_F(Tier1TableEntries, ZeroCodingSymmetriesOfTableD1)
{
    // The eight neighbour bits make 256 words, so the loop covers every neighbourhood.
    for (uint32_t f = 0; f < 256; ++f) {
        // LL and LH share a column of Table D.1; HL is it transposed.
        EXPECT_EQ(ZeroCodingContext(f, 1), ZeroCodingContext(f, 0)) << f;
        // For example W and E in HL must equal N and S in LL, and both are 5 in the cases of the
        // test above.
        EXPECT_EQ(ZeroCodingContext(f, 2), ZeroCodingContext(Transpose(f), 0)) << f;
        // HH looks at diagonals and the sum of the others only.
        EXPECT_EQ(ZeroCodingContext(f, 3), ZeroCodingContext(Transpose(f), 3)) << f;
        // One more significant neighbour never lowers the context.
        for (uint32_t bit = 1; bit < 256; bit <<= 1)
            for (int32_t o = 0; o < TIER1_ORIENTATIONS; ++o)
                EXPECT_GE(ZeroCodingContext(f | bit, o), ZeroCodingContext(f, o)) << f << " " << bit << " " << o;
    }
}

TEST_F(Tier1TableEntries, SignContextsAndPredictions)
{
    struct Case {
        uint32_t flags;
        int32_t context;
        int32_t prediction;
    };
    // Context 14 means only the vertical pair contributes, 16 only the horizontal pair, 17 that
    // both agree and 15 that they disagree. The prediction follows the horizontal sign if there is
    // one: E positive with N negative gives 15 and 0, W negative with S positive gives 15 and 1.
    const Case cases[] = {
        {0x0000, 13, 0},
        {FLAG_W_SIGNIFICANT | FLAG_W_NEGATIVE | FLAG_E_SIGNIFICANT, 13, 0},  // opposite signs cancel
        {FLAG_N_SIGNIFICANT | FLAG_N_NEGATIVE, 14, 1},
        {FLAG_S_SIGNIFICANT, 14, 0},
        {FLAG_W_SIGNIFICANT | FLAG_W_NEGATIVE, 16, 1},
        {FLAG_E_SIGNIFICANT, 16, 0},
        {FLAG_W_SIGNIFICANT | FLAG_W_NEGATIVE | FLAG_N_SIGNIFICANT | FLAG_N_NEGATIVE, 17, 1},
        {FLAG_E_SIGNIFICANT | FLAG_S_SIGNIFICANT, 17, 0},
        {FLAG_E_SIGNIFICANT | FLAG_N_SIGNIFICANT | FLAG_N_NEGATIVE, 15, 0},
        {FLAG_W_SIGNIFICANT | FLAG_W_NEGATIVE | FLAG_S_SIGNIFICANT, 15, 1},
        // Diagonal neighbours do not take part.
        {0x000F | FLAG_SIGNIFICANT, 13, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SignContext(c.flags), c.context) << "flags " << c.flags;
        EXPECT_EQ(SignPrediction(c.flags), c.prediction) << "flags " << c.flags;
    }
}

TEST_F(Tier1TableEntries, FlippingEveryNeighbourSignFlipsOnlyThePrediction)
{
    // Pairs of significance bit and sign bit. The sign bit is set only along with its significance
    // bit, so the loop below builds no word with a sign on an insignificant neighbour.
    const uint32_t direct[4][2] = {{FLAG_N_SIGNIFICANT, FLAG_N_NEGATIVE},
                                   {FLAG_E_SIGNIFICANT, FLAG_E_NEGATIVE},
                                   {FLAG_S_SIGNIFICANT, FLAG_S_NEGATIVE},
                                   {FLAG_W_SIGNIFICANT, FLAG_W_NEGATIVE}};
    // Each direct neighbour: insignificant, positive or negative.
    for (int32_t code = 0; code < 81; ++code) {
        uint32_t f = 0;
        uint32_t flipped = 0;
        int32_t rest = code;
        for (const auto& [significant, negative] : direct) {
            const int32_t state = rest % 3;
            rest /= 3;
            if (state == 1) {
                f |= significant;
                flipped |= significant | negative;
            } else if (state == 2) {
                f |= significant | negative;
                flipped |= significant;
            }
        }
        EXPECT_EQ(SignContext(f), SignContext(flipped)) << f;
        // Context 13 also arises when opposite signs cancel, as in code 57 with E positive and W
        // negative. Its flipped word cancels too, so both predictions are 0 and the rule of
        // opposite predictions cannot hold.
        if (SignContext(f) == 13)
            EXPECT_EQ(SignPrediction(f), 0) << f;  // no sign information either way
        else
            EXPECT_EQ(SignPrediction(f), 1 - SignPrediction(flipped)) << f;
    }
}

// The first refinement tells an empty neighbourhood (10) from one with any significant neighbour
// (11). Once the refined flag is set the context is 12 whatever the neighbours are.
TEST_F(Tier1TableEntries, RefinementContexts)
{
    EXPECT_EQ(RefinementContext(0), 10);
    EXPECT_EQ(RefinementContext(FLAG_SIGNIFICANT), 10);
    for (uint32_t bit = 1; bit < 256; bit <<= 1) EXPECT_EQ(RefinementContext(FLAG_SIGNIFICANT | bit), 11) << bit;
    EXPECT_EQ(RefinementContext(FLAG_REFINED), 12);
    EXPECT_EQ(RefinementContext(FLAG_REFINED | 0x00FF), 12);
}

TEST_F(Tier1TableEntries, DistortionTableEnds)
{
    const Tier1Tables& t = TIER1_TABLES;
    // An index counts in 64ths, so 64 is 1.0, and 8192 stands for 1.0 in the entries. The values
    // fit a drop in squared error from t^2 to (t - 1.5)^2: at 64 that is 1 - 0.25 = 48/64, and up
    // to 48 it is not positive, hence 0.
    for (int32_t i = 0; i <= 48; ++i) EXPECT_EQ(t.significance_distortion[i], 0) << i;
    EXPECT_EQ(t.significance_distortion[64], 128 * 48);
    EXPECT_EQ(t.significance_distortion[127], 128 * 237);
    // These entries fit t^2 rounded to the nearest 64th. Index 5 gives 25/64 of a step and rounds
    // to 0, index 6 gives 36/64 and rounds to one step, 128.
    for (int32_t i = 0; i <= 5; ++i) EXPECT_EQ(t.significance_distortion_lowest[i], 0) << i;
    EXPECT_EQ(t.significance_distortion_lowest[6], 128);
    EXPECT_EQ(t.significance_distortion_lowest[64], 8192);
    EXPECT_EQ(t.significance_distortion_lowest[127], 128 * 252);
    EXPECT_EQ(t.refinement_distortion[0], 128 * 48);
    for (int32_t i = 64; i <= 80; ++i) EXPECT_EQ(t.refinement_distortion[i], 0) << i;
    EXPECT_EQ(t.refinement_distortion[127], 128 * 47);
    EXPECT_EQ(t.refinement_distortion_lowest[0], 8192);
    EXPECT_EQ(t.refinement_distortion_lowest[64], 0);
    EXPECT_EQ(t.refinement_distortion_lowest[127], 128 * 62);
    // Steps of 1/64 of the unit, never negative.
    for (int32_t i = 0; i < 128; ++i) {
        for (int32_t entry : {t.significance_distortion[i], t.significance_distortion_lowest[i],
                              t.refinement_distortion[i], t.refinement_distortion_lowest[i]}) {
            EXPECT_GE(entry, 0);
            EXPECT_EQ(entry % 128, 0);
        }
    }
}

TEST_F(Tier1TableEntries, DistortionLookupChoosesItsTableByBitPosition)
{
    const Tier1Tables& t = TIER1_TABLES;
    // The index is the seven bits that end at the tested position. Position 6 takes the low bits,
    // 85; position 9 first shifts right by 3 and gets 90.
    const int32_t magnitude = 0x2D5;  // 1011010101
    EXPECT_EQ(SignificanceDistortion(magnitude, 6), t.significance_distortion_lowest[magnitude & 0x7F]);
    EXPECT_EQ(SignificanceDistortion(magnitude, 9), t.significance_distortion[(magnitude >> 3) & 0x7F]);
    EXPECT_EQ(RefinementDistortion(magnitude, 6), t.refinement_distortion_lowest[magnitude & 0x7F]);
    EXPECT_EQ(RefinementDistortion(magnitude, 9), t.refinement_distortion[(magnitude >> 3) & 0x7F]);
    EXPECT_NE(SignificanceDistortion(magnitude, 6), SignificanceDistortion(magnitude, 7));
}

}  // namespace
}  // namespace korvax
