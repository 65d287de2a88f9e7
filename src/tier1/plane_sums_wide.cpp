// The eight-lane plane sums (plane_sums.h). This file alone is built with
// AVX2 (CMakeLists.txt, as lifting97_wide.cpp); builds for other targets
// answer that they have none.
#if defined(__AVX2__)
#define KORVAX_PLANE_SUMS_BYTES 32
#endif
#include "tier1/plane_sums.h"

#include "common/cpu_features.h"

namespace korvax {

bool SumPlanesWide(const BlockWorkspace& ws, int32_t planes, PlaneTotals totals[MEASURED_PLANES])
{
#if defined(__AVX2__)
    if (!CpuHasAvx2()) return false;
    SumPlanesWithLanes(ws, planes, totals);
    return true;
#else
    (void)ws;
    (void)planes;
    (void)totals;
    return false;
#endif
}

}  // namespace korvax
