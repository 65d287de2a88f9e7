// Plane memory: mappings aligned to 2 MiB with transparent huge pages asked
// for on POSIX hosts, calloc elsewhere and for small planes.
#include "common/plane_memory.h"

#include <cstdlib>

#include "common/threads.h"

#if defined(__unix__) && !defined(__EMSCRIPTEN__)
#include <sys/mman.h>
#define KORVAX_PLANE_MAPPINGS 1
#endif

namespace korvax {
namespace {

// The innermost PlanePopulation of this thread.
thread_local PlanePopulation* current_population = nullptr;
// A PlaneDeferral lives in this thread.
thread_local bool deferring_population = false;

#ifdef KORVAX_PLANE_MAPPINGS
constexpr size_t PAGE_BYTES = size_t{4} << 10;
constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;

// The stretch of the tail in small pages that one population job takes.
constexpr size_t POPULATE_STRETCH_BYTES = size_t{256} << 10;

size_t RoundUp(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

// The length of a plane's mapping: its pages, or whole huge pages when those
// add at most half the plane again. A tail in small pages costs about twice
// as much per byte to clear and map as huge pages do (a 1024 x 768 plane of
// 3 MiB populates faster as 4 MiB in two huge pages than as one and 256
// small ones), and the planes are short-lived.
size_t MappedLength(size_t bytes)
{
    const size_t length = RoundUp(bytes, PAGE_BYTES);
    if (length > SIZE_MAX - HUGE_PAGE_BYTES) return length;
    const size_t whole = RoundUp(length, HUGE_PAGE_BYTES);
    return (whole - length) * 2 <= length ? whole : length;
}

#ifdef MADV_POPULATE_WRITE
// The pages of the mappings of a population split into units for its jobs:
// of each mapping, its whole huge pages (two jobs on one huge page would
// both clear one and keep only the first), then stretches of its tail in
// small pages.
struct PopulationRun {
    const PlanePopulation* population;
    size_t first_unit[PlanePopulation::MAX_PENDING + 1];  // of each mapping; the last: all units
    int32_t jobs;
};

size_t HugeUnits(size_t length) { return length / HUGE_PAGE_BYTES; }

size_t Units(size_t length)
{
    const size_t tail = length - HugeUnits(length) * HUGE_PAGE_BYTES;
    return HugeUnits(length) + (tail + POPULATE_STRETCH_BYTES - 1) / POPULATE_STRETCH_BYTES;
}

// The offset of a unit in a mapping of length bytes.
size_t UnitOffset(size_t length, size_t unit)
{
    const size_t huge = HugeUnits(length);
    if (unit <= huge) return unit * HUGE_PAGE_BYTES;
    const size_t offset = huge * HUGE_PAGE_BYTES + (unit - huge) * POPULATE_STRETCH_BYTES;
    return offset < length ? offset : length;
}

void PopulateJob(void* context, int32_t, int32_t job)
{
    const PopulationRun& run = *static_cast<const PopulationRun*>(context);
    const PlanePopulation& population = *run.population;
    const size_t units = run.first_unit[population.pending];
    const size_t from = units * static_cast<size_t>(job) / static_cast<size_t>(run.jobs);
    const size_t to = units * static_cast<size_t>(job + 1) / static_cast<size_t>(run.jobs);
    for (int32_t m = 0; m < population.pending; ++m) {
        const size_t begin = from > run.first_unit[m] ? from : run.first_unit[m];
        const size_t end = to < run.first_unit[m + 1] ? to : run.first_unit[m + 1];
        if (begin >= end) continue;
        const size_t length = population.pending_length[m];
        const size_t a = UnitOffset(length, begin - run.first_unit[m]), b = UnitOffset(length, end - run.first_unit[m]);
        if (b > a) madvise(static_cast<uint8_t*>(population.pending_start[m]) + a, b - a, MADV_POPULATE_WRITE);
    }
}

// Every sample of a plane is written (a decode's stages, an encode's
// import): populating maps all its pages at once, which is cheaper than a
// fault per small page. A kernel without it faults them in as they come.
void PopulatePending(PlanePopulation& population)
{
    PopulationRun run;
    run.population = &population;
    run.first_unit[0] = 0;
    for (int32_t m = 0; m < population.pending; ++m)
        run.first_unit[m + 1] = run.first_unit[m] + Units(population.pending_length[m]);
    const size_t units = run.first_unit[population.pending];
    size_t jobs = (static_cast<size_t>(PoolHelpers(*population.pool)) + 1) * 2;
    if (jobs > units) jobs = units;
    if (jobs > static_cast<size_t>(MAX_SPREAD_JOBS)) jobs = MAX_SPREAD_JOBS;
    run.jobs = static_cast<int32_t>(jobs);
    if (run.jobs == 1) PopulateJob(&run, 0, 0);
    else if (run.jobs > 1) RunJobs(*population.pool, run.jobs, PopulateJob, &run);
    population.pending = 0;
}

// A fresh mapping populated now, or listed for the thread's population.
void PopulatePlane(void* plane, size_t length)
{
    PlanePopulation* population = current_population;
    if (population == nullptr || population->pool == nullptr || population->pending == PlanePopulation::MAX_PENDING) {
        madvise(plane, length, MADV_POPULATE_WRITE);
        return;
    }
    population->pending_start[population->pending] = plane;
    population->pending_length[population->pending] = length;
    ++population->pending;
}

// A mapping unmapped before its population ran is taken off the list.
void ForgetPending(void* plane)
{
    PlanePopulation* population = current_population;
    if (population == nullptr) return;
    for (int32_t m = 0; m < population->pending; ++m) {
        if (population->pending_start[m] != plane) continue;
        --population->pending;
        population->pending_start[m] = population->pending_start[population->pending];
        population->pending_length[m] = population->pending_length[population->pending];
        return;
    }
}
#endif

// A mapping of exactly the plane's pages that starts on a 2 MiB boundary,
// so that every whole 2 MiB stretch of it can be a huge page; the tail
// stays in small pages, and the resident size is the plane's.
void* MapPlane(size_t bytes)
{
    const size_t length = MappedLength(bytes);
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
    if (!deferring_population) PopulatePlane(plane, length);
#endif
    return plane;
}
#endif

}  // namespace

PlanePopulation::PlanePopulation(WorkerPool* workers) noexcept : pool(workers), previous(current_population)
{
    current_population = this;
}

PlanePopulation::~PlanePopulation()
{
    current_population = previous;
#if defined(KORVAX_PLANE_MAPPINGS) && defined(MADV_POPULATE_WRITE)
    if (pending > 0) PopulatePending(*this);
#endif
}

PlaneDeferral::PlaneDeferral() noexcept : previous(deferring_population) { deferring_population = true; }

PlaneDeferral::~PlaneDeferral() { deferring_population = previous; }

void ReleaseFilePages(const uint8_t* begin, const uint8_t* end) noexcept
{
#ifdef KORVAX_PLANE_MAPPINGS
    const uintptr_t first = RoundUp(reinterpret_cast<uintptr_t>(begin), PAGE_BYTES);
    const uintptr_t last = reinterpret_cast<uintptr_t>(end) / PAGE_BYTES * PAGE_BYTES;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#else
    (void)begin, (void)end;
#endif
}

void PopulatePlanes(WorkerPool* pool, SamplePlane* const* planes, size_t count)
{
#if defined(KORVAX_PLANE_MAPPINGS) && defined(MADV_POPULATE_WRITE)
    const PlanePopulation population(pool);
    for (size_t i = 0; i < count; ++i) {
        const size_t bytes = planes[i]->capacity() * sizeof(int32_t);
        if (bytes >= MAPPED_PLANE_BYTES) PopulatePlane(planes[i]->data(), MappedLength(bytes));
    }
#else
    (void)pool, (void)planes, (void)count;
#endif
}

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
#ifdef MADV_POPULATE_WRITE
        ForgetPending(memory);
#endif
        munmap(memory, MappedLength(bytes));
        return;
    }
#endif
    (void)bytes;
    std::free(memory);
}

}  // namespace korvax
