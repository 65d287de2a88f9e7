// The extension korvax._korvax: the codec's C++ interface for the Python
// package korvax, which adds the reading of paths, the checking of options
// and the documentation (python/korvax/__init__.py).
#include <string>

#include "binding.h"
#include "korvax.h"

namespace korvax::python {

// The Python side sees these strings as the error's `reason` attribute, so changing one breaks
// code that compares it. A value outside the cases falls through to "unknown".
const char* ReasonKey(Reason reason)
{
    switch (reason) {
    case Reason::NONE: return "none";
    case Reason::NOT_JPEG2000: return "not_jpeg2000";
    case Reason::UNSUPPORTED: return "unsupported";
    case Reason::DAMAGED: return "damaged";
    case Reason::LIMIT: return "limit";
    case Reason::INVALID_ARGUMENT: return "invalid_argument";
    case Reason::BUDGET: return "budget";
    }
    return "unknown";
}

void Check(const Outcome& outcome)
{
    if (outcome.Ok()) return;
    std::string text = ReasonName(outcome.reason);
    // The message joins ReasonName's words and the outcome's own text, if any, with a colon;
    // ReasonKey's string goes only into the attribute.
    if (!outcome.text.empty()) text += ": " + outcome.text;
    throw CodecError(outcome.reason, text);
}

SourceBytes::SourceBytes(const py::object& source)
{
    if (!PyObject_CheckBuffer(source.ptr()))
        throw py::type_error("expected a path, bytes or an object with the buffer protocol, not " +
                             std::string(Py_TYPE(source.ptr())->tp_name));
    // PyBUF_SIMPLE asks for one contiguous run of plain bytes, without shape or format. On failure
    // the Python error is already set and passes on unchanged; as the constructor throws, the
    // destructor does not run and releases nothing.
    if (PyObject_GetBuffer(source.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
}

}  // namespace korvax::python

PYBIND11_MODULE(_korvax, m)
{
    namespace py = pybind11;
    using korvax::python::CodecError;
    m.doc() = "The KORVAX codec's C++ interface; use the package korvax, not this module.";

    // korvax.Error: refused input (not JPEG 2000, damaged, unsupported, beyond
    // a limit) and refused settings. The package sets its documentation.
    static py::exception<CodecError> error(m, "Error", PyExc_ValueError);
    // The lambda captures nothing, as pybind11 takes a plain function pointer here; `error` is
    // reachable because it is static. Other exception types leave the lambda again and reach the
    // next translator.
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const CodecError& e) {
            // The instance is built by hand, since setting the error from a message alone would
            // leave no object to carry `reason`.
            py::object instance = py::reinterpret_borrow<py::object>(error.ptr())(e.what());
            instance.attr("reason") = korvax::python::ReasonKey(e.reason);
            PyErr_SetObject(error.ptr(), instance.ptr());
        }
    });

    korvax::python::BindDecode(m);
    korvax::python::BindEncode(m);
    korvax::python::BindInfo(m);
    korvax::python::BindImages(m);
    m.def("version", [] { return std::string(KORVAX_GETVERSION()); },
          "The library's version text, \"Version 2.2 Release\" (korvax.__version__ is its number).");
    m.def("tiles_decoded", &korvax::TilesDecoded,
          "How many tiles the decodes of this process have reconstructed; see korvax.tiles_decoded.");
}
