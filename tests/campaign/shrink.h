// Shrinking a failing case: smaller pictures and fewer options, each step
// kept while the case still breaks the same promise, so that a report ends
// with a case small enough to read and to turn into a regular test.
#pragma once

#include <functional>

#include "case.h"
#include "promises.h"

namespace korvax::campaign {

struct ShrinkResult {
    Case smallest;
    Outcome outcome;  // the smallest case's
    int32_t steps = 0;  // simplifications kept
    int32_t runs = 0;  // cases tried
};

// run(case) runs a candidate; at most max_runs candidates are tried.
ShrinkResult Shrink(const Case& failing, const Outcome& outcome, const std::function<Outcome(const Case&)>& run,
                    int32_t max_runs);

}  // namespace korvax::campaign
