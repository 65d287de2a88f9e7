// The rule of the frames KORVAX_READ exports, over any record of components
// with a precision and a sub-sampling: the C interface's export and the
// interface's IsExportableFrame ask it of their own records.
#pragma once

#include <cstdint>

namespace korvax {

template <typename Components>
bool ExportableComponents(const Components& components)
{
    if (components.size() != 3) return false;
    const auto& first = components[0];
    if (first.precision != 8 && first.precision != 16) return false;
    for (const auto& c : components) {
        if (c.precision != first.precision || c.dx != first.dx || c.dy != first.dy) return false;
    }
    return true;
}

}  // namespace korvax
