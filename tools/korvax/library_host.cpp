#include "library_host.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "korvax/encode.h"
#include "korvax/frames.h"

namespace korvax::tool {
namespace {

constexpr int32_t CHANNEL_ORDER_RGB = 1;
// Any other channel order exports nothing: type 2 then only releases.
constexpr int32_t CHANNEL_ORDER_NONE = 0;

// The C interface codes in one context of the library's: a batch running
// several files at once takes its turn here.
std::mutex c_interface;

// A record that passes the acceptance check of KORVAX_READ: any accepted
// size will do, the image in the file may have another.
void PrepareReadRecord(_JPEG2K_CORE_PROPERTIES& record, const char* path)
{
    KORVAX_INIT(&record);
    record.width = CameraFrameSizes()[0].width;
    record.height = CameraFrameSizes()[0].height;
    record.file_name = path;
}

// KORVAX_WRITE of the record's frame. The library codes into its output
// buffer (the scrambled bytes it would write); the tool writes them, so that
// links, devices and write errors are handled as for every other output.
Status WriteRecordFrame(_JPEG2K_CORE_PROPERTIES& record, const std::string& path, int32_t& bytes)
{
    const int32_t rate = record.rate;
    if (MemoryLimitAsked()) {
        // The library-wide context keeps its own limit: the same file from
        // a codec of the tool's, under the limit asked for.
        CodecHandle codec = CreateToolCodec();
        std::vector<uint8_t> file;
        const Outcome outcome = EncodeAsCInterface(*codec, record, file);
        if (!outcome.Ok()) return CodingError(path, std::string(ReasonName(outcome.reason)) + ": " + outcome.text);
        bytes = static_cast<int32_t>(file.size());
        return WriteFileReplacing(path, file);
    }
    _KORVAX_ERROR result = KORVAX_WRITE(&record, KORVAX_IO_DECODE_FILE);  // type 0: encode, no file
    int32_t length = record.output_length;
    std::vector<uint8_t> file;
    if (result == KORVAX_OK && length > 0) file.assign(record.output_buffer, record.output_buffer + length);
    KORVAX_FREE(&record);
    if (result != KORVAX_OK || length <= 0) {
        if (result == KORVAX_OK) return CodingError(path, "the library refused the frame and wrote nothing");
        return CodingError(path, "encoding failed at rate " + std::to_string(rate) + " (" + KORVAX_ERRORSTRING(result) + ")");
    }
    bytes = length;
    return WriteFileReplacing(path, file);
}

void DescribeFrame(_JPEG2K_CORE_PROPERTIES& record, int32_t width, int32_t height, int32_t bits, int32_t rate)
{
    record.width = width;
    record.height = height;
    record.stride = 3 * width;
    record.bits_per_sample = bits;
    record.channel_order = CHANNEL_ORDER_RGB;
    record.rate = rate;
}

}  // namespace

Status EncodeFrame(Raster rgb, int32_t rate, const std::string& path, int32_t& bytes)
{
    // 16-bit samples are the record's layout already (native byte order);
    // 8-bit ones are narrowed into a buffer of their own, and the raster is
    // released before the library's planes take the memory.
    std::vector<unsigned char, PlaneAllocator<unsigned char>> pixels;
    RasterSamples wide;
    const std::lock_guard<std::mutex> turn(c_interface);
    _JPEG2K_CORE_PROPERTIES record;
    KORVAX_INIT(&record);
    if (rgb.bit_depth == 8) {
        pixels.assign(rgb.samples.begin(), rgb.samples.end());
        record.pixels = pixels.data();
    } else {
        wide = std::move(rgb.samples);
        record.pixels = reinterpret_cast<unsigned char*>(wide.data());
    }
    decltype(rgb.samples)().swap(rgb.samples);
    DescribeFrame(record, rgb.width, rgb.height, rgb.bit_depth, rate);
    return WriteRecordFrame(record, path, bytes);
}

Status EncodeFramePixels(const uint8_t* pixels, int32_t width, int32_t height, int32_t rate, const std::string& path,
                         int32_t& bytes)
{
    const std::lock_guard<std::mutex> turn(c_interface);
    _JPEG2K_CORE_PROPERTIES record;
    KORVAX_INIT(&record);
    record.pixels = const_cast<unsigned char*>(pixels);  // only read by KORVAX_WRITE
    DescribeFrame(record, width, height, 8, rate);
    return WriteRecordFrame(record, path, bytes);
}

Status ImportFramePixels(Codec& codec, const uint8_t* pixels, int32_t width, int32_t height, const std::string& path,
                         SourceImage& image)
{
    _JPEG2K_CORE_PROPERTIES record;
    KORVAX_INIT(&record);
    record.pixels = const_cast<unsigned char*>(pixels);  // only read
    DescribeFrame(record, width, height, 8, 1);
    Outcome outcome = ImportFrame(codec, record, image);
    if (!outcome.Ok()) return CodingError(path, std::string(ReasonName(outcome.reason)) + ": " + outcome.text);
    return Success();
}

ReadOutcome ReadFrame(const std::string& path, Raster& rgb)
{
    ReadOutcome outcome;
    const std::lock_guard<std::mutex> turn(c_interface);
    _JPEG2K_CORE_PROPERTIES record;
    PrepareReadRecord(record, path.c_str());
    outcome.result = KORVAX_READ(&record, KORVAX_IO_DECODE_FILE);
    outcome.width = record.decoded_width;
    outcome.height = record.decoded_height;
    outcome.components = record.decoded_components;
    outcome.precision = record.precision;
    // A 16-bit image leaves 16 in precision; type 2 is refused unless it is 8 again.
    record.precision = 8;
    bool exportable = outcome.result == KORVAX_OK && outcome.components == 3 &&
                      (outcome.precision == 8 || outcome.precision == 16) && outcome.width > 0 &&
                      outcome.height > 0;
    if (!exportable) {
        record.channel_order = CHANNEL_ORDER_NONE;
        KORVAX_READ(&record, KORVAX_IO_GET_PIXELS);
        return outcome;
    }
    size_t count = static_cast<size_t>(outcome.width) * static_cast<size_t>(outcome.height) * 3;
    // The export writes every sample of the frame (stride 3 * width): 8-bit
    // ones into a buffer of bytes, widened into the raster once the library
    // has released its planes (so that the raster and the planes are never
    // held together), 16-bit ones into the raster itself.
    std::vector<unsigned char, PlaneAllocator<unsigned char>> narrow;
    if (outcome.precision == 8) {
        narrow.resize(count);
        record.pixels = narrow.data();
    } else {
        rgb.samples.resize(count);
        record.pixels = reinterpret_cast<unsigned char*>(rgb.samples.data());
    }
    record.stride = 3 * outcome.width;
    record.channel_order = CHANNEL_ORDER_RGB;
    KORVAX_READ(&record, KORVAX_IO_GET_PIXELS);
    if (outcome.precision == 8) rgb.samples.assign(narrow.begin(), narrow.end());
    rgb.width = outcome.width;
    rgb.height = outcome.height;
    rgb.channels = 3;
    rgb.bit_depth = outcome.precision;
    rgb.maxval = (1 << outcome.precision) - 1;
    return outcome;
}

}  // namespace korvax::tool
