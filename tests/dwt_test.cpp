// The wavelet transforms: the example vectors, both end rules, odd starts and
// lone samples, a cross-check of the blocked transforms against a plain
// one-signal reference, round trips, overflow safety, and agreement of each
// level's split with the band sizes of the tile tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "common/escape.h"
#include "common/int_math.h"
#include "tile/tree.h"
#include "transforms/dwt.h"

namespace korvax {
namespace {

using Signal = std::vector<int32_t>;

// One level of the 2-D transform on a single column at x = 0: its rows are
// lone low-pass samples, which stay as they are, so the result is the
// column's one-dimensional lift. Here the n values at signal, signal +
// stride, ... (the first a low-pass position) go through it and come back.
using Transform = void (*)(DwtScratch&, int32_t*, int32_t, int32_t, int32_t, int32_t, int32_t);
void LiftAsColumn(Transform transform, DwtScratch& scratch, int32_t* signal, int32_t n, int32_t stride)
{
    if (n <= 0) return;
    Signal column(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) column[i] = signal[i * stride];
    transform(scratch, column.data(), 0, 0, 1, n, 1);
    for (int32_t i = 0; i < n; ++i) signal[i * stride] = column[i];
}
void Forward53Lift(DwtScratch& s, int32_t* x, int32_t n, int32_t stride) { LiftAsColumn(ForwardDwt53, s, x, n, stride); }
void Inverse53Lift(DwtScratch& s, int32_t* x, int32_t n, int32_t stride) { LiftAsColumn(InverseDwt53, s, x, n, stride); }
void Forward97Lift(DwtScratch& s, int32_t* x, int32_t n, int32_t stride) { LiftAsColumn(ForwardDwt97, s, x, n, stride); }
void Inverse97Lift(DwtScratch& s, int32_t* x, int32_t n, int32_t stride) { LiftAsColumn(InverseDwt97, s, x, n, stride); }

// ---------------------------------------------------------------------------
// Reference: one signal at a time, in its natural (interleaved) order, with
// the whole-sample symmetric extension written out, every step in 64 bits and
// every stored value saturated to 32 bits. Independent of the split, blocked
// form that the codec uses.

int32_t Saturate(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
double Saturate(double v) { return v; }

// The 9/7 in double with the filter's real coefficients; a pass ends
// rounding each value to the nearest (halves away from zero) within the
// 32-bit range, as the codec stores it. The codec computes the same
// expressions in the same order, in float when its input is small enough.
constexpr double ALPHA = 1.586134342059924, BETA = 0.052980118572961, GAMMA = 0.882911075530934,
                 DELTA = 0.443506852043971, K = 1.230174104914001;

int32_t RoundStored(double v)
{
    v = std::clamp(v, -2147483648.0, 2147483647.0);
    return static_cast<int32_t>(v + (v < 0 ? -0.5 : 0.5));
}

template <typename V>
struct RefSignal {
    std::vector<V> x;
    int32_t odd = 0;  // parity of the first coordinate

    V At(int64_t p) const
    {
        const int64_t n = static_cast<int64_t>(x.size());
        while (p < 0 || p >= n) p = p < 0 ? -p : 2 * (n - 1) - p;
        return x[p];
    }
    bool High(size_t p) const { return ((p + odd) & 1) == 1; }

    // x[p] = f(x[p], left, right) for every p of one kind.
    template <typename F>
    void Lift(bool high, F f)
    {
        for (size_t p = 0; p < x.size(); ++p)
            if (High(p) == high) x[p] = Saturate(f(x[p], At(int64_t(p) - 1) + At(int64_t(p) + 1)));
    }
    template <typename F>
    void Map(bool high, F f)
    {
        for (size_t p = 0; p < x.size(); ++p)
            if (High(p) == high) x[p] = Saturate(f(x[p]));
    }
};

void RefForward(RefSignal<int64_t>& r)
{
    if (r.x.size() == 1) {
        if (r.odd) r.x[0] = Saturate(2 * r.x[0]);
        return;
    }
    r.Lift(true, [](int64_t v, int64_t sum) { return v - (sum >> 1); });
    r.Lift(false, [](int64_t v, int64_t sum) { return v + ((sum + 2) >> 2); });
}

void RefInverse(RefSignal<int64_t>& r)
{
    if (r.x.size() == 1) {
        if (r.odd) r.x[0] = int64_t(r.x[0]) >> 1;
        return;
    }
    r.Lift(false, [](int64_t v, int64_t sum) { return v - ((sum + 2) >> 2); });
    r.Lift(true, [](int64_t v, int64_t sum) { return v + (sum >> 1); });
}

// A lone 9/7 sample stays as it is (see LoneSamples).
void RefForward(RefSignal<double>& r)
{
    if (r.x.size() == 1) return;
    r.Lift(true, [](double v, double sum) { return v - ALPHA * sum; });
    r.Lift(false, [](double v, double sum) { return v - BETA * sum; });
    r.Lift(true, [](double v, double sum) { return v + GAMMA * sum; });
    r.Lift(false, [](double v, double sum) { return v + DELTA * sum; });
    r.Map(true, [](double v) { return K / 2 * v; });
    r.Map(false, [](double v) { return 1 / K * v; });
}

void RefInverse(RefSignal<double>& r)
{
    if (r.x.size() == 1) return;
    r.Map(false, [](double v) { return K * v; });
    r.Map(true, [](double v) { return 2 / K * v; });
    r.Lift(false, [](double v, double sum) { return v - DELTA * sum; });
    r.Lift(true, [](double v, double sum) { return v - GAMMA * sum; });
    r.Lift(false, [](double v, double sum) { return v + BETA * sum; });
    r.Lift(true, [](double v, double sum) { return v + ALPHA * sum; });
}

int32_t Stored(int64_t v) { return static_cast<int32_t>(v); }
int32_t Stored(double v) { return RoundStored(v); }

// Forward: natural order in, low results then high results out. Inverse:
// the reverse.
template <typename V>
void RefSignal1DOf(int32_t* data, int32_t n, int64_t stride, int32_t odd, bool forward)
{
    if (n == 0) return;
    RefSignal<V> r;
    r.odd = odd;
    r.x.resize(n);
    std::vector<size_t> order;  // natural positions, low ones first
    for (int pass = 0; pass < 2; ++pass)
        for (int32_t p = 0; p < n; ++p)
            if (r.High(p) == (pass == 1)) order.push_back(p);
    if (forward) {
        for (int32_t p = 0; p < n; ++p) r.x[p] = data[p * stride];
        RefForward(r);
        for (int32_t k = 0; k < n; ++k) data[k * stride] = Stored(r.x[order[k]]);
    } else {
        for (int32_t k = 0; k < n; ++k) r.x[order[k]] = data[k * stride];
        RefInverse(r);
        for (int32_t p = 0; p < n; ++p) data[p * stride] = Stored(r.x[p]);
    }
}

void RefSignal1D(int32_t* data, int32_t n, int64_t stride, int32_t odd, bool is53, bool forward)
{
    if (is53) RefSignal1DOf<int64_t>(data, n, stride, odd, forward);
    else RefSignal1DOf<double>(data, n, stride, odd, forward);
}

void RefDwt(Signal& plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t levels, bool is53, bool forward)
{
    const int32_t w = x1 - x0;
    auto level = [&](int32_t i) {
        const int32_t rx0 = CeilDivPow2(x0, i), ry0 = CeilDivPow2(y0, i);
        const int32_t rw = CeilDivPow2(x1, i) - rx0, rh = CeilDivPow2(y1, i) - ry0;
        if (rw == 0 || rh == 0) return;
        auto columns = [&] {
            for (int32_t x = 0; x < rw; ++x) RefSignal1D(plane.data() + x, rh, w, ry0 & 1, is53, forward);
        };
        auto rows = [&] {
            for (int32_t y = 0; y < rh; ++y) RefSignal1D(plane.data() + y * w, rw, 1, rx0 & 1, is53, forward);
        };
        if (forward) {
            columns();
            rows();
        } else {
            rows();
            columns();
        }
    };
    if (forward)
        for (int32_t i = 0; i < levels; ++i) level(i);
    else
        for (int32_t i = levels - 1; i >= 0; --i) level(i);
}

// ---------------------------------------------------------------------------

struct Region {
    int32_t x0, y0, x1, y1;
};

Signal RandomPlane(std::mt19937& rng, size_t n, int32_t low, int32_t high)
{
    std::uniform_int_distribution<int32_t> value(low, high);
    Signal plane(n);
    for (int32_t& v : plane) v = value(rng);
    return plane;
}

Region RandomRegion(std::mt19937& rng)
{
    std::uniform_int_distribution<int32_t> size(1, 70), origin(0, 9), big(0, 4);
    // Now and then an origin far from zero, where the parities of the
    // levels differ from those of small coordinates.
    const int32_t x0 = big(rng) == 0 ? (1 << 20) + 2 * origin(rng) + 1 : origin(rng);
    const int32_t y0 = big(rng) == 0 ? (1 << 19) + origin(rng) : origin(rng);
    return {x0, y0, x0 + size(rng), y0 + size(rng)};
}

TEST(Dwt, ExampleVectors)
{
    DwtScratch scratch;
    const struct {
        Signal in, out;
    } cases[] = {
        {{10, 20}, {15, 10}},
        {{1, 2, 3}, {1, 3, 0}},
        {{0, 8, 0, 8}, {4, 4, 8, 8}},
        {{7}, {7}},
    };
    for (const auto& c : cases) {
        Signal x = c.in;
        Forward53Lift(scratch, x.data(), static_cast<int32_t>(x.size()), 1);
        EXPECT_EQ(x, c.out);
        Inverse53Lift(scratch, x.data(), static_cast<int32_t>(x.size()), 1);
        EXPECT_EQ(x, c.in);
    }
}

// First low value uses the first high value twice; an even length's last high
// value uses the last low value twice; an odd length's last low value uses the
// last high value twice.
TEST(Dwt, BothEndRules)
{
    DwtScratch scratch;
    Signal even{5, 9, 2, 7, 4, 12};
    Forward53Lift(scratch, even.data(), 6, 1);
    const int32_t d0 = 9 - ((5 + 2) >> 1), d1 = 7 - ((2 + 4) >> 1), d2 = 12 - ((4 + 4) >> 1);
    EXPECT_EQ(even, (Signal{5 + ((d0 + d0 + 2) >> 2), 2 + ((d0 + d1 + 2) >> 2), 4 + ((d1 + d2 + 2) >> 2), d0, d1, d2}));

    Signal odd{5, 9, 2, 7, 4};
    Forward53Lift(scratch, odd.data(), 5, 1);
    const int32_t e1 = 7 - ((2 + 4) >> 1);
    EXPECT_EQ(odd, (Signal{5 + ((d0 + d0 + 2) >> 2), 2 + ((d0 + e1 + 2) >> 2), 4 + ((e1 + e1 + 2) >> 2), d0, e1}));
}

TEST(Dwt, ConstantSignals)
{
    DwtScratch scratch;
    Signal x(11, 37);
    Forward53Lift(scratch, x.data(), 11, 1);
    for (int32_t i = 0; i < 11; ++i) EXPECT_EQ(x[i], i < 6 ? 37 : 0) << i;

    Signal y(12, 100 << 13);
    Forward97Lift(scratch, y.data(), 12, 1);
    // The low-pass filter passes a constant unchanged, the high-pass filter
    // removes it, up to the truncations of the fixed point.
    for (int32_t i = 0; i < 6; ++i) EXPECT_NEAR(y[i] / 8192.0, 100.0, 0.001) << i;
    for (int32_t i = 6; i < 12; ++i) EXPECT_NEAR(y[i] / 8192.0, 0.0, 0.001) << i;
}

// Reversing a signal of even length turns an even start into an odd one, and
// both filters are symmetric: the bands come out reversed.
TEST(Dwt, OddStartMirrorsEvenStart)
{
    DwtScratch scratch;
    std::mt19937 rng(7);
    const Transform forwards[] = {ForwardDwt53, ForwardDwt97};
    for (Transform forward : forwards) {
        for (int32_t n = 2; n <= 40; n += 2) {
            const Signal x = RandomPlane(rng, n, -5000, 5000);
            Signal even = x, odd(x.rbegin(), x.rend());
            forward(scratch, even.data(), 0, 0, n, 1, 1);
            forward(scratch, odd.data(), 1, 0, n + 1, 1, 1);
            const int32_t half = n / 2;
            Signal expected(odd.size());
            std::reverse_copy(even.begin(), even.begin() + half, expected.begin());
            std::reverse_copy(even.begin() + half, even.end(), expected.begin() + half);
            EXPECT_EQ(odd, expected) << n;
        }
    }
    Signal pair{20, 10};
    ForwardDwt53(scratch, pair.data(), 1, 0, 3, 1, 1);
    EXPECT_EQ(pair, (Signal{15, 10}));
}

// A one-sample signal at an odd coordinate is a lone high-pass sample: the
// forward 5/3 doubles it, the inverse halves it; at an even coordinate it is
// left alone. The 9/7 leaves it alone at either (the conformance stream
// p1_06, of 3 x 3 tiles at odd coordinates, matches its reference only so).
TEST(Dwt, LoneSamples)
{
    DwtScratch scratch;
    const struct {
        Region region;
        int32_t levels, transformed;
    } cases[] = {
        {{0, 0, 1, 1}, 3, 7},  {{1, 0, 2, 1}, 1, 14}, {{0, 1, 1, 2}, 1, 14},
        {{1, 1, 2, 2}, 1, 28}, {{3, 5, 4, 6}, 4, 28}, {{2, 0, 3, 1}, 2, 14},
    };
    for (const auto& c : cases) {
        const Region& r = c.region;
        Signal x{7};
        ForwardDwt53(scratch, x.data(), r.x0, r.y0, r.x1, r.y1, c.levels);
        EXPECT_EQ(x[0], c.transformed) << r.x0 << "," << r.y0;
        InverseDwt53(scratch, x.data(), r.x0, r.y0, r.x1, r.y1, c.levels);
        EXPECT_EQ(x[0], 7);
        Signal y{7 << 13};
        ForwardDwt97(scratch, y.data(), r.x0, r.y0, r.x1, r.y1, c.levels);
        EXPECT_EQ(y[0], 7 << 13);
        InverseDwt97(scratch, y.data(), r.x0, r.y0, r.x1, r.y1, c.levels);
        EXPECT_EQ(y[0], 7 << 13);
    }
}

TEST(Dwt, NoLevelsOrOneSampleRowsChangeNothing)
{
    DwtScratch scratch;
    std::mt19937 rng(3);
    const Signal x = RandomPlane(rng, 35, -999, 999);
    const Transform all[] = {ForwardDwt53, InverseDwt53, ForwardDwt97, InverseDwt97};
    for (Transform transform : all) {
        Signal a = x;
        transform(scratch, a.data(), 1, 1, 6, 8, 0);
        EXPECT_EQ(a, x);
    }
}

// The blocked column pass and the split row pass against the plain
// reference, forward and inverse, on planes of many sizes and origins
// (blocks of 32 and 4 columns and the columns left over, both parities).
// The largest difference between two planes.
int64_t Distance(const Signal& a, const Signal& b)
{
    int64_t worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int64_t{a[i]} - b[i]));
    return worst;
}

// How far the codec's 9/7 may be from the double reference. A signal whose
// inputs all lie below 2^24 runs in float, within 2^-16 of that bound over
// all levels (1/250 of a sample for 8-bit data); the others run in double,
// as the reference does, and match it exactly. A plane may mix both.
int64_t Tolerance97(const Signal& input)
{
    int64_t largest = 0;
    for (int32_t v : input) largest = std::max<int64_t>(largest, std::abs(int64_t{v}));
    return 2 + (std::min<int64_t>(largest, 1 << 24) >> 16);
}

TEST(Dwt, MatchesOneSignalReference)
{
    DwtScratch scratch;
    std::mt19937 rng(2024);
    const struct {
        Transform forward, inverse;
        bool is53;
        int32_t magnitude;
    } filters[] = {
        {ForwardDwt53, InverseDwt53, true, 1 << 12},
        {ForwardDwt97, InverseDwt97, false, 1 << 21},
        // Magnitudes near the limits of the 32-bit forms: some levels or
        // passes take the 64-bit forms, others not.
        {ForwardDwt53, InverseDwt53, true, 1 << 25},
        {ForwardDwt97, InverseDwt97, false, 1 << 24},
        // Magnitudes that take the overflow-safe forms, and saturate.
        {ForwardDwt53, InverseDwt53, true, INT32_MAX},
        {ForwardDwt97, InverseDwt97, false, INT32_MAX},
    };
    for (const auto& f : filters) {
        for (int trial = 0; trial < 150; ++trial) {
            const Region r = RandomRegion(rng);
            const int32_t levels = std::uniform_int_distribution<int32_t>(0, 6)(rng);
            const size_t n = size_t(r.x1 - r.x0) * (r.y1 - r.y0);
            const Signal input = RandomPlane(rng, n, -f.magnitude, f.magnitude);
            for (bool forward : {true, false}) {
                Signal got = input, want = input;
                (forward ? f.forward : f.inverse)(scratch, got.data(), r.x0, r.y0, r.x1, r.y1, levels);
                RefDwt(want, r.x0, r.y0, r.x1, r.y1, levels, f.is53, forward);
                ASSERT_LE(Distance(got, want), f.is53 ? 0 : Tolerance97(input)) << (forward ? "forward " : "inverse ") << (f.is53 ? "5/3 " : "9/7 ") << r.x0 << ","
                                     << r.y0 << " " << r.x1 - r.x0 << "x" << r.y1 - r.y0 << " levels " << levels;
            }
        }
    }
}

TEST(Dwt, OneDimensionalLiftsMatchReference)
{
    DwtScratch scratch;
    std::mt19937 rng(11);
    for (int32_t n = 1; n <= 40; ++n) {
        const Signal x = RandomPlane(rng, 3 * n, -100000, 100000);
        for (bool is53 : {true, false}) {
            Signal got = x, want = x;
            (is53 ? Forward53Lift : Forward97Lift)(scratch, got.data() + 1, n, 3);
            RefSignal1D(want.data() + 1, n, 3, 0, is53, true);
            EXPECT_LE(Distance(got, want), is53 ? 0 : Tolerance97(x)) << n;
            want = got;
            (is53 ? Inverse53Lift : Inverse97Lift)(scratch, got.data() + 1, n, 3);
            RefSignal1D(want.data() + 1, n, 3, 0, is53, false);
            EXPECT_LE(Distance(got, want), is53 ? 0 : Tolerance97(x)) << n;
        }
    }
}

TEST(Dwt, Reversible53RoundTripIsExact)
{
    DwtScratch scratch;
    std::mt19937 rng(99);
    for (int trial = 0; trial < 300; ++trial) {
        const Region r = RandomRegion(rng);
        const int32_t levels = std::uniform_int_distribution<int32_t>(1, 8)(rng);
        const Signal input = RandomPlane(rng, size_t(r.x1 - r.x0) * (r.y1 - r.y0), -(1 << 16), 1 << 16);
        Signal x = input;
        ForwardDwt53(scratch, x.data(), r.x0, r.y0, r.x1, r.y1, levels);
        InverseDwt53(scratch, x.data(), r.x0, r.y0, r.x1, r.y1, levels);
        ASSERT_EQ(x, input) << r.x0 << "," << r.y0 << " " << r.x1 - r.x0 << "x" << r.y1 - r.y0;
    }
}

double MaxError(const Signal& a, const Signal& b)
{
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(double(a[i]) - b[i]) / 8192.0);
    return worst;
}

