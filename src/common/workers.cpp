// The codec's workers and their pool.
#include "common/workers.h"

#include <cstdlib>

#include "common/int_math.h"

namespace korvax {
namespace {

int32_t EnvironmentWorkers()
{
    const char* text = std::getenv("KORVAX_THREADS");
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Text without digits leaves end at its first character, so "abc" is rejected just as "8x" is.
    if (*end != '\0' || value < 1) return 0;  // not a count: the default
    // Clamping before the cast keeps huge values from wrapping: strtol saturates on overflow,
    // which gives 64.
    return static_cast<int32_t>(value < MAX_WORKERS ? value : MAX_WORKERS);
}

}  // namespace

int32_t ResolveWorkerCount(int32_t requested)
{
    if (requested > 0) return MinInt(requested, MAX_WORKERS);
    const int32_t from_environment = EnvironmentWorkers();
    if (from_environment > 0) return from_environment;
    return MinInt(HardwareThreads(), MAX_DEFAULT_WORKERS);
}

void SetWorkerCount(Workers& workers, int32_t requested)
{
    const int32_t resolved = ResolveWorkerCount(requested);
    workers.requested = requested;
    if (resolved == workers.count) return;
    // WorkersPool starts a pool only when the handle is empty, so one of the old size must go.
    workers.pool.reset();
    workers.count = resolved;
}

int32_t WorkerCount(Workers& workers)
{
    // Resolved once, so later changes to KORVAX_THREADS go unnoticed until SetWorkerCount.
    if (workers.count == 0) workers.count = ResolveWorkerCount(workers.requested);
    return workers.count;
}

WorkerPool* WorkersPool(Workers& workers)
{
    if (WorkerCount(workers) <= 1) return nullptr;
    // The caller's thread is a worker too: a count of 8 starts 7 helpers.
    if (!workers.pool) workers.pool = StartWorkerPool(workers.count - 1);
    return PoolHelpers(*workers.pool) > 0 ? workers.pool.get() : nullptr;
}

}  // namespace korvax
