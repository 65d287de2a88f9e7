// What every call of the library's C++ interface returns: a reason code and
// a short text. Nothing in the interface throws.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace korvax {

// Why an encode or decode did not succeed: the code the codec's escape
// carries and the interface returns.
enum class Reason : int32_t {
    NONE = 0,
    NOT_JPEG2000,      // no codestream, JP2 file or scrambled codestream
    UNSUPPORTED,       // a valid feature this codec does not decode
    DAMAGED,           // the bytes break the standard's rules
    LIMIT,             // beyond one of the codec's limits (size, memory, counts)
    INVALID_ARGUMENT,  // the caller's image or settings
    BUDGET,            // nothing fitted the byte budget
};

// Why a call did not succeed (Reason, common/reason.h), for programs;
// Outcome::text says it for people ("tile-part length 195942 runs past the
// end at byte 112").
// A decode with DecodeOptions::partial of a codestream cut short or with
// damaged packet data succeeds (Ok) with partial set: the image holds what
// the complete packets give, and text says what was missing and why
// ("the codestream ends before EOC at byte 5000; tile 0: 17 of 96 packets
// (the tile's data ends before its last packet)").
struct Outcome {
    Outcome() = default;
    Outcome(Reason why, std::string words) : reason(why), text(std::move(words)) {}

    Reason reason = Reason::NONE;
    std::string text;
    bool partial = false;
    // INVALID_ARGUMENT from the encoder's settings, targets or image: the
    // field of EncodeSettings, EncodeTargets or SourceImage the text is
    // about ("levels"), for a front end to name its own option; else empty.
    std::string setting;
    bool Ok() const { return reason == Reason::NONE; }
};

// "not a JPEG 2000 file", "unsupported", "damaged", ... for a reason code.
const char* ReasonName(Reason reason);

}  // namespace korvax
