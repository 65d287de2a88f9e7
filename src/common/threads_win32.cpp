// The thread layer on Win32 threads, critical sections and condition
// variables (the DLL imports nothing but system DLLs).
//
// A helper that leaves the pool sets its own "left" event and ends with
// ExitThread, and the pool waits for that event or the thread's end: when
// the DLL is unloaded with FreeLibrary the pool is destroyed under the
// loader lock, where a thread cannot finish ending, and at process exit the
// helpers are already gone.
#include <windows.h>

#include <new>
#include <vector>

#include "common/threads.h"

namespace korvax {

struct Helper {
    WorkerPool* pool = nullptr;
    int32_t worker = 0;
    HANDLE thread = nullptr;
    HANDLE left = nullptr;
};

struct WorkerPool {
    CRITICAL_SECTION mutex;  // guards everything below
    CONDITION_VARIABLE wake;
    CONDITION_VARIABLE done;
    void* context = nullptr;
    uint64_t generation = 0;
    // The run of jobs (RunJobs): each job claimed under the lock, so that a
    // helper waking late finds them gone.
    JobTask job_task = nullptr;
    int32_t jobs = 0, next_job = 0, jobs_finished = 0;
    bool stop = false;
    CRITICAL_SECTION shared;  // LockPool
    std::vector<Helper> helpers;  // reserved up front: never moves
};

namespace {

DWORD WINAPI HelperLoop(LPVOID argument)
{
    Helper& helper = *static_cast<Helper*>(argument);
    WorkerPool& pool = *helper.pool;
    uint64_t seen = 0;
    EnterCriticalSection(&pool.mutex);
    for (;;) {
        while (!pool.stop && pool.generation == seen) SleepConditionVariableCS(&pool.wake, &pool.mutex, INFINITE);
        if (pool.stop) break;
        seen = pool.generation;
        void* context = pool.context;
        while (pool.generation == seen && pool.next_job < pool.jobs) {
            const int32_t job = pool.next_job++;
            const JobTask job_task = pool.job_task;
            LeaveCriticalSection(&pool.mutex);
            job_task(context, helper.worker, job);
            EnterCriticalSection(&pool.mutex);
            if (++pool.jobs_finished == pool.jobs) WakeConditionVariable(&pool.done);
        }
    }
    LeaveCriticalSection(&pool.mutex);
    SetEvent(helper.left);
    ExitThread(0);
}

}  // namespace

void WorkerPoolDeleter::operator()(WorkerPool* pool) const
{
    EnterCriticalSection(&pool->mutex);
    pool->stop = true;
    LeaveCriticalSection(&pool->mutex);
    WakeAllConditionVariable(&pool->wake);
    for (Helper& helper : pool->helpers) {
        HANDLE ends[2] = {helper.left, helper.thread};
        WaitForMultipleObjects(2, ends, FALSE, INFINITE);
        CloseHandle(helper.thread);
        CloseHandle(helper.left);
    }
    DeleteCriticalSection(&pool->shared);
    DeleteCriticalSection(&pool->mutex);
    delete pool;
}

WorkerPoolHandle StartWorkerPool(int32_t helpers)
{
    WorkerPoolHandle pool(new WorkerPool);
    InitializeCriticalSection(&pool->mutex);
    InitializeCriticalSection(&pool->shared);
    InitializeConditionVariable(&pool->wake);
    InitializeConditionVariable(&pool->done);
    pool->helpers.reserve(static_cast<size_t>(helpers > 0 ? helpers : 0));
    for (int32_t i = 0; i < helpers; ++i) {
        Helper helper{pool.get(), i + 1, nullptr, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
        if (helper.left == nullptr) break;
        pool->helpers.push_back(helper);
        Helper& placed = pool->helpers.back();
        placed.thread = CreateThread(nullptr, 0, HelperLoop, &placed, 0, nullptr);
        if (placed.thread == nullptr) {
            CloseHandle(placed.left);
            pool->helpers.pop_back();
            break;  // run with the helpers started so far
        }
    }
    return pool;
}

int32_t PoolHelpers(const WorkerPool& pool) { return static_cast<int32_t>(pool.helpers.size()); }

void RunJobs(WorkerPool& pool, int32_t jobs, JobTask task, void* context)
{
    EnterCriticalSection(&pool.mutex);
    pool.job_task = task;
    pool.context = context;
    pool.jobs = jobs;
    pool.next_job = 0;
    pool.jobs_finished = 0;
    ++pool.generation;
    LeaveCriticalSection(&pool.mutex);
    WakeAllConditionVariable(&pool.wake);
    EnterCriticalSection(&pool.mutex);
    while (pool.next_job < pool.jobs) {
        const int32_t job = pool.next_job++;
        LeaveCriticalSection(&pool.mutex);
        task(context, 0, job);
        EnterCriticalSection(&pool.mutex);
        ++pool.jobs_finished;
    }
    while (pool.jobs_finished != pool.jobs) SleepConditionVariableCS(&pool.done, &pool.mutex, INFINITE);
    LeaveCriticalSection(&pool.mutex);
}

void LockPool(WorkerPool& pool) { EnterCriticalSection(&pool.shared); }
void UnlockPool(WorkerPool& pool) { LeaveCriticalSection(&pool.shared); }

int32_t HardwareThreads()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int32_t>(info.dwNumberOfProcessors) : 1;
}

}  // namespace korvax
