/*
 * Builds small codestreams with the codec's own encoder and decodes them again, as material for
 * other tests. A table row is turned first into an image of synthetic samples and then into coding
 * parameters, whose tile grid depends on that image's extent. Both go to the encoder, and the
 * result keeps the original samples beside the bytes so that a decode can be compared with them.
 * An empty byte vector means that the encode failed, and the callers here test for it before they
 * go on. The output depends only on the variant and the seed.
 */
#include "own_codestreams.h"

#include <memory>
#include <random>

#include "codestream/context.h"
#include "codestream/decoder.h"
#include "codestream/writer.h"
#include "common/step_sizes.h"

namespace korvax::test {
namespace {

// clang-format off
constexpr OwnVariant VARIANTS[] = {
    // name              w    h  x0 y0  tw  th gx gy  c  p s dx dy  r cw ch style t q g  cs p L mct prc budget
    {"grey8_lossless",  33,  21, 0, 0, 33, 21, 0, 0, 1, 8, 0, 1, 1, 3, 4, 4, 0,    1, 0, 2, 0, 0, 1, 0, 0, 4000},
    {"rgb_lrcp",        40,  30, 0, 0, 40, 30, 0, 0, 3, 8, 0, 1, 1, 4, 4, 4, 0,    1, 0, 2, 0, 0, 1, 1, 0, 6000},
    {"rgb_rlcp_layers", 40,  30, 0, 0, 40, 30, 0, 0, 3, 8, 0, 1, 1, 4, 4, 4, 0,    1, 0, 2, 0, 1, 3, 1, 0, 2500},
    {"rgb_rpcl_prc",    48,  40, 0, 0, 48, 40, 0, 0, 3, 8, 0, 1, 1, 4, 3, 3, 0,    1, 0, 2, 1, 2, 2, 1, 4, 900},
    {"rgb_pcrl_prc",    48,  40, 0, 0, 48, 40, 0, 0, 3, 8, 0, 1, 1, 4, 3, 3, 0,    1, 0, 2, 1, 3, 2, 1, 3, 900},
    {"rgb_cprl_prc",    48,  40, 0, 0, 48, 40, 0, 0, 3, 8, 0, 1, 1, 4, 3, 3, 0,    1, 0, 2, 1, 4, 2, 1, 3, 900},
    {"tiles_offsets",   70,  50, 5, 3, 16, 16, 2, 1, 3, 8, 0, 1, 1, 3, 4, 4, 0,    1, 0, 2, 0, 0, 1, 1, 0, 60000},
    {"subsampled",      64,  48, 1, 1, 64, 48, 0, 0, 3, 8, 0, 2, 1, 3, 4, 4, 0,    1, 0, 2, 0, 2, 1, 0, 0, 15000},
    {"irr97_expounded", 40,  32, 0, 0, 40, 32, 0, 0, 3, 8, 0, 1, 1, 4, 4, 4, 0,    0, 2, 2, 0, 0, 2, 1, 0, 800},
    {"irr97_derived",   40,  32, 0, 0, 40, 32, 0, 0, 1, 8, 0, 1, 1, 4, 4, 4, 0,    0, 1, 1, 0, 1, 1, 0, 0, 500},
    {"signed12",        24,  24, 0, 0, 24, 24, 0, 0, 1,12, 1, 1, 1, 3, 3, 4, 0,    1, 0, 2, 0, 0, 1, 0, 0, 2000},
    {"prec16_4comp",    20,  16, 0, 0, 20, 16, 0, 0, 4,16, 0, 1, 1, 2, 4, 4, 0,    1, 0, 3, 0, 4, 1, 0, 0, 4000},
    {"termall_segsym",  32,  32, 0, 0, 32, 32, 0, 0, 1, 8, 0, 1, 1, 3, 3, 3, 0x34, 1, 0, 2, 0, 0, 2, 0, 0, 1500},
    {"tiny_1x1",         1,   1, 0, 0,  1,  1, 0, 0, 1, 8, 0, 1, 1, 1, 4, 4, 0,    1, 0, 2, 0, 0, 1, 0, 0, 200},
    {"tall_129x3",       3, 129, 0, 0,  3, 64, 0, 0, 1, 1, 0, 1, 1, 2, 2, 8, 0,    1, 0, 1, 0, 0, 1, 0, 0, 2000},
    {"many_levels",     64,  64, 0, 0, 64, 64, 0, 0, 1, 8, 0, 1, 1,10, 2, 2, 0,    1, 0, 2, 0, 0, 1, 0, 0, 6000},
    {"bypass_12bit",    32,  32, 0, 0, 32, 32, 0, 0, 1,12, 0, 1, 1, 3, 4, 4, 0x01, 1, 0, 2, 0, 0, 2, 0, 0, 3000},
    {"reset_causal",    32,  24, 0, 0, 32, 24, 0, 0, 3, 8, 0, 1, 1, 3, 3, 4, 0x0A, 1, 0, 2, 0, 1, 1, 1, 0, 2500},
    {"bypass_termall_pterm_97", 40, 32, 0, 0, 40, 32, 0, 0, 1,12, 0, 1, 1, 4, 4, 4, 0x15, 0, 2, 2, 0, 0, 3, 0, 0, 1200},
    {"all_styles",      32,  32, 0, 0, 32, 32, 0, 0, 1,12, 0, 1, 1, 3, 4, 4, 0x3F, 1, 0, 2, 0, 0, 2, 0, 0, 3000},
    {"levels_20_rpcl",  37,  29, 0, 0, 37, 29, 0, 0, 1, 8, 0, 1, 1,21, 4, 4, 0,    1, 0, 2, 0, 2, 1, 0, 0, 3000},
    {"levels_32_cprl",  19,  13, 1, 2, 19, 13, 0, 0, 3, 8, 0, 1, 1,33, 3, 3, 0,    1, 0, 2, 1, 4, 1, 1, 2, 3000},
};
// clang-format on

// A gradient with a little noise in every component.
std::unique_ptr<Image> MakeImage(const OwnVariant& v, uint32_t seed)
{
    auto image = std::make_unique<Image>();
    image->x0 = v.x0;
    image->y0 = v.y0;
    // The far edges are exclusive and include the offset: x0 = 5 with a width of 70 gives x1 = 75.
    image->x1 = v.x0 + v.width;
    image->y1 = v.y0 + v.height;
    image->num_components = v.components;
    image->components.resize(static_cast<size_t>(v.components));
    // One generator runs through all components in order, so each gets different noise while the
    // same seed still reproduces the whole image.
    std::mt19937 random(seed);
    for (int32_t c = 0; c < v.components; ++c) {
        ImageComponent& component = image->components[c];
        // Only the components after the first are subsampled; the first stays at full resolution.
        component.dx = c == 0 ? 1 : v.dx;
        component.dy = c == 0 ? 1 : v.dy;
        component.precision = v.precision;
        component.is_signed = v.is_signed;
        // The size of a subsampled component follows from dx and dy, so they have to be set before
        // this.
        int32_t w = ComponentWidth(*image, c), h = ComponentHeight(*image, c);
        // Lowest value of the range: -2048 for signed 12-bit samples, 0 for unsigned ones.
        int32_t low = v.is_signed ? -(1 << (v.precision - 1)) : 0;
        // Number of distinct values, which the modulo below wraps into. Without an amplitude it is
        // the full range, so 1-bit samples have a span of 2 and take the values 0 and 1.
        int32_t span = v.amplitude > 0 ? v.amplitude : 1 << v.precision;
        // For example, 8 unsigned bits with an amplitude of 16 give low = (256 - 16) / 2 = 120 and
        // samples from 120 to 135.
        if (v.amplitude > 0) low += ((1 << v.precision) - v.amplitude) / 2;  // around the middle
        component.samples.resize(static_cast<size_t>(w) * h);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                component.samples[static_cast<size_t>(y) * w + x] =
                    low + static_cast<int32_t>((x * 13 + y * 7 + c * 40 + random() % 16) % span);
    }
    return image;
}

// Gives every tile and every component the same settings; only the layer budgets differ from tile
// to tile. The image must already have its final extent, since x1 and y1 decide the number of
// tiles.
std::unique_ptr<CodingParameters> MakeParameters(const OwnVariant& v, const Image& image)
{
    auto cp = std::make_unique<CodingParameters>();
    cp->tile_width = v.tile_width;
    cp->tile_height = v.tile_height;
    cp->grid_x0 = v.grid_x0;
    cp->grid_y0 = v.grid_y0;
    // Rounds up, so a partly covered last column or row still gets a tile. Counting starts at the
    // grid origin, not the image origin: x1 = 75, a grid origin of 2 and 16-wide tiles give (75 -
    // 2 + 15) / 16 = 5 columns.
    cp->tiles_wide = (image.x1 - v.grid_x0 + v.tile_width - 1) / v.tile_width;
    cp->tiles_high = (image.y1 - v.grid_y0 + v.tile_height - 1) / v.tile_height;
    cp->tile_parameters.assign(static_cast<size_t>(cp->tiles_wide * cp->tiles_high), TileParameters{});
    // The writer takes each layer budget as the codestream's length at the
    // end of that layer of the tile: tile t ends near its share of the total.
    int32_t tiles = cp->tiles_wide * cp->tiles_high;
    for (int32_t t = 0; t < tiles; ++t) {
        TileParameters& tile = cp->tile_parameters[static_cast<size_t>(t)];
        tile.coding_style = v.coding_style;
        tile.progression = v.progression;
        tile.num_layers = v.layers;
        // The division rounds down, so the last budget of the last tile, share * tiles, never
        // exceeds v.budget.
        int32_t share = v.budget / tiles;
        // Budgets are cumulative across layers and tiles. One tile with a budget of 2500 and three
        // layers gets 833, 1666 and 2500; with 20 tiles sharing 60000, tile 19 starts from 57000
        // and ends at 60000.
        for (int32_t l = 0; l < v.layers; ++l) tile.layer_budgets[l] = share * t + share * (l + 1) / v.layers;
        tile.use_mct = v.use_mct;
        tile.components.assign(static_cast<size_t>(v.components), TileComponentParameters{});
        for (TileComponentParameters& component : tile.components) {
            // Only the precinct bit is handed down to the component; any other bits of the style
            // stay with the tile.
            component.coding_style = v.coding_style & CODING_STYLE_PRECINCTS;
            component.num_resolutions = v.resolutions;
            component.cblk_width_exp = v.cblk_exp_w;
            component.cblk_height_exp = v.cblk_exp_h;
            component.cblk_style = v.cblk_style;
            component.transform = v.transform;
            component.quant_style = v.quant_style;
            component.guard_bits = v.guard_bits;
            for (int32_t r = 0; r < v.resolutions; ++r) {
                // Above the lowest resolution a precinct is split among subbands of half the size,
                // so one more in the exponent keeps its extent within a subband equal at every
                // level: an exponent of 4 gives 4, then 5 for the rest.
                component.precinct_width_exp[r] = v.precinct_exp + (r == 0 ? 0 : 1);
                component.precinct_height_exp[r] = v.precinct_exp + (r == 0 ? 0 : 1);
            }
            // Comes last because the component filled in above and the precision are all it has to
            // work from.
            ComputeStepSizes(component, v.precision);
        }
    }
    return cp;
}

}  // namespace

OwnCodestream EncodeOwnVariant(const OwnVariant& v, uint32_t seed)
{
    std::unique_ptr<Image> image = MakeImage(v, seed);
    std::unique_ptr<CodingParameters> cp = MakeParameters(v, *image);
    OwnCodestream own{v.name, {}, v.width, v.height, v.components, {}};
    // Copied before the encoder receives the image, so the reference samples are those that were
    // generated, whatever happens to the image afterwards.
    for (const ImageComponent& component : image->components) own.source.push_back(component.samples);
    // The last layer budget is at most v.budget, which leaves at least two bytes of the buffer
    // beyond it.
    std::vector<uint8_t> buffer(static_cast<size_t>(v.budget) + 2);
    CodestreamContext codestream;
    int32_t length = EncodeCodestream(codestream, *image, *cp, buffer.data(), static_cast<int32_t>(buffer.size()));
    // Runs before the length is examined, so a failed encode releases its state too.
    ReleaseCodingState(codestream, image, cp);
    // A length of zero or less leaves own.bytes empty, which is how failure reaches the caller.
    // Otherwise the buffer is trimmed to the bytes written.
    if (length > 0) {
        buffer.resize(static_cast<size_t>(length));
        own.bytes = std::move(buffer);
    }
    return own;
}

// Releases the context, image and parameters together, which also covers the early returns of a
// function holding a decoded codestream.
DecodedCodestream::~DecodedCodestream() { ReleaseCodingState(codestream, image, params); }

// Fills an object owned by the caller, whose destructor then releases what the decode produced. A
// result of 0 means that the decode failed, so check it before using the image.
void DecodeInto(const std::vector<uint8_t>& bytes, DecodedCodestream& decoded)
{
    decoded.result = DecodeCodestream(decoded.codestream, bytes.data(), static_cast<int32_t>(bytes.size()),
                                      decoded.image, decoded.params);
}

// Returns an empty string when every component comes back exactly, otherwise a text naming the
// first fault. It is meaningful only for a variant with a reversible transform and a budget large
// enough for all the data; a lossy variant is expected to differ.
std::string LosslessRoundTripFault(const OwnVariant& variant, uint32_t seed)
{
    const OwnCodestream own = EncodeOwnVariant(variant, seed);
    if (own.bytes.empty()) return "the encode failed";
    DecodedCodestream decoded;
    DecodeInto(own.bytes, decoded);
    if (decoded.result == 0) return "the decode failed";
    // The vectors are compared whole, so a component of the wrong size counts as different just as
    // a wrong sample does.
    for (size_t c = 0; c < own.source.size(); ++c)
        if (decoded.image->components[c].samples != own.source[c]) return "component " + std::to_string(c) + " differs";
    return "";
}

// Encodes the table in its order with one fixed seed, so repeated calls start from the same
// images. A variant that fails to encode shortens the list and shifts those after it, so identify
// entries by name rather than by index.
std::vector<OwnCodestream> SmallOwnCodestreams()
{
    CodestreamContext codestream;
    std::vector<OwnCodestream> out;
    for (const OwnVariant& v : VARIANTS) {
        OwnCodestream own = EncodeOwnVariant(v, 7);
        if (own.bytes.empty()) continue;  // the caller sees the variant missing
        out.push_back(std::move(own));
    }
    return out;
}

}  // namespace korvax::test
