// Plane memory: mappings aligned to 2 MiB with transparent huge pages asked
// for on POSIX hosts, calloc elsewhere and for small planes.
#include "common/plane_memory.h"

#include <cstdlib>

#if defined(__unix__) && !defined(__EMSCRIPTEN__)
#include <sys/mman.h>
#define KORVAX_PLANE_MAPPINGS 1
#endif

namespace korvax {
namespace {

#ifdef KORVAX_PLANE_MAPPINGS
// Below this a plane comes from calloc, which reuses freed heap memory.
constexpr size_t MAPPED_PLANE_BYTES = size_t{1} << 20;
constexpr size_t PAGE_BYTES = size_t{4} << 10;
constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;

size_t RoundUp(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

// A mapping of exactly the plane's pages that starts on a 2 MiB boundary,
// so that every whole 2 MiB stretch of it can be a huge page; the tail
// stays in small pages, and the resident size is the plane's.
void* MapPlane(size_t bytes)
{
    const size_t length = RoundUp(bytes, PAGE_BYTES);
    if (length > SIZE_MAX - HUGE_PAGE_BYTES) return nullptr;
    void* wide = mmap(nullptr, length + HUGE_PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (wide == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(wide);
    const uintptr_t aligned = RoundUp(start, HUGE_PAGE_BYTES);
    if (aligned > start) munmap(wide, aligned - start);
    const uintptr_t end = start + length + HUGE_PAGE_BYTES;
    if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    void* plane = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    if (length >= HUGE_PAGE_BYTES) madvise(plane, length, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
    // Every sample of a plane is written (a decode's export, an encode's
    // import): one call maps all its pages, which is cheaper than a fault
    // per small page. A kernel without it faults them in as they come.
    madvise(plane, length, MADV_POPULATE_WRITE);
#endif
    return plane;
}
#endif

}  // namespace

void* AllocatePlaneMemory(size_t bytes) noexcept
{
#ifdef KORVAX_PLANE_MAPPINGS
    if (bytes >= MAPPED_PLANE_BYTES) return MapPlane(bytes);
#endif
    return std::calloc(bytes > 0 ? bytes : 1, 1);
}

void FreePlaneMemory(void* memory, size_t bytes) noexcept
{
    if (memory == nullptr) return;
#ifdef KORVAX_PLANE_MAPPINGS
    if (bytes >= MAPPED_PLANE_BYTES) {
        munmap(memory, RoundUp(bytes, PAGE_BYTES));
        return;
    }
#endif
    (void)bytes;
    std::free(memory);
}

}  // namespace korvax
