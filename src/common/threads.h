// The codec's thread layer: a pool of helper threads that run one task at a
// time together with the calling thread, and one lock. Windows builds use
// Win32 threads (the DLL imports only system DLLs), the others std::thread.
#pragma once

#include <cstdint>
#include <memory>

namespace korvax {

struct WorkerPool;
struct WorkerPoolDeleter {
    void operator()(WorkerPool* pool) const;  // stops and joins the helpers
};
using WorkerPoolHandle = std::unique_ptr<WorkerPool, WorkerPoolDeleter>;

// A pool of up to helpers threads (fewer when the system refuses to start
// more; PoolHelpers says how many run). Throws std::bad_alloc when the
// pool's own record cannot be had.
WorkerPoolHandle StartWorkerPool(int32_t helpers);
int32_t PoolHelpers(const WorkerPool& pool);
// Runs task(context, worker, job) once for every job in [0, jobs), on the
// caller and on whichever helpers wake in time; returns once all ran. A
// helper still asleep when the jobs are gone is not waited for (on a busy
// machine a helper may lose its core for milliseconds). task must not throw.
using JobTask = void (*)(void* context, int32_t worker, int32_t job);
void RunJobs(WorkerPool& pool, int32_t jobs, JobTask task, void* context);
// The pool's lock, for the few records the workers share.
void LockPool(WorkerPool& pool);
void UnlockPool(WorkerPool& pool);

// The hardware threads of the machine (1 when unknown).
int32_t HardwareThreads();

// The most jobs one SpreadWork call makes (callers may keep a result per job
// in a fixed array).
constexpr int32_t MAX_SPREAD_JOBS = 64;
// A job below this many samples is not worth waking a helper for.
constexpr int64_t MIN_JOB_SAMPLES = 16384;

// How many jobs count units of unit_samples samples each make on the pool
// (none: the caller's thread alone): a few per worker, so that a slow worker
// does not hold the others up, none smaller than MIN_JOB_SAMPLES.
inline int32_t SpreadJobs(const WorkerPool* pool, int64_t count, int64_t unit_samples)
{
    if (pool == nullptr || count <= 1) return 1;
    const int64_t workers = int64_t{PoolHelpers(*pool)} + 1;
    const int64_t by_size = count * unit_samples / MIN_JOB_SAMPLES;
    int64_t jobs = workers * 3;
    if (jobs > by_size) jobs = by_size;
    if (jobs > count) jobs = count;
    if (jobs > MAX_SPREAD_JOBS) jobs = MAX_SPREAD_JOBS;
    return jobs < 1 ? 1 : static_cast<int32_t>(jobs);
}

// The first unit of job j of jobs over count units.
inline int64_t SpreadStart(int64_t count, int32_t jobs, int32_t j) { return count * j / jobs; }

// Splits the units [0, count) into SpreadJobs consecutive ranges and runs
// range(worker, job, begin, end) on each, spread over the pool's workers;
// returns once all ran. Each range runs exactly once, on some worker, in no
// fixed order, so the ranges must not share what they write. range must not
// throw (and should not allocate: each worker's scratch is the caller's to
// provide, indexed by worker, 0 being the calling thread).
template <typename Range>
void SpreadWork(WorkerPool* pool, int64_t count, int64_t unit_samples, Range&& range)
{
    if (count <= 0) return;
    const int32_t jobs = SpreadJobs(pool, count, unit_samples);
    if (jobs == 1) return void(range(int32_t{0}, int32_t{0}, int64_t{0}, count));
    struct Run {
        Range* range;
        int64_t count;
        int32_t jobs;
    } run{&range, count, jobs};
    RunJobs(
        *pool, jobs,
        [](void* context, int32_t worker, int32_t j) {
            const Run& r = *static_cast<const Run*>(context);
            (*r.range)(worker, j, SpreadStart(r.count, r.jobs, j), SpreadStart(r.count, r.jobs, j + 1));
        },
        &run);
}

}  // namespace korvax
