// One tile from image samples to packet data and back: DC level shift,
// component and wavelet transforms, block coding, rate allocation, packets;
// and the inverse chain with clamping.
//
// Image planes are addressed relative to their component's origin, so the
// tile-component (x, y) is image sample (y - ComponentY0) * ComponentWidth +
// (x - ComponentX0). Where a tile-component covers its whole component, its
// plane is the image plane and import and export work in place.
#include "tile/pipeline.h"

#include <cstddef>
#include <cstdint>

#include "common/escape.h"
#include "common/limits.h"
#include "common/params.h"
#include "tier1/blocks.h"
#include "tier2/packets.h"
#include "tile/dwt.h"
#include "tile/mct.h"
#include "tile/rate.h"
#include "tile/tree.h"

namespace korvax {
namespace {

// The irreversible path carries 13 fractional bits from import to export.
constexpr int32_t FIXED_POINT_BITS = 13;

// Gives the tile its planes for one call and takes them back on every way
// out, the error escape included.
struct PlaneGuard {
    CodedTile& tile;
    explicit PlaneGuard(CodedTile& t) : tile(t) {}
    ~PlaneGuard() { ReleaseTilePlanes(tile); }
    PlaneGuard(const PlaneGuard&) = delete;
    PlaneGuard& operator=(const PlaneGuard&) = delete;
};

// The tile-component's rectangle inside its image plane.
struct PlaneWindow {
    int32_t* first = nullptr;  // image sample of the tile-component's (x0, y0)
    size_t stride = 0;         // samples per image row
    int32_t width = 0;
    int32_t height = 0;
};

// Checks that a tile-component's records fit together and that it lies
// inside its image plane.
PlaneWindow ComponentWindow(Image& image, const TileComponent& tc, int32_t c,
                            const TileComponentParameters& tcp)
{
    ImageComponent& ic = image.components[c];
    if (ic.precision < 1 || ic.precision > PLANE_MAX_PRECISION) TriggerEscape();
    if (tcp.transform != 0 && tcp.transform != 1) TriggerEscape();  // the reader refuses others
    if (tc.num_resolutions < 1 || tc.num_resolutions > MAX_RESOLUTIONS) TriggerEscape();
    const int64_t cx0 = ComponentX0(image, c), cy0 = ComponentY0(image, c);
    const int64_t w = ComponentWidth(image, c), h = ComponentHeight(image, c);
    if (tc.x0 < cx0 || tc.y0 < cy0 || tc.x1 < tc.x0 || tc.y1 < tc.y0 || tc.x1 > cx0 + w ||
        tc.y1 > cy0 + h || static_cast<int64_t>(ic.samples.size()) < w * h)
        TriggerEscape();
    PlaneWindow window;
    window.stride = static_cast<size_t>(w);
    window.width = tc.x1 - tc.x0;
    window.height = tc.y1 - tc.y0;
    if (window.width > 0 && window.height > 0)
        window.first = ic.samples.data() + (tc.y0 - cy0) * window.stride + (tc.x0 - cx0);
    return window;
}

// Makes tile_index the current tile of the tile coder.
TileCoder& SelectTile(TileCoder& coder, int32_t tile_index)
{
    if (coder.image == nullptr || coder.coding_params == nullptr) TriggerEscape();
    if (tile_index < 0 || tile_index >= static_cast<int32_t>(coder.tiles.size()) ||
        tile_index >= static_cast<int32_t>(coder.coding_params->tile_parameters.size()))
        TriggerEscape();
    coder.current_tile_index = tile_index;
    coder.current_tile = &coder.tiles[tile_index];
    coder.current_tile_params = &coder.coding_params->tile_parameters[tile_index];
    const CodedTile& tile = *coder.current_tile;
    const size_t n = tile.components.size();
    if (static_cast<int32_t>(n) != tile.num_components || n != coder.image->components.size() ||
        n > coder.current_tile_params->components.size())
        TriggerEscape();
    // Refused before a sample is touched.
    for (size_t c = 0; c < n; ++c) {
        ComponentWindow(*coder.image, tile.components[c], static_cast<int32_t>(c),
                        coder.current_tile_params->components[c]);
    }
    return coder;
}

// v - shift, scaled to the irreversible path's fixed point; unsigned
// arithmetic because a wrapped value is what the transforms get either way.
template <int32_t FRACTION>
void ImportRow(const int32_t* src, int32_t* dst, int32_t n, int32_t shift)
{
    for (int32_t i = 0; i < n; ++i)
        dst[i] = static_cast<int32_t>((static_cast<uint32_t>(src[i]) - static_cast<uint32_t>(shift))
                                      << FRACTION);
}

// Back to integers (to the nearest on the irreversible path), clamped to the centred range [-2^(P-1), 2^(P-1) - 1], then shifted: the
// clamp before the shift keeps every step within 32 bits.
template <int32_t FRACTION>
void ExportRow(const int32_t* src, int32_t* dst, int32_t n, int32_t shift, int32_t low,
               int32_t high)
{
    for (int32_t i = 0; i < n; ++i) {
        // Fixed-point values round to the nearest integer (halves up): a
        // plain shift would floor every sample, half a level too dark on
        // average. (x >> f) + bit f - 1 of x cannot overflow.
        int32_t v = src[i];
        if constexpr (FRACTION > 0) v = (v >> FRACTION) + ((v >> (FRACTION - 1)) & 1);
        v = v < low ? low : v;
        v = v > high ? high : v;
        dst[i] = v + shift;
    }
}

// Rows of the window; one long row when the window is whole image rows.
template <typename RowOp>
void ForEachRow(const PlaneWindow& window, int32_t* plane, RowOp&& op)
{
    if (window.width == 0 || window.height == 0) return;
    const int64_t area = static_cast<int64_t>(window.width) * window.height;
    if (window.stride == static_cast<size_t>(window.width) && area <= INT32_MAX) {
        op(window.first, plane, static_cast<int32_t>(area));
        return;
    }
    for (int32_t y = 0; y < window.height; ++y)
        op(window.first + y * window.stride, plane + static_cast<size_t>(y) * window.width,
           window.width);
}

int32_t LevelShift(const ImageComponent& ic) { return ic.is_signed ? 0 : 1 << (ic.precision - 1); }

void ImportComponent(Image& image, TileComponent& tc, int32_t c, const TileComponentParameters& tcp)
{
    const PlaneWindow window = ComponentWindow(image, tc, c, tcp);
    const int32_t shift = LevelShift(image.components[c]);
    ForEachRow(window, tc.samples, [&](int32_t* image_row, int32_t* plane_row, int32_t n) {
        if (tcp.transform == 0)
            ImportRow<FIXED_POINT_BITS>(image_row, plane_row, n, shift);
        else
            ImportRow<0>(image_row, plane_row, n, shift);
    });
}

void ExportComponent(Image& image, TileComponent& tc, int32_t c, const TileComponentParameters& tcp)
{
    const PlaneWindow window = ComponentWindow(image, tc, c, tcp);
    const int32_t shift = LevelShift(image.components[c]);
    const int32_t half = static_cast<int32_t>(int64_t{1} << (image.components[c].precision - 1));
    ForEachRow(window, tc.samples, [&](int32_t* image_row, int32_t* plane_row, int32_t n) {
        if (tcp.transform == 0)
            ExportRow<FIXED_POINT_BITS>(plane_row, image_row, n, shift, -half, half - 1);
        else
            ExportRow<0>(plane_row, image_row, n, shift, -half, half - 1);
    });
}

// The inverse ICT and the export of components 0 to 2 in one pass, when all
// three take the irreversible path; how many components it exported (3 or
// none).
int32_t ExportIctComponents(Image& image, CodedTile& tile, const TileParameters& params)
{
    if (tile.num_components < 3) return 0;
    SampleExport targets[3];
    int32_t precision = 0;
    for (int32_t c = 0; c < 3; ++c) {
        if (params.components[c].transform != 0) return 0;
        const ImageComponent& ic = image.components[c];
        const PlaneWindow window = ComponentWindow(image, tile.components[c], c, params.components[c]);
        const int32_t half = static_cast<int32_t>(int64_t{1} << (ic.precision - 1));
        targets[c] = SampleExport{window.first, window.stride, -half, half - 1, LevelShift(ic)};
        precision = ic.precision > precision ? ic.precision : precision;
    }
    InverseIctExport(tile, targets, precision);
    return 3;
}

using WaveletTransform = void (*)(DwtScratch&, int32_t*, int32_t, int32_t, int32_t, int32_t, int32_t);

// The 5/3 on reversible components, the 9/7 on the others, over each
// tile-component's decomposition levels.
void TransformComponents(DwtScratch& scratch, CodedTile& tile, const TileParameters& params,
                         WaveletTransform reversible, WaveletTransform irreversible)
{
    for (int32_t c = 0; c < tile.num_components; ++c) {
        TileComponent& tc = tile.components[c];
        const WaveletTransform transform =
            params.components[c].transform == 1 ? reversible : irreversible;
        transform(scratch, tc.samples, tc.x0, tc.y0, tc.x1, tc.y1, tc.num_resolutions - 1);
    }
}

}  // namespace

int32_t EncodeTile(TileCoder& tile_coder, int32_t tile_index, uint8_t* output, int32_t capacity)
{
    TileCoder& coder = SelectTile(tile_coder, tile_index);
    CodedTile& tile = *coder.current_tile;
    const TileParameters& params = *coder.current_tile_params;
    PlaneGuard planes(tile);
    AcquireTilePlanes(coder, tile);

    for (int32_t c = 0; c < tile.num_components; ++c)
        ImportComponent(*coder.image, tile.components[c], c, params.components[c]);
    if (params.use_mct) ForwardComponentTransform(tile, params.components[0].transform);
    TransformComponents(coder.scratch, tile, params, ForwardDwt53, ForwardDwt97);
    EncodeTileBlocks(coder.tier1, coder.arena, tile, params);
    AllocateRate(coder, output, capacity);
    return EncodeTilePackets(coder.bits, *coder.image, *coder.coding_params, tile_index, tile,
                             params.num_layers, output, capacity, &coder.packet_lengths);
}

int32_t DecodeTile(TileCoder& tile_coder, const uint8_t* input, int32_t length, int32_t tile_index)
{
    TileCoder& coder = SelectTile(tile_coder, tile_index);
    CodedTile& tile = *coder.current_tile;
    const TileParameters& params = *coder.current_tile_params;
    PlaneGuard planes(tile);
    AcquireTilePlanes(coder, tile);

    // Packets read before the data ran out (or before a packet was refused)
    // stay in the code-blocks: the tile is reconstructed from them, and only
    // then does the escape go on to the reader's armed point.
    int32_t consumed = 0;
    EscapeSignal refusal;
    const bool complete = RunArmed(
        [&] {
            consumed = DecodeTilePackets(coder.bits, coder.arena, input, length, *coder.image,
                                         *coder.coding_params, tile_index, tile);
        },
        refusal);

    DecodeTileBlocks(coder.tier1, tile, params);
    TransformComponents(coder.scratch, tile, params, InverseDwt53, InverseDwt97);
    const int32_t exported = params.use_mct ? ExportIctComponents(*coder.image, tile, params) : 0;
    if (params.use_mct && exported == 0) InverseComponentTransform(tile, params.components[0].transform);
    for (int32_t c = exported; c < tile.num_components; ++c)
        ExportComponent(*coder.image, tile.components[c], c, params.components[c]);

    if (!complete) TriggerEscape(refusal);
    return consumed;
}

}  // namespace korvax
