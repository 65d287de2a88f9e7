// The progression orders behind PacketIteratorNext, and what they share.
#pragma once

#include <cstdint>

#include "tier2/packet_iterator.h"

namespace korvax {

// Layer-driven orders: loops over indices, precincts in index order.
int32_t NextPacketLrcp(PacketIterator& iterator);
int32_t NextPacketRlcp(PacketIterator& iterator);
// Position-driven orders: precincts in the order of their starts on the
// reference grid.
int32_t NextPacketRpcl(PacketIterator& iterator);
int32_t NextPacketPcrl(PacketIterator& iterator);
int32_t NextPacketCprl(PacketIterator& iterator);

// ceil(a / b) for a position a >= 0 and a reference-grid size b > 0.
inline int32_t CeilDivBy(int32_t a, int64_t b)
{
    return static_cast<int32_t>((static_cast<int64_t>(a) + b - 1) / b);
}

// Ends the sequence: this advance and every later one yield 0.
inline int32_t FinishIterator(PacketIterator& iterator)
{
    iterator.finished = 1;
    return 0;
}

}  // namespace korvax
