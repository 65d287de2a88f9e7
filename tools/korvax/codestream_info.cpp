/*
 * Turns a file's bytes into a description and, from that description alone, accepts a frame only
 * if the library can export it and no component is signed.
 */
#include "codestream_info.h"
#include "korvax/describe.h"
#include "korvax/frames.h"

namespace korvax::tool {

CodestreamInfo InspectFile(std::span<const uint8_t> file_bytes)
{
    CodestreamInfo info;
    Describe(file_bytes, info);  // the verdict is in the description too
    return info;
}

bool IsPictureFrame(const CodestreamInfo& info)
{
    if (!IsExportableFrame(info)) return false;
    for (const ComponentDescription& c : info.components) {
        if (c.is_signed) return false;
    }
    return true;
}

}  // namespace korvax::tool
