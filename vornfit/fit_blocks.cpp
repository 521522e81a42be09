#include "fit_blocks.h"

/* What every worker reads; none writes it, so all share this one record
 * (the counter and the lock it points to are taken through claim_unit). */
struct FitJob {
    FitProblem problem;
    int32_t wide;
    int32_t *next_block;
    Mutex *lock;
    int32_t n_blocks;
};

static void *fit_blocks_thread(void *arg)
{
    const FitJob *a = (const FitJob *)arg;
    for (;;) {
        const int32_t b = claim_unit(a->lock, a->next_block, a->n_blocks);
        if (b >= a->n_blocks) return NULL;
        const int32_t r0 = FIT_BLOCK_ROWS * b;
        const int32_t M = a->problem.n_rows;
        const int32_t r1 = M - r0 < FIT_BLOCK_ROWS ? M : r0 + FIT_BLOCK_ROWS;
        fit_rows(&a->problem, r0, r1 - r0, a->wide);
    }
}

int32_t fit_block_count(int32_t n_rows) { return (n_rows + (FIT_BLOCK_ROWS - 1)) / FIT_BLOCK_ROWS; }

void fit_blocks_run(const FitProblem *problem, Mutex *lock, int32_t count)
{
    int32_t next_block = 0;
    FitJob job;
    job.problem = *problem;
    job.wide = fit_wide_available();
    job.next_block = &next_block;
    job.lock = lock;
    job.n_blocks = fit_block_count(problem->n_rows);
    Task tasks[MAX_WORKERS];
    run_pool(tasks, count, fit_blocks_thread, (char *)&job, 0);
}
