/*
 * Refusals leave as thrown EscapeSignal objects, so destructors run during the unwinding.
 */
#include "common/escape.h"

#include <utility>

namespace korvax {

void TriggerEscape(Reason reason, std::string text) { throw EscapeSignal{reason, std::move(text)}; }

void TriggerEscape(Reason reason, const char* text) { throw EscapeSignal{reason, text}; }

// Throws a copy, so the caller's signal may die while unwinding.
void TriggerEscape(const EscapeSignal& signal) { throw signal; }

}  // namespace korvax
