#include "fit_blocks.h"

void *fit_blocks_thread(void *arg)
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
