// Tag trees: construction (node counts, parent links), value propagation,
// the bits of B.10.2 against rising thresholds, the decoder's mirror of
// them, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/escape.h"
#include "tier2/bit_stream.h"
#include "tier2/tag_tree.h"

namespace korvax {
namespace {

// The bits that body writes into the header bit stream, as '0' and '1'.
template <typename Body>
std::string BitsWrittenBy(BitStream& bits, Body&& body)
{
    // Room for 8192 bytes, far more than the short bodies here write.
    std::vector<uint8_t> buffer(8192);
    BitStreamStartWriting(bits, buffer.data(), static_cast<int32_t>(buffer.size()));
    body();
    // The flush fills the last byte, so without a marker the body's own trailing zeros could not
    // be told from the filling.
    BitStreamPutBit(bits, 1);  // marks where the body's bits end
    BitStreamFlush(bits);
    std::string written;
    uint8_t previous = 0;
    for (int32_t i = 0; i < BitStreamBytesUsed(bits); ++i) {
        uint8_t byte = buffer[static_cast<size_t>(i)];
        // After a byte of 0xFF the next byte carries only seven bits, its top bit being a stuffed
        // zero. That bit is not part of what the body wrote, so the walk starts at bit 6 there.
        for (int32_t b = previous == 0xFF ? 6 : 7; b >= 0; --b)
            written += static_cast<char>('0' + ((byte >> b) & 1));
        previous = byte;
    }
    // Cuts the marker and the filling after it. A body that wrote 01 gives 01100000, whose last 1
    // is at index 2, which leaves 01; a body that wrote nothing gives 10000000 and leaves an empty
    // string.
    written.erase(written.find_last_of('1'));
    return written;
}

// Each level halves both sides, rounding up, until a single node is left. So 5 x 5 goes on to 3 x
// 3, 2 x 2 and 1 x 1, and 9 x 1 runs through 9, 5, 3, 2 and 1. The sums in the table spell out
// these levels, and a grid with a zero side has no nodes, not even a root.
TEST(TagTree, NodeCountsFollowTheHalvedLevels)
{
    const struct {
        int32_t wide, high, nodes;
    } cases[] = {
        {1, 1, 1},
        {3, 2, 6 + 2 + 1},
        {5, 5, 25 + 9 + 4 + 1},
        {2, 1, 2 + 1},
        {1, 7, 7 + 4 + 2 + 1},
        {8, 8, 64 + 16 + 4 + 1},
        {9, 1, 9 + 5 + 3 + 2 + 1},
        {0, 5, 0},
        {5, 0, 0},
        {0, 0, 0},
    };
    for (const auto& tc : cases) {
        TagTree tree = TagTreeCreate(tc.wide, tc.high);
        EXPECT_EQ(tree.num_nodes, tc.nodes) << tc.wide << " x " << tc.high;
        EXPECT_EQ(tree.nodes.size(), static_cast<size_t>(tc.nodes)) << tc.wide << " x " << tc.high;
        TagTreeDestroy(tree);
    }
}

// Nodes are numbered level by level, each level row by row, and a node at column c, row r has its
// parent at c / 2, r / 2 of the next level. Leaf 5 of the 3 x 2 grid is at column 2, row 1, so its
// parent is at column 1, row 0 of the level starting at 6, which is node 7.
TEST(TagTree, NeighbouringLeavesShareTheirParents)
{
    TagTree tree = TagTreeCreate(3, 2);  // levels 3 x 2 (nodes 0-5), 2 x 1 (6, 7), root 8
    const int32_t parent[9] = {6, 6, 7, 6, 6, 7, 8, 8, -1};
    for (int32_t n = 0; n < 9; ++n)
        EXPECT_EQ(tree.nodes[static_cast<size_t>(n)].parent, parent[n]) << n;
    TagTreeDestroy(tree);

    // Leaf 24 is at (4, 4). Its parent (2, 2) in the 3 x 3 level starting at 25 is 25 + 2 * 3 + 2
    // = 33, and the next, (1, 1) in the 2 x 2 level starting at 34, is 34 + 2 + 1 = 37.
    tree = TagTreeCreate(5, 5);  // leaf 24, the corner, goes up alone: 24 -> 33 -> 37 -> 38
    EXPECT_EQ(tree.nodes[24].parent, 33);
    EXPECT_EQ(tree.nodes[33].parent, 37);
    EXPECT_EQ(tree.nodes[37].parent, 38);
    EXPECT_EQ(tree.nodes[38].parent, -1);
}

// After every leaf has its value, each node of level k at column c, row r
// holds the minimum of the leaves (x, y) with x >> k = c and y >> k = r.
TEST(TagTree, EveryNodeHoldsTheMinimumOfTheLeavesBelowIt)
{
    // The fixed seed repeats the same trials on each run, so a failing one can be reproduced.
    std::mt19937 rng(11);
    for (int32_t trial = 0; trial < 200; ++trial) {
        // Sides from 1 to 19 bring in single rows and columns and odd sides, where nodes at the
        // right or bottom edge have fewer than four children.
        int32_t wide = static_cast<int32_t>(rng() % 19) + 1;
        int32_t high = static_cast<int32_t>(rng() % 19) + 1;
        TagTree tree = TagTreeCreate(wide, high);
        std::vector<int32_t> leaves(static_cast<size_t>(wide * high));
        for (int32_t& v : leaves) v = static_cast<int32_t>(rng() % 50);
        for (size_t i = 0; i < leaves.size(); ++i)
            TagTreeSetValue(tree, static_cast<int32_t>(i), leaves[i]);

        // Index of the first node of level k; w and h are that level's sides.
        size_t level_start = 0;
        int32_t w = wide, h = high;
        for (int32_t k = 0;; ++k) {
            for (int32_t r = 0; r < h; ++r)
                for (int32_t c = 0; c < w; ++c) {
                    // The minimum is searched directly over the grid, without the parent links, so
                    // a wrong link cannot hide itself. Each node covers at least one leaf, so
                    // INT32_MAX does not remain as the expected value.
                    int32_t expected = INT32_MAX;
                    for (int32_t y = 0; y < high; ++y)
                        for (int32_t x = 0; x < wide; ++x)
                            if ((x >> k) == c && (y >> k) == r)
                                expected =
                                    std::min(expected, leaves[static_cast<size_t>(y * wide + x)]);
                    ASSERT_EQ(tree.nodes[level_start + static_cast<size_t>(r * w + c)].value,
                              expected)
                        << wide << " x " << high << ", level " << k << ", node (" << c << ", " << r
                        << ")";
                }
            level_start += static_cast<size_t>(w * h);
            // The root is the level with one node. A 1 x 1 grid stops here at k = 0, its leaf
            // being its root.
            if (w * h == 1) break;
            w = (w + 1) / 2;
            h = (h + 1) / 2;
        }
        // The levels walked must account for the whole node array, with nothing left over after
        // the root.
        ASSERT_EQ(level_start, tree.nodes.size());
        TagTreeDestroy(tree);
    }
}

// Setting a leaf carries a smaller value up towards the root, and a larger one is ignored. A tree
// that is to take new values therefore has to be reset first.
TEST(TagTree, SetValueOnlyLowers)
{
    TagTree tree = TagTreeCreate(2, 1);  // leaves 0, 1 under root 2
    TagTreeSetValue(tree, 0, 2);
    TagTreeSetValue(tree, 1, 5);
    EXPECT_EQ(tree.nodes[2].value, 2);
    TagTreeSetValue(tree, 0, 4);  // not below 2: nothing changes
    EXPECT_EQ(tree.nodes[0].value, 2);
    EXPECT_EQ(tree.nodes[2].value, 2);
    // 1 is below both the 5 of leaf 1 and the 2 of the root, so both change.
    TagTreeSetValue(tree, 1, 1);
    EXPECT_EQ(tree.nodes[1].value, 1);
    EXPECT_EQ(tree.nodes[2].value, 1);
    TagTreeReset(tree);
    for (const TagTreeNode& n : tree.nodes) {
        EXPECT_EQ(n.value, TAG_TREE_RESET_VALUE);
        EXPECT_EQ(n.low, 0);
        EXPECT_EQ(n.known, 0);
    }
}

// The tree remembers between calls what has already been written, while each BitsWrittenBy starts
// a fresh buffer. Each expected string is thus only what that one call adds. A 0 raises a node's
// lower bound by one, and a 1 says that the bound is the value.
TEST(TagTree, EncodingWritesEachValueOnceAcrossRisingThresholds)
{
    BitStream bits;
    TagTree one = TagTreeCreate(1, 1);
    TagTreeSetValue(one, 0, 0);
    EXPECT_EQ(BitsWrittenBy(bits, [&] { TagTreeEncode(bits, one, 0, 1); }), "1");
    EXPECT_EQ(BitsWrittenBy(bits, [&] { TagTreeEncode(bits, one, 0, 2); }), "") << "a known node costs nothing";

    // Without the reset the value 0 would stay, since 2 is not lower, and the node would still
    // count as known.
    TagTreeReset(one);
    TagTreeSetValue(one, 0, 2);
    EXPECT_EQ(BitsWrittenBy(bits, [&] { TagTreeEncode(bits, one, 0, 1); }), "0");
    EXPECT_EQ(BitsWrittenBy(bits, [&] { TagTreeEncode(bits, one, 0, 1); }), "") << "the bound already reached";
    // The bound stands at 1 from the first call. A 0 lifts it to 2, and the 1 then confirms the
    // value 2, which is below the threshold 3.
    EXPECT_EQ(BitsWrittenBy(bits, [&] { TagTreeEncode(bits, one, 0, 3); }), "01")
        << "the earlier 0 not repeated";

    TagTree two = TagTreeCreate(2, 1);
    TagTreeSetValue(two, 0, 3);
    TagTreeSetValue(two, 1, 1);  // root 1
    // The root comes first: 0 lifts its bound to 1, and 1 confirms it. Leaf 0 starts from that 1
    // and needs two zeros to reach 3, then its own 1.
    EXPECT_EQ(BitsWrittenBy(bits, [&] { TagTreeEncode(bits, two, 0, TAG_TREE_RESET_VALUE); }),
              "01"
              "001");
    // The root is known; leaf 1 starts from the root's value and is reached at once.
    EXPECT_EQ(BitsWrittenBy(bits, [&] { TagTreeEncode(bits, two, 1, TAG_TREE_RESET_VALUE); }), "1");
}

// One 0 read at the root says that the minimum is at least 1. The nodes below take over that
// bound, which already meets the threshold, so no further bits are read for them. The answer is 0
// because the leaf's value is not below 1, and the values stay at the reset value because none has
// been confirmed.
TEST(TagTree, DecodingABitZeroAfterResetRaisesTheWholePath)
{
    BitStream bits;
    TagTree tree = TagTreeCreate(3, 2);
    const uint8_t zero = 0x00;
    BitStreamStartReading(bits, &zero, 1);
    EXPECT_EQ(TagTreeDecode(bits, tree, 4, 1), 0);
    for (size_t n : {size_t{4}, size_t{6}, size_t{8}}) {
        EXPECT_EQ(tree.nodes[n].low, 1) << "node " << n;
        EXPECT_EQ(tree.nodes[n].value, TAG_TREE_RESET_VALUE) << "node " << n;
    }
    EXPECT_EQ(tree.nodes[5].low, 0) << "off the path";
    // Aligning gives up the rest of the byte that was begun, so the single bit counts as one whole
    // byte.
    BitStreamAlignInput(bits);
    EXPECT_EQ(BitStreamBytesUsed(bits), 1);
}

// Random grids and values coded over random rising thresholds, visiting the
// leaves in a random order at each threshold, as the packet coder does layer
// by layer; the decoder, given the same calls, answers each one as the
// values say and recovers every value below the last threshold.
TEST(TagTree, RandomTreesRoundTripOverRisingThresholds)
{
    BitStream bits;
    std::mt19937 rng(2024);
    // Ample: a 12 x 12 grid has 144 + 36 + 9 + 4 + 1 = 194 nodes, and a value of at most 11 takes
    // at most 12 bits per node.
    std::vector<uint8_t> buffer(1 << 16);
    for (int32_t trial = 0; trial < 300; ++trial) {
        int32_t wide = static_cast<int32_t>(rng() % 12) + 1;
        int32_t high = static_cast<int32_t>(rng() % 12) + 1;
        int32_t num_leaves = wide * high;
        int32_t max_value = static_cast<int32_t>(rng() % 12);
        std::vector<int32_t> values(static_cast<size_t>(num_leaves));
        for (int32_t& v : values)
            v = static_cast<int32_t>(rng() % static_cast<uint32_t>(max_value + 1));
        // The calls are recorded first, so that encoder and decoder run through exactly the same
        // sequence. The decoder can follow the bits only if leaves and thresholds come in the
        // encoder's order.
        struct Call {
            int32_t leaf, threshold;
        };
        std::vector<Call> calls;
        int32_t threshold = 0;
        for (int32_t step = static_cast<int32_t>(rng() % 6) + 1; step > 0; --step) {
            // A first threshold of 0 is possible too; no value is below it, so the expected answer
            // is 0.
            threshold += static_cast<int32_t>(rng() % 4);  // may stay the same
            std::vector<int32_t> order(static_cast<size_t>(num_leaves));
            for (int32_t i = 0; i < num_leaves; ++i) order[static_cast<size_t>(i)] = i;
            std::shuffle(order.begin(), order.end(), rng);
            // About a quarter of the leaves are left out at each step, so that some jump over
            // several thresholds at once or are not coded at all.
            for (int32_t leaf : order)
                if (rng() % 4 != 0) calls.push_back({leaf, threshold});
        }
        // Half of the trials end by coding one leaf to its full value, whatever the thresholds
        // before.
        if (rng() % 2 == 0)
            calls.push_back({static_cast<int32_t>(rng() % static_cast<uint32_t>(num_leaves)),
                             TAG_TREE_RESET_VALUE});

        TagTree encoder = TagTreeCreate(wide, high);
        for (int32_t i = 0; i < num_leaves; ++i)
            TagTreeSetValue(encoder, i, values[static_cast<size_t>(i)]);
        BitStreamStartWriting(bits, buffer.data(), static_cast<int32_t>(buffer.size()));
        BitStreamPutBit(bits, 1);  // a header has at least one bit
        for (const Call& c : calls) TagTreeEncode(bits, encoder, c.leaf, c.threshold);
        BitStreamFlush(bits);
        int32_t length = BitStreamBytesUsed(bits);

        TagTree decoder = TagTreeCreate(wide, high);
        BitStreamStartReading(bits, buffer.data(), length);
        // Takes off the leading bit put in by the writer, so that the tree's bits start at the
        // same place.
        ASSERT_EQ(BitStreamGetBit(bits), 1);
        // -1 marks a leaf that was not asked about. No value is below it, so the final check
        // passes over that leaf.
        std::vector<int32_t> last(static_cast<size_t>(num_leaves), -1);
        for (const Call& c : calls) {
            // The comparison is strict: a value of 3 gives 0 at threshold 3 and 1 at threshold 4.
            int32_t below = values[static_cast<size_t>(c.leaf)] < c.threshold ? 1 : 0;
            ASSERT_EQ(TagTreeDecode(bits, decoder, c.leaf, c.threshold), below)
                << "trial " << trial << ", leaf " << c.leaf << ", threshold " << c.threshold;
            last[static_cast<size_t>(c.leaf)] =
                std::max(last[static_cast<size_t>(c.leaf)], c.threshold);
        }
        // Equal lengths show that the decoder used up the encoder's bytes, neither stopping early
        // nor reading past them.
        BitStreamAlignInput(bits);
        ASSERT_EQ(BitStreamBytesUsed(bits), length) << "trial " << trial;
        for (size_t i = 0; i < values.size(); ++i) {
            // A leaf coded only up to a threshold at or below its value has just a lower bound in
            // the decoder, so its value is not compared. Leaves come first in the node array, so
            // leaf i is node i.
            if (values[i] < last[i]) {
                ASSERT_EQ(decoder.nodes[i].value, values[i]) << "trial " << trial;
            }
        }
        TagTreeDestroy(encoder);
        TagTreeDestroy(decoder);
    }
}

TEST(TagTree, ATreeWithoutLeavesHasNothingToIndex)
{
    BitStream bits;
    // The zero side decides even next to INT32_MAX: the result is an empty tree, not a refusal for
    // size.
    for (auto [wide, high] :
         {std::pair{0, 4}, std::pair{4, 0}, std::pair{0, 0}, std::pair{0, INT32_MAX}}) {
        TagTree tree = TagTreeCreate(wide, high);
        EXPECT_EQ(tree.num_nodes, 0);
        EXPECT_TRUE(tree.nodes.empty());
        TagTreeReset(tree);
        EXPECT_FALSE(RunArmed([&] { TagTreeSetValue(tree, 0, 1); }));
        EXPECT_FALSE(RunArmed([&] { TagTreeEncode(bits, tree, 0, 1); }));
        EXPECT_FALSE(RunArmed([&] { TagTreeDecode(bits, tree, 0, 1); }));
        TagTreeDestroy(tree);
    }
}

TEST(TagTree, LeavesOutsideTheGridAreRefused)
{
    BitStream bits;
    TagTree tree = TagTreeCreate(3, 2);
    std::vector<uint8_t> buffer(16);
    BitStreamStartWriting(bits, buffer.data(), 16);
    // 6 and 8 are real nodes of this tree, an inner one and the root, but not leaves. The limit is
    // therefore the grid's 6 leaves, not its 9 nodes.
    for (int32_t leaf : {-1, 6, 8, INT32_MAX, INT32_MIN}) {
        EXPECT_FALSE(RunArmed([&] { TagTreeSetValue(tree, leaf, 0); })) << leaf;
        EXPECT_FALSE(RunArmed([&] { TagTreeEncode(bits, tree, leaf, 1); })) << leaf;
        EXPECT_FALSE(RunArmed([&] { TagTreeDecode(bits, tree, leaf, 1); })) << leaf;
    }
    // The last leaf is accepted, which pins the limit from the other side.
    EXPECT_TRUE(RunArmed([&] { TagTreeSetValue(tree, 5, 0); }));
}

// Refused before anything is allocated: a side of 2^30 + 1 needs 32 levels,
// more than the coders' path buffer; 2^16 x 2^16 needs more than 2^31 nodes.
TEST(TagTree, GridsThatCannotBeBuiltAreRefused)
{
    // Halving with rounding up takes 2^30 + 1 to 2^29 + 1 and so on down to 2 and then 1, which
    // makes 32 levels.
    const int32_t past_depth = (1 << 30) + 1;
    const struct {
        int32_t wide, high;
    } cases[] = {
        {-1, 3}, {3, -1}, {past_depth, 1}, {1, past_depth}, {INT32_MAX, 1}, {65536, 65536},
    };
    for (const auto& tc : cases)
        EXPECT_FALSE(RunArmed([&] { TagTreeCreate(tc.wide, tc.high); }))
            << tc.wide << " x " << tc.high;
}

}  // namespace
}  // namespace korvax
