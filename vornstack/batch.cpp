#include "batch.h"

#include <string.h>

void *batch_thread(void *arg)
{
    BatchArgs *a = (BatchArgs *)arg;
    /* With no columns there is nothing to claim and no Workspace to risk. */
    if (a->B <= 0) return NULL;
    const int32_t N = a->N;
    Workspace ws;
    if (!ws_alloc(&ws, N)) {
        ws_free(&ws);
        a->ok = 0;
        return NULL;
    }
    for (;;) {
        const int32_t c = claim_unit(a->lock, a->next_col, a->B);
        if (c >= a->B) break;
        const float *in = a->values + (int64_t)c * N;
        float *out = a->out + (int64_t)c * N;
        /* The result buffer of a double call is not zeroed beforehand, and
         * the passes only add. */
        if (N > 0) memset(out, 0, (size_t)N * sizeof(float));
        maxtree_pass(&ws, in, out, a->nbhd, a->E, a->H, 1.0);
        if (a->calc_neg) {
            negate_map(in, ws.neg_values, N);
            maxtree_pass(&ws, ws.neg_values, out, a->nbhd, a->E, a->H, -1.0);
        }
    }
    ws_free(&ws);
    return NULL;
}
