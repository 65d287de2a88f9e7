// A list of tasks on the workers, taken in list order: the rounds of the
// decoders and encoders in stripes run on it. A task that fails ends the
// list where one thread going down it would have stopped.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "common/threads.h"

namespace korvax {

// Runs task(worker, i) for every i in [0, count), on the pool's workers
// (none: in the caller's thread), handing the tasks out in list order.
// Once a task throws, no task after it starts (those already running
// finish); the exception of the first task that threw is kept in failure
// and its index returned (SIZE_MAX when none threw). Workers are numbered
// as RunJobs numbers them, 0 the caller's thread.
template <typename Task>
size_t RunTaskList(WorkerPool* pool, size_t count, Task&& task, std::exception_ptr& failure)
{
    struct List {
        Task* task;
        size_t count;
        WorkerPool* pool;
        std::atomic<size_t> next{0};
        std::atomic<size_t> failed_at{SIZE_MAX};
        std::exception_ptr failure;  // of failed_at, under the pool's lock
    } list{&task, count, pool};
    auto run = [](void* context, int32_t worker, int32_t) {
        List& l = *static_cast<List*>(context);
        for (;;) {
            const size_t i = l.next.fetch_add(1, std::memory_order_relaxed);
            // Tasks are handed out in list order: every task before a failed
            // one was already taken.
            if (i >= l.count || i > l.failed_at.load(std::memory_order_relaxed)) return;
            try {
                (*l.task)(worker, i);
            } catch (...) {
                if (l.pool != nullptr) LockPool(*l.pool);
                if (i < l.failed_at.load(std::memory_order_relaxed)) {
                    l.failure = std::current_exception();
                    l.failed_at.store(i, std::memory_order_relaxed);
                }
                if (l.pool != nullptr) UnlockPool(*l.pool);
            }
        }
    };
    if (count > 0) {
        if (pool == nullptr || count < 2) {
            run(&list, 0, 0);
        } else {
            const int32_t jobs = static_cast<int32_t>(std::min<size_t>(count, static_cast<size_t>(PoolHelpers(*pool)) + 1));
            RunJobs(*pool, jobs, run, &list);
        }
    }
    failure = list.failure;
    return list.failed_at.load(std::memory_order_relaxed);
}

}  // namespace korvax
