/*
 * Throws the EscapeSignal that the innermost running RunArmed body catches.
 */
#include "codestream/escape.h"

namespace korvax {

void TriggerEscape() { throw EscapeSignal{}; }

}  // namespace korvax
