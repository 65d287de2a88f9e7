// The distortion-table totals of a loaded block's bit-planes (MeasurePlanes),
// several cells at a time. Included with KORVAX_PLANE_SUMS_BYTES 32 by
// plane_sums_wide.cpp, which alone is built with AVX2, and without it (16
// bytes, every x86-64 processor) by blocks.cpp; each copy lives in its own
// file's anonymous namespace.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/int_math.h"
#include "tier1/passes.h"

#ifndef KORVAX_PLANE_SUMS_BYTES
#define KORVAX_PLANE_SUMS_BYTES 16
#endif

namespace korvax {

// Bit-planes a magnitude with 6 fractional bits can have.
constexpr int32_t MEASURED_PLANES = 26;

// The totals of the distortion-table entries at one bit-plane.
struct PlaneTotals {
    int64_t newly = 0;
    int64_t refined = 0;
};

// The totals at bit-planes 0 to planes - 1 of the block loaded for
// encoding, four cells at a time; and with eight, or false (nothing
// written) where the build or the processor has no AVX2.
void SumPlanesFourLanes(const BlockWorkspace& ws, int32_t planes, PlaneTotals totals[MEASURED_PLANES]);
bool SumPlanesWide(const BlockWorkspace& ws, int32_t planes, PlaneTotals totals[MEASURED_PLANES]);

#if defined(__GNUC__)
namespace {

// The distortion tables in closed form: an entry is 128 max(0, floor(64 x
// + 1/2)) of the change x in squared error for the seven bits i (u = i / 64)
// read at the plane (tables.cpp), which gives for a coefficient that
// becomes significant there 3 i - 144 (i at least 64), or (i^2 + 32) / 64
// at plane 0, and for one refined there max(0, |i - 64| - 16), or
// ((i - 64)^2 + 32) / 64 at plane 0.
constexpr int64_t DISTORTION_ENTRY_UNIT = 128;

constexpr int32_t SUM_LANES = KORVAX_PLANE_SUMS_BYTES / 4;
constexpr int32_t COLUMNS_PER_VECTOR = SUM_LANES / STRIPE_HEIGHT;
typedef int32_t SumLanes __attribute__((vector_size(KORVAX_PLANE_SUMS_BYTES)));
typedef int16_t SumHalves __attribute__((vector_size(KORVAX_PLANE_SUMS_BYTES)));

// a * a for lanes below 2^7 (16-bit products, which every x86-64 has).
KORVAX_ALWAYS_INLINE SumLanes SquareSmall(SumLanes a)
{
    return reinterpret_cast<SumLanes>(reinterpret_cast<SumHalves>(a) * reinterpret_cast<SumHalves>(a));
}

// The cells of up to COLUMNS_PER_VECTOR stripe columns (count of them), the
// others 0.
KORVAX_ALWAYS_INLINE SumLanes LoadColumns(const StripeColumn* column, int32_t count)
{
    SumLanes m = {};
    for (int32_t c = 0; c < count; ++c)
        std::memcpy(reinterpret_cast<char*>(&m) + c * sizeof column->cells, column[c].cells, sizeof column->cells);
    return m;
}

// The totals at bit-plane p over the block's cells (rows below the block
// masked off).
template <bool LOWEST>
KORVAX_ALWAYS_INLINE PlaneTotals SumPlane(const BlockWorkspace& ws, int32_t p)
{
    SumLanes newly = {};
    SumLanes refined = {};
    auto add = [&](SumLanes m, SumLanes keep) KORVAX_INLINE_LAMBDA {
        const SumLanes t = (m & keep) >> p;
        const SumLanes bits = t & 127;
        const SumLanes above = t > 127;  // significant above p: refined at p
        const SumLanes here = (t > 63) & ~above;  // significant from p on
        const SumLanes d = bits - 64;
        const SumLanes sign = d >> 31;
        const SumLanes distance = (d ^ sign) - sign;
        if constexpr (LOWEST) {
            refined += ((SquareSmall(distance) + 32) >> 6) & above;
            newly += ((SquareSmall(bits) + 32) >> 6) & here;
        } else {
            const SumLanes beyond = distance - 16;
            refined += beyond & (beyond > 0) & above;
            newly += (bits + bits + bits - 144) & here;
        }
    };
    const int32_t whole = ws.width - ws.width % COLUMNS_PER_VECTOR;
    for (int32_t k = 0; k < ws.stripes; ++k) {
        const int32_t rows = MinInt(STRIPE_HEIGHT, ws.height - k * STRIPE_HEIGHT);
        SumLanes keep;
        for (int32_t r = 0; r < SUM_LANES; ++r) keep[r] = r % STRIPE_HEIGHT < rows ? 0x7FFFFFFF : 0;
        const StripeColumn* column = &ws.columns[(k + 1) * ws.stride + 1];
        for (int32_t i = 0; i < whole; i += COLUMNS_PER_VECTOR) add(LoadColumns(column + i, COLUMNS_PER_VECTOR), keep);
        if (whole < ws.width) add(LoadColumns(column + whole, ws.width - whole), keep);
    }
    PlaneTotals totals;
    for (int32_t r = 0; r < SUM_LANES; ++r) {
        totals.newly += int64_t{newly[r]} * DISTORTION_ENTRY_UNIT;
        totals.refined += int64_t{refined[r]} * DISTORTION_ENTRY_UNIT;
    }
    return totals;
}

KORVAX_ALWAYS_INLINE void SumPlanesWithLanes(const BlockWorkspace& ws, int32_t planes,
                                             PlaneTotals totals[MEASURED_PLANES])
{
    if (planes <= 0) return;
    totals[0] = SumPlane<true>(ws, 0);
    for (int32_t p = 1; p < planes; ++p) totals[p] = SumPlane<false>(ws, p);
}

}  // namespace
#endif

}  // namespace korvax
