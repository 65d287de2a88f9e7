// The error escape: one non-local exit that abandons a whole encode or decode
// (or one trial of the rate allocation) when a buffer runs out.
//
// Triggering throws EscapeSignal. Arming is a try block around the guarded
// work: RunArmed() runs its body and reports whether the escape reached it.
// Nesting follows the dynamic extent of the armed bodies: the innermost armed
// point that is still running receives the trigger, and once an inner body
// has returned, a trigger reaches the point armed around it again — the
// copy-aside-and-restore of the slot happens by itself.
#pragma once

namespace korvax {

struct EscapeSignal {};

[[noreturn]] void TriggerEscape();

// Runs body(); returns true when it returned normally, false when the
// escape was triggered inside it. Other exceptions pass through.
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
