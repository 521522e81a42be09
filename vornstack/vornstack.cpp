/*
 * vornstack: TFCE of the B columns of an N x B matrix on one geometry (grid
 * sizes [nx ny nz] or an F x 3 face list), spread over a pool of up to 256
 * threads. Each column is claimed by exactly one worker and depends on
 * nothing else, so the output is bit-identical whatever the thread count.
 */
#include <stdlib.h>
#include <string.h>

#include "batch.h"
#include "engine.h"
#include "import_faces.h"
#include "mex_api.h"
#include "threads.h"

enum { IN_T, IN_E, IN_H, IN_CALC_NEG, IN_GEOM, IN_N_THREADS };
enum { OUT_TFCE };

static const char MSG_USAGE[] = "Usage: tfce = vornstack(T, E, H, calc_neg, geom [, n_threads])";
static const char MSG_T_CLASS[] = "T must be a real single or double matrix.";
static const char MSG_T_SHAPE[] = "T must be an N x B matrix, one map per column.";
static const char MSG_T_TOO_LARGE[] = "T must have at most 2147483647 rows and columns.";
static const char MSG_PRODUCT[] = "prod(geom) does not match the number of rows of T.";
static const char MSG_GEOM[] = "geom must be [nx ny nz] or an F x 3 face list.";
#if !VORN_APPLE_ARM64
static const char MSG_MUTEX[] = "Mutex init failed.";
#endif
static const char MSG_WORKER[] = "Memory allocation error in worker thread.";

struct CallBuffers {
    Neighbourhood nbhd;
};

static void release(CallBuffers *b)
{
    free_mesh(&b->nbhd);
    memset(b, 0, sizeof *b);
}

static void fail(CallBuffers *b, const char *message)
{
    release(b);
    mexErrMsgTxt(message);
}

/* Reads a 1 x 3 dimension vector into grid sizes. Only a full real double
 * vector is read as sizes; a size must be a finite number whose truncation
 * lies in [0, 2^31 - 1], and the exact product must equal N. Returns NULL or
 * the message to report. */
static const char *grid_from_vector(const mxArray *geom, int32_t N, Neighbourhood *nbhd)
{
    if (!mxIsDouble(geom) || mxIsComplex(geom) || mxIsSparse(geom)) return MSG_GEOM;
    const double *v = mxGetPr(geom);
    int32_t size[3];
    for (int d = 0; d < 3; ++d) {
        size[d] = double_to_i32_or(v[d], -1);
        if (size[d] < 0) return MSG_PRODUCT;
    }
    /* Each size is below 2^31, so no partial product below overflows. */
    uint64_t product = (uint64_t)size[0] * (uint64_t)size[1];
    if (product > (uint64_t)N && size[2] != 0) return MSG_PRODUCT;
    product *= (uint64_t)size[2];
    if (product != (uint64_t)N) return MSG_PRODUCT;
    nbhd->is_mesh = 0;
    nbhd->nx = size[0];
    nbhd->ny = size[1];
    nbhd->nz = size[2];
    return NULL;
}

/* Worker count from the requested count n and B columns. */
static int32_t worker_count(int32_t n, int32_t B, bool given)
{
#if VORN_APPLE_ARM64
    if (!given || n < 1) n = B;
    if (n > B) n = B;
    if (n < 1) n = 1;
#else
    if (!given) n = B;
    if (n < 1) n = 1;
    if (n > B) n = B;
#endif
    return n < MAX_WORKERS ? n : MAX_WORKERS;
}

VORN_DEFINE_API_VERSION

