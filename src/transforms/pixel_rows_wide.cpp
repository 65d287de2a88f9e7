// The eight-lane instance of the pixel rows (pixel_rows.h). This file alone
// is built with AVX2 (CMakeLists.txt, as lifting97_wide.cpp), without
// contraction into fused multiply-adds; builds for other targets get the
// four-lane code here, which is never chosen.
#if defined(__AVX2__)
#define KORVAX_LIFTING97_BYTES 32
#define KORVAX_LIFTING97_ISA wide
#endif
#include "transforms/pixel_rows.h"

namespace korvax {

void WidePixelRows(const PixelSource& source, int64_t first_row, int64_t end_row, uint8_t* out, int64_t out_row)
{
    pixel_rows::AnyPixelRows(source, first_row, end_row, out, out_row);
}

void WideInverseIctExportRows(bool in_double, const int32_t* const (&planes)[3], int32_t width, int64_t first_row,
                              int64_t end_row, const SampleExport (&targets)[3])
{
    if (in_double) pixel_rows::InverseIctExportRows<double>(planes, width, first_row, end_row, targets);
    else pixel_rows::InverseIctExportRows<float>(planes, width, first_row, end_row, targets);
}

}  // namespace korvax
