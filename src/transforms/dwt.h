// The two-dimensional wavelet transforms of ISO/IEC 15444-1 Annex F, in place
// in a tile-component plane: the reversible 5/3 on integers and the
// irreversible 9/7 on values with 13 fractional bits, lifted in floating
// point (the values a 9/7 signal gets are rounded back to the nearest).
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

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvax {

// The transforms' scratch, grown to the largest signal block seen (and given
// back after a call that needed a large one): integers, and the 9/7's
// floating-point values.
// Bytes that a vector's growth leaves as they are (default-initialised, not
// zeroed): the 9/7 writes every value of its scratch before reading it.
struct UnclearedByte {
    std::byte value;
    UnclearedByte() {}  // NOLINT: leaves value as it is on purpose
};

struct DwtScratch {
    std::vector<int32_t> buffer;
    std::vector<UnclearedByte> values;
    std::vector<uint8_t> written;  // the inverse 9/7's flags of a level (HighBandsWritten)
};

// A rectangle on a plane: columns x0 to x1 - 1 of rows y0 to y1 - 1.
struct PlaneRect {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Where a plane's high-pass bands may hold values other than zero, level by
// level (0 the finest): rectangles on the plane, where the code-block
// drivers place the bands, level i's at rects[level_begin[i]] up to
// rects[level_begin[i + 1]]. The rest of each level's high-pass bands is
// zero. (A decoder knows: the code-blocks without coding passes.)
struct HighBandsWritten {
    std::vector<PlaneRect> rects;
    std::vector<size_t> level_begin;
};

struct WorkerPool;

// The workers a transform spreads its passes over, by blocks of columns and
// strips of rows: the pool (none: the caller's thread alone) and each
// worker's scratch, the caller's and then one per helper of the pool. The
// results are those of the caller's thread alone.
struct DwtTeam {
    WorkerPool* pool = nullptr;
    DwtScratch* scratch = nullptr;  // worker 0's
    DwtScratch* helper_scratch = nullptr;  // workers 1 and up (PoolHelpers of the pool)
    // The inverse 9/7 lifts every signal in double, not in float where the
    // signal's values allow (see FLOAT_97_MAX_PRECISION).
    bool inverse97_in_double = false;
};

// Components of more bits than this have their inverse 9/7 lifted in double
// throughout. Their coefficients reach the float bound in places, and where
// the choice of float or double went by each signal's own values, a window's
// decode (whose code-blocks outside the window stay zero) lifted some rows
// in float that the whole decode lifted in double: samples one apart. Up to
// this precision only contrived or hostile coefficients reach the bound
// (2048 sample units).
constexpr int32_t FLOAT_97_MAX_PRECISION = 10;

void ForwardDwt53(const DwtTeam& team, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels);
void InverseDwt53(const DwtTeam& team, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels);
void ForwardDwt97(const DwtTeam& team, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels);
void InverseDwt97(const DwtTeam& team, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels);
// The inverse 9/7 of a plane whose high-pass bands are known to be zero
// outside the rectangles given: the zeros are not read where the lifting
// can do without (rows of zeros, and the stretches of columns that a
// level's row pass leaves zero); the results are those of the transform
// without.
void InverseDwt97(const DwtTeam& team, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels,
                  const HighBandsWritten& written);
// The same in the caller's thread alone.
void ForwardDwt53(DwtScratch& scratch, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels);
void InverseDwt53(DwtScratch& scratch, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels);
void ForwardDwt97(DwtScratch& scratch, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels);
void InverseDwt97(DwtScratch& scratch, int32_t* plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels);

// The inverse row pass of one row of a level's region, for decoders that
// go through a level a row at a time: the row holds its low-pass samples,
// then its high-pass ones (n in all, the first at a coordinate of parity
// odd), and gets its n samples in natural order, exactly as the plane's
// row pass gives that row (the 5/3 in 32 or 64 bits as its values need, the
// 9/7 in float, or double for a row of large values, or in double alone for
// in_double, as DwtTeam::inverse97_in_double says).
void InverseRow53(DwtScratch& scratch, int32_t* row, int32_t n, int32_t odd);
// The forward row pass of one row of a level's region, for encoders that go
// through a level a row at a time: the row's n samples (the first at a
// coordinate of parity odd) become its low-pass samples, then its
// high-pass ones, exactly as the plane's row pass gives that row.
void ForwardRow53(DwtScratch& scratch, int32_t* row, int32_t n, int32_t odd);
void InverseRow97(DwtScratch& scratch, int32_t* row, int32_t n, int32_t odd, bool in_double);

}  // namespace korvax
