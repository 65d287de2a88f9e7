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

// A task run by every worker: worker 0 is the calling thread, 1 and up the
// helpers. It must not throw (the caller carries exceptions across).
using WorkerTask = void (*)(void* context, int32_t worker);

// A pool of up to helpers threads (fewer when the system refuses to start
// more; PoolHelpers says how many run). Throws std::bad_alloc when the
// pool's own record cannot be had.
WorkerPoolHandle StartWorkerPool(int32_t helpers);
int32_t PoolHelpers(const WorkerPool& pool);
// Runs task on every helper and in the caller; returns once all returned.
void RunOnWorkers(WorkerPool& pool, WorkerTask task, void* context);
// The pool's lock, for the few records the workers share.
void LockPool(WorkerPool& pool);
void UnlockPool(WorkerPool& pool);

// The hardware threads of the machine (1 when unknown).
int32_t HardwareThreads();

}  // namespace korvax
