// The packet iterator: the five progression orders over hand-checked tiles,
// the refusals, and a randomised cross-check against plain reference loops.
#include <gtest/gtest.h>

#include <set>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <tuple>
#include <vector>

#include "common/escape.h"
#include "common/params.h"
#include "tier2/packet_iterator.h"

namespace korvax {
namespace {

// Initialised by position throughout the tests, as {component, resolution, precinct, layer}, so
// the order of the fields must not change.
struct Packet {
    int32_t component, resolution, precinct, layer;
    bool operator==(const Packet&) const = default;
    // Compares all four fields, in agreement with operator==. If one were left out, std::set would
    // merge packets that differ in that field and the exactly-once checks would miss them.
    bool operator<(const Packet& o) const
    {
        return std::tie(component, resolution, precinct, layer) <
               std::tie(o.component, o.resolution, o.precinct, o.layer);
    }
};

// googletest finds this by argument-dependent lookup and prints a packet such as (c1 r3 p0 l0) in
// failure messages instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Packet& p)
{
    return out << "(c" << p.component << " r" << p.resolution << " p" << p.precinct << " l"
               << p.layer << ")";
}

// The defaults describe a component without sub-sampling and with five decomposition levels.
// Precinct exponents are listed from resolution 0, the smallest, upwards.
struct ComponentLayout {
    int32_t dx = 1, dy = 1;
    int32_t num_resolutions = 6;
    // Per resolution (PPx, PPy); empty: no precinct sizes given (15, 15).
    std::vector<std::pair<int32_t, int32_t>> precinct_exps;
};

struct TileLayout {
    // x1 and y1 are exclusive bounds on the reference grid, so the default image has columns 0 to
    // 639.
    int32_t x0 = 0, y0 = 0, x1 = 640, y1 = 480;  // image
    int32_t grid_x0 = 0, grid_y0 = 0;
    int32_t tile_width = 640, tile_height = 480;
    int32_t num_layers = 1;
    std::vector<ComponentLayout> components;
};

// Holds the two records that PacketIteratorCreate takes, so that they can be built, altered and
// passed on together.
struct Records {
    Image image;
    CodingParameters params;
};

// Turns a layout into the records the iterator reads, giving the same parameters to each tile.
// Nothing is validated or corrected here, because the refusal tests rely on bad values such as dx
// 0 or a negative resolution count reaching the iterator.
Records MakeRecords(const TileLayout& layout, int32_t progression)
{
    Records rec;
    rec.image.x0 = layout.x0;
    rec.image.y0 = layout.y0;
    rec.image.x1 = layout.x1;
    rec.image.y1 = layout.y1;
    rec.image.num_components = static_cast<int32_t>(layout.components.size());
    TileParameters tile;
    tile.progression = progression;
    tile.num_layers = layout.num_layers;
    for (const ComponentLayout& cs : layout.components) {
        ImageComponent ic;
        ic.dx = cs.dx;
        ic.dy = cs.dy;
        ic.precision = 8;
        rec.image.components.push_back(ic);
        TileComponentParameters tcp;
        tcp.num_resolutions = cs.num_resolutions;
        // Without the flag the size fields are not filled in, and the reference model uses 15 for
        // both exponents, which is the standard's default.
        if (!cs.precinct_exps.empty()) {
            tcp.coding_style = CODING_STYLE_PRECINCTS;
            // Runs over the sizes given, not over num_resolutions, so a layout with 34 or -1
            // resolutions does not write outside the exponent arrays.
            for (size_t r = 0; r < cs.precinct_exps.size(); ++r) {
                tcp.precinct_width_exp[r] = cs.precinct_exps[r].first;
                tcp.precinct_height_exp[r] = cs.precinct_exps[r].second;
            }
        }
        tile.components.push_back(tcp);
    }
    CodingParameters& p = rec.params;
    p.grid_x0 = layout.grid_x0;
    p.grid_y0 = layout.grid_y0;
    p.tile_width = layout.tile_width;
    p.tile_height = layout.tile_height;
    // Rounds up, so that a partly covered last column counts: x1 = 50, a grid from 5 and tiles 20
    // wide give (45 + 19) / 20 = 3 columns.
    p.tiles_wide = (layout.x1 - layout.grid_x0 + layout.tile_width - 1) / layout.tile_width;
    p.tiles_high = (layout.y1 - layout.grid_y0 + layout.tile_height - 1) / layout.tile_height;
    // Tiles are stored row by row, one entry per grid cell. The cast comes before the product, so
    // the multiplication is done in size_t.
    p.tile_parameters.assign(static_cast<size_t>(p.tiles_wide) * p.tiles_high, tile);
    return rec;
}

// Every packet the iterator yields, with the position it stood at.
struct Yield {
    // The two lists run in parallel: positions[i] is where the iterator stood when it yielded
    // packets[i].
    std::vector<Packet> packets;
    std::vector<std::pair<int32_t, int32_t>> positions;  // (x, y)
};

// Runs the whole life of an iterator: create, take packets until 0 is returned, destroy. The
// fields are copied after each step because the next step changes them in place.
Yield Collect(const Records& rec, int32_t tile_index = 0)
{
    Yield out;
    PacketIterator it = PacketIteratorCreate(rec.image, rec.params, tile_index);
    while (PacketIteratorNext(it)) {
        out.packets.push_back({it.component, it.resolution, it.precinct, it.layer});
        out.positions.push_back({it.x, it.y});
        if (out.packets.size() > 1000000) break;  // a runaway iterator fails below
    }
    // After the break above, an iterator that still yields returns nonzero here, so this check
    // also reports the runaway.
    EXPECT_EQ(PacketIteratorNext(it), 0) << "an iterator that has ended stays ended";
    PacketIteratorDestroy(it);
    return out;
}

std::vector<Packet> Packets(const TileLayout& layout, int32_t progression, int32_t tile_index = 0)
{
    return Collect(MakeRecords(layout, progression), tile_index).packets;
}

// An image of one tile, without components yet.
TileLayout OneTileImage(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    TileLayout layout;
    layout.x0 = x0;
    layout.y0 = y0;
    layout.x1 = x1;
    layout.y1 = y1;
    // The grid origin stays at 0, so a tile of width x1 reaches from 0 to x1 and covers the image
    // even if it starts at x0 > 0. The grid count then comes to one in each direction.
    layout.tile_width = x1;
    layout.tile_height = y1;
    return layout;
}

TileLayout ThreeComponents640x480(int32_t layers)
{
    TileLayout layout;
    layout.num_layers = layers;
    // Default components have six resolutions and precinct exponents of 15. A precinct of 32768
    // samples covers 640 x 480 whole, so each resolution has one precinct.
    layout.components.assign(3, ComponentLayout{});
    return layout;
}

// ---------------------------------------------------------------------------
// A reference model written from the standard's loops: plain 64-bit
// geometry, and B.12's position loops either stepping by the smallest
// precinct size over the pairs considered, or over every position of the
// tile (the loops of B.12 taken literally).

int64_t Ceil(int64_t a, int64_t b) { return (a + b - 1) / b; }
// The shift divides by 2^k and rounds down. Ceil, above, adds b - 1 before dividing and so needs a
// >= 0 and b > 0, which holds for tile bounds that do not lie below 0.
int64_t FloorPow(int64_t a, int64_t k) { return a >> k; }

// The exponents, and the number of precinct columns and rows. An empty resolution has 0 in at
// least one direction, which makes wide * high zero.
struct RefResolution {
    int64_t ppx, ppy, wide, high;
};

struct RefComponent {
    int64_t dx, dy;
    std::vector<RefResolution> res;
};

// The bounds are on the reference grid, already clipped to the image. res_end is the largest
// resolution count among the components, so loops up to it must skip components that have fewer.
struct RefTile {
    int64_t x0, y0, x1, y1;
    std::vector<RefComponent> comps;
    int32_t layers, res_end;
};

RefTile MakeRefTile(const Records& rec, int32_t t)
{
    const CodingParameters& p = rec.params;
    RefTile tile;
    // Tiles are numbered row by row: with 3 columns, tile 4 lies in column 1 of row 1.
    int64_t col = t % p.tiles_wide, row = t / p.tiles_wide;
    // A tile at the edge of the grid may stick out of the image; these four lines cut it to the
    // part inside. The 64-bit std::max and std::min keep the clipped values wide for the shifts
    // further on.
    tile.x0 = std::max<int64_t>(p.grid_x0 + col * p.tile_width, rec.image.x0);
    tile.y0 = std::max<int64_t>(p.grid_y0 + row * p.tile_height, rec.image.y0);
    tile.x1 = std::min<int64_t>(p.grid_x0 + (col + 1) * p.tile_width, rec.image.x1);
    tile.y1 = std::min<int64_t>(p.grid_y0 + (row + 1) * p.tile_height, rec.image.y1);
    const TileParameters& tp = p.tile_parameters[static_cast<size_t>(t)];
    tile.layers = tp.num_layers;
    tile.res_end = 0;
    for (int32_t c = 0; c < rec.image.num_components; ++c) {
        const ImageComponent& ic = rec.image.components[static_cast<size_t>(c)];
        const TileComponentParameters& tcp = tp.components[static_cast<size_t>(c)];
        RefComponent rc{ic.dx, ic.dy, {}};
        int64_t n = tcp.num_resolutions;
        tile.res_end = std::max<int32_t>(tile.res_end, tcp.num_resolutions);
        for (int64_t r = 0; r < n; ++r) {
            // Levels of reduction left at this resolution: 0 at the highest, n - 1 at resolution
            // 0. One sample there covers dx * 2^l columns of the reference grid.
            int64_t l = n - 1 - r;
            bool given = tcp.coding_style & CODING_STYLE_PRECINCTS;
            int64_t ppx = given ? tcp.precinct_width_exp[r] : 15;
            int64_t ppy = given ? tcp.precinct_height_exp[r] : 15;
            // The tile's bounds in samples of this resolution, both rounded up as the standard
            // does. Columns 100 to 300 with dx 1 and l = 1 become 50 to 150.
            int64_t rx0 = Ceil(tile.x0, rc.dx << l), rx1 = Ceil(tile.x1, rc.dx << l);
            int64_t ry0 = Ceil(tile.y0, rc.dy << l), ry1 = Ceil(tile.y1, rc.dy << l);
            // B.6: an empty resolution has no precincts in that direction.
            int64_t wide = rx1 > rx0 ? Ceil(rx1, int64_t{1} << ppx) - FloorPow(rx0, ppx) : 0;
            // Counts the precinct rows touched, including cut ones: rows 50 to 200 with PPy 6 give
            // ceil(200 / 64) - floor(50 / 64) = 4 - 0 = 4.
            int64_t high = ry1 > ry0 ? Ceil(ry1, int64_t{1} << ppy) - FloorPow(ry0, ppy) : 0;
            rc.res.push_back({ppx, ppy, wide, high});
        }
        tile.comps.push_back(rc);
    }
    return tile;
}

// The precinct test and index of B.12 at (x, y); -1 when no precinct starts.
int64_t RefPrecinctAt(const RefTile& tile, size_t c, size_t r, int64_t x, int64_t y)
{
    // Works on one component and resolution at a time. The caller must have checked that the
    // component has resolution r, since both are used as indices directly.
    const RefComponent& rc = tile.comps[c];
    const RefResolution& rr = rc.res[r];
    int64_t l = static_cast<int64_t>(rc.res.size()) - 1 - static_cast<int64_t>(r);
    int64_t trx0 = Ceil(tile.x0, rc.dx << l), try0 = Ceil(tile.y0, rc.dy << l);
    // A precinct starts at a multiple of its step, or at the tile's left edge if the edge cuts
    // through it. With x0 = 100, dx 1, l = 0 and PPx 5, x = 100 counts because 100 is no multiple
    // of 32, and x = 128 counts because it is one.
    bool starts_x = x % (rc.dx << (rr.ppx + l)) == 0 ||
                    (x == tile.x0 && (trx0 << l) % (int64_t{1} << (rr.ppx + l)) != 0);
    bool starts_y = y % (rc.dy << (rr.ppy + l)) == 0 ||
                    (y == tile.y0 && (try0 << l) % (int64_t{1} << (rr.ppy + l)) != 0);
    if (!starts_x || !starts_y) return -1;
    // The column is counted from the precinct holding the tile's left edge: for x0 = 100 and PPx
    // 5, x = 128 gives 4 - 3 = 1.
    int64_t i = FloorPow(Ceil(x, rc.dx << l), rr.ppx) - FloorPow(trx0, rr.ppx);
    int64_t j = FloorPow(Ceil(y, rc.dy << l), rr.ppy) - FloorPow(try0, rr.ppy);
    if (i < 0 || i >= rr.wide || j < 0 || j >= rr.high) return -1;  // e.g. an empty resolution
    // Row by row: with seven columns, column 0 of row 1 is precinct 7.
    return i + j * rr.wide;
}

// The smallest precinct size on the reference grid over components
// [c0, c1), or 1 for the literal loops.
std::pair<int64_t, int64_t> RefSteps(const RefTile& tile, size_t c0, size_t c1, bool literal)
{
    // A step of 1 visits each grid position, slower but correct for any mixture of sub-samplings.
    if (literal) return {1, 1};
    // With no resolution in range the steps keep this value, and the position loops then stop
    // after the tile's corner.
    int64_t sx = INT64_MAX, sy = INT64_MAX;
    for (size_t c = c0; c < c1; ++c) {
        const RefComponent& rc = tile.comps[c];
        for (size_t r = 0; r < rc.res.size(); ++r) {
            int64_t l = static_cast<int64_t>(rc.res.size()) - 1 - static_cast<int64_t>(r);
            // The smallest step is enough when the components share one sub-sampling, since all
            // steps are then the same factor times a power of two and the smallest divides the
            // rest. With steps of 8 and 12 it fails: 8 does not divide 12, and the start at 12
            // would be skipped.
            sx = std::min(sx, rc.dx << (rc.res[r].ppx + l));
            sy = std::min(sy, rc.dy << (rc.res[r].ppy + l));
        }
    }
    return {sx, sy};
}

// Calls fn for positions row by row, x running fastest. After the tile's own corner each step goes
// to the next multiple: from y0 = 50 with a step of 64 the rows are 50, 64, 128, 192. The steps
// must not be 0.
template <typename Fn>
void RefPositions(const RefTile& tile, std::pair<int64_t, int64_t> steps, Fn&& fn)
{
    for (int64_t y = tile.y0; y < tile.y1; y += steps.second - y % steps.second)
        for (int64_t x = tile.x0; x < tile.x1; x += steps.first - x % steps.first) fn(x, y);
}

// Produces the expected packet order for one tile. The layer and resolution orders list precincts
// by index, while the position orders walk the grid and ask at each position which precinct starts
// there.
std::vector<Packet> ReferenceSequence(const Records& rec, int32_t t, int32_t progression,
                                      bool literal)
{
    RefTile tile = MakeRefTile(rec, t);
    std::vector<Packet> out;
    size_t nc = tile.comps.size();
    // Guards the loops up to res_end and also ends the inner resolution loops of PCRL and CPRL,
    // which have no other bound.
    auto has = [&](size_t c, int32_t r) {
        return static_cast<size_t>(r) < tile.comps[c].res.size();
    };
    // Used by the position orders, where all layers of a precinct follow each other before the
    // next precinct is considered.
    auto emit_layers = [&](size_t c, int32_t r, int64_t p) {
        for (int32_t l = 0; l < tile.layers; ++l)
            out.push_back({static_cast<int32_t>(c), r, static_cast<int32_t>(p), l});
    };
    // Used by LRCP and RLCP, where the layer is fixed outside and the precincts run innermost in
    // index order. An empty resolution emits nothing because its product is 0.
    auto emit_precincts = [&](size_t c, int32_t r, int32_t l) {
        if (!has(c, r)) return;
        const RefResolution& rr = tile.comps[c].res[static_cast<size_t>(r)];
        for (int64_t p = 0; p < rr.wide * rr.high; ++p)
            out.push_back({static_cast<int32_t>(c), r, static_cast<int32_t>(p), l});
    };
    // A position yields at most one precinct for a given component and resolution; -1 means that
    // none starts there.
    auto test = [&](size_t c, int32_t r, int64_t x, int64_t y) {
        int64_t p = RefPrecinctAt(tile, c, static_cast<size_t>(r), x, y);
        if (p >= 0) emit_layers(c, r, p);
    };
    switch (progression) {
    case PROGRESSION_LRCP:
        for (int32_t l = 0; l < tile.layers; ++l)
            for (int32_t r = 0; r < tile.res_end; ++r)
                for (size_t c = 0; c < nc; ++c) emit_precincts(c, r, l);
        break;
    case PROGRESSION_RLCP:
        for (int32_t r = 0; r < tile.res_end; ++r)
            for (int32_t l = 0; l < tile.layers; ++l)
                for (size_t c = 0; c < nc; ++c) emit_precincts(c, r, l);
        break;
    case PROGRESSION_RPCL: {
        // One step pair over all components and resolutions, though the loop below handles a
        // single resolution at a time. Positions where nothing starts emit no packet, so stepping
        // too finely does no harm.
        auto steps = RefSteps(tile, 0, nc, literal);
        for (int32_t r = 0; r < tile.res_end; ++r)
            RefPositions(tile, steps, [&](int64_t x, int64_t y) {
                for (size_t c = 0; c < nc; ++c)
                    if (has(c, r)) test(c, r, x, y);
            });
        break;
    }
    case PROGRESSION_PCRL:
        // One walk over the positions for the whole tile, with component and resolution inside it.
        // Resolutions therefore mix along the way, unlike in RPCL.
        RefPositions(tile, RefSteps(tile, 0, nc, literal), [&](int64_t x, int64_t y) {
            for (size_t c = 0; c < nc; ++c)
                for (int32_t r = 0; has(c, r); ++r) test(c, r, x, y);
        });
        break;
    case PROGRESSION_CPRL:
        for (size_t c = 0; c < nc; ++c)
            RefPositions(tile, RefSteps(tile, c, c + 1, literal), [&](int64_t x, int64_t y) {
                for (int32_t r = 0; has(c, r); ++r) test(c, r, x, y);
            });
        break;
    }
    return out;
}

// Every (component, resolution, precinct, layer) of the tile's precinct
// grids, once each, sorted.
std::vector<Packet> AllPackets(const Records& rec, int32_t t)
{
    // Built from the precinct counts alone, without any progression, so it can show missing or
    // repeated packets independently of their order.
    RefTile tile = MakeRefTile(rec, t);
    std::vector<Packet> all;
    for (size_t c = 0; c < tile.comps.size(); ++c)
        for (size_t r = 0; r < tile.comps[c].res.size(); ++r)
            for (int64_t p = 0; p < tile.comps[c].res[r].wide * tile.comps[c].res[r].high; ++p)
                for (int32_t l = 0; l < tile.layers; ++l)
                    all.push_back({static_cast<int32_t>(c), static_cast<int32_t>(r),
                                   static_cast<int32_t>(p), l});
    // The loops already nest in the order operator< compares; sorting keeps the result right even
    // if either of them changes.
    std::sort(all.begin(), all.end());
    return all;
}

constexpr int32_t ALL_ORDERS[] = {PROGRESSION_LRCP, PROGRESSION_RLCP, PROGRESSION_RPCL,
                                  PROGRESSION_PCRL, PROGRESSION_CPRL};

// ---------------------------------------------------------------------------

// The packets of the 640 x 480 three-component tile (six resolutions, one
// precinct each), nested in the loop order given outermost first: l layer,
// r resolution, c component.
std::vector<Packet> Nested(const char (&order)[4], int32_t layers)
{
    // Loop lengths of the 640 x 480 tile: the given layers for l, six resolutions for r, three
    // components for anything else.
    auto bound = [&](char loop) { return loop == 'l' ? layers : loop == 'r' ? 6 : 3; };
    std::vector<Packet> out;
    for (int32_t i = 0; i < bound(order[0]); ++i)
        for (int32_t j = 0; j < bound(order[1]); ++j)
            for (int32_t k = 0; k < bound(order[2]); ++k) {
                // Each counter goes to the field its letter names. For "rlc" with i = 5, j = 1, k
                // = 2 the packet is resolution 5, layer 1, component 2; the precinct stays 0.
                const int32_t value[3] = {i, j, k};
                Packet p{0, 0, 0, 0};
                for (size_t n = 0; n < 3; ++n)
                    (order[n] == 'l'   ? p.layer
                     : order[n] == 'r' ? p.resolution
                                       : p.component) = value[n];
                out.push_back(p);
            }
    return out;
}

// 18 packets per layer: LRCP, RLCP and RPCL resolution-major, PCRL and CPRL
// component-major; the position-driven orders give a precinct's layers in turn.
TEST(PacketIterator, AThreeComponentTileInEachOrderWithOneAndTwoLayers)
{
    // The order is a reference to a string literal, three letters and the terminator. With a
    // single precinct per resolution all packets start at the tile's corner, so the position
    // letter drops out and RPCL reduces to "rcl".
    const struct {
        int32_t progression;
        int32_t layers;
        const char (&order)[4];
    } cases[] = {
        {PROGRESSION_LRCP, 1, "lrc"}, {PROGRESSION_RLCP, 1, "rlc"}, {PROGRESSION_RPCL, 1, "rcl"},
        {PROGRESSION_PCRL, 1, "crl"}, {PROGRESSION_CPRL, 1, "crl"}, {PROGRESSION_LRCP, 2, "lrc"},
        {PROGRESSION_RLCP, 2, "rlc"}, {PROGRESSION_RPCL, 2, "rcl"}, {PROGRESSION_PCRL, 2, "crl"},
        {PROGRESSION_CPRL, 2, "crl"},
    };
    for (const auto& tc : cases) {
        std::vector<Packet> expected = Nested(tc.order, tc.layers);
        // Three components times six resolutions are 18; this checks the helper before its output
        // is used as the expectation.
        ASSERT_EQ(expected.size(), 18u * static_cast<size_t>(tc.layers));
        EXPECT_EQ(Packets(ThreeComponents640x480(tc.layers), tc.progression), expected)
            << "progression " << tc.progression << ", " << tc.layers << " layers";
    }
}

TEST(PacketIterator, ExplicitPrecinctsInRpclGoRowByRowAtTheFullResolution)
{
    TileLayout layout;
    // All six resolutions get 128 x 128 precincts. At full resolution that makes 640 / 128 = 5
    // columns and 480 / 128 rounded up to 4 rows.
    layout.components.push_back({1, 1, 6, std::vector<std::pair<int32_t, int32_t>>(6, {7, 7})});
    Records rec = MakeRecords(layout, PROGRESSION_RPCL);
    PacketIterator it = PacketIteratorCreate(rec.image, rec.params, 0);
    // Read before the first step, so the precinct counts have to be ready once the iterator is
    // created.
    EXPECT_EQ(it.components[0].resolutions[5].precincts_wide, 5);
    EXPECT_EQ(it.components[0].resolutions[5].precincts_high, 4);
    PacketIteratorDestroy(it);

    Yield got = Collect(rec);
    std::vector<int32_t> order;
    std::vector<std::pair<int32_t, int32_t>> positions;
    for (size_t i = 0; i < got.packets.size(); ++i) {
        // Lower resolutions come first in RPCL and are skipped. Packet and position are kept
        // together so that they still match by index.
        if (got.packets[i].resolution != 5) continue;
        order.push_back(got.packets[i].precinct);
        positions.push_back(got.positions[i]);
    }
    // An assertion rather than an expectation, because the loop below indexes up to 19.
    ASSERT_EQ(order.size(), 20u);
    for (int32_t k = 0; k < 20; ++k) {
        EXPECT_EQ(order[static_cast<size_t>(k)], k);
        // Precinct 7, for example, is column 2 of row 1 and starts at (256, 128).
        EXPECT_EQ(positions[static_cast<size_t>(k)], std::make_pair(128 * (k % 5), 128 * (k / 5)));
    }
}

TEST(PacketIterator, AComponentWithFewerResolutionsLacksOnlyThoseLevels)
{
    TileLayout layout = ThreeComponents640x480(1);
    // Leaves 6 + 3 + 6 = 15 packets. Component 1 takes part in resolutions 0 to 2 together with
    // the others and is missing from 3 to 5.
    layout.components[1].num_resolutions = 3;
    for (int32_t progression : ALL_ORDERS) {
        Records rec = MakeRecords(layout, progression);
        std::vector<Packet> got = Collect(rec).packets;
        EXPECT_EQ(got.size(), 15u) << "progression " << progression;
        for (const Packet& p : got) EXPECT_FALSE(p.component == 1 && p.resolution >= 3) << p;
        // The stepping loops are enough here because all three components have a sub-sampling of
        // 1.
        EXPECT_EQ(got, ReferenceSequence(rec, 0, progression, false))
            << "progression " << progression;
    }
}

TEST(PacketIterator, ATileOriginOffThePrecinctGridStartsItsFirstPrecinctThere)
{
    TileLayout layout = OneTileImage(100, 50, 300, 200);
    layout.components.push_back({1, 1, 1, {{5, 6}}});  // 32 x 64 precincts
    Yield got = Collect(MakeRecords(layout, PROGRESSION_RPCL));
    ASSERT_GE(got.packets.size(), 3u);
    EXPECT_EQ(got.packets[0], (Packet{0, 0, 0, 0}));
    // The first precinct would begin at column 96 on the precinct grid, but the tile starts at
    // 100, so the iterator reports the tile's corner.
    EXPECT_EQ(got.positions[0], std::make_pair(100, 50));
    EXPECT_EQ(got.packets[1], (Packet{0, 0, 1, 0}));
    // The second start is back on the grid at 128, while y stays at 50 for the whole first row.
    EXPECT_EQ(got.positions[1], std::make_pair(128, 50));
    // Precinct columns 96..127 to 288..319 and rows 0..63 to 192..255.
    size_t wide = 7;
    // After seven columns the walk returns to the left edge, and the row moves from 50 to the next
    // multiple of 64.
    EXPECT_EQ(got.packets[wide], (Packet{0, 0, 7, 0}));
    EXPECT_EQ(got.positions[wide], std::make_pair(100, 64));
    EXPECT_EQ(got.packets.size(), 7u * 4u);
}

// Sub-sampling 2 and 3 with 4-sample precincts: precincts start every 8 and
// every 12 samples of the reference grid. Stepping by the smaller size
// alone would never reach the starts at 12 and 36.
TEST(PacketIterator, PrecinctStartsOfEverySubSamplingAreVisited)
{
    // Component 0 has 48 / 2 = 24 columns and so six precincts, component 1 has 16 and so four.
    // The height of 4 fits in one precinct row, which makes ten packets.
    TileLayout layout = OneTileImage(0, 0, 48, 4);
    layout.components.push_back({2, 1, 1, {{2, 3}}});
    layout.components.push_back({3, 1, 1, {{2, 3}}});
    const std::vector<Packet> expected = {
        {0, 0, 0, 0}, {1, 0, 0, 0},  // x = 0
        {0, 0, 1, 0},  // x = 8
        {1, 0, 1, 0},  // x = 12
        {0, 0, 2, 0},  // x = 16
        {0, 0, 3, 0}, {1, 0, 2, 0},  // x = 24
        {0, 0, 4, 0},  // x = 32
        {1, 0, 3, 0},  // x = 36
        {0, 0, 5, 0},  // x = 40
    };
    // With one resolution each, the resolution loop has nothing to reorder, so RPCL and PCRL must
    // give the same list.
    EXPECT_EQ(Packets(layout, PROGRESSION_RPCL), expected);
    EXPECT_EQ(Packets(layout, PROGRESSION_PCRL), expected);
}

TEST(PacketIterator, NothingToIterateYieldsZeroAtOnce)
{
    // These inputs are not refused: creation succeeds and the iterator is simply empty. The
    // refusal tests further down cover inputs for which creation must not return.
    TileLayout base = ThreeComponents640x480(1);
    TileLayout no_layers = base;
    no_layers.num_layers = 0;
    TileLayout no_components = base;
    no_components.components.clear();
    TileLayout no_resolutions = base;
    for (ComponentLayout& c : no_resolutions.components) c.num_resolutions = 0;
    const struct {
        const char* name;
        TileLayout layout;
        int32_t progression;
    } cases[] = {
        {"progression 5", base, 5},
        {"progression 255", base, 255},
        {"progression -1", base, -1},
        {"no layers, LRCP", no_layers, PROGRESSION_LRCP},
        {"no layers, CPRL", no_layers, PROGRESSION_CPRL},
        {"no components, RLCP", no_components, PROGRESSION_RLCP},
        {"no components, PCRL", no_components, PROGRESSION_PCRL},
        {"no resolutions, RPCL", no_resolutions, PROGRESSION_RPCL},
    };
    for (const auto& tc : cases) {
        Records rec = MakeRecords(tc.layout, tc.progression);
        PacketIterator it = PacketIteratorCreate(rec.image, rec.params, 0);
        // Asked twice, so that an empty iterator is also shown to stay at its end.
        EXPECT_EQ(PacketIteratorNext(it), 0) << tc.name;
        EXPECT_EQ(PacketIteratorNext(it), 0) << tc.name;
        PacketIteratorDestroy(it);
    }
}

TEST(PacketIterator, DestroyReleasesTheRecordsAndLeavesNothingToYield)
{
    Records rec = MakeRecords(ThreeComponents640x480(1), PROGRESSION_LRCP);
    PacketIterator it = PacketIteratorCreate(rec.image, rec.params, 0);
    // One packet is taken first, so the destroy hits an iterator in the middle of its sequence.
    ASSERT_EQ(PacketIteratorNext(it), 1);
    PacketIteratorDestroy(it);
    EXPECT_TRUE(it.components.empty());
    // The capacity shows that the memory was given back; clearing the vector alone would leave it
    // allocated.
    EXPECT_EQ(it.components.capacity(), 0u);
    EXPECT_EQ(PacketIteratorNext(it), 0);
}

// The largest precinct on the reference grid must stay below 2^31; it is
// dx * 2^(PPx + l) at resolution 0, where l = num_resolutions - 1.
TEST(PacketIterator, RefusesParametersOutsideItsArithmetic)
{
    const int32_t DEFAULT = -1;  // no precinct sizes given: 15
    // One component whose resolutions all have the precinct exponents given.
    auto one_component = [](int32_t dx, int32_t dy, int32_t num_resolutions, int32_t ppx,
                            int32_t ppy) {
        TileLayout layout = OneTileImage(0, 0, 64, 64);
        ComponentLayout cs{dx, dy, num_resolutions, {}};
        // One exponent differing from DEFAULT is enough to make both explicit. A negative exponent
        // under test must therefore not be -1, and -5 is used.
        if (ppx != DEFAULT || ppy != DEFAULT)
            cs.precinct_exps.assign(static_cast<size_t>(MAX_RESOLUTIONS), {ppx, ppy});
        layout.components.push_back(cs);
        return MakeRecords(layout, PROGRESSION_RPCL);
    };
    // Large steps as such are expected to be accepted: dx 2 with 16 resolutions gives 2 * 2^(15 +
    // 15) = 2^31. Refused are exponents such as 31 or -5, sub-sampling below 1, resolution counts
    // of 34 or -1, and tile indices outside the one-tile grid.
    const struct {
        const char* name;
        Records rec;
        int32_t tile_index;
        bool refused;
    } cases[] = {
        // Precinct steps of 2^31 and more (up to 32 levels of the standard)
        // are kept in 64 bits.
        {"default sizes, 16 resolutions: 2^30", one_component(1, 1, 16, DEFAULT, DEFAULT), 0,
         false},
        {"default sizes, 17 resolutions: 2^31", one_component(1, 1, 17, DEFAULT, DEFAULT), 0, false},
        {"dx 2, 16 resolutions: 2^31", one_component(2, 1, 16, DEFAULT, DEFAULT), 0, false},
        {"dy 2, 16 resolutions: 2^31", one_component(1, 2, 16, DEFAULT, DEFAULT), 0, false},
        {"dx 255, 33 resolutions: 255 * 2^47", one_component(255, 1, 33, DEFAULT, DEFAULT), 0, false},
        {"dx 3, 2^29 precincts: 3 * 2^29", one_component(3, 1, 1, 29, 0), 0, false},
        {"dx 4, 2^29 precincts: 2^31", one_component(4, 1, 1, 29, 0), 0, false},
        {"PPy 31", one_component(1, 1, 1, 0, 31), 0, true},
        {"PPx 40", one_component(1, 1, 1, 40, 0), 0, true},
        {"PPx 2^31 - 1 with levels", one_component(1, 1, 3, INT32_MAX, 1), 0, true},
        {"PPy 2^31 - 1", one_component(1, 1, 1, 1, INT32_MAX), 0, true},
        {"PPx negative", one_component(1, 1, 1, -5, 3), 0, true},
        {"dx 0", one_component(0, 1, 1, DEFAULT, DEFAULT), 0, true},
        {"dy negative", one_component(1, -1, 1, DEFAULT, DEFAULT), 0, true},
        {"34 resolutions", one_component(1, 1, 34, 0, 0), 0, true},
        {"negative resolutions", one_component(1, 1, -1, DEFAULT, DEFAULT), 0, true},
        {"tile index -1", one_component(1, 1, 1, DEFAULT, DEFAULT), -1, true},
        {"tile index past the grid", one_component(1, 1, 1, DEFAULT, DEFAULT), 1, true},
    };
    for (const auto& tc : cases) {
        // RunArmed reports whether its body ran to the end; a refusal leaves the body early and
        // gives false.
        bool returned = RunArmed([&] {
            PacketIterator it = PacketIteratorCreate(tc.rec.image, tc.rec.params, tc.tile_index);
            // Accepted iterators are run until they end, so a refusal while stepping, and not just
            // one at creation, would show as well.
            while (PacketIteratorNext(it)) {
            }
        });
        EXPECT_EQ(returned, !tc.refused) << tc.name;
    }
}

// With 32 decomposition levels every precinct step passes 2^31; each order
// still yields every precinct of every resolution exactly once, the
// position-driven ones in the order of their precincts' starts.
TEST(PacketIterator, ThirtyTwoLevelsYieldEveryPacketOnce)
{
    TileLayout layout = OneTileImage(3, 2, 70, 50);
    layout.num_layers = 2;
    // 33 resolutions mean 32 levels. With default precincts the steps run from 2^15 at full
    // resolution to 2^47 at resolution 0, so most of them do not fit in 32 bits.
    layout.components.push_back({1, 1, 33, {}});
    ComponentLayout explicit_sizes{2, 1, 33, {}};
    explicit_sizes.precinct_exps.assign(static_cast<size_t>(MAX_RESOLUTIONS), {2, 3});
    layout.components.push_back(explicit_sizes);
    // A resolution's bounds: ceil(bound / 2^l); empty ones have no packets.
    auto scaled = [](int64_t bound, int32_t l) { return static_cast<int32_t>((bound + (int64_t{1} << l) - 1) >> l); };
    // Worked out here from the tile's numbers and not with MakeRefTile, so an error in the
    // reference model cannot hide an equal one in the iterator.
    std::set<Packet> expected;
    for (int32_t layer = 0; layer < 2; ++layer)
        for (int32_t r = 0; r < 33; ++r) {
            // At l = 32 both 3 and 70 scale to 1, so resolution 0 is empty. Component 0 has its
            // first packets at l = 5, where rows 2 to 50 become 1 to 2.
            const int32_t l = 32 - r;
            // Component 0: the tile itself, one precinct per resolution.
            if (scaled(70, l) > scaled(3, l) && scaled(50, l) > scaled(2, l)) expected.insert({0, r, 0, layer});
            // Component 1: columns 2 to 34 of its grid, 4 x 8 precincts.
            const int32_t x0 = scaled(2, l), x1 = scaled(35, l), y0 = scaled(2, l), y1 = scaled(50, l);
            if (x1 <= x0 || y1 <= y0) continue;
            // Precincts touched, rounding the far bound up and the near one down. At l = 0 columns
            // 2 to 35 give 9 - 0 and rows 2 to 50 give 7 - 0, so 63 precincts.
            const int32_t wide = ((x1 + 3) >> 2) - (x0 >> 2), high = ((y1 + 7) >> 3) - (y0 >> 3);
            for (int32_t k = 0; k < wide * high; ++k) expected.insert({1, r, k, layer});
        }
    for (int32_t progression = 0; progression <= PROGRESSION_CPRL; ++progression) {
        SCOPED_TRACE(testing::Message() << "progression " << progression);
        Yield got = Collect(MakeRecords(layout, progression));
        // Both checks are needed: a repeated packet vanishes in the set but raises the count,
        // while a wrong packet in place of a right one shows in the set.
        EXPECT_EQ(got.packets.size(), expected.size());
        EXPECT_EQ(std::set<Packet>(got.packets.begin(), got.packets.end()), expected);
    }
}

TEST(PacketIterator, RefusesRecordsThatDoNotDescribeATile)
{
    const Records good = MakeRecords(ThreeComponents640x480(1), PROGRESSION_LRCP);
    // Applies one change to a fresh copy of the good records, so that each case differs from an
    // accepted input in a single respect.
    auto with = [&](auto change) {
        Records rec = good;
        change(rec);
        return rec;
    };
    const struct {
        const char* name;
        Records rec;
    } cases[] = {
        {"no tile columns", with([](Records& r) { r.params.tiles_wide = 0; })},
        {"negative tile rows", with([](Records& r) { r.params.tiles_high = -1; })},
        {"tile width 0", with([](Records& r) { r.params.tile_width = 0; })},
        {"no tile parameters", with([](Records& r) { r.params.tile_parameters.clear(); })},
        {"more components than records", with([](Records& r) { r.image.num_components = 4; })},
        {"fewer tile-component parameters",
         with([](Records& r) { r.params.tile_parameters[0].components.pop_back(); })},
        {"negative component count", with([](Records& r) { r.image.num_components = -1; })},
        {"negative layer count",
         with([](Records& r) { r.params.tile_parameters[0].num_layers = -1; })},
        {"65536 layers", with([](Records& r) { r.params.tile_parameters[0].num_layers = 65536; })},
        {"tile origin below 0", with([](Records& r) {
             // Both origins have to go below 0. The tile starts at the larger of the two, so with
             // just one at -8 it would still start at 0.
             r.image.x0 = -8;
             r.params.grid_x0 = -8;
         })},
        // The tile grid's products pass 2^31: the tile's left edge cannot
        // be represented.
        {"tile grid beyond 2^31", with([](Records& r) {
             // Tile 1 starts at 2000000000 + 2000000000 = 4000000000, above the 32-bit limit of
             // 2147483647. The parameters are extended to two tiles so that their number is not
             // the reason for the refusal.
             r.params.grid_x0 = 2000000000;
             r.params.tile_width = 2000000000;
             r.params.tiles_wide = 2;
             r.params.tile_parameters.resize(2, r.params.tile_parameters[0]);
         })},
    };
    for (const auto& tc : cases) {
        // The case with two columns asks for tile 1, as the left edge of tile 0 still fits in 32
        // bits. All other cases use tile 0.
        int32_t tile_index = tc.rec.params.tiles_wide == 2 ? 1 : 0;
        // Creation alone must refuse these records; no packet is asked for.
        EXPECT_FALSE(RunArmed([&] {
            PacketIteratorCreate(tc.rec.image, tc.rec.params, tile_index);
        })) << tc.name;
    }
    // The unchanged records must be accepted, which shows that the refusals above come from the
    // changes.
    EXPECT_TRUE(RunArmed([&] { PacketIteratorCreate(good.image, good.params, 0); }));
}

// ---------------------------------------------------------------------------
// Randomised small tiles, in families. Every order must yield each
// (component, resolution, precinct, layer) of the tile's precinct grids
// exactly once; its sequence must equal B.12's loops over every position of
// the tile, and, where all components share one sub-sampling, the step
// loops over the smallest precinct size.

struct Family {
    // One row of limits from which RandomTile draws. The name appears in the failure trace, so a
    // failing draw can be traced to its family.
    const char* name;
    int32_t max_components;
    int32_t max_factor;  // sub-sampling 1 to max_factor
    // When set, all components of a tile share one dx and one dy, which is the condition for
    // comparing with the stepping loops too.
    bool equal_factors;
    int32_t max_resolutions;
    bool explicit_precincts;
    int32_t max_origin;  // image origin 0 to max_origin
    int32_t max_size;  // image width and height 1 to max_size
    bool several_tiles;
};

// Returns the layout and, through tile_index, one tile of its grid. The draws depend on each
// other, so the order of the calls decides which tiles a given seed produces.
TileLayout RandomTile(const Family& f, std::mt19937& rng, int32_t& tile_index)
{
    auto pick = [&](int32_t lo, int32_t hi) {
        return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
    };
    TileLayout layout;
    layout.x0 = pick(0, f.max_origin);
    layout.y0 = pick(0, f.max_origin);
    // The size is at least 1 in each direction, so the image is never empty, although single
    // resolutions or components may be.
    layout.x1 = layout.x0 + pick(1, f.max_size);
    layout.y1 = layout.y0 + pick(1, f.max_size);
    if (f.several_tiles) {
        // Grid origin at or before the image origin, first tile reaching into the image.
        layout.grid_x0 = pick(0, layout.x0);
        layout.grid_y0 = pick(0, layout.y0);
        // The least width puts the first tile's right edge one past the image origin. With x0 = 10
        // and a grid from 4 it is 7, so the tile covers 4 to 10 and holds column 10.
        layout.tile_width =
            pick(layout.x0 - layout.grid_x0 + 1, layout.x0 - layout.grid_x0 + f.max_size);
        layout.tile_height =
            pick(layout.y0 - layout.grid_y0 + 1, layout.y0 - layout.grid_y0 + f.max_size);
    } else {
        // The grid origin keeps its default of 0 here, so one tile of size x1 by y1 covers the
        // image.
        layout.tile_width = layout.x1;
        layout.tile_height = layout.y1;
    }
    layout.num_layers = pick(1, 3);
    int32_t n = pick(1, f.max_components);
    int32_t dx = pick(1, f.max_factor), dy = pick(1, f.max_factor);
    for (int32_t c = 0; c < n; ++c) {
        ComponentLayout cs;
        // Otherwise the pair drawn before the loop serves all components. That pair is drawn in
        // either case, so it uses up random numbers even if it is replaced here.
        if (!f.equal_factors) {
            dx = pick(1, f.max_factor);
            dy = pick(1, f.max_factor);
        }
        cs.dx = dx;
        cs.dy = dy;
        cs.num_resolutions = pick(1, f.max_resolutions);
        // Exponent 0 is allowed at resolution 0 only. At higher resolutions a precinct is divided
        // over subbands of half the size, so its exponent has to be at least 1.
        if (f.explicit_precincts)
            for (int32_t r = 0; r < cs.num_resolutions; ++r)
                cs.precinct_exps.push_back({pick(r == 0 ? 0 : 1, 4), pick(r == 0 ? 0 : 1, 4)});
        layout.components.push_back(cs);
    }
    // Built just to learn the size of the tile grid; the progression has no part in that, and the
    // caller builds its own records for each order.
    Records rec = MakeRecords(layout, 0);
    tile_index = pick(0, rec.params.tiles_wide * rec.params.tiles_high - 1);
    return layout;
}

TEST(PacketIterator, RandomTilesMatchTheReferenceLoopsInEveryOrder)
{
    const Family families[] = {
        {"equal sub-sampling, default precincts", 3, 2, true, 5, false, 40, 80, false},
        {"equal sub-sampling, explicit precincts", 4, 4, true, 5, true, 40, 80, true},
        {"mixed sub-sampling, explicit precincts", 4, 4, false, 4, true, 40, 70, false},
        {"mixed sub-sampling, several tiles", 4, 4, false, 4, true, 60, 60, true},
        {"mixed sub-sampling, tiny tiles", 4, 4, false, 3, true, 20, 6, true},
        {"one component, many levels", 1, 3, true, 7, true, 100, 90, true},
    };
    // The fixed seed makes runs repeatable with the same standard library. All families draw from
    // the one generator, so changing one family or the number of trials changes the tiles of those
    // after it.
    std::mt19937 rng(20240517);
    for (const Family& f : families) {
        for (int32_t trial = 0; trial < 150; ++trial) {
            int32_t t = 0;
            TileLayout layout = RandomTile(f, rng, t);
            // The same tile goes through all five orders, so 6 families of 150 trials check 4500
            // sequences.
            for (int32_t progression : ALL_ORDERS) {
                Records rec = MakeRecords(layout, progression);
                std::vector<Packet> got = Collect(rec, t).packets;
                // A copy is sorted because the original order is still needed for the comparison
                // with the reference loops.
                std::vector<Packet> sorted = got;
                std::sort(sorted.begin(), sorted.end());
                SCOPED_TRACE(testing::Message() << f.name << ", trial " << trial << ", progression "
                                                << progression << ", tile " << t);
                // Compares lists and not sets, so a repeated packet fails just as a missing one
                // does. Checked first, since a wrong set of packets explains a wrong order.
                ASSERT_EQ(sorted, AllPackets(rec, t)) << "not every packet exactly once";
                // The literal loops hold for any mixture of sub-samplings, so they serve as the
                // reference for all families.
                ASSERT_EQ(got, ReferenceSequence(rec, t, progression, true));
                // Left out for mixed sub-samplings, where the smallest step need not divide the
                // others and the stepping loops would miss precinct starts.
                if (f.equal_factors) {
                    ASSERT_EQ(got, ReferenceSequence(rec, t, progression, false));
                }
            }
        }
    }
}

}  // namespace
}  // namespace korvax
