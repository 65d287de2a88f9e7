// The codestream description of a file, as `korvax info --json` gives it;
// the package turns the JSON into a dict.
#include <string>

#include "binding.h"
#include "korvax/describe.h"

namespace korvax::python {
namespace {

std::string DescribeSource(const py::object& source, const std::string& file_name)
{
    SourceBytes view(source);
    CodestreamDescription description;
    std::string json;
    Outcome outcome;
    {
        py::gil_scoped_release release;
        outcome = Describe(view.Bytes(), description);
        // A damaged or unsupported file is described (with its damage and
        // what is unsupported); only bytes of no JPEG 2000 kind are refused.
        if (outcome.reason != Reason::NOT_JPEG2000) json = DescribeJson(description, file_name);
    }
    if (outcome.reason == Reason::NOT_JPEG2000) Check(outcome);
    return json;
}

}  // namespace

void BindInfo(py::module_& m)
{
    using namespace pybind11::literals;
    m.def("describe", &DescribeSource, "source"_a, "file_name"_a,
          "The JSON description of a file's bytes (any buffer); see korvax.info.");
}

}  // namespace korvax::python
