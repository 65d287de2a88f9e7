// Where a file's codestream is: the library's own unwrapping (scrambled with
// any key, plain, or a JP2 file's codestream box), then the marker walk.
#include "api/container.h"
#include "codestream_info.h"

namespace korvax::tool {

CodestreamInfo InspectFile(const std::vector<uint8_t>& file_bytes)
{
    std::vector<uint8_t> plain = file_bytes;  // unwrapping works in place
    int32_t offset = 0;
    int32_t length = 0;
    ContainerKind kind = UnwrapCodestream(plain, offset, length);
    CodestreamInfo info;
    if (kind != ContainerKind::NONE) info = InspectCodestream(plain.data() + offset, length);
    info.file_bytes = static_cast<int64_t>(file_bytes.size());
    info.codestream_offset = offset;
    switch (kind) {
    case ContainerKind::SCRAMBLED:
        info.container = Container::SCRAMBLED;
        info.scramble_key = static_cast<uint8_t>(file_bytes[0] ^ 0xFF);
        break;
    case ContainerKind::CODESTREAM: info.container = Container::CODESTREAM; break;
    case ContainerKind::JP2: info.container = Container::JP2; break;
    default: info.container = Container::NONE; break;
    }
    return info;
}

}  // namespace korvax::tool
