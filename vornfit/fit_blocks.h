/* The block worker of vornfit: claims blocks of FIT_BLOCK_ROWS rows from a
 * shared counter and writes their residual sums of squares. Host-free, so
 * that the module and the Python extension run the same worker. */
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

#endif
