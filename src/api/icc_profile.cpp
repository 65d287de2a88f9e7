// Which ICC profiles a JP2 file may carry as a restricted ICC colour
// specification (method 2): monochrome profiles with a grey tone curve for
// one colour channel, and three-component matrix-based ones (colorants and
// tone curves) for three, of the input or display class with the XYZ
// connection space. Every field is read within the profile's bytes.
#include <cstring>

#include "korvax/jp2_boxes.h"

namespace korvax {
namespace {

constexpr size_t HEADER_BYTES = 128;
constexpr uint32_t MAX_TAGS = 1024;

uint32_t Big32(std::span<const uint8_t> b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}

bool Is(std::span<const uint8_t> b, size_t at, const char* four) { return std::memcmp(&b[at], four, 4) == 0; }

}  // namespace

bool IsRestrictedIcc(std::span<const uint8_t> profile, int32_t colour_channels, std::string& why)
{
    if (profile.size() < HEADER_BYTES + 4) {
        why = "the ICC profile is shorter than its header";
        return false;
    }
    if (Big32(profile, 0) != profile.size()) {
        why = "the ICC profile's size field is not its length";
        return false;
    }
    if (!Is(profile, 12, "scnr") && !Is(profile, 12, "mntr")) {
        why = "the ICC profile is neither an input nor a display profile";
        return false;
    }
    if (!Is(profile, 20, "XYZ ")) {
        why = "the ICC profile's connection space is not XYZ";
        return false;
    }
    const bool grey = Is(profile, 16, "GRAY"), rgb = Is(profile, 16, "RGB ");
    if (!(grey && colour_channels == 1) && !(rgb && colour_channels == 3)) {
        why = "the ICC profile's colour space does not match " + std::to_string(colour_channels) + " colour channel" +
              (colour_channels == 1 ? "" : "s");
        return false;
    }
    const uint32_t count = Big32(profile, HEADER_BYTES);
    if (count > MAX_TAGS || HEADER_BYTES + 4 + size_t{count} * 12 > profile.size()) {
        why = "the ICC profile's tag table runs past its end";
        return false;
    }
    auto has = [&](const char* tag) {
        for (uint32_t i = 0; i < count; ++i) {
            const size_t entry = HEADER_BYTES + 4 + size_t{i} * 12;
            if (!Is(profile, entry, tag)) continue;
            const uint64_t offset = Big32(profile, entry + 4), size = Big32(profile, entry + 8);
            return offset + size <= profile.size();
        }
        return false;
    };
    const char* const needed_grey[] = {"kTRC"};
    const char* const needed_rgb[] = {"rXYZ", "gXYZ", "bXYZ", "rTRC", "gTRC", "bTRC"};
    for (const char* tag : grey ? std::span<const char* const>(needed_grey) : std::span<const char* const>(needed_rgb)) {
        if (!has(tag)) {
            why = std::string("the ICC profile is not matrix-based (no '") + tag + "' tag)";
            return false;
        }
    }
    return true;
}

}  // namespace korvax
