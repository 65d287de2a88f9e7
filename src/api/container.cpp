#include "api/container.h"

#include <cstring>

namespace korvax {
namespace {

constexpr uint8_t CODESTREAM_START[4] = {0xFF, 0x4F, 0xFF, 0x51};
constexpr uint8_t JP2_SIGNATURE[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
constexpr uint32_t BOX_JP2C = 0x6A703263;  // 'jp2c'

uint64_t ReadBig(const uint8_t* bytes, int n)
{
    uint64_t value = 0;
    for (int i = 0; i < n; ++i) value = (value << 8) | bytes[i];
    return value;
}

bool StartsCodestream(const std::vector<uint8_t>& contents, size_t offset, uint8_t key)
{
    if (contents.size() < offset + 4) return false;
    for (int i = 0; i < 4; ++i) {
        if ((contents[offset + i] ^ key) != CODESTREAM_START[i]) return false;
    }
    return true;
}

// The boxes of a JP2 file from the signature box on; the first jp2c box's
// contents.
bool FindJp2Codestream(const std::vector<uint8_t>& contents, int32_t& offset, int32_t& length)
{
    uint64_t size = contents.size();
    uint64_t position = sizeof JP2_SIGNATURE;
    while (position + 8 <= size) {
        uint64_t box_length = ReadBig(&contents[position], 4);
        uint32_t box_type = static_cast<uint32_t>(ReadBig(&contents[position + 4], 4));
        uint64_t header = 8;
        if (box_length == 1) {
            if (position + 16 > size) return false;
            box_length = ReadBig(&contents[position + 8], 8);
            header = 16;
        } else if (box_length == 0) {
            box_length = size - position;  // the last box runs to the end of the file
        }
        if (box_length < header || box_length > size - position) return false;
        if (box_type == BOX_JP2C) {
            offset = static_cast<int32_t>(position + header);
            length = static_cast<int32_t>(box_length - header);
            return true;
        }
        position += box_length;
    }
    return false;
}

}  // namespace

void ScrambleBytes(uint8_t* bytes, int32_t length, uint8_t key)
{
    for (int32_t k = 0; k < length; ++k) bytes[k] ^= key;
}

ContainerKind UnwrapCodestream(std::vector<uint8_t>& contents, int32_t& offset, int32_t& length)
{
    offset = 0;
    length = 0;
    if (contents.empty() || contents.size() > static_cast<size_t>(INT32_MAX)) return ContainerKind::NONE;
    uint8_t key = contents[0] ^ 0xFF;
    if (StartsCodestream(contents, 0, key)) {
        ScrambleBytes(contents.data(), static_cast<int32_t>(contents.size()), key);
        length = static_cast<int32_t>(contents.size());
        return key == 0 ? ContainerKind::CODESTREAM : ContainerKind::SCRAMBLED;
    }
    if (contents.size() >= sizeof JP2_SIGNATURE &&
        std::memcmp(contents.data(), JP2_SIGNATURE, sizeof JP2_SIGNATURE) == 0 &&
        FindJp2Codestream(contents, offset, length)) {
        return ContainerKind::JP2;
    }
    return ContainerKind::NONE;
}

}  // namespace korvax
