// The tile coder's library-wide state and its memory limit.
#include "tile/tree.h"

namespace korvax {
namespace {

TileCoder tile_coder;

}  // namespace

TileCoder& TileCoderState() { return tile_coder; }

void SetMemoryLimit(uint64_t bytes) { tile_coder.memory_limit = bytes; }

uint64_t MemoryLimit() { return tile_coder.memory_limit; }

}  // namespace korvax
