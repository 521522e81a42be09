/* The block worker pool of vornfit: workers claim blocks of FIT_BLOCK_ROWS
 * rows from a shared counter and write their residual sums of squares.
 * Host-free, so that the module and the Python extension run the same
 * pool. */
#ifndef VORN_FIT_BLOCKS_H
#define VORN_FIT_BLOCKS_H

#include <stdint.h>

#include "fit_rows.h"
#include "threads.h"

/* What every worker reads; none writes it, so all share this one record
 * (the counter and the lock it points to are taken through claim_unit). */
struct FitJob {
    FitProblem problem;
    int32_t wide;
    int32_t *next_block;
    Mutex *lock;
    int32_t n_blocks;
};

/* Thread body: takes a FitJob, returns null once no block is left. */
void *fit_blocks_thread(void *arg);

/* How many blocks n_rows rows make (n_rows at most INT32_MAX - 4095). */
int32_t fit_block_count(int32_t n_rows);

/* Writes problem's res_ss with `count` workers (at most MAX_WORKERS) over
 * its blocks, on the widest build of the kernel this processor runs; a
 * thread that cannot start leaves its blocks to the calling thread.
 * Returns 0 when the lock cannot be had (nothing is computed), else 1.
 * Inline, so that where the lock cannot fail (Windows) the caller's branch
 * for it, and its message, compile away. */
static inline int32_t fit_blocks_run(const FitProblem *problem, int32_t count)
{
    int32_t next_block = 0;
    Mutex lock;
    if (mutex_init(&lock) != 0) return 0;
    FitJob job;
    job.problem = *problem;
    job.wide = fit_wide_available();
    job.next_block = &next_block;
    job.lock = &lock;
    job.n_blocks = fit_block_count(problem->n_rows);
    Task tasks[MAX_WORKERS];
    run_pool(tasks, count, fit_blocks_thread, (char *)&job, 0);
    mutex_destroy(&lock);
    return 1;
}

#endif
