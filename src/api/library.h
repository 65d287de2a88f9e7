// Library-wide state of the public interface and the entries behind the
// exported functions.
#pragma once

#include <memory>

#include "api/codec_state.h"
#include "common/params.h"
#include "korvax.h"

namespace korvax {

constexpr int32_t VERSION_BUFFER_SIZE = 100;

struct LibraryState {
    // The output buffer of the last KORVAX_WRITE, handed to the host until
    // KORVAX_FREE. KORVAX_INIT and KORVAX_WRITE forget it without releasing
    // it, since a host may still hold the pointer. Allocated with malloc.
    unsigned char* output_buffer = nullptr;
    // The image decoded by KORVAX_READ type 0, held until type 2.
    std::unique_ptr<Image> held_image;
    std::unique_ptr<CodingParameters> held_params;
    // The codec context behind the six functions.
    Codec codec;
    char version[VERSION_BUFFER_SIZE] = {};
};

LibraryState& Library();

// The acceptance check shared by KORVAX_READ and KORVAX_WRITE, without the
// I/O-type rule: precision 8 and one of the three frame sizes.
bool AcceptsRecord(const _JPEG2K_CORE_PROPERTIES& properties);

// The work behind KORVAX_WRITE and KORVAX_READ once the call is accepted.
_KORVAX_ERROR EncodeEntry(_JPEG2K_CORE_PROPERTIES& properties, int32_t io_type);
_KORVAX_ERROR DecodeEntry(_JPEG2K_CORE_PROPERTIES& properties, int32_t io_type);

}  // namespace korvax
