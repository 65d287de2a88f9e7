// KORVAX_WRITE's fixed coding choices.
#include "api/write_preset.h"

#include "common/step_sizes.h"

namespace korvax {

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
