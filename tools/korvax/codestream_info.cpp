#include "codestream_info.h"
#include "korvax/describe.h"

namespace korvax::tool {

CodestreamInfo InspectFile(std::span<const uint8_t> file_bytes)
{
    CodestreamInfo info;
    Describe(file_bytes, info);  // the verdict is in the description too
    return info;
}

bool IsFrameExportable(const CodestreamInfo& info)
{
    if (!info.siz_read || info.components.size() != 3) return false;
    const ComponentDescription& first = info.components[0];
    if (first.precision != 8 && first.precision != 16) return false;
    for (const ComponentDescription& c : info.components) {
        if (c.is_signed || c.precision != first.precision || c.dx != first.dx || c.dy != first.dy) return false;
    }
    return true;
}

}  // namespace korvax::tool
