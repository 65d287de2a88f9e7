// KORVAX_WRITE once the call is accepted: the frame into a single-tile
// codestream at the budget rate * width * height / 600, scrambled into the
// library's output buffer and, for I/O type 4, into the file.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "api/codec_state.h"
#include "api/container.h"
#include "api/encode_parameters.h"
#include "api/file_io.h"
#include "api/library.h"
#include "api/pixels.h"
#include "api/write_preset.h"
#include "codestream/context.h"
#include "codestream/decoder.h"
#include "codestream/writer.h"
#include "common/limits.h"
#include "common/plane_memory.h"
#include "common/workers.h"
#include "korvax/frames.h"

namespace korvax {
namespace {

bool ImportsPixels(const _JPEG2K_CORE_PROPERTIES& p)
{
    return p.num_components == 3 && (p.bits_per_sample == 8 || p.bits_per_sample == 16) &&
           (p.channel_order == 1 || p.channel_order == 2);
}

// The bytes of the record frame's planes.
uint64_t RecordPlaneBytes(const _JPEG2K_CORE_PROPERTIES& p)
{
    const uint64_t plane_bytes = uint64_t{4} * static_cast<uint64_t>(p.width) * static_cast<uint64_t>(p.height);
    return plane_bytes * static_cast<uint64_t>(p.num_components > 0 ? p.num_components : 0);
}

// Settings no codestream can carry, or that would read outside the host's
// frame, fail before anything changes.
bool ValidEncodeRecord(const _JPEG2K_CORE_PROPERTIES& p, const TileCoder& tile_coder)
{
    // The budget is computed in signed 32 bits: rate * height * width must fit.
    if (FrameBudget(p.rate, p.width, p.height) < 0) return false;
    if (p.num_components < 1 || p.num_components > MAX_COMPONENTS) return false;
    if (p.bits_per_sample < 1 || p.bits_per_sample > CODEC_MAX_PRECISION) return false;
    if (ImportsPixels(p) && (p.pixels == nullptr || p.stride < 3 * p.width)) return false;
    return RecordPlaneBytes(p) <= MemoryLimit(tile_coder);
}

// The record's frame as an image of its size: planes populated and the
// pixels imported on the tile coder's workers.
void RecordImage(TileCoder& tile_coder, const _JPEG2K_CORE_PROPERTIES& p, Image& image)
{
    image.x0 = 0;
    image.y0 = 0;
    image.x1 = p.width;
    image.y1 = p.height;
    image.num_components = p.num_components;
    image.components.resize(static_cast<size_t>(p.num_components));
    WorkerPool* pool = WorkersPool(tile_coder.workers);
    {
        const PlanePopulation population(pool);
        for (ImageComponent& component : image.components) {
            component.dx = 1;
            component.dy = 1;
            component.precision = p.bits_per_sample;
            component.is_signed = 0;
            // Fresh plane memory reads as 0: a record without pixels codes a
            // black frame, and imported planes are written once.
            component.samples.resize(static_cast<size_t>(p.width) * static_cast<size_t>(p.height));
        }
    }
    if (ImportsPixels(p)) ImportPixels(p, image, pool);
}

// The frame of a valid record coded as KORVAX_WRITE codes it, scrambled into
// output (zeroed, at least the budget + 2 bytes); the codestream's length, 0
// when it failed.
int32_t CodeRecordFrame(CodestreamContext& codestream, const _JPEG2K_CORE_PROPERTIES& p, unsigned char* output)
{
    const int32_t budget = static_cast<int32_t>(FrameBudget(p.rate, p.width, p.height));
    auto coding_params = std::make_unique<CodingParameters>();
    auto image = std::make_unique<Image>();
    RecordImage(codestream.tile_coder, p, *image);
    if (!CInterfaceParameters(*image, budget, *coding_params).Ok()) {
        ReleaseCodingState(codestream, image, coding_params);
        return 0;
    }

    // The codestream is written into a working buffer (the rate allocation's
    // trial packets fill it as far as they reach), then scrambled into the
    // zero-filled output: pages neither touches stay unmapped.
    int32_t capacity = budget + 2;
    std::unique_ptr<unsigned char[]> working(new (std::nothrow) unsigned char[static_cast<size_t>(capacity)]);
    if (!working) {
        ReleaseCodingState(codestream, image, coding_params);
        return 0;
    }
    int32_t length = EncodeCodestream(codestream, *image, *coding_params, working.get(), capacity);
    ReleaseCodingState(codestream, image, coding_params);
    for (int32_t k = 0; k < length; ++k) output[k] = working[k] ^ SCRAMBLE_KEY;
    return length;
}

}  // namespace

_KORVAX_ERROR EncodeEntry(_JPEG2K_CORE_PROPERTIES& p, int32_t io_type)
{
    LibraryState& library = Library();
    CodestreamContext& codestream = library.codec.codestream;
    if (!ValidEncodeRecord(p, codestream.tile_coder)) return KORVAX_ENCODE_FAILURE;
    library.output_buffer = nullptr;  // forgotten, not released: the host may hold it

    const int32_t capacity = static_cast<int32_t>(FrameBudget(p.rate, p.width, p.height)) + 2;
    auto* buffer = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(capacity), 1));
    if (buffer == nullptr) return KORVAX_ENCODE_FAILURE;
    library.output_buffer = buffer;
    const int32_t length = CodeRecordFrame(codestream, p, buffer);
    if (length == 0) return KORVAX_ENCODE_FAILURE;

    _KORVAX_ERROR result = KORVAX_OK;
    if (io_type == KORVAX_IO_ENCODE_FILE && WriteWholeFile(p.file_name, buffer, length) != FileStatus::OK)
        result = KORVAX_FILE_FAILURE;
    p.output_length = length;
    p.output_buffer = buffer;
    return result;
}

