// The inverse column pass of one wavelet level, a few rows at a time, for
// decoders that never hold a whole plane: the level's low rows (the lower
// resolution's samples beside the HL band's, after their row pass) and its
// high rows (the LH band beside the HH band, after theirs) come in order,
// and the level's rows go out in order. Each output sample is the one the
// plane's column pass gives (dwt.h), to the bit: the same steps on the same
// values in the same arithmetic, the 5/3 in 32 bits while no sum can leave
// them (64 bits saturated on storing after), the 9/7 in float. The plane's
// pass lifts a column in double when one of its inputs reaches 2^24 (13
// fractional bits: 2048 sample units), which this pass cannot know ahead:
// its 9/7 is for components of at most 10 bits, whose coefficients stay
// below that, and it refuses a row of inputs that reaches it (hostile data
// only) rather than give other values than the plane.
//
// The rows live in the caller's storage (LevelRows): a low row j and a high
// row i are read, and overwritten in place by the lifting steps, until the
// pass no longer needs them (OldestLow, OldestHigh); the 9/7 keeps its
// floating-point values in the same 32-bit slots (as bit patterns).
#pragma once

#include <cstdint>

namespace korvax {

// Where the rows of a level are: low row j at low(j), high row i at
// high(i), each `width` samples; output row p goes to out(p).
struct LevelRows {
    void* context = nullptr;
    int32_t* (*low)(void* context, int32_t j) = nullptr;
    int32_t* (*high)(void* context, int32_t i) = nullptr;
    int32_t* (*out)(void* context, int32_t p) = nullptr;
};

struct ColumnPass {
    bool reversible = true;  // 5/3, else 9/7
    int32_t height = 0;  // rows of the level's region
    int32_t odd = 0;  // parity of its first row's coordinate
    int32_t width = 0;
    int32_t low_count = 0, high_count = 0;
    // Rows done by each step, and rows given out (the 5/3 uses s1 and
    // out; the 9/7 all).
    int32_t d0 = 0, s1 = 0, d2 = 0, s3 = 0, out = 0;
    // The 5/3 in 64 bits from the first input row whose magnitudes reach
    // the 32-bit forms' limit on.
    bool wide = false;
};

// The pass of a level of `height` rows from a coordinate of parity odd.
ColumnPass StartColumnPass(bool reversible, int32_t width, int32_t height, int32_t odd);

// How many low and high rows (from 0) the output rows up to out_end need.
struct ColumnNeeds {
    int32_t low = 0, high = 0;
};
ColumnNeeds NeedsForOutput(const ColumnPass& pass, int32_t out_end);

// The first low and high rows the pass still reads after giving out
// out_end rows: rows below them may be dropped.
int32_t OldestLow(const ColumnPass& pass);
int32_t OldestHigh(const ColumnPass& pass);

// Gives out the rows up to out_end, reading the low and high rows
// NeedsForOutput names (which must be there, row pass done). next is the
// pass's state after it: PlanColumns computes it, RunColumns does the work
// between the two states for columns x0 to x1 - 1 (disjoint column ranges
// may run at once: each reads and writes only its own columns), and the
// caller then takes next as the pass. RunColumns refuses (the escape, as
// damaged data) 9/7 inputs that reach 2^24.
ColumnPass PlanColumns(const ColumnPass& pass, int32_t out_end);
void RunColumns(const ColumnPass& pass, const ColumnPass& next, const LevelRows& rows, int32_t x0, int32_t x1);
// Whether the 5/3 must go on in 64 bits: a low or high row about to be
// read (rows first to end - 1) reaches 2^28. The caller checks the input
// rows of a step before PlanColumns and sets ColumnPass::wide.
bool RowNeedsWideLift(const int32_t* row, int32_t width);

}  // namespace korvax
