/*
 * Reports AVX2 through a GCC-style builtin, and false on other compilers or targets.
 */
#include "common/cpu_features.h"

namespace korvax {

bool CpuHasAvx2()
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

}  // namespace korvax
