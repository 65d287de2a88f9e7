// The thread layer on std::thread.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/threads.h"

namespace korvax {

struct WorkerPool {
    std::mutex mutex;  // guards everything below but generation's reads while spinning
    std::condition_variable wake;  // a new run of jobs, or stop
    std::condition_variable done;  // the last job finished
    void* context = nullptr;
    // Counts the runs handed out; written under the lock, read without it
    // by helpers spinning for the next run.
    std::atomic<uint64_t> generation{0};
    // The run of jobs (RunJobs): each job is claimed under the lock, so a
    // helper that wakes late finds the jobs gone and never touches the
    // caller's context.
    JobTask job_task = nullptr;
    int32_t jobs = 0, next_job = 0, jobs_finished = 0;
    int32_t sleeping = 0;  // helpers waiting on wake
    bool stop = false;
    std::mutex shared;  // LockPool
    std::vector<std::thread> threads;
};

namespace {

// How long a helper that finished its jobs watches for the next run before
// it sleeps: a decode's transform passes follow one another within
// microseconds, and a helper still awake joins the next at once, without
// the futex wake-up and its scheduling delay.
constexpr int32_t SPIN_ROUNDS = 2000;

void Pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

void HelperLoop(WorkerPool& pool, int32_t worker)
{
    uint64_t seen = 0;
    for (;;) {
        for (int32_t round = 0; round < SPIN_ROUNDS && pool.generation.load(std::memory_order_acquire) == seen; ++round)
            Pause();
        std::unique_lock<std::mutex> lock(pool.mutex);
        ++pool.sleeping;
        pool.wake.wait(lock, [&] { return pool.stop || pool.generation.load(std::memory_order_relaxed) != seen; });
        --pool.sleeping;
        if (pool.stop) return;
        seen = pool.generation.load(std::memory_order_relaxed);
        void* context = pool.context;
        while (pool.generation.load(std::memory_order_relaxed) == seen && pool.next_job < pool.jobs) {
            const int32_t job = pool.next_job++;
            const JobTask task = pool.job_task;
            lock.unlock();
            task(context, worker, job);
            lock.lock();
            if (++pool.jobs_finished == pool.jobs) pool.done.notify_one();
        }
    }
}

}  // namespace

void WorkerPoolDeleter::operator()(WorkerPool* pool) const
{
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->stop = true;
    }
    pool->wake.notify_all();
    for (std::thread& thread : pool->threads) thread.join();
    delete pool;
}

WorkerPoolHandle StartWorkerPool(int32_t helpers)
{
    WorkerPoolHandle pool(new WorkerPool);
    pool->threads.reserve(static_cast<size_t>(helpers > 0 ? helpers : 0));
    for (int32_t i = 0; i < helpers; ++i) {
        try {
            pool->threads.emplace_back(HelperLoop, std::ref(*pool), i + 1);
        } catch (const std::system_error&) {
            break;  // run with the helpers started so far
        }
    }
    return pool;
}

int32_t PoolHelpers(const WorkerPool& pool) { return static_cast<int32_t>(pool.threads.size()); }

void RunJobs(WorkerPool& pool, int32_t jobs, JobTask task, void* context)
{
    std::unique_lock<std::mutex> lock(pool.mutex);
    pool.job_task = task;
    pool.context = context;
    pool.jobs = jobs;
    pool.next_job = 0;
    pool.jobs_finished = 0;
    pool.generation.fetch_add(1, std::memory_order_release);
    // A helper not waiting takes the lock before it would wait, and then
    // sees the new run.
    const bool sleepers = pool.sleeping > 0;
    lock.unlock();
    if (sleepers) pool.wake.notify_all();
    lock.lock();
    while (pool.next_job < pool.jobs) {
        const int32_t job = pool.next_job++;
        lock.unlock();
        task(context, 0, job);
        lock.lock();
        ++pool.jobs_finished;
    }
    pool.done.wait(lock, [&] { return pool.jobs_finished == pool.jobs; });
}

void LockPool(WorkerPool& pool) { pool.shared.lock(); }
void UnlockPool(WorkerPool& pool) { pool.shared.unlock(); }

int32_t HardwareThreads()
{
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int32_t>(n) : 1;
}

}  // namespace korvax
