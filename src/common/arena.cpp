// The arena of coded bytes: chunks that grow geometrically and never move.
#include "common/arena.h"

#include <algorithm>
#include <string>

#include "common/escape.h"

namespace korvax {
namespace {

constexpr size_t FIRST_CHUNK_SIZE = size_t{256} << 10;

}  // namespace

uint8_t* ArenaAllocate(DataArena& arena, size_t n)
{
    if (n > arena.left) {
        size_t size = std::max({n, FIRST_CHUNK_SIZE, static_cast<size_t>(arena.total)});
        if (arena.reserved + arena.total + size > arena.limit)
            TriggerEscape(Reason::LIMIT,
                          "the coded data need more than the " +
                              std::to_string(arena.limit > arena.reserved + arena.total
                                                 ? arena.limit - arena.reserved - arena.total
                                                 : 0) +
                              " bytes the memory limit of " + std::to_string(arena.limit) +
                              " leaves beside the image and tile structures' " + std::to_string(arena.reserved) +
                              " and the coded data's " + std::to_string(arena.total));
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

void ArenaReset(DataArena& arena)
{
    arena.chunks.clear();
    arena.cursor = nullptr;
    arena.left = 0;
    arena.total = 0;
}

}  // namespace korvax
