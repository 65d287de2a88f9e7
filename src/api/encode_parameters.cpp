// The C++ encoder's settings checked and made into coding parameters, and
// the encode with them.
#include "api/encode_parameters.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "api/codec_state.h"
#include "common/int_math.h"
#include "common/limits.h"
#include "common/step_sizes.h"
#include "common/escape.h"
#include "tile/stripe_encoder.h"
#include "tile/tree.h"

namespace korvax {
namespace {

// The standard's most decomposition levels (COD's 8-bit field allows 32).
// Image coordinates are below 2^31, so that after 31 or 32 levels resolution
// 0 is one sample or none (ceil(x / 2^32) is 0 or 1) and each resolution r
// at most 2^(31 - levels + r) wide; the packet iterator keeps its precinct
// spans on the reference grid saturated, and reads such streams of other
// writers too.
constexpr int32_t ENCODER_MAX_LEVELS = MAX_DECOMPOSITION_LEVELS;
// A precinct of 2^15 at the lowest resolution of more than 15 levels spans
// 2^31 or more of the reference grid: there the encoder writes precincts of
// 2^(30 - levels + r), at least one sample, which still hold the whole
// resolution, so that the precinct positions stay below 2^31.
constexpr int32_t LARGEST_REFERENCE_EXP = 30;
constexpr int32_t MAX_GUARD_BITS = 7;
constexpr int32_t MAX_PRECINCT_EXP = 15;
constexpr int32_t DEFAULT_PRECINCT_SIZE_EXP = 15;
// Room for the headers when a file takes every pass.
constexpr int64_t HEADER_ROOM = 1 << 16;
// The 9/7 steps are those of the band norms (2 / norm in sample units),
// halved this many times: the rate allocation truncates the finer bit-planes
// away at low rates, and at high rates they keep gaining (kodim23 at 2 bits
// per pixel: 50.7 dB instead of stopping at 48.5 dB with every pass taken).
constexpr int32_t FINER_STEPS = 1;
// A 9/7 block coefficient is a 31-bit magnitude with 6 fractional bits, so
// it holds at most 25 integer bit-planes. The finer steps of deep levels at
// 14 to 16 bits would need more (a 16-bit band nine levels down asks for 27
// with 2 guard bits): a band gets at most 24 (guard bits + exponent - 1),
// its step then at most 2^-7 of a 16-bit sample, far below what the
// samples can show. A quotient that still outgrows the block's magnitude
// bits saturates to 25 bit-planes, more than the band has, and the rate
// allocation refuses it (more guard bits are needed) instead of coding it
// clipped.
constexpr int32_t MAX_IRREVERSIBLE_BITPLANES = 24;
// Halvings asked for beyond FINER_STEPS: from 1 bit and 2 guard bits, every
// band reaches MAX_IRREVERSIBLE_BITPLANES within this many.
constexpr int32_t MAX_FINER_STEPS = 24;

Outcome Invalid(const char* setting, std::string text)
{
    Outcome outcome{Reason::INVALID_ARGUMENT, std::move(text)};
    outcome.setting = setting;
    return outcome;
}

// What the settings ask of this image: its components and area, and a tile
// grid that starts at or before it.
Outcome CheckSettingsOnImage(const Image& image, const EncodeSettings& s)
{
    if (image.num_components < 1 || image.num_components > MAX_COMPONENTS)
        return Invalid("components", "1 to " + std::to_string(MAX_COMPONENTS) + " components");
    if (image.x1 <= image.x0 || image.y1 <= image.y0 || image.x0 < 0 || image.y0 < 0)
        return Invalid("image", "an image area of at least one sample at a non-negative origin");
    for (const ImageComponent& c : image.components) {
        if (c.precision < 1 || c.precision > CODEC_MAX_PRECISION) return Invalid("precision", "precision 1 to 16 bits");
        if (c.dx != 1 || c.dy != 1) return Invalid("components", "components that are not sub-sampled");
    }
    if (s.tile_x0 > image.x0 || s.tile_y0 > image.y0)
        return Invalid("tile_origin", "a tile origin that does not lie right of or below the image origin");
    if (s.tile_width > 0 && (int64_t{s.tile_x0} + s.tile_width <= image.x0 ||
                             int64_t{s.tile_y0} + s.tile_height <= image.y0))
        return Invalid("tile_origin", "a first tile that reaches the image");
    return Outcome{};
}

// The room a file that takes every pass starts with, which holds most: a
// transformed sample has at most precision + 2 magnitude bits (component
// and wavelet gains) and a sign, and the MQ coder stays within a quarter
// above one bit per coded decision for such data. Where the coded data
// needs more (one-sample code-blocks, tiny precincts, a terminated segment
// per pass, whose headers and terminations can pass the raw samples
// several times over), the codestream grows to what the coded passes need.
int64_t LosslessCapacity(const Image& image)
{
    int64_t bits = 0;
    for (size_t c = 0; c < image.components.size(); ++c) {
        int64_t samples = int64_t{ComponentWidth(image, static_cast<int32_t>(c))} *
                          ComponentHeight(image, static_cast<int32_t>(c));
        bits += samples * (image.components[c].precision + 3);
    }
    return std::min<int64_t>(INT32_MAX, HEADER_ROOM + (bits + bits / 4) / 8);
}

}  // namespace

Outcome CheckEncodeSettings(const EncodeSettings& s)
{
    if (s.levels < 0 || s.levels > ENCODER_MAX_LEVELS)
        return Invalid("levels", "levels 0 to " + std::to_string(ENCODER_MAX_LEVELS));
    if (s.block_width_exp < 2 || s.block_width_exp > 10 || s.block_height_exp < 2 || s.block_height_exp > 10 ||
        s.block_width_exp + s.block_height_exp > 12)
        return Invalid("block", "code-blocks of powers of two from 4 to 1024 samples wide and high, at most 4096 in all");
    for (const PrecinctSize& p : s.precincts) {
        if (p.width_exp < 0 || p.width_exp > MAX_PRECINCT_EXP || p.height_exp < 0 || p.height_exp > MAX_PRECINCT_EXP)
            return Invalid("precincts", "precincts of powers of two from 1 to 32768 samples wide and high");
    }
    if (s.tile_width < 0 || s.tile_height < 0)
        return Invalid("tile", "tiles of at least 1 x 1 samples");
    if (s.tile_x0 < 0 || s.tile_y0 < 0) return Invalid("tile_origin", "a tile origin of 0 or more");
    if (s.progression < PROGRESSION_LRCP || s.progression > PROGRESSION_CPRL)
        return Invalid("progression", "a progression order of LRCP, RLCP, RPCL, PCRL or CPRL");
    if ((s.cblk_style & ~SupportedBlockStyles()) != 0)
        return Invalid("styles", "code-block styles this build encodes (bypass, reset, termall, vcausal, pterm, segsym)");
    if (s.guard_bits < 0 || s.guard_bits > MAX_GUARD_BITS) return Invalid("guard_bits", "guard bits 0 to 7");
    if (s.finer_steps < 0 || s.finer_steps > MAX_FINER_STEPS)
        return Invalid("finer_steps", "finer 9/7 steps of 0 to 24 halvings");
    if (static_cast<int32_t>(s.layer_bytes.size()) + (s.lossless_last_layer ? 1 : 0) > MAX_LAYERS)
        return Invalid("layer_bytes", "at most 100 quality layers");
    // A layer may have the budget of the one before it, and one below the
    // last may have a budget that holds nothing (rates that round to the
    // same bytes, or to less than the headers): it is an empty layer. The
    // last budget must leave the two bytes of EOC.
    for (size_t l = 0; l < s.layer_bytes.size(); ++l) {
        const int64_t least = l + 1 == s.layer_bytes.size() ? 2 : 0;
        if (s.layer_bytes[l] < least || s.layer_bytes[l] > INT32_MAX - 2)
            return Invalid("layer_bytes", "layer byte budgets of 0 to 2^31 - 3, the last at least 2");
        if (l > 0 && s.layer_bytes[l] < s.layer_bytes[l - 1])
            return Invalid("layer_bytes", "layer byte budgets that do not fall from layer to layer");
    }
    return Outcome{};
}

int32_t SupportedBlockStyles()
{
    // The tier-1 encoder writes all six (bypass, reset, termall, vcausal,
    // pterm, segsym) and any combination of them.
    return CBLK_STYLE_BYPASS | CBLK_STYLE_RESET | CBLK_STYLE_TERMINATE_ALL | CBLK_STYLE_VERTICALLY_CAUSAL |
           CBLK_STYLE_PREDICTABLE | CBLK_STYLE_SEGMENTATION;
}

namespace {

// The precincts of a component: the settings' (precincts[0] the highest
// resolution's, the last repeating downwards), or where the levels are too
// many for precincts of 2^15 at the lowest resolutions, the largest whose
// positions stay below 2^31.
void SetPrecincts(const EncodeSettings& s, TileComponentParameters& component)
{
    if (s.precincts.empty() && s.levels + DEFAULT_PRECINCT_SIZE_EXP > LARGEST_REFERENCE_EXP) {
        component.coding_style = CODING_STYLE_PRECINCTS;
        for (int32_t r = 0; r < component.num_resolutions; ++r) {
            const int32_t e = std::min(DEFAULT_PRECINCT_SIZE_EXP, LARGEST_REFERENCE_EXP - (s.levels - r));
            component.precinct_width_exp[r] = std::max(r == 0 ? 0 : 1, e);
            component.precinct_height_exp[r] = std::max(r == 0 ? 0 : 1, e);
        }
    }
    if (!s.precincts.empty()) {
        component.coding_style = CODING_STYLE_PRECINCTS;
        for (int32_t r = 0; r < component.num_resolutions; ++r) {
            size_t from_top = static_cast<size_t>(component.num_resolutions - 1 - r);
            const PrecinctSize& p = s.precincts[std::min(from_top, s.precincts.size() - 1)];
            // Below the highest resolution a precinct may not be smaller
            // than 2 x 2 (its bands' precincts halve it).
            component.precinct_width_exp[r] = r == 0 ? p.width_exp : std::max(1, p.width_exp);
            component.precinct_height_exp[r] = r == 0 ? p.height_exp : std::max(1, p.height_exp);
        }
    }
}

// A component's coding of the settings at its precision.
TileComponentParameters ComponentParameters(const EncodeSettings& s, int32_t precision)
{
    TileComponentParameters component;
    component.num_resolutions = s.levels + 1;
    component.cblk_width_exp = s.block_width_exp;
    component.cblk_height_exp = s.block_height_exp;
    component.cblk_style = s.cblk_style;
    component.transform = s.irreversible ? 0 : 1;
    component.quant_style = s.irreversible ? 2 : 0;
    component.guard_bits = s.guard_bits;
    SetPrecincts(s, component);
    ComputeStepSizes(component, precision);
    if (s.irreversible) {
        const int32_t largest_exponent = MAX_IRREVERSIBLE_BITPLANES + 1 - s.guard_bits;
        for (int32_t b = 0; b < component.num_step_sizes; ++b) {
            StepSize& step = component.step_sizes[b];
            step.exponent = std::min(step.exponent + FINER_STEPS + s.finer_steps, largest_exponent);
        }
    }
    return component;
}

// The coding of every tile: markers, progression, the component transform,
// the layers and their budgets, and each component's coding.
void SetTileParameters(const Image& image, const EncodeSettings& s, TileParameters& tile)
{
    const bool explicit_precincts = !s.precincts.empty() || s.levels + DEFAULT_PRECINCT_SIZE_EXP > LARGEST_REFERENCE_EXP;
    tile.coding_style = (s.sop ? CODING_STYLE_SOP : 0) | (s.eph ? CODING_STYLE_EPH : 0) |
                        (explicit_precincts ? CODING_STYLE_PRECINCTS : 0);
    tile.progression = s.progression;
    tile.use_mct = s.use_mct && image.num_components >= 3 ? 1 : 0;
    if (s.layer_bytes.empty()) {
        tile.num_layers = 1;
        tile.layer_budgets[0] = INT32_MAX;  // every pass, however many bytes
    } else {
        // The writer shares the file's targets among the tiles as it
        // reaches them (file_layer_budgets).
        tile.num_layers = static_cast<int32_t>(s.layer_bytes.size());
        for (int32_t l = 0; l < tile.num_layers; ++l) tile.layer_budgets[l] = static_cast<int32_t>(s.layer_bytes[l] - 2);
        if (s.lossless_last_layer) tile.layer_budgets[tile.num_layers++] = INT32_MAX;  // every pass left
    }
    tile.components.clear();
    for (size_t c = 0; c < static_cast<size_t>(image.num_components); ++c)
        tile.components.push_back(ComponentParameters(s, image.components[c].precision));
}

}  // namespace

Outcome MakeCodingParameters(const Image& image, const EncodeSettings& s, CodingParameters& cp)
{
    if (Outcome o = CheckEncodeSettings(s); !o.Ok()) return o;
    if (Outcome o = CheckSettingsOnImage(image, s); !o.Ok()) return o;
    cp = CodingParameters{};
    cp.write_tlm = s.tlm;
    cp.fill_layers = s.fill_layers;
    cp.empty_last_layer = s.empty_last_layer;
    cp.main_header_only = !s.repeat_tile_headers;
    // Two bytes of each target stay for EOC.
    for (int64_t bytes : s.layer_bytes) cp.file_layer_budgets.push_back(bytes - 2);
    cp.write_plt = s.plt;
    cp.last_layer_every_pass = s.layer_bytes.empty() || s.lossless_last_layer;
    cp.grid_x0 = s.tile_x0;
    cp.grid_y0 = s.tile_y0;
    cp.tile_width = s.tile_width > 0 ? s.tile_width : image.x1 - s.tile_x0;
    cp.tile_height = s.tile_height > 0 ? s.tile_height : image.y1 - s.tile_y0;
    cp.tiles_wide = CeilDiv(image.x1 - cp.grid_x0, cp.tile_width);
    cp.tiles_high = CeilDiv(image.y1 - cp.grid_y0, cp.tile_height);
    const int64_t tiles = int64_t{cp.tiles_wide} * cp.tiles_high;
    if (tiles > 65535) return Invalid("tile", "at most 65535 tiles");
    // Every tile is coded alike.
    TileParameters tile;
    SetTileParameters(image, s, tile);
    cp.tile_parameters.assign(static_cast<size_t>(tiles), tile);
    return Outcome{};
}

namespace {

// The room the codestream starts with: the last budget, or for a layer that
// takes every pass the bound of every pass (the output grows past it).
int64_t StartingCapacity(const Image& image, const EncodeSettings& settings)
{
    return settings.layer_bytes.empty() || settings.lossless_last_layer
               ? std::max(LosslessCapacity(image), settings.layer_bytes.empty() ? 0 : settings.layer_bytes.back())
               : settings.layer_bytes.back();
}

// Lends the tile coder a row source for one encode.
struct RowSourceGuard {
    TileCoder& coder;
    RowSourceGuard(TileCoder& c, const RowSource& source) : coder(c) { coder.rows = &source; }
    ~RowSourceGuard() { coder.rows = nullptr; }
    RowSourceGuard(const RowSourceGuard&) = delete;
    RowSourceGuard& operator=(const RowSourceGuard&) = delete;
};

}  // namespace

Outcome EncodeWithSettings(Codec& codec, Image& image, const EncodeSettings& settings, OutputFormat format,
                           std::vector<uint8_t>& file_bytes)
{
    file_bytes.clear();
    CodingParameters params;
    if (Outcome o = MakeCodingParameters(image, settings, params); !o.Ok()) return o;
    return Encode(codec, image, params, StartingCapacity(image, settings), format, file_bytes, settings.jp2);
}

Outcome EncodeRowsWithSettings(Codec& codec, Image& image, const SourceRows& rows, const EncodeSettings& settings,
                               OutputFormat format, std::vector<uint8_t>& file_bytes)
{
    file_bytes.clear();
    if (!rows.read) return {Reason::INVALID_ARGUMENT, "rows without a reader"};
    CodingParameters params;
    if (Outcome o = MakeCodingParameters(image, settings, params); !o.Ok()) return o;
    auto read = [&](int32_t first, int32_t count, int32_t* const* planes) {
        std::string error;
        if (!rows.read(first, count, planes, error))
            TriggerEscape(Reason::INVALID_ARGUMENT, error.empty() ? "the rows could not be read" : error);
    };
    const int32_t tiles = params.tiles_wide * params.tiles_high;
    if (!EncodesFromRows(image, params, 0, tiles)) {
        // The rows into whole planes, then the plain encode.
        try {
            std::vector<int32_t*> planes;
            for (int32_t c = 0; c < image.num_components; ++c) {
                SamplePlane& samples = image.components[static_cast<size_t>(c)].samples;
                samples.resize(static_cast<size_t>(ComponentWidth(image, c)) *
                               static_cast<size_t>(ComponentHeight(image, c)));
                planes.push_back(samples.data());
            }
            EscapeSignal refusal;
            if (!RunArmed([&] { read(0, ComponentHeight(image, 0), planes.data()); }, refusal))
                return {refusal.reason, refusal.text};
        } catch (const std::bad_alloc&) {
            return {Reason::LIMIT, "out of memory"};
        }
        return Encode(codec, image, params, StartingCapacity(image, settings), format, file_bytes, settings.jp2);
    }
    const RowSource source{read};
    const RowSourceGuard guard(codec.codestream.tile_coder, source);
    return Encode(codec, image, params, StartingCapacity(image, settings), format, file_bytes, settings.jp2);
}

Outcome SmallestCodestreamBytes(Codec& codec, const Image& image, EncodeSettings settings, int64_t& bytes)
{
    bytes = 0;
    // A picture at the middle of every component's range is 0 after the
    // level shift and the transforms: no code-block has a pass, so every
    // layer's packets are empty whatever its budget. The lower layers get
    // budgets too small for their packets (they stay empty, as in any
    // encode) and the last room for every pass, of which there is none.
    Image flat{image.x0, image.y0, image.x1, image.y1, image.num_components, {}, false};
    for (size_t c = 0; c < image.components.size(); ++c) {
        ImageComponent component;
        component.dx = image.components[c].dx;
        component.dy = image.components[c].dy;
        component.precision = image.components[c].precision;
        component.is_signed = image.components[c].is_signed;
        const int32_t middle = component.is_signed || component.precision < 1 ? 0 : 1 << (component.precision - 1);
        const int64_t samples = int64_t{ComponentWidth(image, static_cast<int32_t>(c))} *
                                ComponentHeight(image, static_cast<int32_t>(c));
        try {
            component.samples.assign(static_cast<size_t>(std::max<int64_t>(samples, 0)), middle);
        } catch (const std::bad_alloc&) {
            return Outcome{Reason::LIMIT, "out of memory"};
        }
        flat.components.push_back(std::move(component));
    }
    // The last layer's budget is room enough for any headers of so many
    // samples: every pass (there is none) fits below it.
    const size_t layers = std::max<size_t>(settings.layer_bytes.size(), 1) + (settings.lossless_last_layer ? 1 : 0);
    settings.layer_bytes.clear();
    for (size_t l = 0; l + 1 < layers; ++l) settings.layer_bytes.push_back(static_cast<int64_t>(l) + 2);
    settings.layer_bytes.push_back(std::min<int64_t>(INT32_MAX - 2, LosslessCapacity(flat) + (int64_t{1} << 20)));
    settings.lossless_last_layer = false;
    settings.fill_layers = false;
    std::vector<uint8_t> codestream;
    Outcome outcome = EncodeWithSettings(codec, flat, settings, OutputFormat::CODESTREAM, codestream);
    if (outcome.Ok()) bytes = static_cast<int64_t>(codestream.size());
    return outcome;
}

Outcome RateTarget(Codec& codec, const Image& image, const EncodeSettings& settings, int32_t rate,
                   int64_t wrapper_bytes, int64_t& bytes)
{
    const int64_t pixels = (int64_t{image.x1} - image.x0) * (int64_t{image.y1} - image.y0);
    const int64_t budget = int64_t{rate} * pixels / 600;
    bytes = budget - wrapper_bytes;
    // Headers take at most a few kilobytes but for pictures of very many
    // tiles or precincts; below this budget the smallest file is measured
    // (a cheap encode: such a picture has at most 2^17 pixels at rate 75).
    constexpr int64_t MEASURED_BELOW = 16 * 1024;
    if (budget >= MEASURED_BELOW) return Outcome{};
    // A picture whose smallest file cannot be made keeps the plain budget:
    // its encode then refuses it with its own reason.
    int64_t smallest = 0;
    if (SmallestCodestreamBytes(codec, image, settings, smallest).Ok() && bytes <= smallest) bytes = smallest + budget;
    return Outcome{};
}

}  // namespace korvax
