// KORVAX_WRITE's fixed coding choices.
#include "api/write_preset.h"
#include "korvax/encode.h"

namespace korvax {

// The budget is widened to 64 bits before the two EOC bytes are added, so a budget of INT32_MAX
// does not overflow.
EncodeSettings CInterfaceSettings(int32_t num_components, int32_t budget)
{
    EncodeSettings settings;
    settings.levels = 5;
    settings.block_width_exp = 6;
    settings.block_height_exp = 6;
    settings.progression = PROGRESSION_LRCP;
    settings.irreversible = false;
    // True for exactly three components; one, two or four are coded without the transform.
    settings.use_mct = num_components == 3;
    settings.cblk_style = 0;
    settings.guard_bits = 2;
    settings.repeat_tile_headers = true;
    settings.fill_layers = false;
    settings.empty_last_layer = false;
    // The target counts the whole codestream: the budget and EOC.
    settings.layer_bytes = {int64_t{budget} + 2};
    return settings;
}

Outcome CInterfaceParameters(const Image& image, int32_t budget, CodingParameters& params)
{
    // The outcome of MakeCodingParameters goes back to the caller unchanged.
    return MakeCodingParameters(image, CInterfaceSettings(image.num_components, budget), params);
}

}  // namespace korvax
