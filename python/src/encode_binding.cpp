// Encoding a NumPy array: (height, width) or (height, width, components)
// samples of uint8, int8, uint16 or int16 become the components of one image,
// coded to the caller's targets with the settings of the tool's encode
// options, which the library checks (an RGB camera frame asked for as the C
// interface codes it gets that file).
#include <pybind11/stl.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "binding.h"
#include "korvax/container.h"
#include "korvax/encode.h"
#include "korvax/frames.h"

namespace korvax::python {
namespace {

constexpr int32_t MAX_ARRAY_COMPONENTS = 4;

// The array's coding as Python asks for it: the library's settings and
// targets (checked by the library), and the binding's own choices.
struct EncodeChoices {
    int32_t bits = 0;  // 0: the dtype's width
    EncodeSettings settings;
    EncodeTargets targets;
    OutputFormat format = OutputFormat::SCRAMBLED;
    // A coding choice beyond rate, lossless and bits: not the C interface's.
    bool other_choices = false;
    // The encoder's other choices, named as in EncodeSettings (block,
    // precincts, sop, eph, tlm, plt, styles, mct, guard_bits, origin,
    // tile_origin).
    py::dict more;
};

[[noreturn]] void Refuse(const std::string& text) { throw CodecError(Reason::INVALID_ARGUMENT, text); }

struct SampleLayout {
    bool is_signed = false;
    int32_t width_bits = 0;  // of the dtype
};

SampleLayout LayoutOf(const py::array& array)
{
    const py::dtype dtype = array.dtype();
    const char kind = dtype.kind();
    const auto size = dtype.itemsize();
    if ((kind == 'u' || kind == 'i') && (size == 1 || size == 2)) return {kind == 'i', static_cast<int32_t>(8 * size)};
    Refuse("arrays of dtype " + py::str(static_cast<const py::handle&>(dtype)).cast<std::string>() +
           " cannot be encoded: use uint8, uint16, int8 or int16 (and bits= for fewer bits per sample)");
}

// The array's samples into the image's planes, each checked against the
// precision.
template <typename T>
void FillPlanes(const T* samples, size_t pixels, int32_t count, SourceImage& image)
{
    const SourceComponent& first = image.components[0];
    const int64_t low = first.is_signed ? -(int64_t{1} << (first.precision - 1)) : 0;
    const int64_t high = first.is_signed ? (int64_t{1} << (first.precision - 1)) - 1
                                         : (int64_t{1} << first.precision) - 1;
    for (int32_t c = 0; c < count; ++c) {
        SamplePlane& plane = image.components[static_cast<size_t>(c)].samples;
        plane.resize(pixels);
        for (size_t i = 0; i < pixels; ++i) {
            const int64_t value = samples[i * static_cast<size_t>(count) + static_cast<size_t>(c)];
            if (value < low || value > high)
                throw CodecError(Reason::INVALID_ARGUMENT, "sample " + std::to_string(value) + " of component " +
                                                               std::to_string(c) + " does not fit " +
                                                               std::to_string(first.precision) + " bits");
            plane[i] = static_cast<int32_t>(value);
        }
    }
}

// The image of the array, whose type and shape are already checked.
template <typename T>
void ImportArray(const py::array& source, int32_t bits, SourceImage& image)
{
    auto array = py::array_t<T, py::array::c_style>::ensure(source);  // copies only what is not contiguous
    if (!array) throw py::error_already_set();
    const int32_t height = static_cast<int32_t>(array.shape(0));
    const int32_t width = static_cast<int32_t>(array.shape(1));
    const int32_t count = array.ndim() == 3 ? static_cast<int32_t>(array.shape(2)) : 1;
    image.x1 = width;
    image.y1 = height;
    image.components.assign(static_cast<size_t>(count), SourceComponent{});
    for (SourceComponent& component : image.components) {
        component.precision = bits;
        component.is_signed = std::is_signed_v<T>;
    }
    const T* samples = array.data();
    py::gil_scoped_release release;
    FillPlanes(samples, static_cast<size_t>(width) * static_cast<size_t>(height), count, image);
}

void CheckShape(const py::array& array)
{
    if (array.ndim() != 2 && array.ndim() != 3)
        Refuse("expected an array of shape (height, width) or (height, width, components), not " +
               std::to_string(array.ndim()) + "-D");
    if (array.ndim() == 3 && (array.shape(2) < 1 || array.shape(2) > MAX_ARRAY_COMPONENTS))
        Refuse("an array holds 1 to 4 components (its last axis), not " + std::to_string(array.shape(2)));
    if (array.shape(0) == 0 || array.shape(1) == 0) Refuse("the array is empty (a 0-size image)");
    if (array.shape(0) > INT32_MAX || array.shape(1) > INT32_MAX) Refuse("the array is larger than the codec's grid");
}

// The Python parameter a refusal of the library's settings concerns.
const char* ParameterOf(const std::string& setting)
{
    static const struct {
        const char* setting;
        const char* parameter;
    } NAMES[] = {{"levels", "levels"},
                 {"tile", "tile"},
                 {"progression", "order"},
                 {"rates", "rate"},
                 {"bpp", "bpp"},
                 {"psnr", "psnr"},
                 {"lossless", "lossless"},
                 {"layers", "layers"},
                 {"layer_bytes", "layers"},
                 {"precision", "bits"},
                 {"block", "block"},
                 {"precincts", "precincts"},
                 {"tile_origin", "tile_origin"},
                 {"styles", "styles"},
                 {"guard_bits", "guard_bits"},
                 {"targets", "rate, bpp, psnr and lossless"}};
    for (const auto& name : NAMES) {
        if (setting == name.setting) return name.parameter;
    }
    return nullptr;
}

// Raises korvax.Error for a refusal, the library's words after the
// parameter they concern ("levels: levels 0 to 30").
void CheckWithParameter(const Outcome& outcome)
{
    if (outcome.Ok()) return;
    const char* parameter = ParameterOf(outcome.setting);
    if (parameter == nullptr) return Check(outcome);
    throw CodecError(outcome.reason, std::string(parameter) + ": " + outcome.text);
}

// A whole number for a field of the library's settings: a value beyond 32
// bits stands at the edge, which the library's checks refuse in its words.
int32_t Field(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX)); }

