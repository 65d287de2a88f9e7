// What the processor offers beyond the baseline the library is built for,
// asked once. The eight-lane kernels (built apart with AVX2) ask here before
// they run; this file is built without AVX2, so the question itself runs
// anywhere.
#pragma once

namespace korvax {

bool CpuHasAvx2();

}  // namespace korvax
