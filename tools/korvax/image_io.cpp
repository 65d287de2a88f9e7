// Telling image formats apart, and the PGX writer.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "image_io.h"

namespace korvax::tool {

// Goes by the extension alone and never opens the file. Extensions outside the list, .jpg among
// them, come out as UNKNOWN even though DecodeImage can read JPEG data.
ImageFormat FormatFromName(const std::string& path)
{
    std::string ext = std::filesystem::path(path).extension().string();
    // Taking unsigned char matters: std::tolower is undefined for negative values, which plain
    // char can give for bytes of non-ASCII names.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".png") return ImageFormat::PNG;
    if (ext == ".ppm" || ext == ".pgm" || ext == ".pnm") return ImageFormat::PNM;
    if (ext == ".pgx") return ImageFormat::PGX;
    if (ext == ".tif" || ext == ".tiff") return ImageFormat::TIFF;
    return ImageFormat::UNKNOWN;
}

// Chooses the decoder by the leading bytes, so a wrongly named file still reads. PGX is not
// decoded here: DecodePgx fills a ComponentPlane, which can hold signed samples where a Raster
// cannot.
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

namespace {

// A PGX file's header: "PG" then the byte order, an optional sign, the
// depth, width and height, each after white space, and one new-line before
// the samples.
struct PgxFields {
    bool big_endian = false;
    bool is_signed = false;
    // 64 bits wide so that width times height, each at most 2^28, cannot overflow before DecodePgx
    // checks the product.
    int64_t depth = 0, width = 0, height = 0;
    size_t samples_at = 0;  // the first sample's byte
};

// A cursor over the header's bytes.
struct PgxCursor {
    // Borrowed, so the vector must outlive the cursor.
    const std::vector<uint8_t>& bytes;
    size_t pos = 0;

    // New-lines are not skipped, which keeps the whole header on one line.
    void SkipSpace()
    {
        while (pos < bytes.size() && (bytes[pos] == ' ' || bytes[pos] == '\t')) ++pos;
    }
    // A decimal number of at most limit after white space.
    bool Number(int64_t limit, int64_t& value)
    {
        SkipSpace();
        const size_t start = pos;
        value = 0;
        while (pos < bytes.size() && bytes[pos] >= '0' && bytes[pos] <= '9') {
            value = value * 10 + (bytes[pos++] - '0');
            // Checking after each digit keeps value far from overflow however long the digit run:
            // with limit 16, "160" fails at its third digit.
            if (value > limit) return false;
        }
        // False when there was no digit at all. Zero counts as a number, so callers that need a
        // positive value test for it themselves.
        return pos > start;
    }
    // White space to the end of the line, and the new-line.
    bool EndOfLine()
    {
        while (pos < bytes.size() && bytes[pos] != '\n') {
            if (bytes[pos] != ' ' && bytes[pos] != '\t' && bytes[pos] != '\r') return false;
            ++pos;
        }
        if (pos >= bytes.size()) return false;
        // Steps over exactly one new-line; the bytes after it are samples, even when they look
        // like white space.
        ++pos;
        return true;
    }
};

bool ReadPgxHeader(const std::vector<uint8_t>& bytes, PgxFields& header)
{
    if (bytes.size() < 5 || bytes[0] != 'P' || bytes[1] != 'G') return false;
    PgxCursor cursor{bytes, 2};
    cursor.SkipSpace();
    // An alias of the cursor's position, so the steps taken here and those inside its methods stay
    // in line.
    size_t& pos = cursor.pos;
    if (pos + 2 > bytes.size()) return false;
    // ML stores the high byte of a two-byte sample first, LM the low byte.
    header.big_endian = bytes[pos] == 'M' && bytes[pos + 1] == 'L';
    if (!header.big_endian && !(bytes[pos] == 'L' && bytes[pos + 1] == 'M')) return false;
    pos += 2;
    cursor.SkipSpace();
    if (pos < bytes.size() && (bytes[pos] == '+' || bytes[pos] == '-')) header.is_signed = bytes[pos++] == '-';
    if (!cursor.Number(16, header.depth) || header.depth < 1 || !cursor.Number(MAX_RASTER_SAMPLES, header.width) ||
        !cursor.Number(MAX_RASTER_SAMPLES, header.height) || header.width == 0 || header.height == 0)
        return false;
    if (!cursor.EndOfLine()) return false;
    header.samples_at = pos;
    return true;
}

// The samples after the header, each clamped to the depth's range (the
// clamped ones counted); signed samples are two's complement in the
// sample's width.
void ReadPgxSamples(const std::vector<uint8_t>& bytes, const PgxFields& header, ComponentPlane& plane)
{
    // Relies on DecodePgx having checked that the file holds all samples, as the loop indexes
    // bytes without a test.
    const size_t sample_bytes = header.depth > 8 ? 2 : 1;
    const size_t count = static_cast<size_t>(header.width * header.height);
    plane.samples.resize(count);
    const int32_t depth = static_cast<int32_t>(header.depth);
    const int32_t low = header.is_signed ? -(1 << (depth - 1)) : 0;
    const int32_t high = header.is_signed ? (1 << (depth - 1)) - 1 : (1 << depth) - 1;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* at = &bytes[header.samples_at + i * sample_bytes];
        uint32_t raw = sample_bytes == 1 ? at[0] : header.big_endian ? (at[0] << 8 | at[1]) : (at[1] << 8 | at[0]);
        int32_t v = static_cast<int32_t>(raw);
        // The sign bit is that of the stored width, not of the depth. At depth 12, FFFE hex is
        // 65534 - 65536 = -2, while 0FFF hex stays 4095 and is then clamped to 2047.
        if (header.is_signed && (raw & (1u << (8 * sample_bytes - 1)))) v -= 1 << (8 * sample_bytes);
        if (v < low || v > high) ++plane.clamped;
        plane.samples[i] = v < low ? low : (v > high ? high : v);
    }
}

}  // namespace

