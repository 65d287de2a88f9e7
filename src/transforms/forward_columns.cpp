// The forward 5/3 column pass by rows.
#include "transforms/forward_columns.h"

#include <algorithm>
#include <cstddef>

#include "common/escape.h"
#include "transforms/lifting.h"

namespace korvax {
namespace {

// A push brings row q + 2, which lets the high-pass row at q + 1 be predicted and then the
// low-pass row at q be updated from q - 1 and q + 1. These four rows must be held together; the
// next push overwrites q - 1.
constexpr int32_t RING_ROWS = 4;

// With odd 1, row 0 is high-pass row 0 and row 1 is low-pass row 0; with odd 0 it is the other way
// round.
int32_t LowPosition(const ForwardColumns53& c, int32_t k) { return 2 * k + c.odd; }
int32_t HighPosition(const ForwardColumns53& c, int32_t j) { return 2 * j + 1 - c.odd; }

int32_t* Slot(ForwardColumns53& c, int32_t position)
{
    return c.ring.data() + static_cast<size_t>(position & (RING_ROWS - 1)) * static_cast<size_t>(c.width);
}

bool CanPredict(const ForwardColumns53& c, int32_t j)
{
    if (j >= c.high_count) return false;
    int32_t last = HighPosition(c, j);
    // The lower neighbour is clamped at the bottom edge: of 4 rows with odd 0, high-pass row 0
    // waits for row 2, but high-pass row 1 (row 3) uses row 2 twice and needs no later row.
    if (c.low_count > 0) last = std::max(last, LowPosition(c, std::min(j - c.odd + 1, c.low_count - 1)));
    return c.received > last;
}

// High-pass row j: x - ((a + b) >> 1) with its low-pass neighbours (the
// edges mirrored), or a lone sample doubled.
int32_t* Predict(ForwardColumns53& c, int32_t j)
{
    int32_t* h = Slot(c, HighPosition(c, j));
    if (c.low_count == 0) {
        for (int32_t x = 0; x < c.width; ++x) h[x] = SaturateInt32(int64_t{h[x]} * 2);
        return h;
    }
    const int32_t* a = Slot(c, LowPosition(c, lifting::ClampIndex(j - c.odd, c.low_count)));
    const int32_t* b = Slot(c, LowPosition(c, lifting::ClampIndex(j - c.odd + 1, c.low_count)));
    for (int32_t x = 0; x < c.width; ++x)
        h[x] = SaturateInt32(int64_t{h[x]} - ((int64_t{a[x]} + b[x]) >> 1));
    return h;
}

bool CanUpdate(const ForwardColumns53& c, int32_t k)
{
    if (k >= c.low_count || c.received <= LowPosition(c, k)) return false;
    // High-pass rows are predicted in order, so once next_high has passed the lower neighbour's
    // index, the upper one is done too.
    return c.high_count == 0 || c.next_high > std::min(k + c.odd, c.high_count - 1);
}

// Low-pass row k: x + ((a + b + 2) >> 2) with its predicted high-pass
// neighbours, into the next of the two update rows (the ring keeps the
// input, which the predictions still read).
int32_t* Update(ForwardColumns53& c, int32_t k, int32_t slot)
{
    const int32_t* s = Slot(c, LowPosition(c, k));
    int32_t* out = c.updated.data() + static_cast<size_t>(slot) * static_cast<size_t>(c.width);
    if (c.high_count == 0) {
        std::copy_n(s, c.width, out);
        return out;
    }
    const int32_t* a = Slot(c, HighPosition(c, lifting::ClampIndex(k + c.odd - 1, c.high_count)));
    const int32_t* b = Slot(c, HighPosition(c, lifting::ClampIndex(k + c.odd, c.high_count)));
    // The shift rounds down, also below zero: s = 10, a = -3, b = 0 gives 10 + (-1 >> 2) = 9.
    for (int32_t x = 0; x < c.width; ++x)
        out[x] = SaturateInt32(int64_t{s[x]} + ((int64_t{a[x]} + b[x] + 2) >> 2));
    return out;
}

}  // namespace

void StartForwardColumns53(ForwardColumns53& columns, int32_t width, int32_t height, int32_t odd)
{
    columns.width = std::max(width, 0);
    columns.height = std::max(height, 0);
    columns.odd = odd & 1;
    columns.low_count = lifting::LowCount(columns.height, columns.odd);
    columns.high_count = columns.height - columns.low_count;
    columns.received = 0;
    columns.next_low = 0;
    columns.next_high = 0;
    columns.ring.assign(static_cast<size_t>(RING_ROWS) * static_cast<size_t>(columns.width), 0);
    columns.updated.assign(2 * static_cast<size_t>(columns.width), 0);
}

int32_t PushForwardColumns53(ForwardColumns53& c, const int32_t* row, ColumnOutput (&out)[MOST_COLUMN_OUTPUTS])
{
    if (c.received >= c.height) TriggerEscape(Reason::INVALID_ARGUMENT, "a row below the wavelet region's last");
    std::copy_n(row, c.width, Slot(c, c.received));
    ++c.received;
    int32_t count = 0;
    int32_t update_slot = 0;
    // Runs until nothing more is ready, since a prediction can release an update and the next push
    // reuses the oldest slot.
    for (;;) {
        if (CanPredict(c, c.next_high)) {
            // This row lies in the ring and a later low-pass update reads it again, so a change
            // made through the pointer would reach that update.
            out[count++] = ColumnOutput{false, c.next_high, Predict(c, c.next_high)};
            ++c.next_high;
        } else if (CanUpdate(c, c.next_low)) {
            out[count++] = ColumnOutput{true, c.next_low, Update(c, c.next_low, update_slot)};
            // The last push can finish two low-pass rows, which need separate buffers: of 5 rows
            // with odd 0, row 4 gives high-pass row 1, then low-pass rows 1 and 2.
            update_slot ^= 1;
            ++c.next_low;
        } else {
            break;
        }
        if (count == MOST_COLUMN_OUTPUTS) TriggerEscape(Reason::INVALID_ARGUMENT, "more column rows than one push makes");
    }
    return count;
}

}  // namespace korvax
