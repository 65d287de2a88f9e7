#include "known_faults.h"

namespace korvax::campaign {
namespace {

struct Entry {
    KnownFault fault;
    bool (*matches)(const Case&, const Outcome&);
};

const Entry KNOWN[] = {
    {{"issue 27, fault 5", "many small tiles are slow"},
     [](const Case& c, const Outcome& o) { return c.Tiles() > 256 && o.check == "hang"; }},
    {{"issue 30, item 10", "a reduction that leaves an empty picture writes empty files with exit 0"},
     [](const Case& c, const Outcome& o) { return c.EmptyDecode() && o.check == "tool-decode"; }},
};

}  // namespace

const KnownFault* MatchKnownFault(const Case& c, const Outcome& outcome)
{
    if (outcome.verdict != Verdict::FAIL) return nullptr;
    for (const Entry& e : KNOWN) {
        if (e.matches(c, outcome)) return &e.fault;
    }
    return nullptr;
}

}  // namespace korvax::campaign
