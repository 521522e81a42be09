/* The block worker pool of vornfit: workers claim blocks of FIT_BLOCK_ROWS
 * rows from a shared counter and write their residual sums of squares.
 * Host-free, so that the module and the Python extension run the same
 * pool. */
#ifndef VORN_FIT_BLOCKS_H
#define VORN_FIT_BLOCKS_H

#include <stdint.h>

#include "fit_rows.h"
#include "threads.h"

/* How many blocks n_rows rows make (n_rows at most INT32_MAX - 4095). */
int32_t fit_block_count(int32_t n_rows);

/* Writes problem's res_ss with `count` workers (at most MAX_WORKERS) over
 * its blocks, on the widest build of the kernel this processor runs,
 * taking them under `lock`, which the caller has made (so that where a
 * lock cannot fail, the caller's branch for it compiles away); a thread
 * that cannot start leaves its blocks to the calling thread. */
void fit_blocks_run(const FitProblem *problem, Mutex *lock, int32_t count);

#endif