// The settings the tool's options give, from encode()'s keywords (checked
// in Python for their form, by the library for their ranges).
void AddMoreChoices(const py::dict& more, EncodeSettings& settings)
{
    auto pair = [&](const char* key) { return more[key].cast<std::pair<int64_t, int64_t>>(); };
    if (more.contains("block")) {
        const auto [w, h] = pair("block");
        settings.block_width_exp = Field(w);
        settings.block_height_exp = Field(h);
    }
    if (more.contains("precincts")) {
        for (const auto& [w, h] : more["precincts"].cast<std::vector<std::pair<int64_t, int64_t>>>())
            settings.precincts.push_back(PrecinctSize{Field(w), Field(h)});
    }
    if (more.contains("sop")) settings.sop = more["sop"].cast<bool>();
    if (more.contains("eph")) settings.eph = more["eph"].cast<bool>();
    if (more.contains("tlm")) settings.tlm = more["tlm"].cast<bool>();
    if (more.contains("plt")) settings.plt = more["plt"].cast<bool>();
    if (more.contains("styles")) settings.cblk_style = more["styles"].cast<int32_t>();
    if (more.contains("mct")) settings.use_mct = more["mct"].cast<bool>();
    if (more.contains("guard_bits")) settings.guard_bits = Field(more["guard_bits"].cast<int64_t>());
    if (more.contains("tile_origin")) {
        const auto [x, y] = pair("tile_origin");
        if (x > INT32_MAX || y > INT32_MAX) Refuse("the tile origin lies beyond the codec's grid");
        settings.tile_x0 = static_cast<int32_t>(x);
        settings.tile_y0 = static_cast<int32_t>(y);
    }
}

