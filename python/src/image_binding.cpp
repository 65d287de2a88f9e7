// Picture files into NumPy arrays for korvax.dask.convert: PNG, binary PNM
// and PGX, read by the korvax tool's own readers (tools/korvax/image_io.h),
// so that Python converts what the tool encodes, with the same checks on
// hostile headers. The GIL is released while a file's bytes are decoded.
#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "binding.h"
#include "image_io.h"

namespace korvax::python {
namespace {

template <typename T, typename Samples>
py::array ToArray(const Samples& samples, int32_t height, int32_t width, int32_t channels)
{
    std::vector<py::ssize_t> shape = {height, width};
    if (channels > 1) shape.push_back(channels);
    py::array_t<T> array(shape);
    T* out = array.mutable_data();
    {
        py::gil_scoped_release release;
        std::transform(samples.begin(), samples.end(), out, [](auto s) { return static_cast<T>(s); });
    }
    return array;
}

// (array, bits, format): uint8 or uint16 samples of a PNG or PNM picture
// (bits from its maxval, so a PGM of maxval 4095 gives 12), or a PGX
// component of uint8, uint16 or int16 with its precision.
py::tuple ReadImage(const py::object& source)
{
    SourceBytes view(source);
    const std::vector<uint8_t> bytes(view.Bytes().begin(), view.Bytes().end());
    std::string error;
    const bool pgx = bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == 'G';
    if (pgx) {
        tool::ComponentPlane plane;
        bool ok = false;
        {
            py::gil_scoped_release release;
            ok = tool::DecodePgx(bytes, plane, error);
        }
        if (!ok) throw CodecError(Reason::UNSUPPORTED, error);
        py::array array = plane.is_signed ? ToArray<int16_t>(plane.samples, plane.height, plane.width, 1)
                          : plane.precision <= 8 ? ToArray<uint8_t>(plane.samples, plane.height, plane.width, 1)
                                                 : ToArray<uint16_t>(plane.samples, plane.height, plane.width, 1);
        return py::make_tuple(array, plane.precision, "pgx");
    }
    tool::Raster raster;
    bool ok = false;
    {
        py::gil_scoped_release release;
        ok = tool::DecodeImage(bytes, raster, error);
    }
    if (!ok) throw CodecError(Reason::UNSUPPORTED, error);
    const int32_t bits = std::max(1, static_cast<int32_t>(std::bit_width(static_cast<uint32_t>(raster.maxval))));
    py::array array = raster.bit_depth <= 8
                          ? ToArray<uint8_t>(raster.samples, raster.height, raster.width, raster.channels)
                          : ToArray<uint16_t>(raster.samples, raster.height, raster.width, raster.channels);
    const bool png = bytes.size() >= 4 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G';
    const char* kind = png ? "png" : tool::IsTiff(bytes) ? "tiff" : tool::IsJpeg(bytes) ? "jpeg" : "pnm";
    return py::make_tuple(array, bits, kind);
}

// What a PNG, TIFF or JPEG says beside its samples, for korvax.encode_file:
// {"icc": bytes, "x_per_metre": float, "y_per_metre": float, "xmp": str,
// "warning": str}. The picture is read once more: metadata is small, and
// read_image keeps its form.
py::dict ReadMetadata(const py::object& source)
{
    SourceBytes view(source);
    const std::vector<uint8_t> bytes(view.Bytes().begin(), view.Bytes().end());
    py::dict meta;
    if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == 'G') return meta;
    tool::Raster raster;
    std::string error;
    bool ok = false;
    {
        py::gil_scoped_release release;
        ok = tool::DecodeImage(bytes, raster, error);
    }
    if (!ok) throw CodecError(Reason::UNSUPPORTED, error);
    meta["icc"] = py::bytes(reinterpret_cast<const char*>(raster.meta.icc.data()), raster.meta.icc.size());
    meta["x_per_metre"] = raster.meta.x_per_metre;
    meta["y_per_metre"] = raster.meta.y_per_metre;
    meta["xmp"] = py::bytes(raster.meta.xmp);
    meta["warning"] = raster.meta.warning;
    return meta;
}

}  // namespace

void BindImages(py::module_& m)
{
    using namespace pybind11::literals;
    m.def("read_image", &ReadImage, "source"_a,
          "(array, bits, format) of a PNG, TIFF, JPEG, PNM or PGX file's bytes; see korvax.dask.convert.");
    m.def("read_metadata", &ReadMetadata, "source"_a,
          "The ICC profile, resolution, XMP packet and reader's warning of a picture file's bytes; see "
          "korvax.encode_file.");
}

}  // namespace korvax::python
