/*
 * vornmap: exact TFCE of one map, a 3-D volume (26-connected voxels) or the
 * vertex values of a surface mesh (connectivity from an F x 3 face list).
 * The positive pass runs on the calling thread, the negative pass on one
 * extra thread; they write disjoint elements of one output, so no lock is
 * needed.
 */
#include <string.h>

#include "engine.h"
#include "mex_api.h"
#include "mex_args.h"
#include "mex_tfce.h"
#include "threads.h"

enum { IN_T, IN_E, IN_H, IN_CALC_NEG, IN_FACES };
enum { OUT_TFCE };

static const char MSG_USAGE[] = "Usage: tfce = vornmap(t, E, H [, calc_neg, faces])";
static const char MSG_FIRST_ARG[] = "First argument must be a real single or double array.";
static const char MSG_TOO_LARGE[] = "t must have at most 2147483647 elements.";
static const char MSG_VOLUME[] = "Volume input must have 3 dimensions (or pass faces).";
static const char MSG_FACE_COLUMNS[] = "faces must be F x 3.";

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

VORN_DEFINE_API_VERSION

VORN_EXPORT void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    (void)nlhs;
    CallHold hold;
    memset(&hold, 0, sizeof hold);
    Workspace *pos_ws = &hold.ws[0];
    Workspace *neg_ws = &hold.ws[1];

    /* ---- check the arguments (nothing is held yet) ---- */
    if (nrhs < 3) mexErrMsgTxt(MSG_USAGE);
    const mxArray *t = prhs[IN_T];
    if (!is_real_full_float(t)) mexErrMsgTxt(MSG_FIRST_ARG);
    if ((uint64_t)mxGetNumberOfElements(t) > (uint64_t)INT32_MAX) mexErrMsgTxt(MSG_TOO_LARGE);
    const int32_t N = (int32_t)mxGetNumberOfElements(t);
    double E;
    double H;
    read_exponents(prhs[IN_E], prhs[IN_H], MSG_USAGE, &E, &H);
    int32_t calc_neg = 1;
    read_optional_int(nrhs, prhs, IN_CALC_NEG, MSG_USAGE, &calc_neg);
    const mxArray *faces = NULL;
    if (nrhs > IN_FACES && !is_absent(prhs[IN_FACES])) faces = prhs[IN_FACES];

    const mwSize ndim = mxGetNumberOfDimensions_730(t);
    const mwSize *dims = mxGetDimensions_730(t);
    if (faces == NULL) {
        if (ndim != 3) mexErrMsgTxt(MSG_VOLUME);
        for (int d = 0; d < 3; ++d)
            if ((uint64_t)dims[d] > (uint64_t)INT32_MAX) mexErrMsgTxt(MSG_TOO_LARGE);
        hold.nbhd = grid_neighbourhood((int32_t)dims[0], (int32_t)dims[1], (int32_t)dims[2]);
    } else if (mxGetN(faces) != 3) {
        mexErrMsgTxt(MSG_FACE_COLUMNS);
    }

    const bool is_double = mxIsDouble(t);
    mxArray *result = create_output(plhs, ndim, dims, is_double);
    if (N == 0 && faces == NULL) return;

    /* ---- do the job ---- */
    if (faces != NULL) hold_mesh(&hold, faces, N);
    if (!ws_alloc(pos_ws, N)) fail_call(&hold, MSG_NO_MEMORY);
    if (calc_neg != 0 && !ws_alloc(neg_ws, N)) fail_call(&hold, MSG_NO_MEMORY);

    MapJob job;
    memset(&job, 0, sizeof job);
    job.nbhd = &hold.nbhd;
    job.E = E;
    job.H = H;
    /* A double map is narrowed into the positive Workspace's spare buffer,
     * which no pass touches; a single map is read in place. */
    MapPass pos = {&job, pos_ws, NULL, 1.0};
    if (is_double) {
        narrow_to_float(mxGetPr(t), pos_ws->neg_values, N);
        pos.values = pos_ws->neg_values;
        job.out_double = mxGetPr(result);
        memset(job.out_double, 0, (size_t)N * sizeof(double));
    } else {
        pos.values = (const float *)mxGetData(t);
        job.out = (float *)mxGetData(result);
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

    /* ---- hand back the result (already in plhs[0]) ---- */
    release_call(&hold);
}
