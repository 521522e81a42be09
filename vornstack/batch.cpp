#include "batch.h"

#include <string.h>

/* The passes only add, and the output of a column is not zeroed
 * beforehand by the entry point, so every column starts from zero here.
 * A column whose elements are not adjacent is gathered into neg_values,
 * which the positive pass reads only while collecting its entries. */
static void single_column(const BatchJob *a, Workspace *ws, const float *in, float *out)
{
    const int32_t N = a->N;
    if (N > 0) memset(out, 0, (size_t)N * sizeof(float));
    const float *values = in;
    if (a->elem_step != 1) {
        for (int32_t i = 0; i < N; ++i) ws->neg_values[i] = in[(int64_t)i * a->elem_step];
        values = ws->neg_values;
    }
    maxtree_pass(ws, values, out, a->nbhd, a->E, a->H, 1.0);
    if (a->calc_neg) {
        negate_map(values, ws->neg_values, N);
        maxtree_pass(ws, ws->neg_values, out, a->nbhd, a->E, a->H, -1.0);
    }
}

/* A double column is narrowed into neg_values, which the positive pass
 * reads only while collecting its entries; flipping it in place then gives
 * the negated map. Results go to the double output as widened floats. */
static void double_column(const BatchJob *a, Workspace *ws, const double *in, double *out)
{
    const int32_t N = a->N;
    if (N > 0) memset(out, 0, (size_t)N * sizeof(double));
    if (a->elem_step == 1)
        narrow_to_float(in, ws->neg_values, N);
    else
        for (int32_t i = 0; i < N; ++i) ws->neg_values[i] = (float)in[(int64_t)i * a->elem_step];
    maxtree_pass_widened(ws, ws->neg_values, out, a->nbhd, a->E, a->H, 1.0);
    if (a->calc_neg) {
        negate_map(ws->neg_values, ws->neg_values, N);
        maxtree_pass_widened(ws, ws->neg_values, out, a->nbhd, a->E, a->H, -1.0);
    }
}

void *batch_thread(void *arg)
{
    BatchWorker *w = (BatchWorker *)arg;
    const BatchJob *a = w->job;
    /* With no columns there is nothing to claim and no Workspace to risk. */
    if (a->B <= 0) return NULL;
    const int32_t N = a->N;
    Workspace ws;
    if (!ws_alloc(&ws, N)) {
        ws_free(&ws);
        w->ok = 0;
        return NULL;
    }
    for (;;) {
        const int32_t c = claim_unit(a->lock, a->next_col, a->B);
        if (c >= a->B) break;
        const int64_t in_offset = (int64_t)c * a->col_step;
        const int64_t out_offset = (int64_t)c * N;
        if (a->values_double != NULL)
            double_column(a, &ws, a->values_double + in_offset, a->out_double + out_offset);
        else
            single_column(a, &ws, a->values + in_offset, a->out + out_offset);
    }
    ws_free(&ws);
    return NULL;
}

int32_t batch_run(BatchJob *job, Mutex *lock, int32_t W)
{
    int32_t next_col = 0;
    job->next_col = &next_col;
    job->lock = lock;
    BatchWorker workers[MAX_WORKERS];
    Task tasks[MAX_WORKERS];
    int32_t ok = 1;
    for (int32_t i = 0; i < W; ++i) {
        workers[i].job = job;
        workers[i].ok = 1;
    }
    run_pool(tasks, W, batch_thread, (char *)workers, sizeof workers[0]);
    for (int32_t i = 0; i < W; ++i) ok &= workers[i].ok;
    job->next_col = NULL;
    job->lock = NULL;
    return ok;
}
