// Faults that are filed and being fixed elsewhere: the campaign reports a
// case that shows one as "known" (with the fault's number) instead of
// failing. Each entry matches as narrowly as its fault allows, and goes
// when the fix lands, so that the campaign then guards the fix.
#pragma once

#include "case.h"
#include "promises.h"

namespace korvax::campaign {

struct KnownFault {
    const char* name;  // "issue 27, fault 3"
    const char* what;
};

// The known fault the outcome shows, or nullptr.
const KnownFault* MatchKnownFault(const Case& c, const Outcome& outcome);

}  // namespace korvax::campaign