VORN_EXPORT void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    (void)nlhs;
    CallBuffers b;
    memset(&b, 0, sizeof b);

    /* ---- check the arguments (nothing is held yet) ---- */
    if (nrhs < 5) mexErrMsgTxt(MSG_USAGE);
    const mxArray *T = prhs[IN_T];
    if (!is_real_full_float(T)) mexErrMsgTxt(MSG_T_CLASS);
    if (mxGetNumberOfDimensions_730(T) != 2) mexErrMsgTxt(MSG_T_SHAPE);
    if ((uint64_t)mxGetM(T) > (uint64_t)INT32_MAX || (uint64_t)mxGetN(T) > (uint64_t)INT32_MAX)
        mexErrMsgTxt(MSG_T_TOO_LARGE);
    const int32_t N = (int32_t)mxGetM(T);
    const int32_t B = (int32_t)mxGetN(T);
    if (!is_given_number(prhs[IN_E]) || !is_given_number(prhs[IN_H])) mexErrMsgTxt(MSG_USAGE);
    const double E = mxGetScalar(prhs[IN_E]);
    const double H = mxGetScalar(prhs[IN_H]);
    /* calc_neg is a required argument here: an empty one has no value. */
    if (!is_given_number(prhs[IN_CALC_NEG])) mexErrMsgTxt(MSG_USAGE);
    const int32_t calc_neg = double_to_i32_sat(mxGetScalar(prhs[IN_CALC_NEG]));

    const mxArray *geom = prhs[IN_GEOM];
    const mxArray *faces = NULL;
    if (mxGetNumberOfElements(geom) == 3 && mxGetM(geom) == 1) {
        const char *msg = grid_from_vector(geom, N, &b.nbhd);
        if (msg != NULL) mexErrMsgTxt(msg);
    } else if (mxGetN(geom) == 3) {
        faces = geom;
    } else {
        mexErrMsgTxt(MSG_GEOM);
    }

    const bool given = nrhs > IN_N_THREADS && !is_absent(prhs[IN_N_THREADS]);
    int32_t requested = 0;
    if (given) {
        if (!is_real_full_number(prhs[IN_N_THREADS])) mexErrMsgTxt(MSG_USAGE);
        requested = double_to_i32_sat(mxGetScalar(prhs[IN_N_THREADS]));
    }
    const int32_t W = worker_count(requested, B, given);

    /* The output comes before the first malloc: a host that cannot create
     * it ends the call on the spot, and nothing may be held then. */
    const bool is_double = mxIsDouble(T);
    mxArray *result =
        mxCreateNumericMatrix_730(N, B, is_double ? mxDOUBLE_CLASS : mxSINGLE_CLASS, mxREAL);
    plhs[OUT_TFCE] = result;

    /* ---- do the job ---- */
    if (faces != NULL) {
        const char *msg = mesh_from_faces(faces, N, &b.nbhd);
        if (msg != NULL) fail(&b, msg);
    }

    int32_t next_col = 0;
    Mutex lock;
    if (mutex_init(&lock) != 0) {
#if VORN_APPLE_ARM64
        /* No worker ran: release everything and report it as a worker
         * failure; the output is discarded with the failed call. */
        fail(&b, MSG_WORKER);
#else
        fail(&b, MSG_MUTEX);
#endif
    }
    BatchArgs records[MAX_WORKERS];
    Thread threads[MAX_WORKERS];
    BatchArgs own;
    for (int32_t i = 0; i < W; ++i) {
        BatchArgs *r = &records[i];
        r->values = is_double ? NULL : (const float *)mxGetData(T);
        r->out = is_double ? NULL : (float *)mxGetData(result);
        r->values_double = is_double ? mxGetPr(T) : NULL;
        r->out_double = is_double ? mxGetPr(result) : NULL;
        r->N = N;
        r->B = B;
        r->nbhd = &b.nbhd;
        r->E = E;
        r->H = H;
        r->calc_neg = calc_neg;
        r->next_col = &next_col;
        r->lock = &lock;
        r->ok = 1;
    }
    int32_t ok = 1;
    if (W > 0) {
        own = records[0];
        if (run_pool(threads, W, batch_thread, (char *)records, sizeof records[0], &own))
            ok = own.ok;
        for (int32_t i = 0; i < W; ++i) ok &= records[i].ok;
    }
    mutex_destroy(&lock);

    /* ---- hand back the result ---- */
    release(&b);
    if (!ok) mexErrMsgTxt(MSG_WORKER);
}
