// The error escape: one non-local exit that abandons a whole encode or decode
// when the data or the parameters are refused, or the output cannot hold
// what must be written. (A rate allocation's trial that does not fit is an
// outcome, returned as such.)
//
// Triggering throws an EscapeSignal with a reason code and a short text made
// where the refusal happens ("tile-part length 195942 runs past the end at
// byte 112"). Arming is a try block around the guarded work: RunArmed() runs
// its body and reports whether the escape reached it. Nesting follows the
// dynamic extent of the armed bodies: the innermost armed point that is still
// running receives the trigger, and once an inner body has returned, a
// trigger reaches the point armed around it again.
#pragma once

#include <string>

#include "common/reason.h"

namespace korvax {

struct EscapeSignal {
    Reason reason = Reason::DAMAGED;
    std::string text;
};

// Every check that refuses names its reason where it is made: damaged data
// (also data that got past the reader's checks into the codec's records), a
// limit of the codec, or parameters no caller should give; the text says
// what is wrong in a few words ("a code-block Lblock above 31 bits").
[[noreturn]] void TriggerEscape(Reason reason, std::string text);
[[noreturn]] void TriggerEscape(Reason reason, const char* text);
// Throws a caught signal again, for the armed point around the catcher.
[[noreturn]] void TriggerEscape(const EscapeSignal& signal);

// Runs body(); returns true when it returned normally, false when the
// escape was triggered inside it (the signal then goes to caught). Other
// exceptions pass through.
template <typename Body>
bool RunArmed(Body&& body, EscapeSignal& caught)
{
    try {
        body();
        return true;
    } catch (EscapeSignal& signal) {
        caught = std::move(signal);
        return false;
    }
}

template <typename Body>
bool RunArmed(Body&& body)
{
    try {
        body();
        return true;
    } catch (const EscapeSignal&) {
        return false;
    }
}

}  // namespace korvax
