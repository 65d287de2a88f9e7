// The reasons of the codec's refusals are the C++ interface's own
// (include/korvax/outcome.h): the escape carries them as the interface
// returns them.
#pragma once

#include "korvax/outcome.h"
