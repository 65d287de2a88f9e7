// The position-driven progression orders RPCL, PCRL and CPRL (ISO/IEC
// 15444-1 B.12.1.3-5): for each position of the tile on the reference grid,
// in increasing y then x, the precincts that start there.
//
// Only positions where some precinct starts are visited. Rows are the
// union of the precinct-row starts of the (component, resolution) pairs the
// scan tests; within a row, columns are the union of the precinct-column
// starts of the pairs whose precinct row starts on that row. So precincts
// of components with different sub-sampling factors are all reached.
//
// Each pair's next row start, and within a row each active pair's next
// column start, wait in a min-heap: a position costs only the pairs that
// start there (and a logarithm of the pair count), not a pass over every
// pair. With thousands of components, one of them with many small
// precincts, a pass over every pair at every position would cost the pair
// count for each byte of packet data.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/int_math.h"
#include "tier2/packet_orders.h"

namespace korvax {
namespace {

using Events = std::vector<PacketIteratorEvent>;

// Earliest position first; among equal positions the lower pair index.
bool Later(const PacketIteratorEvent& a, const PacketIteratorEvent& b)
{
    return a.position != b.position ? a.position > b.position : a.pair > b.pair;
}

void PushEvent(Events& heap, int64_t position, int32_t pair)
{
    heap.push_back(PacketIteratorEvent{position, pair});
    std::push_heap(heap.begin(), heap.end(), Later);
}

PacketIteratorEvent PopEvent(Events& heap)
{
    std::pop_heap(heap.begin(), heap.end(), Later);
    PacketIteratorEvent event = heap.back();
    heap.pop_back();
    return event;
}

PacketIteratorResolution& PairResolution(PacketIterator& it, int32_t pair)
{
    const PacketIteratorPair& p = it.scan_pairs[static_cast<size_t>(pair)];
    return it.components[static_cast<size_t>(p.component)].resolutions[static_cast<size_t>(p.resolution)];
}

// The first multiple of step above position (position below 2^31, step at
// most SATURATED_REFERENCE_SIZE).
int64_t NextMultiple(int64_t position, int64_t step) { return position + step - position % step; }


// The first precinct start at or after the tile's origin: the origin itself
// when it lies on the precinct grid or inside a precinct, else the next
// multiple of the step.
int64_t FirstStart(int32_t origin, int64_t step, int32_t partial)
{
    return origin % step == 0 || partial ? origin : NextMultiple(origin, step);
}

// Starts a scan: its pairs with precincts, component-major, each waiting for
// its first precinct row.
void StartScan(PacketIterator& it)
{
    const PacketIteratorScan& scan = it.scan;
    it.scan_pairs.clear();
    it.row_events.clear();
    it.column_events.clear();
    it.here.clear();
    it.here_next = 0;
    for (int32_t c = scan.component_begin; c < scan.component_end; ++c) {
        const PacketIteratorComponent& comp = it.components[static_cast<size_t>(c)];
        int32_t end = MinInt(scan.resolution_end, comp.num_resolutions);
        for (int32_t r = scan.resolution_begin; r < end; ++r) {
            const PacketIteratorResolution& res = comp.resolutions[static_cast<size_t>(r)];
            if (res.num_precincts == 0) continue;
            int64_t y = FirstStart(it.tile_y0, res.step_y, res.partial_first_row);
            if (y >= it.tile_y1) continue;
            int32_t pair = static_cast<int32_t>(it.scan_pairs.size());
            it.scan_pairs.push_back(PacketIteratorPair{c, r});
            PushEvent(it.row_events, y, pair);
        }
    }
}

// The vertical half of the precinct test for the pairs whose precinct row
// starts at the next row: each gets its row index and waits for its first
// column; every one waits for its next row.
bool EnterNextRow(PacketIterator& it)
{
    if (it.row_events.empty()) return false;
    const int64_t y = it.row_events.front().position;
    it.y = static_cast<int32_t>(y);
    it.x = it.tile_x0;
    while (!it.row_events.empty() && it.row_events.front().position == y) {
        const int32_t pair = PopEvent(it.row_events).pair;
        PacketIteratorResolution& res = PairResolution(it, pair);
        const int64_t next = NextMultiple(y, res.step_y);
        if (next < it.tile_y1) PushEvent(it.row_events, next, pair);
        int32_t row = FloorDivPow2(CeilDivBy(it.y, res.scale_y), res.precinct_height_exp) - res.first_row;
        if (row < 0 || row >= res.precincts_high) continue;
        res.row = row;
        int64_t x = FirstStart(it.tile_x0, res.step_x, res.partial_first_column);
        if (x < it.tile_x1) PushEvent(it.column_events, x, pair);
    }
    return true;
}

// The pairs whose precinct column starts at the row's next column, in scan
// order; each then waits for its next column.
bool EnterNextColumn(PacketIterator& it)
{
    if (it.column_events.empty()) return false;
    const int64_t x = it.column_events.front().position;
    it.x = static_cast<int32_t>(x);
    it.here.clear();
    it.here_next = 0;
    while (!it.column_events.empty() && it.column_events.front().position == x)
        it.here.push_back(PopEvent(it.column_events).pair);
    // Popped in pair order already: equal positions pop by pair index.
    for (int32_t pair : it.here) {
        const int64_t next = NextMultiple(x, PairResolution(it, pair).step_x);
        if (next < it.tile_x1) PushEvent(it.column_events, next, pair);
    }
    return true;
}

// Moves to the scan's next precinct: the next pair at this position, else
// the next column, else the next row; false once the tile is passed.
bool NextScanPrecinct(PacketIterator& it)
{
    for (;;) {
        while (it.here_next < static_cast<int32_t>(it.here.size())) {
            const int32_t pair = it.here[static_cast<size_t>(it.here_next++)];
            const PacketIteratorResolution& res = PairResolution(it, pair);
            int32_t column = FloorDivPow2(CeilDivBy(it.x, res.scale_x), res.precinct_width_exp) - res.first_column;
            if (column < 0 || column >= res.precincts_wide) continue;
            it.component = it.scan_pairs[static_cast<size_t>(pair)].component;
            it.resolution = it.scan_pairs[static_cast<size_t>(pair)].resolution;
            it.precinct = res.row * res.precincts_wide + column;
            return true;
        }
        if (EnterNextColumn(it)) continue;
        if (!EnterNextRow(it)) return false;
    }
}

// Moves the scan to its next outer value; false after the last.
using NextScanFn = bool (*)(PacketIterator&);

bool NextResolutionScan(PacketIterator& it)
{
    it.scan.resolution_end = ++it.scan.resolution_begin + 1;
    return it.scan.resolution_begin < it.resolution_end;
}

bool NextComponentScan(PacketIterator& it)
{
    it.scan.component_end = ++it.scan.component_begin + 1;
    return it.scan.component_begin < it.component_end;
}

bool NoNextScan(PacketIterator&) { return false; }

// Every layer of a precinct in turn, then the scan's next precinct, then
// the next scan.
int32_t NextPositionPacket(PacketIterator& it, const PacketIteratorScan& first_scan,
                           NextScanFn next_scan)
{
    if (it.first) {
        it.first = 0;
        if (it.tile_x0 >= it.tile_x1 || it.tile_y0 >= it.tile_y1) return FinishIterator(it);
        it.scan = first_scan;
        StartScan(it);
    } else if (++it.layer < it.layer_end) {
        return 1;
    }
    for (;;) {
        if (NextScanPrecinct(it)) {
            it.layer = 0;
            return 1;
        }
        if (!next_scan(it)) return FinishIterator(it);
        StartScan(it);
    }
}

}  // namespace

// Resolution outermost; each scan tests that resolution of every component.
int32_t NextPacketRpcl(PacketIterator& it)
{
    PacketIteratorScan scan{it.component_start, it.component_end, it.resolution_start,
                            it.resolution_start + 1};
    return NextPositionPacket(it, scan, NextResolutionScan);
}

// One scan over everything: at each position, component, then resolution.
int32_t NextPacketPcrl(PacketIterator& it)
{
    PacketIteratorScan scan{it.component_start, it.component_end, it.resolution_start,
                            it.resolution_end};
    return NextPositionPacket(it, scan, NoNextScan);
}

// Component outermost; each scan tests every resolution of that component.
int32_t NextPacketCprl(PacketIterator& it)
{
    PacketIteratorScan scan{it.component_start, it.component_start + 1, it.resolution_start,
                            it.resolution_end};
    return NextPositionPacket(it, scan, NextComponentScan);
}

}  // namespace korvax
