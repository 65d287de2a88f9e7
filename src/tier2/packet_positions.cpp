// The position-driven progression orders RPCL, PCRL and CPRL (ISO/IEC
// 15444-1 B.12.1.3-5): for each position of the tile on the reference grid,
// in increasing y then x, the precincts that start there.
//
// Only positions where some precinct starts are visited. Rows are the
// union of the precinct-row starts of the (component, resolution) pairs the
// scan tests; within a row, columns are the union of the precinct-column
// starts of the pairs whose precinct row starts on that row. Each next row
// or column is the smallest next start over those pairs, so precincts of
// components with different sub-sampling factors are all reached, and
// every visited position but a row's first yields a packet.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/int_math.h"
#include "tier2/packet_orders.h"

namespace korvax {
namespace {

constexpr int64_t NO_POSITION = INT64_MAX;

template <typename Fn>
void ForEachScanPair(PacketIterator& it, Fn&& fn)
{
    const PacketIteratorScan& scan = it.scan;
    for (int32_t c = scan.component_begin; c < scan.component_end; ++c) {
        PacketIteratorComponent& comp = it.components[static_cast<size_t>(c)];
        int32_t end = MinInt(scan.resolution_end, comp.num_resolutions);
        for (int32_t r = scan.resolution_begin; r < end; ++r)
            fn(comp.resolutions[static_cast<size_t>(r)]);
    }
}

// Puts (component, resolution) before the scan's first pair.
void RewindPairs(PacketIterator& it)
{
    it.component = it.scan.component_begin;
    it.resolution = it.scan.resolution_begin - 1;
}

// Moves (component, resolution) to the scan's next pair, component-major;
// false past the last.
bool StepPair(PacketIterator& it)
{
    ++it.resolution;
    while (it.component < it.scan.component_end) {
        int32_t num_resolutions = it.components[static_cast<size_t>(it.component)].num_resolutions;
        if (it.resolution < MinInt(it.scan.resolution_end, num_resolutions)) return true;
        ++it.component;
        it.resolution = it.scan.resolution_begin;
    }
    return false;
}

// The first multiple of step above position (both below 2^31).
int64_t NextMultiple(int64_t position, int32_t step) { return position + step - position % step; }

// The vertical half of the precinct test at row y, for every pair: does a
// precinct row start here, and which one.
void EnterRow(PacketIterator& it, int32_t y)
{
    it.y = y;
    it.x = it.tile_x0;
    ForEachScanPair(it, [&](PacketIteratorResolution& res) {
        res.row_active = 0;
        if (res.num_precincts == 0) return;
        if (y % res.step_y != 0 && !(y == it.tile_y0 && res.partial_first_row)) return;
        int32_t row =
            FloorDivPow2(CeilDiv(y, res.scale_y), res.precinct_height_exp) - res.first_row;
        if (row < 0 || row >= res.precincts_high) return;
        res.row = row;
        res.row_active = 1;
    });
    RewindPairs(it);
}

// The horizontal half at column x; the precinct column, or -1.
int32_t ColumnAt(const PacketIterator& it, const PacketIteratorResolution& res, int32_t x)
{
    if (x % res.step_x != 0 && !(x == it.tile_x0 && res.partial_first_column)) return -1;
    int32_t column =
        FloorDivPow2(CeilDiv(x, res.scale_x), res.precinct_width_exp) - res.first_column;
    return column < res.precincts_wide ? column : -1;
}

int64_t NextRow(PacketIterator& it)
{
    int64_t next = NO_POSITION;
    ForEachScanPair(it, [&](const PacketIteratorResolution& res) {
        if (res.num_precincts > 0) next = std::min(next, NextMultiple(it.y, res.step_y));
    });
    return next;
}

int64_t NextColumn(PacketIterator& it)
{
    int64_t next = NO_POSITION;
    ForEachScanPair(it, [&](const PacketIteratorResolution& res) {
        if (res.row_active) next = std::min(next, NextMultiple(it.x, res.step_x));
    });
    return next;
}

// Moves to the scan's next precinct: the next pair at this position, else
// the next column, else the next row; false once the tile is passed.
bool NextScanPrecinct(PacketIterator& it)
{
    for (;;) {
        while (StepPair(it)) {
            const PacketIteratorResolution& res =
                it.components[static_cast<size_t>(it.component)]
                    .resolutions[static_cast<size_t>(it.resolution)];
            if (!res.row_active) continue;
            int32_t column = ColumnAt(it, res, it.x);
            if (column < 0) continue;
            it.precinct = res.row * res.precincts_wide + column;
            return true;
        }
        int64_t x = NextColumn(it);
        if (x < it.tile_x1) {
            it.x = static_cast<int32_t>(x);
            RewindPairs(it);
            continue;
        }
        int64_t y = NextRow(it);
        if (y >= it.tile_y1) return false;
        EnterRow(it, static_cast<int32_t>(y));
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
        EnterRow(it, it.tile_y0);
    } else if (++it.layer < it.layer_end) {
        return 1;
    }
    for (;;) {
        if (NextScanPrecinct(it)) {
            it.layer = 0;
            return 1;
        }
        if (!next_scan(it)) return FinishIterator(it);
        EnterRow(it, it.tile_y0);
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
