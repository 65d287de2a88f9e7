// KORVAX_READ on a file with any contents (scrambled, plain or JP2 — the
// entry tells them apart): type 0 decodes and reports the size, type 2
// exports into a buffer of exactly that size and releases the image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "korvax.h"

namespace {

const std::string& InputPath()
{
    static const std::string path = korvax::fuzz::ScratchPath("read");
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The library-wide context behind the exported functions.
    korvax::fuzz::LimitLibraryFuzzMemory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!korvax::fuzz::WriteScratchFile(InputPath(), data, size)) std::abort();
    _JPEG2K_CORE_PROPERTIES p;
    KORVAX_INIT(&p);
    p.width = 640;
    p.height = 480;
    p.file_name = InputPath().c_str();
    _KORVAX_ERROR result = KORVAX_READ(&p, KORVAX_IO_DECODE_FILE);
    if (result != KORVAX_OK && result != KORVAX_DECODE_FAILURE) std::abort();
    if (result == KORVAX_OK && (p.decoded_width < 1 || p.decoded_height < 1 || p.decoded_components < 1))
        std::abort();

    // The export layout: decoded_height rows of 3 * decoded_width samples,
    // 16-bit when the reported precision needs them. The layout choices come
    // from the input's length, which the decoder never sees.
    int64_t width = p.decoded_width, height = p.decoded_height;
    if (width < 0 || height < 0) std::abort();
    size_t sample_bytes = p.precision > 8 ? 2 : 1;
    size_t frame_bytes = static_cast<size_t>(3 * width * height) * sample_bytes;
    std::unique_ptr<unsigned char[]> frame(new unsigned char[frame_bytes == 0 ? 1 : frame_bytes]);
    p.precision = 8;
    p.pixels = frame.get();
    p.stride = static_cast<int32_t>(3 * width);
    p.bottom_up = static_cast<int32_t>(size & 1);
    p.channel_order = 1 + static_cast<int32_t>((size >> 1) & 1);
    if (size % 7 == 0 && p.stride > 0) {
        // A stride too short for the image is refused; the image stays held.
        --p.stride;
        if (KORVAX_READ(&p, KORVAX_IO_GET_PIXELS) != KORVAX_OK) std::abort();
        ++p.stride;
    }
    if (KORVAX_READ(&p, KORVAX_IO_GET_PIXELS) != KORVAX_OK) std::abort();
    // Nothing is held any more: a second export is refused and writes nothing.
    p.pixels = nullptr;
    if (KORVAX_READ(&p, KORVAX_IO_GET_PIXELS) != KORVAX_OK) std::abort();
    return 0;
}
