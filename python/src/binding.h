// What the parts of the Python extension share: the error that becomes
// korvax.Error and the bytes of a source. Every call creates its own codec
// context and runs it without the GIL, so threads code in parallel.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "korvax/decode.h"

namespace korvax::python {

namespace py = pybind11;

// Thrown by the binding, turned into korvax.Error (a ValueError) with the
// library's reason as its `reason` attribute.
struct CodecError : std::runtime_error {
    CodecError(Reason why, const std::string& text) : std::runtime_error(text), reason(why) {}
    Reason reason;
};

// Raises korvax.Error for an outcome that is not Ok.
void Check(const Outcome& outcome);

// "damaged", "unsupported", ... : the reason as korvax.Error.reason.
const char* ReasonKey(Reason reason);

// A read-only view of the bytes of any object with the buffer protocol
// (bytes, bytearray, memoryview, mmap, a contiguous NumPy array ...). The
// object's buffer stays exported, so it cannot be resized, while the view
// lives. Raises TypeError for other objects, BufferError for buffers that
// are not contiguous.
class SourceBytes {
public:
    explicit SourceBytes(const py::object& source);
    ~SourceBytes() { PyBuffer_Release(&view_); }
    SourceBytes(const SourceBytes&) = delete;
    SourceBytes& operator=(const SourceBytes&) = delete;
    std::span<const uint8_t> Bytes() const
    {
        return {static_cast<const uint8_t*>(view_.buf), static_cast<size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

void BindDecode(py::module_& m);
void BindEncode(py::module_& m);
void BindInfo(py::module_& m);
void BindImages(py::module_& m);

}  // namespace korvax::python
