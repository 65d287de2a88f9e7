// Writes 9/7 codestreams of a photo for the decode benchmarks: the library's
// own encoder with the irreversible wavelet, the ICT and expounded
// quantisation, five levels, 64 x 64 code-blocks, one layer of
// rate x width x height / 8 bytes.
//
// Usage: korvax_make97 PHOTO.ppm RATE_BPP OUTPUT.j2k
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/codec.h"
#include "api/encoder_settings.h"

namespace {

// A binary 8-bit PPM, no comments (the shared photos are written that way).
bool ReadPpm(const char* path, int32_t& width, int32_t& height, std::vector<uint8_t>& rgb)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int32_t maxval = 0;
    if (!(in >> magic >> width >> height >> maxval) || magic != "P6" || maxval != 255) return false;
    in.get();
    rgb.resize(size_t(width) * height * 3);
    return static_cast<bool>(in.read(reinterpret_cast<char*>(rgb.data()), std::streamsize(rgb.size())));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: korvax_make97 PHOTO.ppm RATE_BPP OUTPUT.j2k\n");
        return 2;
    }
    int32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    if (!ReadPpm(argv[1], width, height, rgb)) {
        std::fprintf(stderr, "%s: not a binary 8-bit PPM\n", argv[1]);
        return 1;
    }
    const double rate = std::atof(argv[2]);
    const int32_t budget = static_cast<int32_t>(rate * width * height / 8);

    korvax::Image image;
    image.x1 = width;
    image.y1 = height;
    image.num_components = 3;
    image.components.resize(3);
    for (int32_t c = 0; c < 3; ++c) {
        korvax::ImageComponent& component = image.components[c];
        component.precision = 8;
        component.samples.resize(size_t(width) * height);
        for (size_t i = 0; i < component.samples.size(); ++i) component.samples[i] = rgb[3 * i + c];
    }
    korvax::CodingParameters params;
    korvax::SetEncoderParameters(params, width, height, 3, 8, budget);
    for (korvax::TileComponentParameters& component : params.tile_parameters[0].components) {
        component.transform = 0;
        component.quant_style = 2;
        korvax::ComputeStepSizes(component, 8);
    }
    korvax::CodecHandle codec = korvax::CreateCodec();
    std::vector<uint8_t> bytes;
    const korvax::Outcome outcome =
        korvax::Encode(*codec, image, params, budget + 2, korvax::OutputFormat::CODESTREAM, bytes);
    if (!outcome.Ok()) {
        std::fprintf(stderr, "encoding failed: %s\n", outcome.text.c_str());
        return 1;
    }
    std::ofstream out(argv[3], std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return out ? 0 : 1;
}