// The lifting steps invert exactly; what is lost is in the scalings, whose
// pairs multiply to 1 within 1e-8, and in the truncations of the fixed
// point: a few thousandths of a sample over five levels in both directions.
TEST(Dwt, Irreversible97RoundTripErrorIsSmall)
{
    DwtScratch scratch;
    std::mt19937 rng(5);
    for (int32_t n = 2; n <= 64; ++n) {
        const Signal input = RandomPlane(rng, n, -(128 << 13), 127 << 13);
        Signal x = input;
        Forward97Lift(scratch, x.data(), n, 1);
        Inverse97Lift(scratch, x.data(), n, 1);
        EXPECT_LT(MaxError(x, input), 0.002) << n;
    }
    for (int trial = 0; trial < 20; ++trial) {
        const Region r = trial < 10 ? Region{0, 0, 67, 45} : RandomRegion(rng);
        Signal input = RandomPlane(rng, size_t(r.x1 - r.x0) * (r.y1 - r.y0), -128, 127);
        for (int32_t& v : input) v <<= 13;
        Signal x = input;
        ForwardDwt97(scratch, x.data(), r.x0, r.y0, r.x1, r.y1, 5);
        InverseDwt97(scratch, x.data(), r.x0, r.y0, r.x1, r.y1, 5);
        EXPECT_LT(MaxError(x, input), 0.01) << trial;
    }
    const Signal dark(64 * 48, -128 << 13);
    Signal x = dark;
    ForwardDwt97(scratch, x.data(), 0, 0, 64, 48, 5);
    InverseDwt97(scratch, x.data(), 0, 0, 64, 48, 5);
    EXPECT_LT(MaxError(x, dark), 0.01);
}

