// The planes of samples that decoded images hold and images to encode give:
// vectors whose memory comes from the codec's plane allocator (fresh memory
// reads as zero; large planes are mappings), so that planes move between
// the program and the codec without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvax {

// bytes of zeroed memory, aligned for any sample type; nullptr when there is
// none. Freed with the same size.
void* AllocatePlaneMemory(size_t bytes) noexcept;
void FreePlaneMemory(void* memory, size_t bytes) noexcept;

template <typename T>
struct PlaneAllocator {
    using value_type = T;
    PlaneAllocator() = default;
    template <typename U>
    PlaneAllocator(const PlaneAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n)
    {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* memory = AllocatePlaneMemory(n * sizeof(T));
        if (memory == nullptr) throw std::bad_alloc();
        return static_cast<T*>(memory);
    }
    void deallocate(T* memory, size_t n) noexcept { FreePlaneMemory(memory, n * sizeof(T)); }
    // New elements are left as the memory has them (zero).
    template <typename U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args)
    {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
    friend bool operator==(const PlaneAllocator&, const PlaneAllocator&) { return true; }
};

// A row-major plane of samples.
using SamplePlane = std::vector<int32_t, PlaneAllocator<int32_t>>;

}  // namespace korvax
