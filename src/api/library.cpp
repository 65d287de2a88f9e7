// The six exported functions, the acceptance check and the library state.
// No exception leaves this file: every entry catches what the codec throws.
#include "api/library.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "korvax/frames.h"

namespace korvax {
namespace {

// One instance serves the whole process, and nothing in these functions locks it.
LibraryState library;

// Must fit LibraryState::version with its terminator: 20 of the 100 bytes are used.
constexpr char VERSION_TEXT[] = "Version 2.2 Release";


}  // namespace

LibraryState& Library() { return library; }

void SetLibraryMemoryLimit(uint64_t bytes) { SetMemoryLimit(library.codec, bytes); }

bool AcceptsRecord(const _JPEG2K_CORE_PROPERTIES& properties)
{
    return properties.precision == 8 && IsCameraFrameSize(properties.width, properties.height);
}

}  // namespace korvax

using korvax::Library;

extern "C" {

// The zero width and height match no accepted size, so KORVAX_WRITE and KORVAX_READ do nothing
// with the record until the host fills them in.
_KORVAX_ERROR KORVAX_CALL KORVAX_INIT(_JPEG2K_CORE_PROPERTIES* properties)
{
    if (properties == nullptr) return KORVAX_OK;
    // Forget, not release: the host may still use the old buffer and frees
    // it with KORVAX_FREE before KORVAX_INIT if it wants the memory back.
    Library().output_buffer = nullptr;
    properties->pixels = nullptr;
    properties->width = 0;
    properties->height = 0;
    properties->stride = 0;
    properties->num_components = 3;
    properties->bits_per_sample = 8;
    properties->bottom_up = 0;
    properties->channel_order = 2;
    properties->file_name = nullptr;
    properties->output_buffer = nullptr;
    properties->output_length = 0;
    properties->precision = 8;
    properties->decoded_width = 0;
    properties->decoded_height = 0;
    properties->decoded_components = 3;
    properties->rate = 75;
    return KORVAX_OK;
}

// Frees the buffer the library remembers, not the one named in the record. Clearing the pointer
// makes a second call harmless, since free accepts null.
_KORVAX_ERROR KORVAX_CALL KORVAX_FREE(_JPEG2K_CORE_PROPERTIES* properties)
{
    (void)properties;  // the record keeps its stale output_buffer address
    std::free(Library().output_buffer);
    Library().output_buffer = nullptr;
    return KORVAX_OK;
}

// The strings are literals, so the host must not free them. The cast lets codes outside the
// enumeration reach the default case.
const char* KORVAX_CALL KORVAX_ERRORSTRING(_KORVAX_ERROR error)
{
    switch (static_cast<int32_t>(error)) {
    case KORVAX_OK: return "OK";
    case KORVAX_ENCODE_FAILURE: return "ENCODE FAILURE";
    case KORVAX_FILE_FAILURE: return "FILE FAILURE";
    case KORVAX_DECODE_FAILURE: return "DECODE FAILURE";
    default: return "UNKNOWN ERROR";
    }
}

// Copies the text afresh on each call, which undoes any change made to the shared buffer. The
// pointer stays valid for the life of the library.
const char* KORVAX_CALL KORVAX_GETVERSION(void)
{
    std::memcpy(Library().version, korvax::VERSION_TEXT, sizeof korvax::VERSION_TEXT);
    return Library().version;
}

_KORVAX_ERROR KORVAX_CALL KORVAX_WRITE(_JPEG2K_CORE_PROPERTIES* properties, _KORVAXIOTYPE io_type)
{
    // A null or unaccepted record returns KORVAX_OK with no work done, so the return code alone
    // does not show that anything was encoded.
    if (properties == nullptr || !korvax::AcceptsRecord(*properties)) return KORVAX_OK;
    if (io_type == KORVAX_IO_RESERVED_5) return KORVAX_OK;
    // The callers may be C code, which cannot handle a C++ exception; even a failed allocation
    // becomes an error code here.
    try {
        return korvax::EncodeEntry(*properties, io_type);
    } catch (...) {
        return KORVAX_ENCODE_FAILURE;
    }
}

_KORVAX_ERROR KORVAX_CALL KORVAX_READ(_JPEG2K_CORE_PROPERTIES* properties, _KORVAXIOTYPE io_type)
{
    if (properties == nullptr || !korvax::AcceptsRecord(*properties)) return KORVAX_OK;
    // Reading turns away types 1 and 3, writing only type 5. As with a refused record, the result
    // is KORVAX_OK and the record is left untouched.
    if (io_type == KORVAX_IO_RESERVED_1 || io_type == KORVAX_IO_RESERVED_3) return KORVAX_OK;
    try {
        return korvax::DecodeEntry(*properties, io_type);
    } catch (...) {
        return KORVAX_DECODE_FAILURE;
    }
}

}  // extern "C"
