// Creating the packet iterator of a tile (its copy of the tile's precinct
// grids, by the same rules as the tile tree), releasing it, and the two
// layer-driven progression orders.
#include "tier2/packet_iterator.h"

#include <algorithm>
#include <cstddef>

#include "common/escape.h"
#include "common/int_math.h"
#include "tier2/packet_orders.h"
#include "common/tree.h"

namespace korvax {
namespace {

// Layers are a 16-bit field of COD (ISO/IEC 15444-1 Table A.14).
constexpr int32_t MAX_CODED_LAYERS = 65535;
// Every size on the reference grid must stay below this.
constexpr int64_t REFERENCE_LIMIT = int64_t{1} << 31;

int32_t CheckedCoordinate(int64_t value)
{
    if (value < 0 || value >= REFERENCE_LIMIT)
        TriggerEscape(Reason::LIMIT, "a precinct reaching 2^31 on the reference grid");
    return static_cast<int32_t>(value);
}

// factor * 2^exp (factor 1 to 255, exp >= 0), saturated at
// SATURATED_REFERENCE_SIZE.
int64_t ReferenceSize(int32_t factor, int32_t exp)
{
    if (factor < 1 || exp < 0) TriggerEscape(Reason::DAMAGED, "a sub-sampling of 0 or a negative precinct exponent");
    if (exp >= 32) return SATURATED_REFERENCE_SIZE;
    return std::min(static_cast<int64_t>(factor) << exp, SATURATED_REFERENCE_SIZE);
}


// The tile's bounds on the reference grid, clipped to the image (B.3), in
// 64 bits so that no product of the tile grid wraps.
void SetTileBounds(PacketIterator& it, const Image& image, const CodingParameters& params,
                   int32_t tile_index)
{
    if (params.tiles_wide <= 0 || params.tiles_high <= 0 || params.tile_width <= 0 ||
        params.tile_height <= 0)
        TriggerEscape(Reason::DAMAGED, "a tile grid without tiles");
    if (tile_index < 0 ||
        tile_index >= static_cast<int64_t>(params.tiles_wide) * params.tiles_high ||
        static_cast<size_t>(tile_index) >= params.tile_parameters.size())
        TriggerEscape(Reason::DAMAGED, "a tile index outside the tile grid");
    int64_t p = tile_index % params.tiles_wide;
    int64_t q = tile_index / params.tiles_wide;
    int64_t left = params.grid_x0 + p * params.tile_width;
    int64_t top = params.grid_y0 + q * params.tile_height;
    it.tile_x0 = CheckedCoordinate(std::max<int64_t>(left, image.x0));
    it.tile_y0 = CheckedCoordinate(std::max<int64_t>(top, image.y0));
    it.tile_x1 = CheckedCoordinate(std::min<int64_t>(left + params.tile_width, image.x1));
    it.tile_y1 = CheckedCoordinate(std::min<int64_t>(top + params.tile_height, image.y1));
}

// Resolution r of a component whose tile-component bounds are tc_x0 ... tc_y1:
// the precinct grid of the tile tree, and where its precincts start on the
// reference grid (the precinct test of B.12).
PacketIteratorResolution MakeResolution(const PacketIterator& it,
                                        const PacketIteratorComponent& comp,
                                        const TileComponentParameters& tcp, int32_t r,
                                        int32_t tc_x0, int32_t tc_y0, int32_t tc_x1, int32_t tc_y1)
{
    PacketIteratorResolution res;
    int32_t l = comp.num_resolutions - 1 - r;
    bool explicit_sizes = (tcp.coding_style & CODING_STYLE_PRECINCTS) != 0;
    int32_t ppx = explicit_sizes ? tcp.precinct_width_exp[r] : DEFAULT_PRECINCT_EXP;
    int32_t ppy = explicit_sizes ? tcp.precinct_height_exp[r] : DEFAULT_PRECINCT_EXP;
    // Precinct exponents are 4 bits; larger ones would leave the shifts
    // below undefined.
    if (ppx < 0 || ppy < 0 || ppx > 30 || ppy > 30 || l < 0 || l > MAX_RESOLUTIONS)
        TriggerEscape(Reason::DAMAGED, "a precinct exponent above 30 or a resolution level out of range");
    res.precinct_width_exp = ppx;
    res.precinct_height_exp = ppy;
    res.step_x = ReferenceSize(comp.dx, ppx + l);
    res.step_y = ReferenceSize(comp.dy, ppy + l);
    res.scale_x = ReferenceSize(comp.dx, l);
    res.scale_y = ReferenceSize(comp.dy, l);

    // (px1 - px0) >> PPx of the tile tree is ceil(rx1 / 2^PPx) - floor(rx0 / 2^PPx);
    // an empty resolution has none in that direction (B.6).
    int32_t rx0 = CeilDivPow2(tc_x0, l), ry0 = CeilDivPow2(tc_y0, l);
    int32_t rx1 = CeilDivPow2(tc_x1, l), ry1 = CeilDivPow2(tc_y1, l);
    res.precincts_wide = rx1 > rx0 ? CeilDivPow2(rx1, ppx) - FloorDivPow2(rx0, ppx) : 0;
    res.precincts_high = ry1 > ry0 ? CeilDivPow2(ry1, ppy) - FloorDivPow2(ry0, ppy) : 0;
    int64_t count = static_cast<int64_t>(res.precincts_wide) * res.precincts_high;
    if (count > INT32_MAX) TriggerEscape(Reason::LIMIT, "2^31 precincts or more in one resolution");
    res.num_precincts = static_cast<int32_t>(count);

    // trx0 = ceil(tile_x0 / (dx 2^l)); (trx0 2^l) mod 2^(PPx + l) != 0 exactly
    // when trx0 is not a multiple of 2^PPx.
    int32_t trx0 = CeilDivBy(it.tile_x0, res.scale_x);
    int32_t try0 = CeilDivBy(it.tile_y0, res.scale_y);
    res.first_column = FloorDivPow2(trx0, ppx);
    res.first_row = FloorDivPow2(try0, ppy);
    res.partial_first_column = (trx0 & ((1 << ppx) - 1)) != 0 ? 1 : 0;
    res.partial_first_row = (try0 & ((1 << ppy) - 1)) != 0 ? 1 : 0;
    return res;
}

PacketIteratorComponent MakeComponent(const PacketIterator& it, const ImageComponent& image_comp,
                                      const TileComponentParameters& tcp)
{
    PacketIteratorComponent comp;
    if (image_comp.dx < 1 || image_comp.dy < 1) TriggerEscape(Reason::DAMAGED, "a sub-sampling of 0");
    if (tcp.num_resolutions < 0 || tcp.num_resolutions > MAX_RESOLUTIONS)
        TriggerEscape(Reason::DAMAGED, "more than 33 resolution levels");
    comp.dx = image_comp.dx;
    comp.dy = image_comp.dy;
    comp.num_resolutions = tcp.num_resolutions;
    int32_t tc_x0 = CeilDiv(it.tile_x0, comp.dx), tc_y0 = CeilDiv(it.tile_y0, comp.dy);
    int32_t tc_x1 = CeilDiv(it.tile_x1, comp.dx), tc_y1 = CeilDiv(it.tile_y1, comp.dy);
    comp.resolutions.reserve(static_cast<size_t>(comp.num_resolutions));
    for (int32_t r = 0; r < comp.num_resolutions; ++r)
        comp.resolutions.push_back(MakeResolution(it, comp, tcp, r, tc_x0, tc_y0, tc_x1, tc_y1));
    return comp;
}

// The components with precincts at each resolution, so that the
// layer-driven orders step over no empty combination: their work stays
// proportional to the packets plus layers times resolutions, whatever the
// component count.
void ListFilledComponents(PacketIterator& it)
{
    it.filled_begin.assign(static_cast<size_t>(it.resolution_end) + 1, 0);
    for (int32_t r = 0; r < it.resolution_end; ++r) {
        it.filled_begin[static_cast<size_t>(r)] = static_cast<int32_t>(it.filled_components.size());
        for (int32_t c = 0; c < it.num_components; ++c) {
            const PacketIteratorComponent& comp = it.components[static_cast<size_t>(c)];
            if (r < comp.num_resolutions &&
                comp.resolutions[static_cast<size_t>(r)].num_precincts > 0)
                it.filled_components.push_back(c);
        }
    }
    it.filled_begin[static_cast<size_t>(it.resolution_end)] =
        static_cast<int32_t>(it.filled_components.size());
}

// Makes a volume the current one, standing before its first packet.
void EnterVolume(PacketIterator& it, const ProgressionVolume& volume)
{
    it.layer_end = MinInt(volume.layer_end, it.layer_end_of_tile);
    it.resolution_start = volume.resolution_start;
    it.resolution_end = MinInt(volume.resolution_end, it.resolutions_of_tile);
    it.component_start = volume.component_start;
    it.component_end = MinInt(volume.component_end, it.num_components);
    it.progression = volume.progression;
    it.first = 1;
    it.finished = 0;
}

// One count of layers taken per precinct of the tile, then the first volume.
void StartVolumes(PacketIterator& it, const std::vector<ProgressionVolume>& volumes)
{
    if (volumes.size() > static_cast<size_t>(MAX_PROGRESSION_VOLUMES))
        TriggerEscape(Reason::LIMIT, "more progression-order changes for one tile than the codec takes");
    if (it.layer_end_of_tile > UINT16_MAX) TriggerEscape(Reason::DAMAGED, "more than 65535 layers");
    size_t precincts = 0;
    for (PacketIteratorComponent& comp : it.components) {
        for (PacketIteratorResolution& res : comp.resolutions) {
            res.taken_offset = precincts;
            precincts += static_cast<size_t>(res.num_precincts);
        }
    }
    it.layers_taken.assign(precincts, 0);
    it.volumes = volumes;
    it.volume = 0;
    EnterVolume(it, it.volumes[0]);
}

}  // namespace

PacketIterator PacketIteratorCreate(const Image& image, const CodingParameters& coding_params,
                                    int32_t tile_index)
{
    PacketIterator it;
    SetTileBounds(it, image, coding_params, tile_index);
    const TileParameters& tile = coding_params.tile_parameters[static_cast<size_t>(tile_index)];
    if (image.num_components < 0 ||
        static_cast<size_t>(image.num_components) > image.components.size() ||
        static_cast<size_t>(image.num_components) > tile.components.size())
        TriggerEscape(Reason::DAMAGED, "a tile with fewer component records than the image has components");
    if (tile.num_layers < 0 || tile.num_layers > MAX_CODED_LAYERS)
        TriggerEscape(Reason::DAMAGED, "more than 65535 layers");

    it.num_components = image.num_components;
    it.components.reserve(static_cast<size_t>(it.num_components));
    for (int32_t c = 0; c < it.num_components; ++c) {
        size_t i = static_cast<size_t>(c);
        it.components.push_back(MakeComponent(it, image.components[i], tile.components[i]));
        it.resolution_end = MaxInt(it.resolution_end, it.components[i].num_resolutions);
    }
    ListFilledComponents(it);
    const std::vector<ProgressionVolume>& volumes = tile.volumes.empty() ? coding_params.volumes : tile.volumes;
    if (tile.progression >= PROGRESSION_RPCL || !volumes.empty()) {
        size_t pairs = 0;
        for (const PacketIteratorComponent& comp : it.components) pairs += comp.resolutions.size();
        it.scan_pairs.reserve(pairs);
        it.row_events.reserve(pairs);
        it.column_events.reserve(pairs);
        it.here.reserve(pairs);
    }
    it.layer_end = tile.num_layers;
    it.layer_end_of_tile = tile.num_layers;
    it.resolutions_of_tile = it.resolution_end;
    it.component_end = it.num_components;
    it.progression = tile.progression;
    it.resolution_start = 0;
    it.component_start = 0;
    it.first = 1;
    it.finished = 0;
    if (!volumes.empty()) StartVolumes(it, volumes);
    return it;
}

void PacketIteratorDestroy(PacketIterator& iterator) { iterator = PacketIterator{}; }

namespace {

// The order's next packet within the current volume (or the whole tile).
int32_t NextInVolume(PacketIterator& it)
{
    if (it.finished) return 0;
    if (it.first && (it.layer_end <= 0 || it.resolution_end <= it.resolution_start ||
                     it.component_end <= it.component_start))
        return FinishIterator(it);
    switch (it.progression) {
    case PROGRESSION_LRCP: return NextPacketLrcp(it);
    case PROGRESSION_RLCP: return NextPacketRlcp(it);
    case PROGRESSION_RPCL: return NextPacketRpcl(it);
    case PROGRESSION_PCRL: return NextPacketPcrl(it);
    case PROGRESSION_CPRL: return NextPacketCprl(it);
    default: return FinishIterator(it);
    }
}

// Whether the packet just reached is new: the next layer of its precinct.
bool TakePacket(PacketIterator& it)
{
    const PacketIteratorResolution& res =
        it.components[static_cast<size_t>(it.component)].resolutions[static_cast<size_t>(it.resolution)];
    uint16_t& taken = it.layers_taken[res.taken_offset + static_cast<size_t>(it.precinct)];
    if (it.layer != taken) return false;
    ++taken;
    return true;
}

}  // namespace

int32_t PacketIteratorNext(PacketIterator& it)
{
    if (it.volumes.empty()) return NextInVolume(it);
    for (;;) {
        if (NextInVolume(it)) {
            if (TakePacket(it)) return 1;
            continue;
        }
        if (it.volume + 1 >= static_cast<int32_t>(it.volumes.size())) return 0;
        EnterVolume(it, it.volumes[static_cast<size_t>(++it.volume)]);
    }
}

namespace {

// The slots of the current resolution's components with precincts that lie
// in the component range (filled_components is in component order).
void EnterResolution(PacketIterator& it)
{
    const size_t r = static_cast<size_t>(it.resolution);
    const auto first = it.filled_components.begin();
    auto begin = first + it.filled_begin[r];
    auto end = first + it.filled_begin[r + 1];
    if (it.component_start > 0) begin = std::lower_bound(begin, end, it.component_start);
    if (it.component_end < it.num_components) end = std::lower_bound(begin, end, it.component_end);
    it.filled_slot = static_cast<int32_t>(begin - first);
    it.filled_slot_end = static_cast<int32_t>(end - first);
}

// LRCP (layer outermost) and RLCP (resolution outermost): an odometer of
// layer, resolution, component and precinct, whose component wheel turns
// only over the components with precincts at the current resolution.
int32_t NextIndexPacket(PacketIterator& it, bool layer_outermost)
{
    int32_t& outer = layer_outermost ? it.layer : it.resolution;
    int32_t outer_end = layer_outermost ? it.layer_end : it.resolution_end;
    int32_t& middle = layer_outermost ? it.resolution : it.layer;
    int32_t middle_start = layer_outermost ? it.resolution_start : 0;
    int32_t middle_end = layer_outermost ? it.resolution_end : it.layer_end;
    if (it.first) {
        it.first = 0;
        it.layer = 0;
        it.resolution = it.resolution_start;
        EnterResolution(it);
        it.precinct = -1;
    }
    for (;;) {
        if (it.filled_slot < it.filled_slot_end) {
            it.component = it.filled_components[static_cast<size_t>(it.filled_slot)];
            const PacketIteratorResolution& res =
                it.components[static_cast<size_t>(it.component)]
                    .resolutions[static_cast<size_t>(it.resolution)];
            if (++it.precinct < res.num_precincts) return 1;
            it.precinct = -1;
            ++it.filled_slot;
            continue;
        }
        if (++middle >= middle_end) {
            middle = middle_start;
            if (++outer >= outer_end) return FinishIterator(it);
        }
        EnterResolution(it);
    }
}

}  // namespace

int32_t NextPacketLrcp(PacketIterator& it) { return NextIndexPacket(it, true); }

int32_t NextPacketRlcp(PacketIterator& it) { return NextIndexPacket(it, false); }

}  // namespace korvax
