#include "known_faults.h"

namespace korvax::campaign {
namespace {

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

struct Entry {
    KnownFault fault;
    bool (*matches)(const Case&, const Outcome&);
};

const Entry KNOWN[] = {
    {{"issue 27, fault 1", "--lossless files that are not lossless, or stop at a full output"},
     [](const Case& c, const Outcome& o) {
         return (c.Exact() || c.budget == Budget::PSNR) &&
                (o.check == "lossless" || (o.check == "refusal" && Has(o.detail, "is full")));
     }},
    {{"issue 27, fault 3", "--psnr with a .jp2 output never finishes"},
     [](const Case& c, const Outcome& o) {
         return c.budget == Budget::PSNR && c.output == Output::JP2 && o.check == "hang";
     }},
    {{"issue 27, fault 4", "--psnr misses its target silently with --irreversible"},
     [](const Case& c, const Outcome& o) { return c.budget == Budget::PSNR && c.irreversible && o.check == "psnr"; }},
    {{"issue 27, fault 5", "many small tiles are slow"},
     [](const Case& c, const Outcome& o) { return c.Tiles() > 256 && o.check == "hang"; }},
    {{"issue 27, fault 6", "--bpp lists whose budgets round to the same byte count are refused"},
     [](const Case& c, const Outcome& o) {
         return c.budget == Budget::BPP && (o.check == "layers" || (o.check == "refusal" && Has(o.detail, "layer budgets must increase")));
     }},
    // Found by the campaign, being fixed on its branch: until then the
    // campaign's CI runs cannot pass or fail by the seed drawn.
    {{"campaign finding 1", "a 9/7 window decode above 10 bits can differ by one from the whole decode's crop"},
     [](const Case& c, const Outcome& o) { return c.irreversible && c.Bits() > 10 && o.check == "crop"; }},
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
