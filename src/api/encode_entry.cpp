// KORVAX_WRITE once the call is accepted: the frame into a single-tile
// codestream at the budget rate * width * height / 600, scrambled into the
// library's output buffer and, for I/O type 4, into the file.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "api/container.h"
#include "api/encoder_settings.h"
#include "api/file_io.h"
#include "api/library.h"
#include "api/pixels.h"
#include "codestream/context.h"
#include "codestream/reader.h"
#include "codestream/writer.h"
#include "common/limits.h"

namespace korvax {
namespace {

bool ImportsPixels(const _JPEG2K_CORE_PROPERTIES& p)
{
    return p.num_components == 3 && (p.bits_per_sample == 8 || p.bits_per_sample == 16) &&
           (p.channel_order == 1 || p.channel_order == 2);
}

// Settings no codestream can carry, or that would read outside the host's
// frame, fail before anything changes.
bool ValidEncodeRecord(const _JPEG2K_CORE_PROPERTIES& p, const TileCoder& tile_coder)
{
    if (p.rate <= 0) return false;
    // The budget is computed in signed 32 bits: rate * height * width must fit.
    if (int64_t{p.rate} * p.height * p.width > INT32_MAX) return false;
    if (p.num_components < 1 || p.num_components > MAX_COMPONENTS) return false;
    if (p.bits_per_sample < 1 || p.bits_per_sample > CODEC_MAX_PRECISION) return false;
    if (ImportsPixels(p) && (p.pixels == nullptr || p.stride < 3 * p.width)) return false;
    uint64_t plane_bytes = uint64_t{4} * static_cast<uint64_t>(p.width) * static_cast<uint64_t>(p.height);
    return plane_bytes * static_cast<uint64_t>(p.num_components) <= MemoryLimit(tile_coder);
}

}  // namespace

_KORVAX_ERROR EncodeEntry(_JPEG2K_CORE_PROPERTIES& p, int32_t io_type)
{
    LibraryState& library = Library();
    CodestreamContext& codestream = library.codec.codestream;
    if (!ValidEncodeRecord(p, codestream.tile_coder)) return KORVAX_ENCODE_FAILURE;
    library.output_buffer = nullptr;  // forgotten, not released: the host may hold it

    int32_t budget = p.rate * p.height * p.width / 600;
    auto coding_params = std::make_unique<CodingParameters>();
    auto image = std::make_unique<Image>();
    SetEncoderParameters(*coding_params, p.width, p.height, p.num_components, p.bits_per_sample, budget);
    image->x0 = 0;
    image->y0 = 0;
    image->x1 = p.width;
    image->y1 = p.height;
    image->num_components = p.num_components;
    image->components.resize(static_cast<size_t>(p.num_components));
    for (ImageComponent& component : image->components) {
        component.dx = 1;
        component.dy = 1;
        component.precision = p.bits_per_sample;
        component.is_signed = 0;
        // Fresh plane memory reads as 0: no zero-fill before the import writes it.
        component.samples = SamplePlane(static_cast<size_t>(p.width) * static_cast<size_t>(p.height));
    }
    if (ImportsPixels(p)) ImportPixels(p, *image);

    // The codestream is written into a working buffer (the rate allocation's
    // trial packets fill it as far as they reach), then scrambled into the
    // zero-filled output buffer: pages neither touches stay unmapped.
    int32_t capacity = budget + 2;
    auto* buffer = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(capacity), 1));
    std::unique_ptr<unsigned char[]> working(new (std::nothrow) unsigned char[static_cast<size_t>(capacity)]);
    if (buffer == nullptr || !working) {
        std::free(buffer);
        ReleaseCodingState(codestream, image, coding_params);
        return KORVAX_ENCODE_FAILURE;
    }
    library.output_buffer = buffer;
    int32_t length = EncodeCodestream(codestream, *image, *coding_params, working.get(), capacity);
    ReleaseCodingState(codestream, image, coding_params);
    if (length == 0) return KORVAX_ENCODE_FAILURE;
    for (int32_t k = 0; k < length; ++k) buffer[k] = working[k] ^ SCRAMBLE_KEY;
    working.reset();

    _KORVAX_ERROR result = KORVAX_OK;
    if (io_type == KORVAX_IO_ENCODE_FILE && WriteWholeFile(p.file_name, buffer, length) != FileStatus::OK)
        result = KORVAX_FILE_FAILURE;
    p.output_length = length;
    p.output_buffer = buffer;
    return result;
}

}  // namespace korvax
