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
    // What the fix of fault 6 (equal budgets) leaves: with several tiles,
    // each tile's share of a last layer that adds less than the layer's
    // empty packets is refused ('nothing fits'), though the list of as many
    // layers at the last budget encodes (592 x 136 in 7 x 76 tiles at --bpp
    // 2.62,3.04).
    {{"issue 27, fault 6", "a --bpp list over many tiles whose last layer adds little is refused"},
     [](const Case& c, const Outcome& o) { return c.budget == Budget::BPP && c.Tiles() > 1 && o.check == "layers"; }},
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