// Planes at the ends of the 32-bit range, and checkerboards at the largest
// magnitudes the 32-bit forms accept (which the first pass doubles or more,
// so that the second pass must widen): no signed overflow (UBSan watches),
// and the saturating results of the reference.
TEST(Dwt, ExtremeValuesSaturate)
{
    DwtScratch scratch;
    const Region r{3, 0, 40, 21};
    const int32_t w = r.x1 - r.x0;
    const size_t n = size_t(w) * (r.y1 - r.y0);
    auto pattern = [&](auto value) {
        Signal s(n);
        for (size_t i = 0; i < n; ++i) s[i] = value(int32_t(i % w), int32_t(i / w), i);
        return s;
    };
    auto checkerboard = [&](int32_t m) { return pattern([m](int32_t x, int32_t y, size_t) { return (x + y) & 1 ? -m : m; }); };
    const struct {
        Signal plane;
        bool only53, only97;
    } cases[] = {
        {Signal(n, INT32_MAX), false, false},
        {Signal(n, INT32_MIN), false, false},
        {pattern([](int32_t, int32_t, size_t i) { return (i * 7 % 3) ? INT32_MIN : INT32_MAX; }), false, false},
        {checkerboard((1 << 28) - 1), true, false},
        {checkerboard((1 << 26) - 1), false, true},
        // The largest inputs the 9/7's float signals take, in the pattern
        // that grows fastest: their results must stay in 32 bits unclamped.
        {checkerboard((1 << 24) - 1), false, true},
        // Small low bands, huge finest high bands: the inverse must not
        // judge the finest level by the coarse ones alone.
        {pattern([w](int32_t x, int32_t y, size_t) { return x < w / 2 && y < 10 ? 5 : (x & 1 ? 1 << 30 : -(1 << 30)); }),
         false, false},
    };
    const Transform all[] = {ForwardDwt53, InverseDwt53, ForwardDwt97, InverseDwt97};
    for (const auto& c : cases) {
        for (int t = 0; t < 4; ++t) {
            if ((c.only53 && t >= 2) || (c.only97 && t < 2)) continue;
            Signal got = c.plane, want = c.plane;
            all[t](scratch, got.data(), r.x0, r.y0, r.x1, r.y1, 4);
            RefDwt(want, r.x0, r.y0, r.x1, r.y1, 4, t < 2, t % 2 == 0);
            EXPECT_LE(Distance(got, want), t < 2 ? 0 : Tolerance97(c.plane)) << t;
        }
    }
}

