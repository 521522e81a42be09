#include "map_tfce.h"

#include <string.h>

#include "threads.h"

/* What both passes read. A double map's result goes straight into the
 * double output (out_double, else null), which holds single values widened
 * exactly. */
struct MapJob {
    float *out;
    double *out_double;
    const Neighbourhood *nbhd;
    double E;
    double H;
};

/* One pass: its Workspace, the map it reads and the sign of its result. */
struct MapPass {
    const MapJob *job;
    Workspace *ws;
    const float *values;
    double sign;
};

static void *pass_thread(void *arg)
{
    const MapPass *p = (const MapPass *)arg;
    const MapJob *j = p->job;
    if (j->out_double != NULL)
        maxtree_pass_widened(p->ws, p->values, j->out_double, j->nbhd, j->E, j->H, p->sign);
    else
        maxtree_pass(p->ws, p->values, j->out, j->nbhd, j->E, j->H, p->sign);
    return NULL;
}

void map_tfce(const float *values, const double *values_double, float *out, double *out_double,
              int32_t N, const Neighbourhood *nbhd, double E, double H, int32_t calc_neg,
              Workspace *pos_ws, Workspace *neg_ws)
{
    MapJob job;
    memset(&job, 0, sizeof job);
    job.nbhd = nbhd;
    job.E = E;
    job.H = H;
    /* A double map is narrowed into the positive Workspace's spare buffer,
     * which no pass touches; a single map is read in place. */
    MapPass pos = {&job, pos_ws, NULL, 1.0};
    if (values_double != NULL) {
        narrow_to_float(values_double, pos_ws->neg_values, N);
        pos.values = pos_ws->neg_values;
        job.out_double = out_double;
        memset(job.out_double, 0, (size_t)N * sizeof(double));
    } else {
        pos.values = values;
        job.out = out;
        memset(job.out, 0, (size_t)N * sizeof(float));
    }
    if (calc_neg == 0) {
        pass_thread(&pos);
    } else {
        negate_map(pos.values, neg_ws->neg_values, N);
        MapPass neg = {&job, neg_ws, neg_ws->neg_values, -1.0};
        /* The negative pass runs on a thread of its own while this one runs
         * the positive pass: each writes only the elements its own map has
         * above zero, so the two never write the same element and need no
         * lock. */
        Task task;
        task_start(&task, pass_thread, &neg);
        pass_thread(&pos);
        task_finish(&task);
    }
}