// The image's origin on the reference grid (encode()'s origin=).
void PlaceImage(const py::dict& more, SourceImage& image)
{
    if (!more.contains("origin")) return;
    const auto [x, y] = more["origin"].cast<std::pair<int64_t, int64_t>>();
    if (x + image.x1 > INT32_MAX || y + image.y1 > INT32_MAX) Refuse("the image reaches beyond the codec's grid");
    image.x0 += static_cast<int32_t>(x), image.x1 += static_cast<int32_t>(x);
    image.y0 += static_cast<int32_t>(y), image.y1 += static_cast<int32_t>(y);
}

// A picture file's metadata (read_metadata's dict) into the JP2 file: the
// ICC profile where it is a restricted one (else left out, as the tool
// warns), the resolution as the capture resolution, the XMP packet; the
// targets take all of its boxes from the codestream's bytes.
void AddJp2Extras(const py::dict& meta, const SourceImage& image, EncodeSettings& settings)
{
    const std::string icc = meta.contains("icc") ? meta["icc"].cast<std::string>() : std::string();
    std::string why;
    const int32_t colours = static_cast<int32_t>(image.components.size()) - (settings.jp2.alpha ? 1 : 0);
    if (!icc.empty() && IsRestrictedIcc({reinterpret_cast<const uint8_t*>(icc.data()), icc.size()}, colours, why))
        settings.jp2.icc.assign(icc.begin(), icc.end());
    const double x = meta.contains("x_per_metre") ? meta["x_per_metre"].cast<double>() : 0.0;
    const double y = meta.contains("y_per_metre") ? meta["y_per_metre"].cast<double>() : 0.0;
    settings.jp2.capture = ResolutionPerMetre(x, y);
    if (meta.contains("xmp")) settings.jp2.xmp = meta["xmp"].cast<std::string>();
}

// The record of an RGB frame array for the C interface's coder.
_JPEG2K_CORE_PROPERTIES FrameRecord(const py::array& array, int32_t width_bits, int64_t rate)
{
    _JPEG2K_CORE_PROPERTIES record{};  // the defaults of KORVAX_INIT, without the library-wide state
    record.width = static_cast<int32_t>(array.shape(1));
    record.height = static_cast<int32_t>(array.shape(0));
    record.stride = 3 * record.width;
    record.num_components = 3;
    record.bits_per_sample = width_bits;
    record.channel_order = 1;  // RGB
    record.precision = 8;
    record.rate = static_cast<int32_t>(rate);
    record.pixels = static_cast<unsigned char*>(const_cast<void*>(array.data()));
    return record;
}

SourceImage ImportSource(const py::array& array, const SampleLayout& layout, int32_t bits)
{
    SourceImage image;
    if (layout.width_bits == 8) {
        if (layout.is_signed) ImportArray<int8_t>(array, bits, image);
        else ImportArray<uint8_t>(array, bits, image);
    } else {
        if (layout.is_signed) ImportArray<int16_t>(array, bits, image);
        else ImportArray<uint16_t>(array, bits, image);
    }
    return image;
}