// The inverse 9/7 told where the high-pass bands may be non-zero: the same
// results as without (the stretches of columns it takes for zeros after a
// row pass reach far enough), and the rows of zeros are not read (filled
// with garbage here they change nothing, where every level is at least two
// samples wide and high: a lone row or column is left as it is, garbage or
// zeros). Sparse planes: a few small rectangles of values in each level's
// high-pass bands, some at the right end (where the symmetric extension
// mirrors), for odd origins and sizes too.
TEST(Dwt, Inverse97SkipsKnownZeros)
{
    DwtScratch scratch;
    std::mt19937 rng(29);
    int garbage_checked = 0;
    for (int trial = 0; trial < 60; ++trial) {
        const Region r = trial < 6 ? Region{trial, 1, 130 + trial, 77} : RandomRegion(rng);
        const int32_t w = r.x1 - r.x0, h = r.y1 - r.y0, levels = 4;
        Signal plane(size_t(w) * h, 0);
        Signal garbage(plane.size());
        for (size_t k = 0; k < garbage.size(); ++k) garbage[k] = int32_t(0x5a5a5a5a ^ (k * 977));
        std::vector<uint8_t> in_band(plane.size(), 0);
        HighBandsWritten written;
        bool wide_levels = true;
        for (int32_t i = 0; i < levels; ++i) {
            written.level_begin.push_back(written.rects.size());
            const int32_t lw = CeilDivPow2(r.x1, i) - CeilDivPow2(r.x0, i);
            const int32_t lh = CeilDivPow2(r.y1, i) - CeilDivPow2(r.y0, i);
            const int32_t low_w = CeilDivPow2(r.x1, i + 1) - CeilDivPow2(r.x0, i + 1);
            const int32_t low_h = CeilDivPow2(r.y1, i + 1) - CeilDivPow2(r.y0, i + 1);
            wide_levels = wide_levels && lw >= 2 && lh >= 2;
            // The level's high-pass bands hold garbage, the LL of the
            // coarsest level random values.
            for (int32_t y = 0; y < lh; ++y)
                for (int32_t x = y < low_h ? low_w : 0; x < lw; ++x) in_band[size_t(y) * w + x] = 1;
            if (i == levels - 1)
                for (int32_t y = 0; y < low_h; ++y)
                    for (int32_t x = 0; x < low_w; ++x) plane[size_t(y) * w + x] = garbage[size_t(y) * w + x] = (x * 31 + y * 17) % 4001 - 2000 << 9;
            if (lw < 2 || lh < 2) continue;
            std::uniform_int_distribution<int32_t> side(1, 5), count(0, 4);
            for (int32_t n = count(rng); n > 0; --n) {
                const int32_t rw = std::min(side(rng), lw), rh = std::min(side(rng), lh);
                std::uniform_int_distribution<int32_t> at_x(0, lw - rw), at_y(0, lh - rh);
                PlaneRect rect{at_x(rng), at_y(rng), 0, 0};
                if (n == 1) rect.x0 = lw - rw;  // one at the right end
                rect.x1 = rect.x0 + rw, rect.y1 = rect.y0 + rh;
                bool used = false;
                for (int32_t y = rect.y0; y < rect.y1; ++y)
                    for (int32_t x = rect.x0; x < rect.x1; ++x) {
                        if (!in_band[size_t(y) * w + x]) continue;
                        used = true;
                        plane[size_t(y) * w + x] = garbage[size_t(y) * w + x] = int32_t(rng() % 200001) - 100000 << 4;
                    }
                if (used) written.rects.push_back(rect);  // a rectangle may reach into the LL part: never read as zero
            }
            // Garbage only in the band parts of rows no rectangle reaches.
            for (size_t k = written.level_begin.back(); k < written.rects.size(); ++k)
                for (int32_t y = written.rects[k].y0; y < written.rects[k].y1; ++y)
                    for (int32_t x = 0; x < lw; ++x)
                        if (in_band[size_t(y) * w + x]) garbage[size_t(y) * w + x] = plane[size_t(y) * w + x];
        }
        written.level_begin.push_back(written.rects.size());
        // Outside the rectangles the plane's high-pass bands are zero; the
        // garbage plane has garbage there.
        for (size_t k = 0; k < plane.size(); ++k)
            if (!in_band[k]) garbage[k] = plane[k];
        Signal plain = plane;
        InverseDwt97(scratch, plain.data(), r.x0, r.y0, r.x1, r.y1, levels);
        InverseDwt97(DwtTeam{nullptr, &scratch}, plane.data(), r.x0, r.y0, r.x1, r.y1, levels, written);
        EXPECT_EQ(plane, plain) << trial;
        if (!wide_levels) continue;
        ++garbage_checked;
        InverseDwt97(DwtTeam{nullptr, &scratch}, garbage.data(), r.x0, r.y0, r.x1, r.y1, levels, written);
        EXPECT_EQ(garbage, plain) << trial;
    }
    EXPECT_GE(garbage_checked, 10);
}

