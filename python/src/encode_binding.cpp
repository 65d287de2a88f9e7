// Encoding a NumPy array: (height, width) or (height, width, components)
// samples of uint8, int8, uint16 or int16 become the components of one image,
// coded with the encoder's parameters (as for the library's own frames) and
// the caller's choices of levels, tiles, layers, order and wavelet.
#include <pybind11/stl.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "binding.h"
#include "korvax/container.h"
#include "korvax/encode.h"

namespace korvax::python {
namespace {

constexpr int32_t MAX_ARRAY_COMPONENTS = 4;
// The encoder writes up to 30 decomposition levels, as the tool's --levels
// (from 16 on with precincts that keep the reference grid below 2^31).
constexpr int32_t MAX_LEVELS = 32;
constexpr int64_t MAX_CODESTREAM_BYTES = INT32_MAX - 16;
constexpr double MAX_PSNR = 200.0;  // as the tool's --psnr

struct EncodeChoices {
    int32_t bits = 0;  // 0: the dtype's width
    // Cumulative byte targets of the whole file per quality layer, met from
    // below (a JP2 file's boxes included). Empty: one layer of every pass; a
    // last 0: a last layer of every pass above the others.
    std::vector<int64_t> layer_bytes;
    bool irreversible = false;
    std::optional<std::pair<int32_t, int32_t>> tile;
    std::optional<int32_t> levels;
    int32_t order = PROGRESSION_LRCP;
    OutputFormat format = OutputFormat::SCRAMBLED;
    std::optional<double> psnr;  // dB to reach with the smallest file, instead of layer_bytes
    // The encoder's other choices, named as in EncodeSettings (block,
    // precincts, sop, eph, tlm, plt, styles, mct, guard_bits, origin,
    // tile_origin), and rate: the one target is that rate's budget, which
    // the library widens for a picture whose headers it cannot hold.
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

void AddMoreChoices(const py::dict& more, EncodeSettings& settings);

EncodeSettings MakeSettings(const SourceImage& image, const EncodeChoices& choices)
{
    EncodeSettings settings;
    if (choices.levels) settings.levels = *choices.levels;
    if (choices.tile) std::tie(settings.tile_width, settings.tile_height) = *choices.tile;
    settings.progression = choices.order;
    settings.irreversible = choices.irreversible;
    // Two or four channels are grey or RGB with alpha, as in a PNG: a JP2
    // file says the last is the opacity of the whole image.
    settings.jp2.alpha = image.components.size() == 2 || image.components.size() == 4;
    // A JP2 file's boxes count in its targets.
    const int64_t wrapper = choices.format == OutputFormat::JP2 ? Jp2WrapperBytes(image, settings.jp2) : 0;
    // A last 0: the layer of every pass left, after the lossy ones.
    for (int64_t bytes : choices.layer_bytes) {
        if (bytes == 0) settings.lossless_last_layer = true;
        else settings.layer_bytes.push_back(bytes - wrapper);
    }
    AddMoreChoices(choices.more, settings);
    return settings;
}

// The settings the tool's options give, from encode()'s keywords (checked
// in Python for their form, by the library for their ranges).
void AddMoreChoices(const py::dict& more, EncodeSettings& settings)
{
    auto pair = [&](const char* key) { return more[key].cast<std::pair<int64_t, int64_t>>(); };
    if (more.contains("block")) {
        const auto [w, h] = pair("block");
        settings.block_width_exp = static_cast<int32_t>(w);
        settings.block_height_exp = static_cast<int32_t>(h);
    }
    if (more.contains("precincts")) {
        for (const auto& [w, h] : more["precincts"].cast<std::vector<std::pair<int32_t, int32_t>>>())
            settings.precincts.push_back(PrecinctSize{w, h});
    }
    if (more.contains("sop")) settings.sop = more["sop"].cast<bool>();
    if (more.contains("eph")) settings.eph = more["eph"].cast<bool>();
    if (more.contains("tlm")) settings.tlm = more["tlm"].cast<bool>();
    if (more.contains("plt")) settings.plt = more["plt"].cast<bool>();
    if (more.contains("styles")) settings.cblk_style = more["styles"].cast<int32_t>();
    if (more.contains("mct")) settings.use_mct = more["mct"].cast<bool>();
    if (more.contains("guard_bits")) settings.guard_bits = more["guard_bits"].cast<int32_t>();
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
    image.x0 += x, image.x1 += x;
    image.y0 += y, image.y1 += y;
}

// A picture file's metadata (read_metadata's dict) into the JP2 file: the
// ICC profile where it is a restricted one (else left out, as the tool
// warns), the resolution as the capture resolution, the XMP packet. The
// budgets already counted the box bytes of alpha alone; these are small
// beside any budget, and the layer targets are of the codestream.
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

void CheckChoices(const EncodeChoices& choices, const SampleLayout& layout)
{
    if (choices.bits < 0 || choices.bits > layout.width_bits)
        Refuse("bits must be 1 to " + std::to_string(layout.width_bits) + " for this dtype, not " +
               std::to_string(choices.bits));
    if (choices.levels && (*choices.levels < 0 || *choices.levels > MAX_LEVELS))
        Refuse("levels must be 0 to " + std::to_string(MAX_LEVELS));
    if (choices.tile && (choices.tile->first < 1 || choices.tile->second < 1)) Refuse("tile sizes must be positive");
    if (choices.order < PROGRESSION_LRCP || choices.order > PROGRESSION_CPRL) Refuse("unknown progression order");
    if (choices.psnr && (!(*choices.psnr > 0.0) || *choices.psnr > MAX_PSNR))
        Refuse("psnr must be above 0 and at most " + std::to_string(static_cast<int>(MAX_PSNR)) + " dB");
    if (choices.psnr && !choices.layer_bytes.empty()) Refuse("a psnr target makes one layer of its own");
    if (choices.layer_bytes.size() > static_cast<size_t>(MAX_QUALITY_LAYERS))
        Refuse("at most " + std::to_string(MAX_QUALITY_LAYERS) + " quality layers");
    for (size_t l = 0; l < choices.layer_bytes.size(); ++l) {
        const int64_t bytes = choices.layer_bytes[l];
        if (bytes < 0 || bytes > MAX_CODESTREAM_BYTES) Refuse("a layer's byte target is out of range");
        if (bytes == 0 && l + 1 != choices.layer_bytes.size()) Refuse("only the last layer can be lossless");
        // An equal target makes an empty layer.
        if (l > 0 && bytes != 0 && bytes < choices.layer_bytes[l - 1])
            Refuse("the layers' byte targets must not fall from layer to layer");
    }
}

py::bytes EncodeArray(const py::array& array, int32_t bits, std::vector<int64_t> layer_bytes,
                      std::optional<double> psnr, bool irreversible, std::optional<std::pair<int32_t, int32_t>> tile,
                      std::optional<int32_t> levels, int32_t order, const std::string& format, const py::object& extras,
                      const py::object& more)
{
    EncodeChoices choices{bits,  std::move(layer_bytes), irreversible, tile, levels, order, OutputFormat::SCRAMBLED,
                          psnr,  more.is_none() ? py::dict() : more.cast<py::dict>()};
    if (format == "codestream") choices.format = OutputFormat::CODESTREAM;
    else if (format == "jp2") choices.format = OutputFormat::JP2;
    else if (format != "kvx") Refuse("unknown format '" + format + "'");
    CheckShape(array);
    const SampleLayout layout = LayoutOf(array);
    CheckChoices(choices, layout);
    if (choices.bits == 0) choices.bits = layout.width_bits;

    SourceImage image;
    if (layout.width_bits == 8) {
        if (layout.is_signed) ImportArray<int8_t>(array, choices.bits, image);
        else ImportArray<uint8_t>(array, choices.bits, image);
    } else {
        if (layout.is_signed) ImportArray<int16_t>(array, choices.bits, image);
        else ImportArray<uint16_t>(array, choices.bits, image);
    }
    PlaceImage(choices.more, image);
    EncodeSettings settings = MakeSettings(image, choices);
    if (!extras.is_none()) AddJp2Extras(extras.cast<py::dict>(), image, settings);
    const std::optional<int32_t> rate =
        choices.more.contains("rate") ? std::optional<int32_t>(choices.more["rate"].cast<int32_t>()) : std::nullopt;
    std::vector<uint8_t> file;
    Outcome outcome;
    {
        py::gil_scoped_release release;
        CodecHandle codec = CreateCodec();
        // A rate's one budget, as the tool takes it: at least a small
        // picture's headers.
        if (rate && settings.layer_bytes.size() == 1 && !settings.lossless_last_layer) {
            const int64_t wrapper = choices.format == OutputFormat::JP2 ? Jp2WrapperBytes(image, settings.jp2) : 0;
            int64_t widened = 0;
            outcome = RateTarget(*codec, image, settings, *rate, wrapper, widened);
            settings.layer_bytes.back() = std::max(settings.layer_bytes.back(), widened);
        }
        // A last target below the two bytes of EOC (a JP2 file's boxes
        // took it all) holds nothing: refused as a budget, with its size.
        if (outcome.Ok() && !settings.layer_bytes.empty() && settings.layer_bytes.back() < 2)
            outcome = Outcome{Reason::BUDGET, "nothing fits the byte budget"};
        else if (outcome.Ok())
            outcome = choices.psnr ? EncodeForPsnr(*codec, image, settings, choices.format, *choices.psnr, file)
                               : EncodeWithSettings(*codec, image, settings, choices.format, file);
    }
    // A budget below the picture's smallest file says what that is.
    if (outcome.reason == Reason::BUDGET && !settings.layer_bytes.empty()) {
        py::gil_scoped_release release;
        CodecHandle codec = CreateCodec();
        int64_t smallest = 0;
        const int64_t wrapper = choices.format == OutputFormat::JP2 ? Jp2WrapperBytes(image, settings.jp2) : 0;
        if (SmallestCodestreamBytes(*codec, image, settings, smallest).Ok() && settings.layer_bytes.back() < smallest)
            outcome.text += ": this picture's headers and empty packets alone take " +
                            std::to_string(smallest + wrapper) + " bytes";
    }
    Check(outcome);
    return py::bytes(reinterpret_cast<const char*>(file.data()), file.size());
}

// A (height, width, 3) uint8 or uint16 array of an accepted frame size at a
// whole rate, coded as the C interface (and the tool, for such a frame)
// codes it: the same file, byte for byte.
py::bytes EncodeFrame(const py::array& source, int32_t rate)
{
    CheckShape(source);
    const SampleLayout layout = LayoutOf(source);
    if (source.ndim() != 3 || source.shape(2) != 3 || layout.is_signed) Refuse("a frame is (height, width, 3) unsigned");
    const py::array array = layout.width_bits == 8
                                ? py::array(py::array_t<uint8_t, py::array::c_style>::ensure(source))
                                : py::array(py::array_t<uint16_t, py::array::c_style>::ensure(source));
    if (!array) throw py::error_already_set();
    _JPEG2K_CORE_PROPERTIES record{};  // the defaults of KORVAX_INIT, without the library-wide state
    record.width = static_cast<int32_t>(array.shape(1));
    record.height = static_cast<int32_t>(array.shape(0));
    record.stride = 3 * record.width;
    record.num_components = 3;
    record.bits_per_sample = layout.width_bits;
    record.channel_order = 1;  // RGB
    record.precision = 8;
    record.rate = rate;
    record.pixels = static_cast<unsigned char*>(const_cast<void*>(array.data()));
    std::vector<uint8_t> file;
    Outcome outcome;
    {
        py::gil_scoped_release release;
        CodecHandle codec = CreateCodec();
        outcome = EncodeAsCInterface(*codec, record, file);
    }
    Check(outcome);
    return py::bytes(reinterpret_cast<const char*>(file.data()), file.size());
}

}  // namespace

void BindEncode(py::module_& m)
{
    using namespace pybind11::literals;
    m.def("encode", &EncodeArray, "array"_a, "bits"_a, "layer_bytes"_a, "psnr"_a, "irreversible"_a, "tile"_a, "levels"_a,
          "order"_a, "format"_a, "jp2"_a = py::none(), "more"_a = py::none(),
          "Encodes an array with checked settings (and a JP2 file's ICC profile, resolution and XMP from a dict "
          "of read_metadata); see korvax.encode and korvax.encode_file.");
    m.def("encode_frame", &EncodeFrame, "array"_a, "rate"_a,
          "Encodes an RGB frame of an accepted size as the C interface does; see korvax.encode.");
}

}  // namespace korvax::python
