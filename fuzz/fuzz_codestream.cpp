// The codestream reader on raw bytes: DecodeCodestream, then the release of
// everything it allocated, whatever the result; then the same bytes tile row
// by tile row (DecodeCodestreamRows).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "codestream/context.h"
#include "codestream/decoder.h"
#include "fuzz_support.h"

namespace {

// One codec context for the whole run, as a program decoding file after file
// keeps one.
korvax::CodestreamContext& Context()
{
    static korvax::CodestreamContext* context = new korvax::CodestreamContext();
    return *context;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    korvax::fuzz::LimitFuzzMemory(Context().tile_coder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > INT32_MAX) return 0;
    std::unique_ptr<korvax::Image> image;
    std::unique_ptr<korvax::CodingParameters> params;
    int32_t end = korvax::DecodeCodestream(Context(), data, static_cast<int32_t>(size), image, params);
    // A decoded codestream ends inside the bytes, after a SIZ that sized
    // every plane.
    if (end < 0 || static_cast<size_t>(end) > size) std::abort();
    if (end != 0) {
        if (!korvax::DecodedSiz(Context()) || image == nullptr) std::abort();
        for (int32_t c = 0; c < image->num_components; ++c) {
            size_t samples = static_cast<size_t>(korvax::ComponentWidth(*image, c)) *
                             static_cast<size_t>(korvax::ComponentHeight(*image, c));
            if (image->components[static_cast<size_t>(c)].samples.size() != samples) std::abort();
        }
    }
    korvax::ReleaseCodingState(Context(), image, params);

    // The same bytes tile row by tile row: each row's planes are its
    // window's, and a codestream the whole decode read to EOC decodes to the
    // same end (only the memory limit may refuse the whole decode alone).
    const korvax::TileRowSink sink = [](const korvax::Image& rows_image, const korvax::DecodeWindow& rows) {
        for (int32_t c = 0; c < rows_image.num_components; ++c) {
            const uint64_t area = static_cast<uint64_t>(korvax::WindowPlane(rows_image, c, rows).Area());
            if (rows_image.components[static_cast<size_t>(c)].samples.size() != area) std::abort();
        }
    };
    int32_t rows_end = korvax::DecodeCodestreamRows(Context(), data, static_cast<int32_t>(size), image, params,
                                                    korvax::DecodeWindow{}, sink);
    if (end != 0 && rows_end != end) std::abort();
    korvax::ReleaseCodingState(Context(), image, params);
    return 0;
}
