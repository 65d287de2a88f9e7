// The forward 5/3 column pass of one level's region a row at a time, for
// encoders that never hold the region whole: input rows go in top to
// bottom, and each output row (a low-pass row once its update step has its
// two high-pass neighbours, a high-pass row once its predict step has its
// two low-pass neighbours) comes out as soon as it is final. Every output
// row holds the values the plane's column pass (ForwardDwt53) gives it: the
// same steps, the same edges (symmetric extension, a lone sample at an odd
// coordinate doubled), each step in 64 bits and saturated to 32 as the
// plane pass's wide form does (which its 32-bit form equals wherever it
// runs).
#pragma once

#include <cstdint>
#include <vector>

namespace korvax {

struct ForwardColumns53 {
    int32_t width = 0, height = 0;
    int32_t odd = 0;  // parity of the region's first row
    int32_t low_count = 0, high_count = 0;
    int32_t received = 0;  // input rows taken
    int32_t next_low = 0, next_high = 0;  // output rows given
    // The last four input rows by position (p % 4), high-pass rows
    // predicted in place; and the low-pass row being updated.
    std::vector<int32_t> ring;
    std::vector<int32_t> updated;
};

// Prepares the pass of a region width x height whose first row lies at a
// coordinate of parity odd.
void StartForwardColumns53(ForwardColumns53& columns, int32_t width, int32_t height, int32_t odd);

// What a pushed row made final: a low-pass (true) or high-pass row, its
// index among the rows of its kind, and its width samples (valid until the
// next push).
struct ColumnOutput {
    bool low = false;
    int32_t index = 0;
    int32_t* row = nullptr;
};

// Takes the next input row (width samples) and gives every output row it
// makes final, in the order they become so, in out (their count returned;
// at most three). A row beyond the region's height is refused (the error
// escape).
constexpr int32_t MOST_COLUMN_OUTPUTS = 4;
int32_t PushForwardColumns53(ForwardColumns53& columns, const int32_t* row, ColumnOutput (&out)[MOST_COLUMN_OUTPUTS]);

}  // namespace korvax
