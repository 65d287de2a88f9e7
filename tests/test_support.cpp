/*
 * Gives the tests their surroundings: data and scratch folders, records for the host calls,
 * reference images and tables, and codecs for row decodes. Both image readers load the whole file
 * through ReadFileBytes, parse the header by moving an index or stream over it, and check the size
 * before they touch a sample, so bad input comes back as an empty image and not as an exception.
 * The only state shared between calls is one flag, which the StripesEverywhere guard sets and
 * CreateRowCodec reads, so the guard must exist before the codec is made.
 */
#include "test_support.h"

#include <stdlib.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <fstream>
#include <iterator>

#include "api/codec_state.h"

namespace korvax::test {

std::filesystem::path SharedDir()
{
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("KORVAX_SHARED_DIR"); env != nullptr && *env != '\0') return env;
    return KORVAX_SHARED_DIR;
}

bool HaveShared(const std::string& sub)
{
    std::error_code error;
    // The overload with an error code returns false for a missing or unreachable folder where the
    // other would throw, so a test can skip.
    return std::filesystem::is_directory(SharedDir() / sub, error);
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path)
{
    // A file that cannot be opened gives an empty vector, which the image readers then refuse as
    // too short.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TempFolder::TempFolder(const std::string& tag)
{
    std::string pattern = (std::filesystem::temp_directory_path() / ("korvax-" + tag + "-XXXXXX")).string();
    // mkdtemp writes the unique name over the X's in pattern itself, so path_ can only be taken
    // from pattern afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder from " + pattern);
    path_ = pattern;
}

TempFolder::~TempFolder()
{
    // A destructor must not throw, so a failed removal is dropped.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

_JPEG2K_CORE_PROPERTIES WriteRecord(uint8_t* pixels, int32_t width, int32_t height, const HostLayout& layout,
                                    const std::string& file, int32_t rate)
{
    _JPEG2K_CORE_PROPERTIES p;
    KORVAX_INIT(&p);
    p.pixels = pixels;
    p.width = width;
    p.height = height;
    p.stride = layout.stride != 0 ? layout.stride : 3 * width;
    p.bits_per_sample = layout.bits;
    p.channel_order = layout.channel_order;
    p.bottom_up = layout.bottom_up;
    // Only the pointer is stored: file must outlive the record.
    p.file_name = file.c_str();
    p.rate = rate;
    return p;
}

_JPEG2K_CORE_PROPERTIES ReadRecord(const std::string& file, int32_t width, int32_t height)
{
    _JPEG2K_CORE_PROPERTIES r;
    KORVAX_INIT(&r);
    r.width = width;
    r.height = height;
    r.file_name = file.c_str();
    return r;
}

}  // namespace korvax::test

#include <sstream>

namespace korvax::test {
namespace {

// True means that at is on a readable byte, which lets ReadNumber index it unchecked; false means
// the data ended.
bool SkipSpaceAndComments(const std::vector<uint8_t>& bytes, size_t& at)
{
    while (at < bytes.size()) {
        if (bytes[at] == '#') {
            while (at < bytes.size() && bytes[at] != '\n') ++at;
        } else if (std::isspace(bytes[at])) {
            ++at;
        } else {
            return true;
        }
    }
    return false;
}

bool ReadNumber(const std::vector<uint8_t>& bytes, size_t& at, int32_t& value)
{
    if (!SkipSpaceAndComments(bytes, at) || !std::isdigit(bytes[at])) return false;
    int64_t v = 0;
    while (at < bytes.size() && std::isdigit(bytes[at]) && v < 1'000'000'000) v = v * 10 + (bytes[at++] - '0');
    value = static_cast<int32_t>(v);
    return true;
}

}  // namespace

ReferenceImage ReadPgx(const std::filesystem::path& path)
{
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    size_t newline = 0;
    while (newline < bytes.size() && bytes[newline] != '\n') ++newline;
    if (newline >= bytes.size()) return {};
    std::string header(bytes.begin(), bytes.begin() + static_cast<long>(newline));
    // "PG ML +8 64 64": the sign may be glued to the depth or stand alone.
    std::string magic, order, token;
    std::istringstream in(header);
    in >> magic >> order;
    if (magic != "PG" || (order != "ML" && order != "LM")) return {};
    std::string rest;
    std::getline(in, rest);
    ReferenceImage image;
    size_t i = 0;
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    // After the order, "PG ML +8 64 64" leaves " +8 64 64". Taking the sign off first lets "+8"
    // and "+ 8" both read as depth 8, and keeps "-8" from becoming a negative depth.
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
        image.is_signed = rest[i] == '-';
        ++i;
    }
    std::istringstream numbers(rest.substr(i));
    if (!(numbers >> image.precision >> image.width >> image.height)) return {};
    image.components = 1;
    size_t bytes_per_sample = image.precision <= 8 ? 1 : 2;
    size_t count = static_cast<size_t>(image.width) * image.height;
    if (bytes.size() < newline + 1 + count * bytes_per_sample) return {};
    image.samples.resize(count);
    const uint8_t* data = bytes.data() + newline + 1;
    for (size_t k = 0; k < count; ++k) {
        // The bytes 01 02 give 258 in ML order and 513 in LM order.
        uint32_t v = bytes_per_sample == 1 ? data[k]
                     : order == "ML"       ? (data[2 * k] << 8) | data[2 * k + 1]
                                           : (data[2 * k + 1] << 8) | data[2 * k];
        int32_t value = static_cast<int32_t>(v);
        // Signed samples are stored as whole two's-complement bytes or words.
        int32_t bits = 8 * static_cast<int32_t>(bytes_per_sample);
        // The sign comes from the stored width, not the precision: byte 0xFE is 254, at least 128,
        // so it becomes 254 - 256 = -2.
        if (image.is_signed && value >= (1 << (bits - 1))) value -= 1 << bits;
        image.samples[k] = value;
    }
    return image;
}

ReferenceImage ReadPnm(const std::filesystem::path& path)
{
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6')) return {};
    ReferenceImage image;
    image.components = bytes[1] == '6' ? 3 : 1;
    size_t at = 2;
    int32_t maxval = 0;
    if (!ReadNumber(bytes, at, image.width) || !ReadNumber(bytes, at, image.height) ||
        !ReadNumber(bytes, at, maxval) || maxval < 1 || maxval > 65535)
        return {};
    // Skipping more white space here would swallow first samples whose value happens to be 10 or
    // 32.
    ++at;  // the single white-space byte after maxval
    // The fewest bits that hold maxval: 255 gives 8, 256 gives 9.
    image.precision = 1;
    while ((1 << image.precision) - 1 < maxval) ++image.precision;
    size_t bytes_per_sample = maxval > 255 ? 2 : 1;
    size_t count = static_cast<size_t>(image.width) * image.height * image.components;
    if (bytes.size() < at + count * bytes_per_sample) return {};
    image.samples.resize(count);
    for (size_t k = 0; k < count; ++k) {
        image.samples[k] = bytes_per_sample == 1 ? bytes[at + k] : (bytes[at + 2 * k] << 8) | bytes[at + 2 * k + 1];
    }
    return image;
}

// Blank lines are dropped. An empty field between two tabs is kept, but a tab at the line's end
// adds none.
std::vector<std::vector<std::string>> ReadTsv(const std::filesystem::path& path)
{
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> fields;
        std::string field;
        std::istringstream split(line);
        while (std::getline(split, field, '\t')) fields.push_back(field);
        rows.push_back(std::move(fields));
    }
    return rows;
}

namespace {

// A flag, not a count: the first guard to go clears it for any other still alive.
bool stripes_everywhere = false;

}  // namespace

CodecHandle CreateRowCodec()
{
    CodecHandle codec = CreateCodec();
    // Set once at creation, so the codec keeps this threshold after the guard is gone.
    if (stripes_everywhere) codec->codestream.tile_coder.stripes_from_bytes = 0;
    return codec;
}

StripesEverywhere::StripesEverywhere() { stripes_everywhere = true; }

StripesEverywhere::~StripesEverywhere() { stripes_everywhere = false; }

}  // namespace korvax::test
