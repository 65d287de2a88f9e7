// Tag trees (ISO/IEC 15444-1 B.10.2): a grid of non-negative integers, one per
// code-block of a precinct, revealed progressively against rising thresholds
// through the packet-header bit stream.
#pragma once

#include <cstdint>
#include <vector>

namespace korvax {

// Every node's value after a reset; also the threshold that codes a leaf in full.
constexpr int32_t TAG_TREE_RESET_VALUE = 999;
// Levels a tree may have: the coders keep a leaf's path to the root in a
// buffer of this many nodes.
constexpr int32_t TAG_TREE_MAX_LEVELS = 31;

struct TagTreeNode {
    int32_t parent = -1;  // index of the node one level up; -1 for the root
    int32_t value = 0;  // encoder: minimum of the leaves below; decoder: decoded value or 999
    int32_t low = 0;  // lower bound of value established so far
    int32_t known = 0;  // encoder: the bit that marks value as reached has been written
};

// Nodes level by level, leaves first, the root last; within a level
// row-major. A grid without leaves is a valid, empty tree: no nodes, never
// coded.
struct TagTree {
    int32_t leaves_wide = 0;
    int32_t leaves_high = 0;
    int32_t num_nodes = 0;
    std::vector<TagTreeNode> nodes;
};

// Builds the levels and parent links and resets the tree. A grid deeper than
// TAG_TREE_MAX_LEVELS, or with a negative side, triggers the error escape.
TagTree TagTreeCreate(int32_t leaves_wide, int32_t leaves_high);
void TagTreeReset(TagTree& tree);
void TagTreeDestroy(TagTree& tree);
void TagTreeSetValue(TagTree& tree, int32_t leaf, int32_t value);
// Writes the bits telling whether the leaf's value is below the threshold.
void TagTreeEncode(TagTree& tree, int32_t leaf, int32_t threshold);
// Reads them; 1 if the leaf's decoded value is below the threshold, else 0.
int32_t TagTreeDecode(TagTree& tree, int32_t leaf, int32_t threshold);

}  // namespace korvax
