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
    if (ext == ".tif" || ext == ".tiff") return ImageFormat::TIFF;
    return ImageFormat::UNKNOWN;
}

bool DecodeImage(const std::vector<uint8_t>& bytes, Raster& raster, std::string& error)
{
    static constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (bytes.size() >= 8 && std::equal(PNG_SIGNATURE, PNG_SIGNATURE + 8, bytes.begin()))
        return DecodePng(bytes, raster, error);
    if (bytes.size() >= 2 && bytes[0] == 'P' && (bytes[1] == '5' || bytes[1] == '6'))
        return DecodePnm(bytes, raster, error);
    if (IsTiff(bytes)) return DecodeTiff(bytes, raster, error);
    if (IsJpeg(bytes)) return DecodeJpeg(bytes, raster, error);
    error = "not a PNG, TIFF, JPEG, binary PNM (P5, P6) or PGX file";
    return false;
}

bool DecodePgx(const std::vector<uint8_t>& bytes, ComponentPlane& plane, std::string& error)
{
    // "PG" then the byte order, an optional sign, the depth, width and
    // height, each after white space, and one new-line before the samples.
    size_t pos = 0;
    auto skip_space = [&] {
        while (pos < bytes.size() && (bytes[pos] == ' ' || bytes[pos] == '\t')) ++pos;
    };
    auto number = [&](int64_t limit, int64_t& value) {
        skip_space();
        size_t start = pos;
        value = 0;
        while (pos < bytes.size() && bytes[pos] >= '0' && bytes[pos] <= '9') {
            value = value * 10 + (bytes[pos++] - '0');
            if (value > limit) return false;
        }
        return pos > start;
    };
    error = "damaged PGX header (PG ML|LM [+|-]DEPTH WIDTH HEIGHT expected)";
    if (bytes.size() < 5 || bytes[0] != 'P' || bytes[1] != 'G') return false;
    pos = 2;
    skip_space();
    if (pos + 2 > bytes.size()) return false;
    const bool big_endian = bytes[pos] == 'M' && bytes[pos + 1] == 'L';
    if (!big_endian && !(bytes[pos] == 'L' && bytes[pos + 1] == 'M')) return false;
    pos += 2;
    skip_space();
    bool is_signed = false;
    if (pos < bytes.size() && (bytes[pos] == '+' || bytes[pos] == '-')) is_signed = bytes[pos++] == '-';
    int64_t depth = 0, width = 0, height = 0;
    if (!number(16, depth) || depth < 1 || !number(MAX_RASTER_SAMPLES, width) ||
        !number(MAX_RASTER_SAMPLES, height) || width == 0 || height == 0)
        return false;
    while (pos < bytes.size() && bytes[pos] != '\n') {
        if (bytes[pos] != ' ' && bytes[pos] != '\t' && bytes[pos] != '\r') return false;
        ++pos;
    }
    if (pos >= bytes.size()) return false;
    ++pos;
    if (width * height > MAX_RASTER_SAMPLES) {
        error = "the picture is too large";
        return false;
    }
    const size_t sample_bytes = depth > 8 ? 2 : 1;
    const size_t count = static_cast<size_t>(width * height);
    if (bytes.size() - pos < count * sample_bytes) {
        error = "the PGX file ends before its last sample";
        return false;
    }
    ComponentPlane result;
    result.width = static_cast<int32_t>(width);
    result.height = static_cast<int32_t>(height);
    result.precision = static_cast<int32_t>(depth);
    result.is_signed = is_signed;
    result.samples.resize(count);
    const int32_t low = is_signed ? -(1 << (depth - 1)) : 0;
    const int32_t high = is_signed ? (1 << (depth - 1)) - 1 : (1 << depth) - 1;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* at = &bytes[pos + i * sample_bytes];
        uint32_t raw = sample_bytes == 1 ? at[0] : big_endian ? (at[0] << 8 | at[1]) : (at[1] << 8 | at[0]);
        // Signed samples are two's complement in the sample's width.
        int32_t v = static_cast<int32_t>(raw);
        if (is_signed && (raw & (1u << (8 * sample_bytes - 1)))) v -= 1 << (8 * sample_bytes);
        if (v < low || v > high) ++result.clamped;
        result.samples[i] = v < low ? low : (v > high ? high : v);
    }
    plane = std::move(result);
    return true;
}

std::string PgxHeader(const ComponentPlane& plane)
{
    return "PG ML " + std::string(plane.is_signed ? "-" : "+") + std::to_string(plane.precision) + " " +
           std::to_string(plane.width) + " " + std::to_string(plane.height) + "\n";
}

std::vector<uint8_t> EncodePgx(const ComponentPlane& plane)
{
    std::string header = PgxHeader(plane);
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