Outcome ImportFrame(Codec& codec, const _JPEG2K_CORE_PROPERTIES& record, Image& image)
{
    image = Image{};
    if (!AcceptsRecord(record) || !ValidEncodeRecord(record, codec.codestream.tile_coder) || !ImportsPixels(record))
        return {Reason::INVALID_ARGUMENT, "the frame or its settings are not the C interface's"};
    try {
        RecordImage(codec.codestream.tile_coder, record, image);
    } catch (const std::bad_alloc&) {
        image = Image{};
        return {Reason::LIMIT, "out of memory"};
    }
    return {};
}

Outcome EncodeAsCInterface(Codec& codec, const _JPEG2K_CORE_PROPERTIES& record, std::vector<uint8_t>& file_bytes)
{
    file_bytes.clear();
    const TileCoder& tile_coder = codec.codestream.tile_coder;
    if (AcceptsRecord(record) && RecordPlaneBytes(record) > MemoryLimit(tile_coder))
        return {Reason::LIMIT, "the frame's planes take " + std::to_string(RecordPlaneBytes(record)) +
                                   " bytes, more than the memory limit of " + std::to_string(MemoryLimit(tile_coder))};
    if (!AcceptsRecord(record) || !ValidEncodeRecord(record, tile_coder))
        return {Reason::INVALID_ARGUMENT, "the frame or its settings are not the C interface's"};
    try {
        file_bytes.assign(static_cast<size_t>(FrameBudget(record.rate, record.width, record.height) + 2), 0);
        const int32_t length = CodeRecordFrame(codec.codestream, record, file_bytes.data());
        if (length == 0) {
            file_bytes.clear();
            return {Reason::BUDGET, "the frame could not be coded in its budget"};
        }
        file_bytes.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        file_bytes.clear();
        return {Reason::LIMIT, "out of memory"};
    } catch (...) {
        file_bytes.clear();
        return {Reason::INVALID_ARGUMENT, "the frame could not be coded"};
    }
    return {};
}

}  // namespace korvax
