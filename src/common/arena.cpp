// The arena of coded bytes: chunks that grow geometrically and never move.
#include "common/arena.h"

#include <algorithm>
#include <new>
#include <string>

#include "common/escape.h"
#include "common/plane_memory.h"

namespace korvax {
namespace {

constexpr size_t FIRST_CHUNK_SIZE = size_t{256} << 10;

// Large chunks are mappings the kernel populates as they are written (not
// all at once: the last chunk is seldom filled); small ones are left
// uninitialised, as make_unique_for_overwrite would (which the WebAssembly
// build's C++ library lacks).
ArenaChunk AllocateChunk(size_t size)
{
    if (size >= MAPPED_PLANE_BYTES) {
        const PlaneDeferral deferral;
        void* memory = AllocatePlaneMemory(size);
        if (memory == nullptr) throw std::bad_alloc();
        return ArenaChunk(static_cast<uint8_t*>(memory), size);
    }
    return ArenaChunk(new uint8_t[size], size);
}

void FreeChunk(uint8_t* bytes, size_t size) noexcept
{
    if (bytes == nullptr) return;
    if (size >= MAPPED_PLANE_BYTES) return FreePlaneMemory(bytes, size);
    delete[] bytes;
}

}  // namespace

ArenaChunk& ArenaChunk::operator=(ArenaChunk&& other) noexcept
{
    if (this != &other) {
        FreeChunk(bytes, size);
        bytes = other.bytes;
        size = other.size;
        other.bytes = nullptr;
    }
    return *this;
}

ArenaChunk::~ArenaChunk() { FreeChunk(bytes, size); }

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
        arena.chunks.push_back(AllocateChunk(size));
        arena.cursor = arena.chunks.back().bytes;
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
