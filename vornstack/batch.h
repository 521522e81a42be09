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

/* Runs W workers (at most MAX_WORKERS) over the columns of job, taking
 * them under `lock`, which the caller has made (so that where a lock cannot
 * fail, the caller's branch for it compiles away); threads that cannot
 * start leave their columns to the calling thread. Returns 0 when a worker
 * could not get its Workspace (the output is then incomplete), else 1. */
int32_t batch_run(BatchJob *job, Mutex *lock, int32_t W);

#endif
