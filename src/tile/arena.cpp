// The arena of coded bytes: chunks that grow geometrically and never move.
#include <algorithm>

#include "codestream/escape.h"
#include "tile/tree.h"

namespace korvax {
namespace {

constexpr size_t FIRST_CHUNK_SIZE = size_t{256} << 10;

}  // namespace

uint8_t* ArenaAllocate(size_t n)
{
    DataArena& arena = TileCoderState().arena;
    if (n > arena.left) {
        size_t size = std::max({n, FIRST_CHUNK_SIZE, static_cast<size_t>(arena.total)});
        TileCoder& coder = TileCoderState();
        if (coder.image_bytes + coder.tree_bytes + arena.total + size > coder.memory_limit) TriggerEscape();
        // Left uninitialised, as make_unique_for_overwrite would (which the
        // WebAssembly build's C++ library lacks).
        arena.chunks.push_back(std::unique_ptr<uint8_t[]>(new uint8_t[size]));
        arena.cursor = arena.chunks.back().get();
        arena.left = size;
        arena.total += size;
    }
    uint8_t* bytes = arena.cursor;
    arena.cursor += n;
    arena.left -= n;
    return bytes;
}

void ArenaReset()
{
    DataArena& arena = TileCoderState().arena;
    arena.chunks.clear();
    arena.cursor = nullptr;
    arena.left = 0;
    arena.total = 0;
}

}  // namespace korvax
