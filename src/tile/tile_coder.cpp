// The tile coder's memory limit.
#include "tile/tree.h"

namespace korvax {

void SetMemoryLimit(TileCoder& coder, uint64_t bytes)
{
    coder.memory_limit = bytes;
    coder.arena.limit = bytes;
}

uint64_t MemoryLimit(const TileCoder& coder) { return coder.memory_limit; }

}  // namespace korvax
