/*
 * vornmap: exact TFCE of one map, a 3-D volume (26-connected voxels) or the
 * vertex values of a surface mesh (connectivity from an F x 3 face list).
 * The positive pass runs on the calling thread, the negative pass on one
 * extra thread (on the calling thread too for a small map); they write
 * disjoint elements of one output, so no lock is needed.
 */
#include <stdlib.h>
#include <string.h>

#include "engine.h"
#include "import_faces.h"
#include "mex_api.h"
#include "threads.h"

enum { IN_T, IN_E, IN_H, IN_CALC_NEG, IN_FACES };
enum { OUT_TFCE };

static const char MSG_USAGE[] = "Usage: tfce = vornmap(t, E, H [, calc_neg, faces])";
static const char MSG_FIRST_ARG[] = "First argument must be a real single or double array.";
static const char MSG_TOO_LARGE[] = "t must have at most 2147483647 elements.";
static const char MSG_VOLUME[] = "Volume input must have 3 dimensions (or pass faces).";
static const char MSG_FACE_COLUMNS[] = "faces must be F x 3.";
static const char MSG_NO_MEMORY[] = "Memory allocation error.";

/* One pass: the Workspace comes first, so a PassJob pointer is also a
 * pointer to its Workspace. A double map's result goes straight into the
 * double output (out_double), which holds single values widened exactly. */
struct PassJob {
    Workspace ws;
    const float *values;
    float *out;
    double *out_double;
    const Neighbourhood *nbhd;
    double E;
    double H;
    double sign;
};

/* Element counts below which both passes run on the calling thread, from
 * vorn_bench_vornmap_host (bench/bench_vornmap_host.cpp): the second thread
 * pays from about 10,000 voxels on, and only from about 30,000 vertices on
 * a mesh, whose passes share the serial set-up of the adjacency. */
enum { VOLUME_INLINE_BELOW = 12000, MESH_INLINE_BELOW = 32000 };

static void *pass_thread(void *arg)
{
    PassJob *job = (PassJob *)arg;
    if (job->out_double != NULL)
        maxtree_pass_widened(&job->ws, job->values, job->out_double, job->nbhd, job->E, job->H,
                             job->sign);
    else
        maxtree_pass(&job->ws, job->values, job->out, job->nbhd, job->E, job->H, job->sign);
    return NULL;
}

/* Everything a call obtains, so that every exit frees it. */
struct CallBuffers {
    Neighbourhood nbhd;
    PassJob pos;
    PassJob neg;
};

static void release(CallBuffers *b)
{
    free_mesh(&b->nbhd);
    ws_free(&b->pos.ws);
    ws_free(&b->neg.ws);
    memset(b, 0, sizeof *b);
}

static void fail(CallBuffers *b, const char *message)
{
    release(b);
    mexErrMsgTxt(message);
}

VORN_DEFINE_API_VERSION

