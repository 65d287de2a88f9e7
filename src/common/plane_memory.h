// Memory for sample planes: zeroed when allocated, but without a pass that
// writes the zeros. Large planes are fresh anonymous mappings, whose pages
// the kernel hands out zeroed on first touch (and, where the kernel offers
// them, as 2 MiB pages, asked for with madvise); small ones come from
// calloc. The vector type built on it skips the value-initialisation of new
// elements, so that a plane sized for a decode is not touched until the
// decode writes it, and its unwritten samples still read as 0. (A plane
// shrunk and then grown within its capacity keeps its old values in the
// regrown part; the codec never does that.)
//
// The kernel clears every fresh page (on this kind of host at about
// 1.6 GB/s), so populating three 1024 x 768 planes takes milliseconds: a
// PlanePopulation scope hands that work to a worker pool, a stretch of the
// plane per job, instead of doing it all in the allocating thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvax/sample_plane.h"

namespace korvax {

struct WorkerPool;

// Planes of at least this many bytes are mappings (populated, see
// PlanePopulation); smaller ones come from calloc, which reuses freed heap
// memory.
constexpr size_t MAPPED_PLANE_BYTES = size_t{1} << 20;

// While one lives in a thread, the planes that thread maps are populated
// when it ends, all in one run on the pool's workers (and the thread
// itself), rather than each in one call by the thread alone: write to them
// after the scope. Pages touched before are simply faulted in. Scopes nest
// (the innermost takes the planes); a null pool populates at once in the
// thread. Only for allocations made outside the pool's own jobs (RunJobs
// does not nest).
struct PlanePopulation {
    static constexpr int32_t MAX_PENDING = 8;  // more are populated at once
    explicit PlanePopulation(WorkerPool* pool) noexcept;
    ~PlanePopulation();
    PlanePopulation(const PlanePopulation&) = delete;
    PlanePopulation& operator=(const PlanePopulation&) = delete;
    WorkerPool* pool;
    PlanePopulation* previous;
    int32_t pending = 0;
    void* pending_start[MAX_PENDING] = {};
    size_t pending_length[MAX_PENDING] = {};
};

// While one lives in a thread, the planes that thread maps are not
// populated: each page costs nothing until it is first written (a decode's
// image planes from SIZ on, which a codestream refused before its tiles
// never writes). Scopes nest.
struct PlaneDeferral {
    PlaneDeferral() noexcept;
    ~PlaneDeferral();
    PlaneDeferral(const PlaneDeferral&) = delete;
    PlaneDeferral& operator=(const PlaneDeferral&) = delete;
    bool previous;
};

// Gives the pages wholly inside begin to end - 1 of a read-only file
// mapping back to the system (they read again from the file if touched);
// nothing where mappings are not the codec's.
void ReleaseFilePages(const uint8_t* begin, const uint8_t* end) noexcept;

// Populates the pages of mapped planes now, on the pool's workers (and the
// caller's thread; the caller's alone without a pool): for planes mapped
// under a PlaneDeferral whose samples are about to be written.
void PopulatePlanes(WorkerPool* pool, SamplePlane* const* planes, size_t count);

}  // namespace korvax
