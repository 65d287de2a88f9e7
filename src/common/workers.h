// The codec's workers: how many a codec context asks for, and the pool of
// helper threads that runs their work with the caller's thread, started the
// first time a stage needs it. Every stage that spreads work (tier-1, the
// transforms, the plane population, the pixel export) takes this one pool.
#pragma once

#include <cstdint>

#include "common/threads.h"

namespace korvax {

// The most workers a context takes, and the most it takes by default.
constexpr int32_t MAX_WORKERS = 64;
constexpr int32_t MAX_DEFAULT_WORKERS = 16;

struct Workers {
    int32_t requested = 0;  // 0: KORVAX_THREADS, else one per hardware thread
    int32_t count = 0;  // resolved at the first stage that needs it; 0 before
    WorkerPoolHandle pool;  // started with the first parallel stage
};

// The worker count for a request: the request itself (at most MAX_WORKERS),
// else a valid KORVAX_THREADS, else one per hardware thread (at most
// MAX_DEFAULT_WORKERS). 1 codes in the caller's thread, without a pool.
int32_t ResolveWorkerCount(int32_t requested);
// Asks for a worker count (0: the default); a running pool of another size
// is joined, and the next stage starts what it needs.
void SetWorkerCount(Workers& workers, int32_t requested);
int32_t WorkerCount(Workers& workers);

// The pool, started the first time, when the workers are more than one (and
// the system started a helper); else none.
WorkerPool* WorkersPool(Workers& workers);

}  // namespace korvax
