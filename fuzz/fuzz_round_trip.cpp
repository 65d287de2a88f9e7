// KORVAX_WRITE then KORVAX_READ on frames chosen by the fuzz bytes. At the
// largest rate the budget rule allows, the frame must come back exactly, in
// the layout it was written from, with the row padding untouched; at every
// other rate both calls succeed, except an encode whose budget cannot hold
// even the headers and empty packets.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "korvax.h"
#include "round_trip_frame.h"

namespace {

using korvax::fuzz::FrameChoice;

// Below this many bytes a budget may fail: the headers of a three-component
// tile and one empty packet per resolution and component take about 250.
constexpr int64_t SMALLEST_SURE_BUDGET = 512;
// The row padding's filler, to see that the export leaves it alone.
constexpr uint8_t PADDING_FILL = 0xA5;

const std::string& FilePath()
{
    static const std::string path = korvax::fuzz::ScratchPath("round-trip");
    return path;
}

void Require(bool condition)
{
    if (!condition) std::abort();
}

_JPEG2K_CORE_PROPERTIES RecordFor(const FrameChoice& f, unsigned char* pixels)
{
    _JPEG2K_CORE_PROPERTIES p;
    KORVAX_INIT(&p);
    p.pixels = pixels;
    p.width = f.width;
    p.height = f.height;
    p.stride = f.stride;
    p.num_components = f.num_components;
    p.bits_per_sample = f.bits;
    p.bottom_up = f.bottom_up;
    p.channel_order = f.channel_order;
    p.file_name = FilePath().c_str();
    p.rate = f.rate;
    return p;
}

// The samples of the frame that the layout addresses match; the padding
// holds its filler.
void RequireSameFrame(const FrameChoice& f, const std::vector<uint8_t>& written,
                      const std::vector<uint8_t>& read)
{
    size_t sample_bytes = f.bits == 16 ? 2 : 1;
    size_t row_bytes = static_cast<size_t>(f.stride) * sample_bytes;
    size_t pixel_bytes = static_cast<size_t>(3 * f.width) * sample_bytes;
    for (int32_t y = 0; y < f.height; ++y) {
        const uint8_t* a = written.data() + y * row_bytes;
        const uint8_t* b = read.data() + y * row_bytes;
        Require(std::memcmp(a, b, pixel_bytes) == 0);
        for (size_t i = pixel_bytes; i < row_bytes; ++i) Require(b[i] == PADDING_FILL);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> frame;
    FrameChoice f = korvax::fuzz::ChooseFrame(data, size, frame);
    unlink(FilePath().c_str());  // the library writes over a file without truncating it

    _JPEG2K_CORE_PROPERTIES p = RecordFor(f, frame.data());
    _KORVAX_ERROR written = KORVAX_WRITE(&p, KORVAX_IO_ENCODE_FILE);
    int64_t budget = int64_t{f.rate} * f.height * f.width / 600;
    int32_t length = p.output_length;
    KORVAX_FREE(&p);  // the next WRITE would forget the buffer, not release it
    if (written == KORVAX_ENCODE_FAILURE) {
        Require(!f.lossless_rate && budget < SMALLEST_SURE_BUDGET);
        return 0;
    }
    // The packets fit the budget; the EOC marker takes the two bytes the
    // buffers hold beyond it, so a budget filled to its last byte gives a
    // codestream of budget + 2.
    Require(written == KORVAX_OK && length > 0 && length <= budget + 2);

    std::vector<uint8_t> read(frame.size(), PADDING_FILL);
    _JPEG2K_CORE_PROPERTIES q = RecordFor(f, read.data());
    Require(KORVAX_READ(&q, KORVAX_IO_DECODE_FILE) == KORVAX_OK);
    Require(q.decoded_width == f.width && q.decoded_height == f.height);
    Require(q.decoded_components == f.num_components && q.precision == f.bits);
    q.precision = 8;
    Require(KORVAX_READ(&q, KORVAX_IO_GET_PIXELS) == KORVAX_OK);
    if (f.num_components != 3) {
        // Nothing is imported from the frame nor exported into it.
        for (uint8_t b : read) Require(b == PADDING_FILL);
    } else if (f.lossless_rate) {
        RequireSameFrame(f, frame, read);
    }
    return 0;
}
