// Quantisation step sizes of the bands from their norms.
#include "common/step_sizes.h"

#include <cmath>

#include "common/int_math.h"
#include "common/norms.h"

namespace korvax {

void ComputeStepSizes(TileComponentParameters& component, int32_t precision)
{
    int32_t bands = 3 * component.num_resolutions - 2;
    for (int32_t b = 0; b < bands && b < MAX_STEP_SIZES; ++b) {
        int32_t r = b == 0 ? 0 : (b - 1) / 3 + 1;
        int32_t orientation = b == 0 ? 0 : (b - 1) % 3 + 1;
        int32_t level = component.num_resolutions - 1 - r;
        int32_t gain = component.transform == 0 ? 0 : Gain53(orientation);
        int32_t value = 8192;
        double norm = Norm97(level, orientation);
        // Quantised styles weight the step by the band's 9/7 norm (every
        // level's is positive; the encoder caps the bit-planes this gives).
        if (component.quant_style != 0 && norm > 0.0)
            value = static_cast<int32_t>(std::floor(std::ldexp(1.0, gain + 1) / norm * 8192.0));
        int32_t p = FloorLog2(value);
        int32_t mantissa = p <= 11 ? value << (11 - p) : value >> (p - 11);
        component.step_sizes[b].mantissa = mantissa & 0x7FF;
        component.step_sizes[b].exponent = precision + gain - p + 13;
    }
    component.num_step_sizes = bands;
}

}  // namespace korvax
