// Why an encode or decode did not succeed: the code the escape carries and
// the library's C++ interface returns.
#pragma once

#include <cstdint>

namespace korvax {

enum class Reason : int32_t {
    NONE = 0,
    NOT_JPEG2000,      // no codestream, JP2 file or scrambled codestream
    UNSUPPORTED,       // a valid feature this codec does not decode
    DAMAGED,           // the bytes break the standard's rules
    LIMIT,             // beyond one of the codec's limits (size, memory, counts)
    INVALID_ARGUMENT,  // the caller's image or settings
    BUDGET,            // nothing fitted the byte budget
};

}  // namespace korvax
