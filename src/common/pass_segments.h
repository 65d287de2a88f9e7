// How the code-block styles cut a code-block's coding passes into codeword
// segments (ISO/IEC 15444-1 D.4, D.6): tier-1 coding terminates the
// segments and codes the raw ones, packet coding sends and gathers their
// lengths. Pass n counts from 0, the first clean-up pass; pass n is a
// clean-up pass when n % 3 is 0, significance propagation when 1,
// refinement when 2.
#pragma once

#include <cstdint>

#include "common/params.h"

namespace korvax {

// With the bypass, the passes of the four most significant bit-planes are
// arithmetic-coded as one segment; after them each plane has a raw segment
// (significance and refinement) and an arithmetic-coded one (clean-up).
constexpr int32_t BYPASS_FIRST_RAW_PASS = 10;
// A segment without termination holds any number of passes.
constexpr int32_t UNLIMITED_SEGMENT_PASSES = 100;

// True when pass n is raw (bypass) coded.
constexpr bool PassIsRaw(int32_t cblk_style, int32_t n)
{
    return (cblk_style & CBLK_STYLE_BYPASS) != 0 && n >= BYPASS_FIRST_RAW_PASS && n % 3 != 0;
}

// True when the codeword segment ends with pass n (the last coded pass of a
// block ends its last segment as well).
constexpr bool PassEndsSegment(int32_t cblk_style, int32_t n)
{
    if ((cblk_style & CBLK_STYLE_TERMINATE_ALL) != 0) return true;
    return (cblk_style & CBLK_STYLE_BYPASS) != 0 && n >= BYPASS_FIRST_RAW_PASS - 1 && n % 3 != 1;
}

// The most passes a segment whose first pass is n may hold.
constexpr int32_t SegmentPassLimit(int32_t cblk_style, int32_t n)
{
    if ((cblk_style & CBLK_STYLE_TERMINATE_ALL) != 0) return 1;
    if ((cblk_style & CBLK_STYLE_BYPASS) == 0) return UNLIMITED_SEGMENT_PASSES;
    if (n < BYPASS_FIRST_RAW_PASS) return BYPASS_FIRST_RAW_PASS - n;
    return n % 3 == 1 ? 2 : 1;
}

}  // namespace korvax
