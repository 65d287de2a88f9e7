// Band gains and norms of the two wavelet filters, and the output norms of
// the two component transforms; they weight distortion in rate allocation
// and set the encoder's bands.
#include "common/norms.h"

#include <algorithm>
#include <cmath>

namespace korvax {
namespace {

constexpr int32_t NORM_LEVELS = 10;

constexpr double NORMS_53[4][NORM_LEVELS] = {
    {1.0, 1.5, 2.75, 5.375, 10.68, 21.34, 42.67, 85.33, 170.7, 341.3},
    {1.038, 1.592, 2.919, 5.703, 11.33, 22.64, 45.25, 90.48, 180.9, 0.0},
    {1.038, 1.592, 2.919, 5.703, 11.33, 22.64, 45.25, 90.48, 180.9, 0.0},
    {0.7186, 0.9218, 1.586, 3.043, 6.019, 12.01, 24.0, 47.97, 95.93, 0.0},
};

constexpr double NORMS_97[4][NORM_LEVELS] = {
    {1.0, 1.965, 4.177, 8.403, 16.9, 33.84, 67.69, 135.3, 270.6, 540.9},
    {2.022, 3.989, 8.355, 17.04, 34.27, 68.63, 137.3, 274.6, 549.0, 0.0},
    {2.022, 3.989, 8.355, 17.04, 34.27, 68.63, 137.3, 274.6, 549.0, 0.0},
    {2.08, 3.865, 8.307, 17.18, 34.71, 69.59, 139.3, 278.6, 557.2, 0.0},
};

constexpr double RCT_NORMS[3] = {1.732, 0.8292, 0.8292};
constexpr double ICT_NORMS[3] = {1.732, 1.805, 1.573};

// The tables end at level 9 for LL and at level 8 for HL, LH and HH (their
// 0.0 at 9 is no norm). Below, a level's norm is twice the norm of the
// level above, as it is within the tables from level 5 on to 0.1 %: its
// basis functions are those of the level above, twice as wide and as high,
// with half their height. (Deeper levels once took the last entry, 0.0 for
// the high bands, which then weighed nothing in the rate allocation.)
// Orientations outside 0-3 take HH's row.
double TableNorm(const double (&table)[4][NORM_LEVELS], int32_t level, int32_t orientation)
{
    if (level < 0) level = 0;
    if (orientation < 0 || orientation > 3) orientation = 3;
    const int32_t last = orientation == 0 ? NORM_LEVELS - 1 : NORM_LEVELS - 2;
    if (level <= last) return table[orientation][level];
    return std::ldexp(table[orientation][last], std::min(level - last, 64));
}

}  // namespace

int32_t Gain53(int32_t orientation)
{
    if (orientation == 0) return 0;
    if (orientation == 1 || orientation == 2) return 1;
    return 2;
}

int32_t Gain97(int32_t) { return 0; }

double Norm53(int32_t level, int32_t orientation) { return TableNorm(NORMS_53, level, orientation); }
double Norm97(int32_t level, int32_t orientation) { return TableNorm(NORMS_97, level, orientation); }

double RctNorm(int32_t component)
{
    return component >= 0 && component < 3 ? RCT_NORMS[component] : 1.0;
}

double IctNorm(int32_t component)
{
    return component >= 0 && component < 3 ? ICT_NORMS[component] : 1.0;
}

}  // namespace korvax
