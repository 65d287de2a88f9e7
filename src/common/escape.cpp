/*
 * Throws the EscapeSignal that RunArmed catches, built here or passed in.
 */
#include "common/escape.h"

#include <utility>

namespace korvax {

void TriggerEscape() { throw EscapeSignal{Reason::DAMAGED, "inconsistent coding records"}; }

void TriggerEscape(Reason reason, std::string text) { throw EscapeSignal{reason, std::move(text)}; }

// Throws a copy, leaving the caller's signal intact.
void TriggerEscape(const EscapeSignal& signal) { throw signal; }

}  // namespace korvax
