// The benchmarks' 9/7 codestreams, made with the modules' own records: the
// C interface's parameters with the 9/7 wavelet and the steps of the bands'
// norms (bench_support.h). Only the module benchmarks and korvax_make97,
// which write the same files, link it.
#include "bench_support.h"

#include "api/codec_state.h"
#include "api/write_preset.h"
#include "common/step_sizes.h"

namespace korvax::bench {

std::vector<uint8_t> EncodeIrreversible(const Photo& photo, double bits_per_pixel)
{
    const int32_t budget = static_cast<int32_t>(bits_per_pixel * photo.width * photo.height / 8);
    Image image;
    image.x1 = photo.width;
    image.y1 = photo.height;
    image.num_components = 3;
    image.components.resize(3);
    for (int32_t c = 0; c < 3; ++c) {
        ImageComponent& component = image.components[c];
        component.precision = 8;
        component.samples.resize(static_cast<size_t>(photo.width) * photo.height);
        for (size_t i = 0; i < component.samples.size(); ++i) component.samples[i] = photo.rgb[3 * i + c];
    }
    CodingParameters params;
    CInterfaceParameters(image, budget, params);
    for (TileComponentParameters& component : params.tile_parameters[0].components) {
        component.transform = 0;
        component.quant_style = 2;
        ComputeStepSizes(component, 8);
    }
    CodecHandle codec = CreateCodec();
    std::vector<uint8_t> bytes;
    if (!Encode(*codec, image, params, budget + 2, OutputFormat::CODESTREAM, bytes).Ok()) bytes.clear();
    return bytes;
}

}  // namespace korvax::bench
