// The two-dimensional wavelet transforms of ISO/IEC 15444-1 Annex F, in place
// in a tile-component plane: the reversible 5/3 on integers and the
// irreversible 9/7 in fixed point with 13 fractional bits, and the band gains
// and norms other stages need.
//
// The 2D transforms take the tile-component's bounds (x0, y0, x1, y1) on its
// component grid; the plane is row-major with row length x1 - x0. Level i
// works on the region of the resolution bounds ceil(x0 / 2^i) ... ceil(x1 / 2^i)
// (and likewise vertically); a signal whose first sample lies at an odd
// coordinate starts with a high-pass sample. After a forward transform each
// level's low-pass results sit first in the region, then its high-pass
// results, as the code-block drivers place the bands. With the origin at
// (0, 0) every result is that of the plain even-start lifting.
#pragma once

#include <cstdint>

namespace korvax {

void ForwardDwt53(int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels);
void InverseDwt53(int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels);
void ForwardDwt97(int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels);
void InverseDwt97(int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels);

// One-dimensional lifting of a signal of n values at start, start + stride,
// ... whose first value is a low-pass (even) position.
void Forward53Lift(int32_t* signal, int32_t n, int32_t stride);
void Inverse53Lift(int32_t* signal, int32_t n, int32_t stride);
void Forward97Lift(int32_t* signal, int32_t n, int32_t stride);
void Inverse97Lift(int32_t* signal, int32_t n, int32_t stride);
// Even positions to the front, odd ones after them, each keeping its order;
// and back.
void Deinterleave(int32_t* signal, int32_t n, int32_t stride);
void Interleave(int32_t* signal, int32_t n, int32_t stride);

// Band gains (log2) for orientation 0 LL, 1 HL, 2 LH, 3 HH.
int32_t Gain53(int32_t orientation);
int32_t Gain97(int32_t orientation);
// Band norms by decomposition level (0 = finest) and orientation.
double Norm53(int32_t level, int32_t orientation);
double Norm97(int32_t level, int32_t orientation);

}  // namespace korvax
