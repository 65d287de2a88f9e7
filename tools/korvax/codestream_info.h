// What the tool knows of a file's codestream before it decodes it: the
// library's description (api/describe.h), under the names the commands use.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "korvax/container.h"
#include "korvax/describe.h"

namespace korvax::tool {

using CodestreamInfo = CodestreamDescription;
using Container = ContainerKind;

// The description of a file's bytes; its unsupported and damage fields say
// what the library's Describe refused.
CodestreamInfo InspectFile(std::span<const uint8_t> file_bytes);

// Whether the tool takes the image through KORVAX_READ's frame export: a
// frame the export hands over (IsExportableFrame) of unsigned samples, which
// the tool's pictures hold as they are.
bool IsPictureFrame(const CodestreamInfo& info);

}  // namespace korvax::tool