py::bytes EncodeArray(const py::array& array, int32_t bits, std::optional<std::vector<int64_t>> rates,
                      std::optional<std::vector<double>> bpp, std::optional<double> psnr, bool lossless,
                      std::optional<int64_t> layers, bool irreversible,
                      std::optional<std::pair<int32_t, int32_t>> tile, std::optional<int64_t> levels, int32_t order,
                      const std::string& format, const py::object& extras, const py::object& more)
{
    EncodeChoices choices;
    choices.bits = bits;
    if (!more.is_none()) choices.more = more.cast<py::dict>();
    if (format == "codestream") choices.format = OutputFormat::CODESTREAM;
    else if (format == "jp2") choices.format = OutputFormat::JP2;
    else if (format != "kvx") Refuse("unknown format '" + format + "'");
    EncodeSettings& settings = choices.settings;
    EncodeTargets& targets = choices.targets;
    if (levels) settings.levels = Field(*levels);
    if (tile) std::tie(settings.tile_width, settings.tile_height) = *tile;
    settings.progression = order;
    settings.irreversible = irreversible;
    if (rates) targets.rates = *rates;
    if (bpp) targets.bpp = *bpp;
    // A PSNR of 0 is asked for (and refused), not left out.
    if (psnr) targets.psnr = *psnr == 0.0 ? -1.0 : *psnr;
    targets.lossless = lossless;
    // A layer count of 0 is asked for (and refused), not left out.
    if (layers) targets.layers = *layers == 0 ? -1 : Field(*layers);
    AddMoreChoices(choices.more, settings);
    choices.other_choices =
        irreversible || tile || levels || layers || order != PROGRESSION_LRCP || !choices.more.empty();
    CheckShape(array);
    const SampleLayout layout = LayoutOf(array);
    if (choices.bits < 0 || choices.bits > layout.width_bits)
        Refuse("bits must be 1 to " + std::to_string(layout.width_bits) + " for this dtype, not " +
               std::to_string(choices.bits));
    if (choices.bits == 0) choices.bits = layout.width_bits;
    CheckWithParameter(CheckEncodeSettings(settings));
    CheckWithParameter(CheckEncodeTargets(targets, settings));

    std::vector<uint8_t> file;
    Outcome outcome;
    // An RGB frame of a camera size, asked for as the C interface codes it:
    // its file, byte for byte, as the tool writes it.
    const bool rgb = array.ndim() == 3 && array.shape(2) == 3 && !layout.is_signed && choices.bits == layout.width_bits;
    if (rgb && extras.is_none() &&
        CodesAsCameraFrame(array.shape(1), array.shape(0), choices.bits, choices.format, targets,
                           choices.other_choices)) {
        if (targets.lossless) {
            SourceImage image = ImportSource(array, layout, choices.bits);
            py::gil_scoped_release release;
            CodecHandle codec = CreateCodec();
            outcome = EncodeCameraFrame(*codec, image, file);
        } else {
            const py::array frame = layout.width_bits == 8
                                        ? py::array(py::array_t<uint8_t, py::array::c_style>::ensure(array))
                                        : py::array(py::array_t<uint16_t, py::array::c_style>::ensure(array));
            if (!frame) throw py::error_already_set();
            const _JPEG2K_CORE_PROPERTIES record =
                FrameRecord(frame, layout.width_bits, targets.rates.empty() ? 75 : targets.rates[0]);
            py::gil_scoped_release release;
            CodecHandle codec = CreateCodec();
            outcome = EncodeAsCInterface(*codec, record, file);
        }
    } else {
        SourceImage image = ImportSource(array, layout, choices.bits);
        PlaceImage(choices.more, image);
        // Two or four channels are grey or RGB with alpha, as in a PNG: a JP2
        // file says the last is the opacity of the whole image.
        settings.jp2.alpha = image.components.size() == 2 || image.components.size() == 4;
        if (!extras.is_none()) AddJp2Extras(extras.cast<py::dict>(), image, settings);
        py::gil_scoped_release release;
        CodecHandle codec = CreateCodec();
        outcome = EncodeToTargets(*codec, image, settings, targets, choices.format, file);
    }
    CheckWithParameter(outcome);
    return py::bytes(reinterpret_cast<const char*>(file.data()), file.size());
}

}  // namespace

void BindEncode(py::module_& m)
{
    using namespace pybind11::literals;
    m.def("encode", &EncodeArray, "array"_a, "bits"_a, "rates"_a, "bpp"_a, "psnr"_a, "lossless"_a, "layers"_a,
          "irreversible"_a, "tile"_a, "levels"_a, "order"_a, "format"_a, "jp2"_a = py::none(), "more"_a = py::none(),
          "Encodes an array to targets with settings the library checks (and a JP2 file's ICC profile, resolution "
          "and XMP from a dict of read_metadata); see korvax.encode and korvax.encode_file.");
}

}  // namespace korvax::python
