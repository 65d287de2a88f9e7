// The arena of coded bytes: an append-only store for the code-blocks of the
// tile tree, in chunks that never move, so pointers into them stay valid until
// ArenaReset. Tier-1 puts the encoder's codewords there, tier-2 the decoder's
// gathered segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace korvax {

// A chunk of the arena: from the plane allocator, mapped and left for the
// kernel to populate as it is written (chunks of MAPPED_PLANE_BYTES or
// more), or from the heap. Large chunks so go back to the system whole when
// the arena is reset, whichever thread took them (a heap keeps what a
// thread frees for that thread).
struct ArenaChunk {
    uint8_t* bytes = nullptr;
    size_t size = 0;
    ArenaChunk() = default;
    ArenaChunk(uint8_t* b, size_t n) : bytes(b), size(n) {}
    ArenaChunk(ArenaChunk&& other) noexcept : bytes(other.bytes), size(other.size) { other.bytes = nullptr; }
    ArenaChunk& operator=(ArenaChunk&& other) noexcept;
    ArenaChunk(const ArenaChunk&) = delete;
    ArenaChunk& operator=(const ArenaChunk&) = delete;
    ~ArenaChunk();
};

struct DataArena {
    std::vector<ArenaChunk> chunks;
    uint8_t* cursor = nullptr;  // free space of the newest chunk
    size_t left = 0;
    uint64_t total = 0;  // bytes of all chunks
    // The chunks stay within limit together with the reserved bytes (the
    // tile tree and the image records the tile coder counts with them).
    uint64_t limit = UINT64_MAX;
    uint64_t reserved = 0;
};

// n bytes of the arena, stable until ArenaReset. The arena grows by chunks;
// one that would pass the limit triggers the escape.
uint8_t* ArenaAllocate(DataArena& arena, size_t n);
void ArenaReset(DataArena& arena);
// Room for count records of type T (uninitialised, suitably aligned) in the
// arena; count is small enough for the size not to overflow.
template <typename T>
T* ArenaAllocateRecords(DataArena& arena, size_t count)
{
    const size_t misalignment = reinterpret_cast<uintptr_t>(arena.cursor) % alignof(T);
    const size_t padding = misalignment == 0 ? 0 : alignof(T) - misalignment;
    if (padding > 0 && padding <= arena.left) ArenaAllocate(arena, padding);
    // A fresh chunk starts aligned for any record.
    return reinterpret_cast<T*>(ArenaAllocate(arena, count * sizeof(T)));
}

}  // namespace korvax
