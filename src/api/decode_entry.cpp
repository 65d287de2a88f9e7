// KORVAX_READ once the call is accepted.
#include "api/library.h"

namespace korvax {

_KORVAX_ERROR DecodeEntry(_JPEG2K_CORE_PROPERTIES& properties, int32_t io_type)
{
    // The codec is not connected yet: an accepted call changes nothing.
    (void)properties;
    (void)io_type;
    return KORVAX_OK;
}

}  // namespace korvax
