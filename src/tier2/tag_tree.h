// Tag trees (ISO/IEC 15444-1 B.10.2): a grid of non-negative integers, one per
// code-block of a precinct, revealed progressively against rising thresholds
// through the packet-header bit stream.
#pragma once

#include <cstdint>

#include "common/tree.h"
#include "tier2/bit_stream.h"

namespace korvax {

// Builds the levels and parent links and resets the tree. A grid deeper than
// TAG_TREE_MAX_LEVELS, or with a negative side, triggers the error escape.
TagTree TagTreeCreate(int32_t leaves_wide, int32_t leaves_high);
void TagTreeReset(TagTree& tree);
void TagTreeDestroy(TagTree& tree);
void TagTreeSetValue(TagTree& tree, int32_t leaf, int32_t value);
// Writes the bits telling whether the leaf's value is below the threshold.
void TagTreeEncode(BitStream& bits, TagTree& tree, int32_t leaf, int32_t threshold);
// Reads them; 1 if the leaf's decoded value is below the threshold, else 0.
int32_t TagTreeDecode(BitStream& bits, TagTree& tree, int32_t leaf, int32_t threshold);

}  // namespace korvax