VORN_EXPORT void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    (void)nlhs;
    CallBuffers b;
    memset(&b, 0, sizeof b);

    /* ---- check the arguments (nothing is held yet) ---- */
    if (nrhs < 3) mexErrMsgTxt(MSG_USAGE);
    const mxArray *t = prhs[IN_T];
    if (!is_real_full_float(t)) mexErrMsgTxt(MSG_FIRST_ARG);
    if ((uint64_t)mxGetNumberOfElements(t) > (uint64_t)INT32_MAX) mexErrMsgTxt(MSG_TOO_LARGE);
    const int32_t N = (int32_t)mxGetNumberOfElements(t);
    if (!is_given_number(prhs[IN_E]) || !is_given_number(prhs[IN_H])) mexErrMsgTxt(MSG_USAGE);
    const double E = mxGetScalar(prhs[IN_E]);
    const double H = mxGetScalar(prhs[IN_H]);
    int32_t calc_neg = 1;
    if (nrhs > IN_CALC_NEG && !is_absent(prhs[IN_CALC_NEG])) {
        if (!is_real_full_number(prhs[IN_CALC_NEG])) mexErrMsgTxt(MSG_USAGE);
        calc_neg = double_to_i32_sat(mxGetScalar(prhs[IN_CALC_NEG]));
    }
    const mxArray *faces = NULL;
    if (nrhs > IN_FACES && !mxIsEmpty(prhs[IN_FACES])) faces = prhs[IN_FACES];

    const mwSize ndim = mxGetNumberOfDimensions_730(t);
    const mwSize *dims = mxGetDimensions_730(t);
    if (faces == NULL) {
        if (ndim != 3) mexErrMsgTxt(MSG_VOLUME);
        for (int d = 0; d < 3; ++d)
            if ((uint64_t)dims[d] > (uint64_t)INT32_MAX) mexErrMsgTxt(MSG_TOO_LARGE);
        b.nbhd.is_mesh = 0;
        b.nbhd.nx = (int32_t)dims[0];
        b.nbhd.ny = (int32_t)dims[1];
        b.nbhd.nz = (int32_t)dims[2];
    } else if (mxGetN(faces) != 3) {
        mexErrMsgTxt(MSG_FACE_COLUMNS);
    }

    /* The output comes before the first malloc: a host that cannot create
     * it ends the call on the spot, and nothing may be held then. */
    const bool is_double = mxIsDouble(t);
    mxArray *result =
        mxCreateNumericArray_730(ndim, dims, is_double ? mxDOUBLE_CLASS : mxSINGLE_CLASS, mxREAL);
    plhs[OUT_TFCE] = result;
    if (N == 0 && faces == NULL) return;

    /* ---- do the job ---- */
    if (faces != NULL) {
        const char *msg = mesh_from_faces(faces, N, &b.nbhd);
        if (msg != NULL) fail(&b, msg);
    }
    if (!ws_alloc(&b.pos.ws, N)) fail(&b, MSG_NO_MEMORY);
    if (calc_neg != 0 && !ws_alloc(&b.neg.ws, N)) fail(&b, MSG_NO_MEMORY);

    /* A double map is narrowed into the positive Workspace's spare buffer,
     * which no pass touches; a single map is read in place. */
    const float *values;
    if (is_double) {
        narrow_to_float(mxGetPr(t), b.pos.ws.neg_values, N);
        values = b.pos.ws.neg_values;
        b.pos.out_double = mxGetPr(result);
        memset(b.pos.out_double, 0, (size_t)N * sizeof(double));
    } else {
        values = (const float *)mxGetData(t);
        b.pos.out = (float *)mxGetData(result);
        memset(b.pos.out, 0, (size_t)N * sizeof(float));
    }
    b.pos.values = values;
    b.pos.nbhd = &b.nbhd;
    b.pos.E = E;
    b.pos.H = H;
    b.pos.sign = 1.0;
    if (calc_neg == 0) {
        pass_thread(&b.pos);
    } else {
        negate_map(values, b.neg.ws.neg_values, N);
        b.neg.values = b.neg.ws.neg_values;
        b.neg.out = b.pos.out;
        b.neg.out_double = b.pos.out_double;
        b.neg.nbhd = &b.nbhd;
        b.neg.E = E;
        b.neg.H = H;
        b.neg.sign = -1.0;
        /* Pattern A: the two passes write disjoint elements of the output.
         * A small map runs both on the calling thread: there, starting and
         * joining a thread costs more than the pass it would take over. */
        Thread thread;
        const int32_t inline_below = faces != NULL ? MESH_INLINE_BELOW : VOLUME_INLINE_BELOW;
        const int32_t started =
            N >= inline_below && thread_create(&thread, pass_thread, &b.neg) == 0;
        pass_thread(&b.pos);
        if (started)
            thread_join(thread);
        else
            pass_thread(&b.neg);
    }

    /* ---- hand back the result (already in plhs[0]) ---- */
    release(&b);
}
