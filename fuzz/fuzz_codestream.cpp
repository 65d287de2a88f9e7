// The codestream reader on raw bytes through the C++ interface: Decode, then
// the same bytes tile row by tile row (DecodeRows), on one codec context.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz_support.h"
#include "korvax/decode.h"

namespace {

// One codec context for the whole run, as a program decoding file after file
// keeps one.
korvax::Codec& Context()
{
    static korvax::CodecHandle codec = korvax::CreateCodec();
    return *codec;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    korvax::fuzz::LimitFuzzMemory(Context());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > INT32_MAX) return 0;
    const std::span<const uint8_t> bytes(data, size);
    korvax::DecodedImage image;
    const korvax::Outcome whole = korvax::Decode(Context(), bytes, korvax::DecodeOptions{}, image);
    // A decoded image has every plane of its component's size; a refused
    // one is left empty.
    if (whole.Ok()) {
        if (image.components.empty()) std::abort();
        for (const korvax::DecodedComponent& c : image.components) {
            if (c.width < 1 || c.height < 1) std::abort();
            if (c.samples.size() != static_cast<size_t>(c.width) * static_cast<size_t>(c.height)) std::abort();
        }
    } else if (!image.components.empty()) {
        std::abort();
    }

    // The same bytes tile row by tile row: each band's rows lie within their
    // plane, and a codestream the whole decode read decodes as well (only the
    // memory limit may refuse the whole decode alone).
    const korvax::RowCallback sink = [](const korvax::RowBand& band) {
        for (const korvax::BandComponent& c : band.components) {
            if (c.first_row < 0 || c.rows < 0 || int64_t{c.first_row} + c.rows > c.plane.height) std::abort();
            if (c.rows > 0 && c.samples == nullptr) std::abort();
        }
        return true;
    };
    const korvax::Outcome rows = korvax::DecodeRows(Context(), bytes, korvax::DecodeOptions{}, sink);
    if (whole.Ok() && !rows.Ok()) std::abort();
    return 0;
}
