/*
 * Builds a test image from the settings, fills in matching coding parameters and runs this codec's
 * writer, handing back the bytes together with the samples they came from. The noise has a fixed
 * seed, so equal settings give equal images and a caller can compare a decode with the one
 * returned. Every tile gets the same parameters except for its layer budgets, which run on from
 * tile to tile. A failed encode shows only as empty bytes; the image is returned either way.
 */
#include "own_encode.h"

#include <random>

#include "codestream/context.h"
#include "codestream/decoder.h"
#include "codestream/writer.h"
#include "common/step_sizes.h"
#include "common/workers.h"
#include "tile/tree.h"

namespace korvax::test {
namespace {

std::unique_ptr<Image> PatternImage(const OwnEncode& s)
{
    auto image = std::make_unique<Image>();
    image->x0 = s.x0;
    image->y0 = s.y0;
    image->x1 = s.x0 + s.width;
    image->y1 = s.y0 + s.height;
    image->num_components = s.components;
    image->components.resize(static_cast<size_t>(s.components));
    std::mt19937 random(11);
    const int32_t span = 1 << s.precision;
    for (int32_t c = 0; c < s.components; ++c) {
        ImageComponent& component = image->components[static_cast<size_t>(c)];
        component.dx = c == 0 ? 1 : s.dx;
        component.dy = c == 0 ? 1 : s.dy;
        component.precision = s.precision;
        const int32_t w = ComponentWidth(*image, c), h = ComponentHeight(*image, c);
        component.samples.resize(static_cast<size_t>(w) * h);
        // The sum wraps at span, which keeps samples within 0 to 2^precision - 1. At x 10, y 4, c
        // 1 it is 122 plus noise of 0 to 23.
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                component.samples[static_cast<size_t>(y) * w + x] =
                    static_cast<int32_t>((x * 5 + y * 3 + c * 60 + random() % 24) % span);
    }
    return image;
}

}  // namespace

OwnEncoded EncodeOwn(const OwnEncode& s)
{
    OwnEncoded out;
    out.image = PatternImage(s);
    // A second, equal copy for the encoder and ReleaseCodingState, so that neither touches the
    // image the caller gets.
    std::unique_ptr<Image> input = PatternImage(s);
    auto cp = std::make_unique<CodingParameters>();
    cp->tile_width = s.tile_width;
    cp->tile_height = s.tile_height;
    cp->grid_x0 = s.grid_x0;
    cp->grid_y0 = s.grid_y0;
    // Rounded up so that a partial tile counts: 70 samples from origin 0 in tiles of 32 give (70 +
    // 31) / 32 = 3.
    cp->tiles_wide = (input->x1 - s.grid_x0 + s.tile_width - 1) / s.tile_width;
    cp->tiles_high = (input->y1 - s.grid_y0 + s.tile_height - 1) / s.tile_height;
    const int32_t tiles = cp->tiles_wide * cp->tiles_high;
    cp->tile_parameters.assign(static_cast<size_t>(tiles), TileParameters{});
    for (int32_t t = 0; t < tiles; ++t) {
        TileParameters& tile = cp->tile_parameters[static_cast<size_t>(t)];
        tile.coding_style = s.precinct_exp > 0 ? CODING_STYLE_PRECINCTS : 0;
        tile.progression = s.progression;
        tile.num_layers = s.layers;
        tile.use_mct = s.use_mct;
        tile.volumes = s.volumes;
        const int32_t share = s.budget / tiles;
        // Budgets are cumulative over the whole codestream, not per tile: 9000 bytes, 9 tiles and
        // 3 layers give tile 2 the limits 2333, 2666 and 3000.
        for (int32_t l = 0; l < s.layers; ++l) tile.layer_budgets[l] = share * t + share * (l + 1) / s.layers;
        tile.components.assign(static_cast<size_t>(s.components), TileComponentParameters{});
        for (TileComponentParameters& component : tile.components) {
            component.coding_style = tile.coding_style;
            component.num_resolutions = s.resolutions;
            component.cblk_width_exp = s.cblk_exp;
            component.cblk_height_exp = s.cblk_exp;
            component.transform = s.transform;
            component.cblk_style = s.cblk_style;
            // The reversible 5-3 wavelet (1) goes without quantisation; the 9-7 gets a step size
            // for each subband.
            component.quant_style = s.transform == 1 ? 0 : 2;
            component.guard_bits = 2;
            for (int32_t r = 0; r < s.resolutions; ++r) {
                // Above resolution 0 a precinct spans subbands of half its size, so one more here
                // keeps the same extent in every subband.
                component.precinct_width_exp[r] = s.precinct_exp + (r == 0 ? 0 : 1);
                component.precinct_height_exp[r] = s.precinct_exp + (r == 0 ? 0 : 1);
            }
            ComputeStepSizes(component, s.precision);
        }
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(s.budget) + 2);
    auto context = std::make_unique<CodestreamContext>();
    SetWorkerCount(context->tile_coder.workers, s.threads);
    context->tile_coder.skip_passes = s.skip_passes;
    if (s.memory_limit > 0) SetMemoryLimit(context->tile_coder, s.memory_limit);
    const int32_t length =
        EncodeCodestream(*context, *input, *cp, buffer.data(), static_cast<int32_t>(buffer.size()));
    // Runs before the length is looked at, so a failed encode releases its state too.
    ReleaseCodingState(*context, input, cp);
    if (length > 0) {
        buffer.resize(static_cast<size_t>(length));
        out.bytes = std::move(buffer);
    }
    return out;
}

}  // namespace korvax::test
