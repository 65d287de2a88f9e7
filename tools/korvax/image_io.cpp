// Telling image formats apart, and the PGX writer.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "image_io.h"

namespace korvax::tool {

ImageFormat FormatFromName(const std::string& path)
{
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".png") return ImageFormat::PNG;
    if (ext == ".ppm" || ext == ".pgm" || ext == ".pnm") return ImageFormat::PNM;
    if (ext == ".pgx") return ImageFormat::PGX;
    return ImageFormat::UNKNOWN;
}

bool DecodeImage(const std::vector<uint8_t>& bytes, Raster& raster, std::string& error)
{
    static constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (bytes.size() >= 8 && std::equal(PNG_SIGNATURE, PNG_SIGNATURE + 8, bytes.begin()))
        return DecodePng(bytes, raster, error);
    if (bytes.size() >= 2 && bytes[0] == 'P' && (bytes[1] == '5' || bytes[1] == '6'))
        return DecodePnm(bytes, raster, error);
    error = "not a PNG or binary PNM (P5, P6) file";
    return false;
}

std::vector<uint8_t> EncodePgx(const ComponentPlane& plane)
{
    std::string header = "PG ML " + std::string(plane.is_signed ? "-" : "+") + std::to_string(plane.precision) +
                         " " + std::to_string(plane.width) + " " + std::to_string(plane.height) + "\n";
    std::vector<uint8_t> out(header.begin(), header.end());
    bool two_bytes = plane.precision > 8;
    out.reserve(out.size() + plane.samples.size() * (two_bytes ? 2 : 1));
    // Two's complement for signed samples: the low 8 or 16 bits.
    for (int32_t v : plane.samples) {
        if (two_bytes) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

}  // namespace korvax::tool
