// The tier-1 tables, built from their rules when the library is compiled.
#include "tier1/tables.h"

#include <algorithm>
#include <bit>

namespace korvax {
namespace {

constexpr int32_t CountBits(uint32_t bits) { return std::popcount(bits); }

// floor(x) for the table rules' small arguments (|x| far below 2^62).
constexpr double Floor(double x)
{
    const double truncated = static_cast<double>(static_cast<int64_t>(x));
    return truncated > x ? truncated - 1.0 : truncated;
}

// Table D.1, labels raised by one. h, v, d: significant horizontal,
// vertical and diagonal neighbours; orientation 2 (HL) arrives with h and v
// already exchanged.
constexpr int32_t ZeroCodingLabel(int32_t orientation, int32_t h, int32_t v, int32_t d)
{
    if (orientation == 3) {
        const int32_t hv = h + v;
        if (d >= 3) return 9;
        if (d == 2) return hv == 0 ? 7 : 8;
        if (d == 1) return hv == 0 ? 4 : (hv == 1 ? 5 : 6);
        return hv == 0 ? 1 : (hv == 1 ? 2 : 3);
    }
    if (h == 2) return 9;
    if (h == 1) return v >= 1 ? 8 : (d >= 1 ? 7 : 6);
    if (v == 2) return 5;
    if (v == 1) return 4;
    return d == 0 ? 1 : (d == 1 ? 2 : 3);
}

constexpr void BuildZeroCoding(Tier1Tables& tables)
{
    for (int32_t o = 0; o < TIER1_ORIENTATIONS; ++o) {
        for (uint32_t f = 0; f < 256; ++f) {
            int32_t h = CountBits(f & (FLAG_W_SIGNIFICANT | FLAG_E_SIGNIFICANT));
            int32_t v = CountBits(f & (FLAG_N_SIGNIFICANT | FLAG_S_SIGNIFICANT));
            const int32_t d = CountBits(f & (FLAG_NE_SIGNIFICANT | FLAG_SE_SIGNIFICANT |
                                             FLAG_SW_SIGNIFICANT | FLAG_NW_SIGNIFICANT));
            if (o == 2) std::swap(h, v);
            tables.zero_coding_contexts[o * 256 + f] = ZeroCodingLabel(o, h, v, d);
        }
    }
}

// The contribution of one direct neighbour: +1 significant and positive,
// -1 significant and negative, 0 insignificant.
constexpr int32_t Contribution(uint32_t flags, uint32_t significant, uint32_t negative)
{
    if ((flags & significant) == 0) return 0;
    return (flags & negative) != 0 ? -1 : 1;
}

// min(1, positive contributions) - min(1, negative contributions).
constexpr int32_t Combine(int32_t a, int32_t b)
{
    const int32_t positive = (a > 0 || b > 0) ? 1 : 0;
    const int32_t negative = (a < 0 || b < 0) ? 1 : 0;
    return positive - negative;
}

struct SignSums {
    int32_t h;
    int32_t v;
};

// H and V of Table D.2 for the flag word whose bits 4-11 are j.
constexpr SignSums SignSumsOf(uint32_t j)
{
    const uint32_t f = j << 4;
    const int32_t w = Contribution(f, FLAG_W_SIGNIFICANT, FLAG_W_NEGATIVE);
    const int32_t e = Contribution(f, FLAG_E_SIGNIFICANT, FLAG_E_NEGATIVE);
    const int32_t n = Contribution(f, FLAG_N_SIGNIFICANT, FLAG_N_NEGATIVE);
    const int32_t s = Contribution(f, FLAG_S_SIGNIFICANT, FLAG_S_NEGATIVE);
    return {Combine(w, e), Combine(n, s)};
}

constexpr void BuildSignContexts(Tier1Tables& tables)
{
    for (uint32_t j = 0; j < 256; ++j) {
        SignSums sums = SignSumsOf(j);
        if (sums.h < 0) {
            sums.h = -sums.h;
            sums.v = -sums.v;
        }
        int32_t context;
        if (sums.h == 0)
            context = sums.v == 0 ? 13 : 14;
        else
            context = 16 + sums.v;  // V = -1, 0, 1 give 15, 16, 17
        tables.sign_contexts[j] = context;
    }
}

constexpr void BuildRefinementContexts(Tier1Tables& tables)
{
    for (int32_t i = 0; i < 4096; ++i) {
        if (i >= 2048)
            tables.refinement_contexts[i] = 12;
        else
            tables.refinement_contexts[i] = (i & 0xFF) != 0 ? 11 : 10;
    }
}

constexpr void BuildSignPredictions(Tier1Tables& tables)
{
    for (uint32_t j = 0; j < 256; ++j) {
        const SignSums sums = SignSumsOf(j);
        tables.sign_predictions[j] = (sums.h < 0 || (sums.h == 0 && sums.v < 0)) ? 1 : 0;
    }
}

// max(0, floor(64 X + 0.5) / 64 * 8192), truncated toward zero.
constexpr int32_t DistortionEntry(double x)
{
    const double t = Floor(64.0 * x + 0.5) / 64.0 * 8192.0;
    return std::max(0, static_cast<int32_t>(t));
}

constexpr void BuildDistortion(Tier1Tables& tables)
{
    for (int32_t i = 0; i < 128; ++i) {
        const double u = i / 64.0;
        const double w = i >= 64 ? u - 1.5 : u - 0.5;
        tables.significance_distortion[i] = DistortionEntry(u * u - (u - 1.5) * (u - 1.5));
        tables.significance_distortion_lowest[i] = DistortionEntry(u * u);
        tables.refinement_distortion[i] = DistortionEntry((u - 1.0) * (u - 1.0) - w * w);
        tables.refinement_distortion_lowest[i] = DistortionEntry((u - 1.0) * (u - 1.0));
    }
}

constexpr Tier1Tables BuildTier1Tables()
{
    Tier1Tables tables{};
    BuildZeroCoding(tables);
    BuildSignContexts(tables);
    BuildRefinementContexts(tables);
    BuildSignPredictions(tables);
    BuildDistortion(tables);
    return tables;
}

}  // namespace

constexpr Tier1Tables TIER1_TABLES = BuildTier1Tables();

}  // namespace korvax
