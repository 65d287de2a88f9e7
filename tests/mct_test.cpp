// The component transforms: the example triples, exact RCT round trips, ICT
// error bounds, agreement with a 64-bit reference up to the ends of the
// 32-bit range, and the tile-level refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "common/escape.h"
#include "transforms/mct.h"

namespace korvax {
namespace {

using Plane = std::vector<int32_t>;

struct Planes {
    Plane c0, c1, c2;
    bool operator==(const Planes&) const = default;
};

Planes RandomPlanes(std::mt19937& rng, size_t n, int32_t low, int32_t high)
{
    std::uniform_int_distribution<int32_t> value(low, high);
    Planes p{Plane(n), Plane(n), Plane(n)};
    for (size_t i = 0; i < n; ++i) p.c0[i] = value(rng), p.c1[i] = value(rng), p.c2[i] = value(rng);
    return p;
}

// The transforms on n samples of three planes: a tile of three
// tile-components of n x 1 samples, through the tile-level forms (transform 0
// is the ICT, 1 the RCT).
template <bool FORWARD, int32_t TRANSFORM>
void OnPlanes(int32_t* c0, int32_t* c1, int32_t* c2, int32_t n)
{
    CodedTile tile;
    tile.num_components = 3;
    tile.components.resize(3);
    int32_t* const planes[3] = {c0, c1, c2};
    for (int32_t c = 0; c < 3; ++c) {
        TileComponent& tc = tile.components[static_cast<size_t>(c)];
        tc.x1 = n;
        tc.y1 = 1;
        tc.samples = planes[c];
    }
    if (FORWARD) ForwardComponentTransform(tile, TRANSFORM);
    else InverseComponentTransform(tile, TRANSFORM);
}
constexpr auto ForwardRct = OnPlanes<true, 1>;
constexpr auto InverseRct = OnPlanes<false, 1>;
constexpr auto ForwardIct = OnPlanes<true, 0>;
constexpr auto InverseIct = OnPlanes<false, 0>;

using Transform = void (*)(int32_t*, int32_t*, int32_t*, int32_t);

void Apply(Transform transform, Planes& p)
{
    transform(p.c0.data(), p.c1.data(), p.c2.data(), static_cast<int32_t>(p.c0.size()));
}

// The formulas of Annex G sample by sample in 64 bits, saturated on storing.
int32_t Sat(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
int64_t Fix(int64_t a, int64_t c) { return (a * c) >> 13; }

void Reference(int which, Planes& p)
{
    for (size_t i = 0; i < p.c0.size(); ++i) {
        const int64_t a = p.c0[i], b = p.c1[i], c = p.c2[i];
        int64_t x, y, z;
        switch (which) {
        case 0: x = (a + 2 * b + c) >> 2, y = c - b, z = a - b; break;
        case 1: {
            const int64_t g = a - ((b + c) >> 2);
            x = c + g, y = g, z = b + g;
            break;
        }
        case 2:
            x = Fix(b, 4809) + Fix(a, 2449) + Fix(c, 934);
            y = Fix(c, 4096) - Fix(a, 1382) - Fix(b, 2714);
            z = Fix(a, 4096) - Fix(b, 3430) - Fix(c, 666);
            break;
        default: x = a + Fix(c, 11485), y = a - Fix(b, 2819) - Fix(c, 5850), z = a + Fix(b, 14516);
        }
        p.c0[i] = Sat(x), p.c1[i] = Sat(y), p.c2[i] = Sat(z);
    }
}

const Transform TRANSFORMS[] = {ForwardRct, InverseRct, ForwardIct, InverseIct};

TEST(Mct, ExampleTriples)
{
    Planes p{{127}, {-128}, {-128}};
    Apply(ForwardRct, p);
    EXPECT_EQ(p, (Planes{{-65}, {0}, {255}}));
    Apply(InverseRct, p);
    EXPECT_EQ(p, (Planes{{127}, {-128}, {-128}}));

    Planes grey{{100 << 13}, {100 << 13}, {100 << 13}};
    Apply(ForwardIct, grey);
    EXPECT_EQ(grey, (Planes{{100 << 13}, {0}, {0}}));
}

TEST(Mct, NoSamplesChangeNothing)
{
    Planes p{{1}, {2}, {3}};
    for (Transform t : TRANSFORMS) {
        t(p.c0.data(), p.c1.data(), p.c2.data(), 0);
        EXPECT_EQ(p, (Planes{{1}, {2}, {3}}));
    }
}

TEST(Mct, RctRoundTripIsExact)
{
    std::mt19937 rng(1);
    for (size_t n : {1, 2, 255, 256, 257, 1000, 4099}) {
        for (int32_t range : {255, 1 << 16, 1 << 27}) {
            const Planes input = RandomPlanes(rng, n, -range, range);
            Planes p = input;
            Apply(ForwardRct, p);
            Apply(InverseRct, p);
            EXPECT_EQ(p, input) << n << " " << range;
        }
    }
}

TEST(Mct, IctRoundTripErrorIsSmall)
{
    std::mt19937 rng(2);
    const Planes input = RandomPlanes(rng, 10000, -128 << 13, 127 << 13);
    Planes p = input;
    Apply(ForwardIct, p);
    Apply(InverseIct, p);
    double worst = 0;
    for (size_t i = 0; i < input.c0.size(); ++i)
        for (auto plane : {&Planes::c0, &Planes::c1, &Planes::c2})
            worst = std::max(worst, std::abs(double((p.*plane)[i]) - (input.*plane)[i]) / 8192.0);
    EXPECT_LT(worst, 0.02);
}

// Runs of small values take the 32-bit path, runs with large ones the 64-bit
// path; runs of both kinds, and the ends of the range, match the reference
// (with UBSan watching for overflow).
TEST(Mct, MatchesReferenceAtAnyMagnitude)
{
    std::mt19937 rng(3);
    Planes mixed = RandomPlanes(rng, 2000, -1000, 1000);
    const Planes big = RandomPlanes(rng, 2000, INT32_MIN, INT32_MAX);
    for (size_t i = 300; i < 2000; i += 700) {
        mixed.c0[i] = big.c0[i];
        mixed.c2[i + 1] = big.c2[i + 1];
    }
    const size_t n = 600;
    const Planes cases[] = {mixed, big, RandomPlanes(rng, n, (1 << 28) - 4, (1 << 28) + 4),
                            Planes{Plane(n, INT32_MAX), Plane(n, INT32_MIN), Plane(n, INT32_MAX)},
                            Planes{Plane(n, INT32_MIN), Plane(n, INT32_MIN), Plane(n, INT32_MIN)}};
    for (const Planes& input : cases) {
        for (int which = 0; which < 4; ++which) {
            Planes got = input, want = input;
            Apply(TRANSFORMS[which], got);
            Reference(which, want);
            EXPECT_EQ(got, want) << which;
        }
    }
}

// A tile with three planes of the given sizes (width x height each).
struct TileFixture {
    CodedTile tile;
    std::vector<Plane> planes;

    TileFixture(std::vector<std::pair<int32_t, int32_t>> sizes)
    {
        tile.num_components = static_cast<int32_t>(sizes.size());
        tile.components.resize(sizes.size());
        planes.resize(sizes.size());
        for (size_t c = 0; c < sizes.size(); ++c) {
            TileComponent& tc = tile.components[c];
            tc.x0 = 4, tc.y0 = 2;
            tc.x1 = 4 + sizes[c].first, tc.y1 = 2 + sizes[c].second;
            planes[c].assign(size_t(sizes[c].first) * sizes[c].second, int32_t(c) * 10 + 5);
            tc.samples = planes[c].data();
        }
    }
};

TEST(Mct, TileTransformsPickByWavelet)
{
    TileFixture rct({{3, 2}, {3, 2}, {3, 2}, {1, 1}});
    ForwardComponentTransform(rct.tile, 1);
    EXPECT_EQ(rct.planes[0], Plane(6, (5 + 2 * 15 + 25) >> 2));
    EXPECT_EQ(rct.planes[3], Plane(1, 35));  // beyond the first three: untouched
    InverseComponentTransform(rct.tile, 1);
    EXPECT_EQ(rct.planes[1], Plane(6, 15));

    TileFixture ict({{2, 2}, {2, 2}, {2, 2}});
    ForwardComponentTransform(ict.tile, 0);
    Planes want{Plane(4, 5), Plane(4, 15), Plane(4, 25)};
    Reference(2, want);
    EXPECT_EQ(ict.planes[2], want.c2);
}

// The fused inverse ICT and export against the real transform in double:
// every output is the nearest integer (halves up) of the exact value,
// clamped and shifted, except within 1e-3 of a half (float rounding); 8-bit
// unsigned, 12-bit signed and 16-bit unsigned ranges, in place and into
// another plane with its own row stride.
TEST(Mct, FusedInverseIctExportRoundsClampsAndShifts)
{
    std::mt19937 rng(31);
    const struct {
        int32_t precision;
        bool is_signed;
    } cases[] = {{8, false}, {12, true}, {16, false}};
    for (const auto& c : cases) {
        for (bool in_place : {true, false}) {
            const int32_t w = 13, h = 5, stride = in_place ? w : w + 3;
            const int32_t half = 1 << (c.precision - 1);
            TileFixture f({{w, h}, {w, h}, {w, h}});
            std::uniform_int_distribution<int32_t> value(-2 * half * 8192, 2 * half * 8192);
            for (Plane& plane : f.planes)
                for (int32_t& v : plane) v = value(rng);
            const std::vector<Plane> input = f.planes;
            std::vector<Plane> image(3, Plane(size_t(stride) * h, -7));
            SampleExport targets[3];
            for (int32_t k = 0; k < 3; ++k)
                targets[k] = SampleExport{in_place ? f.planes[k].data() : image[k].data(), size_t(stride), -half,
                                          half - 1, c.is_signed ? 0 : half};
            InverseIctExport(f.tile, targets, c.precision);
            for (int32_t y = 0; y < h; ++y) {
                for (int32_t x = 0; x < w; ++x) {
                    const size_t i = size_t(y) * w + x;
                    const double luma = input[0][i] / 8192.0, cb = input[1][i] / 8192.0, cr = input[2][i] / 8192.0;
                    const double exact[3] = {luma + 1.402 * cr, luma - 0.344136 * cb - 0.714136 * cr, luma + 1.772 * cb};
                    for (int32_t k = 0; k < 3; ++k) {
                        const int32_t got = in_place ? f.planes[k][i] : image[k][size_t(y) * stride + x];
                        const double nearest = std::clamp(std::floor(exact[k] + 0.5), -half + 0.0, half - 1.0);
                        const double fraction = exact[k] - std::floor(exact[k]);
                        if (std::abs(fraction - 0.5) < 1e-3) continue;
                        EXPECT_EQ(got, int32_t(nearest) + targets[k].shift) << c.precision << " " << k << " " << i;
                    }
                }
            }
            if (!in_place) {
                EXPECT_EQ(image[0][w], -7) << "padding after a row stays";
            }
        }
    }
}

// The fused import and forward ICT against the real transform in double:
// each value the nearest with 13 fractional bits of the exact one, up to the
// float roundings for 8 and 12 bits (double, and exact, for 16), from rows
// of another stride; and the fused import then export give every 8- and
// 12-bit sample back.
TEST(Mct, FusedForwardIctImportAndRoundTrip)
{
    std::mt19937 rng(41);
    const double rows[3][3] = {{0.299, 0.587, 0.114}, {-0.168736, -0.331264, 0.5}, {0.5, -0.418688, -0.081312}};
    for (int32_t precision : {8, 12, 16}) {
        const int32_t w = 11, h = 6, stride = w + 2, half = 1 << (precision - 1);
        std::uniform_int_distribution<int32_t> value(0, 2 * half - 1);
        std::vector<Plane> image(3, Plane(size_t(stride) * h));
        for (Plane& plane : image)
            for (int32_t& v : plane) v = value(rng);
        TileFixture f({{w, h}, {w, h}, {w, h}});
        SampleImport sources[3];
        for (int32_t k = 0; k < 3; ++k) sources[k] = SampleImport{image[k].data(), size_t(stride), half};
        ForwardIctImport(f.tile, sources, precision);
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const size_t at = size_t(y) * stride + x;
                const double rgb[3] = {double(image[0][at] - half), double(image[1][at] - half),
                                       double(image[2][at] - half)};
                for (int32_t k = 0; k < 3; ++k) {
                    const double exact = 8192 * (rows[k][0] * rgb[0] + rows[k][1] * rgb[1] + rows[k][2] * rgb[2]);
                    // Rounding, plus a few float roundings of the terms up
                    // to 12 bits.
                    const double terms = 8192 * (std::abs(rows[k][0] * rgb[0]) + std::abs(rows[k][1] * rgb[1]) +
                                                 std::abs(rows[k][2] * rgb[2]));
                    const double allowed = 0.5 + (precision <= 12 ? terms / (1 << 22) : 1e-6);
                    EXPECT_LE(std::abs(f.planes[k][size_t(y) * w + x] - exact), allowed) << precision << " " << k;
                }
            }
        }
        if (precision > 12) continue;  // the real coefficients invert each other to 1e-5 only
        SampleExport targets[3];
        std::vector<Plane> back(3, Plane(size_t(stride) * h, -1));
        for (int32_t k = 0; k < 3; ++k) targets[k] = SampleExport{back[k].data(), size_t(stride), -half, half - 1, half};
        InverseIctExport(f.tile, targets, precision);
        for (int32_t k = 0; k < 3; ++k)
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x)
                    EXPECT_EQ(back[k][size_t(y) * stride + x], image[k][size_t(y) * stride + x]) << precision << " " << k;
    }
}

TEST(Mct, TileTransformsRefuseMismatchedPlanes)
{
    const std::vector<std::vector<std::pair<int32_t, int32_t>>> cases = {
        {{4, 4}, {4, 4}},
        {{4, 4}, {4, 4}, {4, 3}},
        {{4, 4}, {2, 8}, {4, 4}},
    };
    for (const auto& sizes : cases) {
        TileFixture f(sizes);
        EXPECT_FALSE(RunArmed([&] { ForwardComponentTransform(f.tile, 1); }));
        EXPECT_FALSE(RunArmed([&] { InverseComponentTransform(f.tile, 0); }));
        EXPECT_EQ(f.planes[0], Plane(16, 5));
    }
    TileFixture unplaned({{4, 4}, {4, 4}, {4, 4}});
    unplaned.tile.components[1].samples = nullptr;
    EXPECT_FALSE(RunArmed([&] { InverseComponentTransform(unplaned.tile, 1); }));
}

}  // namespace
}  // namespace korvax
