/*
 * Builds quad-trees over a grid of integers and codes the leaves against rising thresholds, each
 * node holding the minimum of its children. Nodes lie in one array, level after level, leaves
 * first in row-major order and the root last, linked by parent indexes. An encoder sets leaf
 * values after a reset and before coding; a decoder starts from the reset state and fills the
 * values in from the bits. Both sides keep their progress in the nodes between calls, so they must
 * make the same calls in the same order.
 */
#include "tier2/tag_tree.h"

#include <cstddef>

#include "common/escape.h"
#include "tier2/bit_stream.h"

namespace korvax {
namespace {

// A leaf index outside the grid (or any index of a tree without leaves) is
// refused, never followed into the node array.
void CheckLeaf(const TagTree& tree, int32_t leaf)
{
    // The product is taken in 64 bits because two 32-bit sides can overflow an int32_t.
    if (leaf < 0 || leaf >= static_cast<int64_t>(tree.leaves_wide) * tree.leaves_high)
        TriggerEscape(Reason::DAMAGED, "a tag-tree leaf outside its tree");
}

// The leaf and its ancestors up to the root, leaf first; returns the count.
int32_t CollectPath(const TagTree& tree, int32_t leaf, int32_t (&path)[TAG_TREE_MAX_LEVELS])
{
    CheckLeaf(tree, leaf);
    int32_t count = 0;
    for (int32_t node = leaf; node >= 0; node = tree.nodes[node].parent) path[count++] = node;
    return count;
}

}  // namespace

TagTree TagTreeCreate(int32_t leaves_wide, int32_t leaves_high)
{
    if (leaves_wide < 0 || leaves_high < 0) TriggerEscape(Reason::DAMAGED, "a tag tree of negative size");
    TagTree tree;
    tree.leaves_wide = leaves_wide;
    tree.leaves_high = leaves_high;
    if (leaves_wide == 0 || leaves_high == 0) return tree;  // no leaves: never coded

    int64_t widths[TAG_TREE_MAX_LEVELS + 1];
    int64_t heights[TAG_TREE_MAX_LEVELS + 1];
    int64_t total = 0;
    int32_t levels = 0;
    int64_t w = leaves_wide, h = leaves_high;
    for (;;) {
        if (levels == TAG_TREE_MAX_LEVELS)
            TriggerEscape(Reason::LIMIT, "a tag tree of more than 31 levels");  // deeper than the path buffer
        widths[levels] = w;
        heights[levels] = h;
        total += w * h;
        ++levels;
        if (w * h <= 1) break;
        // Rounding up gives an odd last column or row a parent too: 3 x 2 leaves make levels of 6,
        // 2 and 1 nodes.
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    if (total > INT32_MAX) TriggerEscape(Reason::LIMIT, "a tag tree of 2^31 nodes or more");
    tree.num_nodes = static_cast<int32_t>(total);
    tree.nodes.resize(static_cast<size_t>(total));

    // The node at column c, row r of level k has as parent the node at
    // column c / 2, row r / 2 of level k + 1.
    int64_t level_start = 0;
    for (int32_t k = 0; k + 1 < levels; ++k) {
        int64_t parent_start = level_start + widths[k] * heights[k];
        for (int64_t r = 0; r < heights[k]; ++r) {
            for (int64_t c = 0; c < widths[k]; ++c) {
                // In a 3 x 2 grid leaf 5 (column 2, row 1) gets parent 6 + 0 * 2 + 1 = 7, whose
                // own parent is the root, 8.
                tree.nodes[level_start + r * widths[k] + c].parent =
                    static_cast<int32_t>(parent_start + (r / 2) * widths[k + 1] + c / 2);
            }
        }
        level_start = parent_start;
    }
    tree.nodes[total - 1].parent = -1;
    TagTreeReset(tree);
    return tree;
}

void TagTreeReset(TagTree& tree)
{
    for (TagTreeNode& node : tree.nodes) {
        node.value = TAG_TREE_RESET_VALUE;
        node.low = 0;
        node.known = 0;
    }
}

void TagTreeDestroy(TagTree& tree)
{
    tree.nodes.clear();
    tree.nodes.shrink_to_fit();
    tree.num_nodes = 0;
    tree.leaves_wide = 0;
    tree.leaves_high = 0;
}

void TagTreeSetValue(TagTree& tree, int32_t leaf, int32_t value)
{
    CheckLeaf(tree, leaf);
    // The climb can stop at the first node already as small, since its ancestors are no larger.
    // Values only fall here; raising one takes a reset.
    for (int32_t node = leaf; node >= 0 && tree.nodes[node].value > value; node = tree.nodes[node].parent)
        tree.nodes[node].value = value;
}

void TagTreeEncode(BitStream& bits, TagTree& tree, int32_t leaf, int32_t threshold)
{
    int32_t path[TAG_TREE_MAX_LEVELS];
    int32_t count = CollectPath(tree, leaf, path);
    int32_t bound = 0;
    for (int32_t i = count - 1; i >= 0; --i) {
        TagTreeNode& node = tree.nodes[path[i]];
        // A child is never below its parent, so what the parent has ruled out needs no bits here.
        if (bound > node.low) node.low = bound;
        else bound = node.low;
        while (bound < threshold) {
            if (bound >= node.value) {
                // The closing 1 is sent once per node. With root 1, leaf 2 and threshold 3 the
                // bits are 0 1 for the root, then 0 1 for the leaf; a later call at threshold 4
                // writes nothing.
                if (!node.known) BitStreamPutBit(bits, 1);
                node.known = 1;
                break;
            }
            BitStreamPutBit(bits, 0);
            ++bound;
        }
        node.low = bound;
    }
}

int32_t TagTreeDecode(BitStream& bits, TagTree& tree, int32_t leaf, int32_t threshold)
{
    int32_t path[TAG_TREE_MAX_LEVELS];
    int32_t count = CollectPath(tree, leaf, path);
    int32_t bound = 0;
    for (int32_t i = count - 1; i >= 0; --i) {
        TagTreeNode& node = tree.nodes[path[i]];
        if (bound > node.low) node.low = bound;
        else bound = node.low;
        // A 1 bit sets the value to the bound, which ends the loop and keeps later calls from
        // reading more for this node.
        while (bound < threshold && bound < node.value) {
            if (BitStreamGetBit(bits)) node.value = bound;
            else ++bound;
        }
        node.low = bound;
    }
    return tree.nodes[leaf].value < threshold ? 1 : 0;
}

}  // namespace korvax