// Inverted bounds, and planes of 2^31 samples or more, are refused before
// the plane is touched.
TEST(Dwt, RefusesBadBounds)
{
    DwtScratch scratch;
    Signal x(4);
    EXPECT_FALSE(RunArmed([&] { ForwardDwt53(scratch, x.data(), 4, 0, 2, 2, 1); }));
    EXPECT_FALSE(RunArmed([&] { InverseDwt97(scratch, x.data(), 0, 3, 2, 1, 1); }));
    EXPECT_FALSE(RunArmed([&] { ForwardDwt97(scratch, nullptr, 0, 0, 1 << 16, 1 << 15, 1); }));
    EXPECT_TRUE(RunArmed([&] { InverseDwt53(scratch, nullptr, 5, 5, 5, 1 << 30, 3); }));  // empty: nothing to do
}

// Each level's low part is as wide and high as the resolution below it in
// the tile tree, for any origin: the forward 5/3 of a constant plane leaves
// the constant in exactly that corner and zeros elsewhere.
TEST(Dwt, LevelSplitsMatchTreeBandSizes)
{
    TileCoder coder;
    DwtScratch& scratch = coder.scratch;
    // No level region here is a single sample at an odd coordinate (which
    // would double it; see LoneSamples).
    const Region regions[] = {{0, 0, 37, 29}, {3, 5, 50, 41}, {1, 1, 34, 20}, {7, 2, 72, 30}, {0, 0, 1, 40}};
    for (const Region& r : regions) {
        const int32_t resolutions = 5;
        Image image;
        image.x0 = r.x0, image.y0 = r.y0, image.x1 = r.x1, image.y1 = r.y1;
        image.num_components = 1;
        image.components.resize(1);
        image.components[0].precision = 8;
        CodingParameters params;
        params.tile_width = r.x1, params.tile_height = r.y1;
        params.tiles_wide = params.tiles_high = 1;
        params.tile_parameters.resize(1);
        TileComponentParameters component;
        component.num_resolutions = resolutions;
        component.cblk_width_exp = component.cblk_height_exp = 6;
        component.transform = 1;
        params.tile_parameters[0].components = {component};
        ASSERT_TRUE(RunArmed([&] { BuildTileStructures(coder, image, params); }));
        const TileComponent tc = coder.tiles[0].components[0];
        FreeTileStructures(coder);

        const int32_t w = tc.x1 - tc.x0, h = tc.y1 - tc.y0;
        for (int32_t levels = 1; levels < resolutions; ++levels) {
            const Resolution& low = tc.resolutions[resolutions - 1 - levels];
            const Resolution& above = tc.resolutions[resolutions - levels];
            // The high bands take what the low band leaves of the level.
            EXPECT_EQ(above.bands[0].x1 - above.bands[0].x0, (above.x1 - above.x0) - (low.x1 - low.x0));
            EXPECT_EQ(above.bands[1].y1 - above.bands[1].y0, (above.y1 - above.y0) - (low.y1 - low.y0));
            Signal plane(size_t(w) * h, 9);
            ForwardDwt53(scratch, plane.data(), tc.x0, tc.y0, tc.x1, tc.y1, levels);
            for (int32_t y = 0; y < h; ++y) {
                for (int32_t x = 0; x < w; ++x) {
                    const bool inside = x < low.x1 - low.x0 && y < low.y1 - low.y0;
                    ASSERT_EQ(plane[size_t(y) * w + x], inside ? 9 : 0)
                        << r.x0 << "," << r.y0 << " levels " << levels << " at " << x << "," << y;
                }
            }
        }
    }
}

}  // namespace
}  // namespace korvax
