/*
 * Fills in the coding parameters of a single-tile, single-layer reversible encode and derives each
 * wavelet band's quantiser step. The step calculation reads a component's resolution count,
 * transform and quantisation style, so these must be set before it runs. It also serves
 * irreversible components, whose steps follow the 9/7 band norms.
 */
#include "api/encoder_settings.h"

#include <cmath>

#include "common/int_math.h"
#include "common/norms.h"

namespace korvax {

void ComputeStepSizes(TileComponentParameters& component, int32_t precision)
{
    int32_t bands = 3 * component.num_resolutions - 2;
    for (int32_t b = 0; b < bands && b < MAX_STEP_SIZES; ++b) {
        // Band 0 is the lowest resolution's only band; each higher resolution adds three. Band 4
        // gives r = 2 and orientation 1.
        int32_t r = b == 0 ? 0 : (b - 1) / 3 + 1;
        int32_t orientation = b == 0 ? 0 : (b - 1) % 3 + 1;
        int32_t level = component.num_resolutions - 1 - r;
        int32_t gain = component.transform == 0 ? 0 : Gain53(orientation);
        int32_t value = 8192;
        double norm = Norm97(level, orientation);
        // Quantised styles weight the step by the band's 9/7 norm; the table
        // stops at level 9 (and is 0 there for HL, LH, HH), where the unit
        // step stands in.
        if (component.quant_style != 0 && norm > 0.0)
            value = static_cast<int32_t>(std::floor(std::ldexp(1.0, gain + 1) / norm * 8192.0));
        // Splits value into a power of two and an 11-bit fraction, 8192 (2^13) being a step of
        // one. A norm of 1.5 with gain 0 gives 10922: p is 13, 10922 >> 2 is 2730, the mask drops
        // the leading one to leave 682, and the exponent is the precision.
        int32_t p = FloorLog2(value);
        int32_t mantissa = p <= 11 ? value << (11 - p) : value >> (p - 11);
        component.step_sizes[b].mantissa = mantissa & 0x7FF;
        component.step_sizes[b].exponent = precision + gain - p + 13;
    }
    component.num_step_sizes = bands;
}

// Fields of cp that are not assigned here keep the caller's values; the tile list is replaced
// whole.
void SetEncoderParameters(CodingParameters& cp, int32_t width, int32_t height, int32_t num_components,
                          int32_t precision, int32_t budget)
{
    cp.grid_x0 = 0;
    cp.grid_y0 = 0;
    cp.tile_width = width;
    cp.tile_height = height;
    cp.tiles_wide = 1;
    cp.tiles_high = 1;
    cp.tile_parameters.assign(1, TileParameters{});
    TileParameters& tile = cp.tile_parameters[0];
    tile.coding_style = 0;
    tile.progression = PROGRESSION_LRCP;
    tile.num_layers = 1;
    tile.layer_budgets[0] = budget;
    tile.use_mct = num_components == 3 ? 1 : 0;
    tile.components.assign(static_cast<size_t>(num_components), TileComponentParameters{});
    for (TileComponentParameters& component : tile.components) {
        component.coding_style = 0;
        component.num_resolutions = ENCODER_RESOLUTIONS;
        component.cblk_width_exp = ENCODER_CBLK_EXP;
        component.cblk_height_exp = ENCODER_CBLK_EXP;
        component.cblk_style = 0;
        component.transform = 1;
        component.quant_style = 0;
        component.guard_bits = ENCODER_GUARD_BITS;
        component.roi_shift = 0;
        ComputeStepSizes(component, precision);
    }
}

}  // namespace korvax
