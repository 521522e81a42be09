/* The column worker of vornstack: claims columns of an N x B matrix from a
 * shared counter and writes their TFCE into the same columns of out. */
#ifndef VORN_BATCH_H
#define VORN_BATCH_H

#include <stdint.h>

#include "engine.h"
#include "threads.h"

#if VORN_APPLE_ARM64
#define batch_thread tfce_batch_thread
#endif

/* What every worker of a call reads, and nothing writes once the workers
 * start (the counter and the lock it points to are shared state, taken
 * through claim_unit). A single matrix is read from `values` and written to
 * `out`; a double one from `values_double` and to `out_double` (the others
 * null), each column narrowed into the worker's own Workspace, so no
 * matrix-sized scratch is needed. Element i of column c is read at
 * c * col_step + i * elem_step (in elements: N and 1 for a column-ordered
 * matrix, 1 and B for a row-ordered one, which is then gathered into the
 * Workspace); the output is column-ordered, column c at c * N. */
struct BatchJob {
    const float *values;
    float *out;
    const double *values_double;
    double *out_double;
    int64_t col_step;
    int64_t elem_step;
    int32_t N;
    int32_t B;
    const Neighbourhood *nbhd;
    double E;
    double H;
    int32_t calc_neg;
    int32_t *next_col;
    Mutex *lock;
};

/* One worker's record: the shared job and the worker's own status, which
 * it only ever clears (when it cannot get its Workspace). */
struct BatchWorker {
    const BatchJob *job;
    int32_t ok;
};

/* Thread body: takes a BatchWorker, returns null. Holds one Workspace for
 * all its columns and both signs; a column's result depends only on the
 * column, never on which worker computed it. */
void *batch_thread(void *arg);

enum { BATCH_OK = 0, BATCH_NO_LOCK = 1, BATCH_WORKER_MEMORY = 2 };

/* Runs W workers (at most MAX_WORKERS) over the columns of job, whose
 * counter and lock are set here; threads that cannot start leave their
 * columns to the calling thread. Returns BATCH_NO_LOCK when the lock cannot
 * be had (no worker ran), BATCH_WORKER_MEMORY when a worker could not get
 * its Workspace (the output is then incomplete), else BATCH_OK. Inline, so
 * that where the lock cannot fail (Windows) the caller's branch for it, and
 * its message, compile away. */
static inline int32_t batch_run(BatchJob *job, int32_t W)
{
    int32_t next_col = 0;
    Mutex lock;
    if (mutex_init(&lock) != 0) return BATCH_NO_LOCK;
    job->next_col = &next_col;
    job->lock = &lock;
    BatchWorker workers[MAX_WORKERS];
    Task tasks[MAX_WORKERS];
    int32_t ok = 1;
    for (int32_t i = 0; i < W; ++i) {
        workers[i].job = job;
        workers[i].ok = 1;
    }
    run_pool(tasks, W, batch_thread, (char *)workers, sizeof workers[0]);
    for (int32_t i = 0; i < W; ++i) ok &= workers[i].ok;
    mutex_destroy(&lock);
    job->next_col = NULL;
    job->lock = NULL;
    return ok ? BATCH_OK : BATCH_WORKER_MEMORY;
}

#endif
