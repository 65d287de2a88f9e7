// Decoding into NumPy arrays: one array of all components when they agree in
// size, precision and sign, else one array per component. The decoder's
// 32-bit planes are copied once, into the array of the narrowest type that
// holds the samples; the GIL is released while the codec works and while
// the samples are copied.
#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include <pybind11/stl.h>

#include "binding.h"
#include "korvax/decode.h"
#include "korvax/jp2_picture.h"

namespace korvax::python {
namespace {

using Region = std::tuple<int64_t, int64_t, int64_t, int64_t>;

DecodeOptions MakeOptions(int32_t reduce, const std::optional<Region>& region, int32_t layers, bool strict)
{
    DecodeOptions options;
    options.reduce = reduce;
    options.max_layers = layers;
    options.partial = !strict;
    if (region) {
        options.has_region = true;
        std::tie(options.region_x0, options.region_y0, options.region_x1, options.region_y1) = *region;
    }
    return options;
}

// What a partial decode lacked, for the Python side's warning; None when
// the file was whole.
py::object PartialText(const Outcome& outcome)
{
    if (!outcome.partial) return py::none();
    return py::str(outcome.text);
}

// With picture, a JP2 file's palette and channel definitions make the
// array's channels (colours in order, opacity last), as in the tool's PNG.
DecodedImage DecodeSource(const py::object& source, const DecodeOptions& options, py::object& partial,
                          bool picture = false)
{
    SourceBytes view(source);
    DecodedImage image;
    Outcome outcome;
    {
        py::gil_scoped_release release;
        CodecHandle codec = CreateCodec();
        outcome = Decode(*codec, view.Bytes(), options, image);
        if (outcome.Ok() && picture) {
            Jp2Metadata boxes;
            ReadJp2Boxes(view.Bytes(), boxes);
            PictureChannels channels;
            const bool partial_decode = outcome.partial;
            const std::string missing = outcome.text;
            outcome = MakePicture(boxes, image, channels, false);
            if (outcome.Ok()) {
                outcome.partial = partial_decode;
                outcome.text = missing;
            }
        }
    }
    Check(outcome);
    partial = PartialText(outcome);
    return image;
}

// uint8 and uint16 for unsigned samples of up to 8 and 16 bits, int16 for
// signed ones of up to 16 bits, int32 beyond.
enum class SampleType { U8, U16, I16, I32 };

SampleType TypeFor(const DecodedComponent& c)
{
    if (c.precision > 16) return SampleType::I32;
    if (c.is_signed) return SampleType::I16;
    return c.precision <= 8 ? SampleType::U8 : SampleType::U16;
}

template <typename T>
void Interleave(const std::vector<DecodedComponent>& components, size_t first, size_t count, T* out)
{
    constexpr int32_t LOW = std::numeric_limits<T>::min();
    constexpr int32_t HIGH = std::numeric_limits<T>::max();
    for (size_t k = 0; k < count; ++k) {
        const SamplePlane& samples = components[first + k].samples;
        T* target = out + k;
        for (size_t i = 0; i < samples.size(); ++i) target[i * count] = static_cast<T>(std::clamp(samples[i], LOW, HIGH));
    }
}

// An array of shape (height, width) for count == 1 and separate, else
// (height, width, count), filled from components first .. first + count - 1,
// which are all of one size and type.
py::array ToArray(const std::vector<DecodedComponent>& components, size_t first, size_t count, bool separate)
{
    const DecodedComponent& c = components[first];
    std::vector<py::ssize_t> shape = {c.height, c.width};
    if (!separate && count > 1) shape.push_back(static_cast<py::ssize_t>(count));
    auto fill = [&](auto array) {
        auto* out = array.mutable_data();
        py::gil_scoped_release release;
        Interleave(components, first, count, out);
        return py::array(std::move(array));
    };
    switch (TypeFor(c)) {
    case SampleType::U8: return fill(py::array_t<uint8_t>(shape));
    case SampleType::U16: return fill(py::array_t<uint16_t>(shape));
    case SampleType::I16: return fill(py::array_t<int16_t>(shape));
    case SampleType::I32: break;
    }
    return fill(py::array_t<int32_t>(shape));
}

std::string Summary(const DecodedComponent& c)
{
    return std::to_string(c.width) + " x " + std::to_string(c.height) + " " + std::to_string(c.precision) + "-bit" +
           (c.is_signed ? " signed" : "");
}

py::tuple DecodeArray(const py::object& source, int32_t reduce, const std::optional<Region>& region, int32_t layers,
                      bool strict)
{
    py::object partial;
    DecodedImage image = DecodeSource(source, MakeOptions(reduce, region, layers, strict), partial, true);
    const std::vector<DecodedComponent>& components = image.components;
    if (components.empty()) throw CodecError(Reason::DAMAGED, "the image has no components");
    for (const DecodedComponent& c : components) {
        const DecodedComponent& first = components[0];
        if (c.width != first.width || c.height != first.height || c.precision != first.precision ||
            c.is_signed != first.is_signed) {
            std::string list;
            for (const DecodedComponent& each : components) list += (list.empty() ? "" : ", ") + Summary(each);
            throw CodecError(Reason::UNSUPPORTED,
                             "the components differ in size, precision or sign (" + list +
                                 "): korvax.decode_components returns one array for each");
        }
    }
    return py::make_tuple(ToArray(components, 0, components.size(), false), partial);
}

py::tuple DecodeComponentArrays(const py::object& source, int32_t reduce, const std::optional<Region>& region,
                                int32_t layers, bool strict)
{
    py::object partial;
    DecodedImage image = DecodeSource(source, MakeOptions(reduce, region, layers, strict), partial);
    py::list arrays;
    for (size_t c = 0; c < image.components.size(); ++c) arrays.append(ToArray(image.components, c, 1, true));
    return py::make_tuple(arrays, partial);
}

}  // namespace

void BindDecode(py::module_& m)
{
    using namespace pybind11::literals;
    m.def("decode", &DecodeArray, "source"_a, "reduce"_a, "region"_a, "layers"_a, "strict"_a,
          "Decodes the bytes of a file (any buffer) into (one array, what a partial decode lacked or None); "
          "see korvax.decode.");
    m.def("decode_components", &DecodeComponentArrays, "source"_a, "reduce"_a, "region"_a, "layers"_a, "strict"_a,
          "Decodes the bytes of a file (any buffer) into (one array per component, what a partial decode lacked "
          "or None); see korvax.decode_components.");
}

}  // namespace korvax::python