bool DecodePgx(const std::vector<uint8_t>& bytes, ComponentPlane& plane, std::string& error)
{
    PgxFields header;
    if (!ReadPgxHeader(bytes, header)) {
        error = "damaged PGX header (PG ML|LM [+|-]DEPTH WIDTH HEIGHT expected)";
        return false;
    }
    // Each side passed its own limit in the header, but 2^20 by 2^20 would still be far too many
    // samples.
    if (header.width * header.height > MAX_RASTER_SAMPLES) {
        error = "the picture is too large";
        return false;
    }
    const size_t sample_bytes = header.depth > 8 ? 2 : 1;
    // samples_at lies just past a new-line found within bytes, so the subtraction cannot wrap.
    // Testing the length before the planes are allocated means a short file with a huge header
    // costs no memory; extra bytes at the end are ignored.
    if (bytes.size() - header.samples_at < static_cast<size_t>(header.width * header.height) * sample_bytes) {
        error = "the PGX file ends before its last sample";
        return false;
    }
    // Filled apart from plane, so a refused file leaves the caller's plane untouched and the
    // clamped count starts at 0.
    ComponentPlane result;
    result.width = static_cast<int32_t>(header.width);
    result.height = static_cast<int32_t>(header.height);
    result.precision = static_cast<int32_t>(header.depth);
    result.is_signed = header.is_signed;
    ReadPgxSamples(bytes, header, result);
    plane = std::move(result);
    return true;
}

// Gives "PG ML +8 640 480" and a new-line for an unsigned 8-bit plane of that size. ML commits the
// samples that follow to high byte first, the order EncodePgx writes.
std::string PgxHeader(const ComponentPlane& plane)
{
    return "PG ML " + std::string(plane.is_signed ? "-" : "+") + std::to_string(plane.precision) + " " +
           std::to_string(plane.width) + " " + std::to_string(plane.height) + "\n";
}

std::vector<uint8_t> EncodePgx(const ComponentPlane& plane)
{
    std::string header = PgxHeader(plane);
    std::vector<uint8_t> out(header.begin(), header.end());
    // The same threshold as in ReadPgxSamples; the two must agree for a written file to read back.
    bool two_bytes = plane.precision > 8;
    out.reserve(out.size() + plane.samples.size() * (two_bytes ? 2 : 1));
    // Two's complement for signed samples: the low 8 or 16 bits.
    for (int32_t v : plane.samples) {
        // Sample -2 at depth 12 is written as FF FE, which the reader turns back into -2. Nothing
        // is clamped here, so samples are expected to fit the plane's precision.
        if (two_bytes) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

}  // namespace korvax::tool
