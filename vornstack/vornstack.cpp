/*
 * vornstack: TFCE of the B columns of an N x B matrix on one geometry (grid
 * sizes [nx ny nz] or an F x 3 face list), spread over a pool of up to 256
 * threads. Each column is claimed by exactly one worker and depends on
 * nothing else, so the output is bit-identical whatever the thread count.
 */
#include <string.h>

#include "batch.h"
#include "engine.h"
#include "faces.h"
#include "mex_api.h"
#include "mex_args.h"
#include "mex_tfce.h"
#include "threads.h"

enum { IN_T, IN_E, IN_H, IN_CALC_NEG, IN_GEOM, IN_N_THREADS };
enum { OUT_TFCE };

static const char MSG_USAGE[] = "Usage: tfce = vornstack(T, E, H, calc_neg, geom [, n_threads])";
static const char MSG_T_CLASS[] = "T must be a real single or double matrix.";
static const char MSG_T_SHAPE[] = "T must be an N x B matrix, one map per column.";
static const char MSG_T_TOO_LARGE[] = "T must have at most 2147483647 rows and columns.";
static const char MSG_PRODUCT[] = "prod(geom) does not match the number of rows of T.";
static const char MSG_GEOM[] = "geom must be [nx ny nz] or an F x 3 face list.";
static const char MSG_WORKER[] = "Memory allocation error in worker thread.";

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
    *nbhd = grid_neighbourhood(size[0], size[1], size[2]);
    return NULL;
}

VORN_DEFINE_API_VERSION

VORN_EXPORT void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    (void)nlhs;
    CallHold hold;
    memset(&hold, 0, sizeof hold);

    /* ---- check the arguments (nothing is held yet) ---- */
    if (nrhs < 5) mexErrMsgTxt(MSG_USAGE);
    const mxArray *T = prhs[IN_T];
    if (!is_real_full_float(T)) mexErrMsgTxt(MSG_T_CLASS);
    if (mxGetNumberOfDimensions_730(T) != 2) mexErrMsgTxt(MSG_T_SHAPE);
    if ((uint64_t)mxGetM(T) > (uint64_t)INT32_MAX || (uint64_t)mxGetN(T) > (uint64_t)INT32_MAX)
        mexErrMsgTxt(MSG_T_TOO_LARGE);
    const int32_t N = (int32_t)mxGetM(T);
    const int32_t B = (int32_t)mxGetN(T);
    double E;
    double H;
    read_exponents(prhs[IN_E], prhs[IN_H], MSG_USAGE, &E, &H);
    const int32_t calc_neg = read_required_int(prhs[IN_CALC_NEG], MSG_USAGE);

    const mxArray *geom = prhs[IN_GEOM];
    const mxArray *faces = NULL;
    if (mxGetNumberOfElements(geom) == 3 && mxGetM(geom) == 1) {
        const char *msg = grid_from_vector(geom, N, &hold.nbhd);
        if (msg != NULL) mexErrMsgTxt(msg);
    } else if (mxGetN(geom) == 3) {
        faces = geom;
    } else {
        mexErrMsgTxt(MSG_GEOM);
    }

    int32_t requested = 0;
    const bool given = read_optional_int(nrhs, prhs, IN_N_THREADS, MSG_USAGE, &requested);
    const int32_t W = worker_count(requested, given, B, VORN_APPLE_ARM64 != 0);

    const bool is_double = mxIsDouble(T);
    const mwSize dims[2] = {(mwSize)N, (mwSize)B};
    mxArray *result = create_output(plhs, 2, dims, is_double);

    /* ---- do the job ---- */
    if (faces != NULL) {
        hold_mesh(&hold, faces, N);
        if (B >= MESH_RING_MIN_MAPS)
            ring_mesh_rows(hold.nbhd.adj_offsets, hold.nbhd.adj_list, N,
                           (int32_t *)(void *)hold.nbhd.mesh_rows);
    }

    Mutex lock;
    if (mutex_init(&lock) != 0) {
#if VORN_APPLE_ARM64
        /* No worker ran: release everything and report it as a worker
         * failure; the output is discarded with the failed call. */
        fail_call(&hold, MSG_WORKER);
#else
        fail_call(&hold, MSG_MUTEX);
#endif
    }
    /* Column-ordered: column c at c * N, its elements adjacent. */
    BatchJob job = {is_double ? NULL : (const float *)mxGetData(T),
                    is_double ? NULL : (float *)mxGetData(result),
                    is_double ? mxGetPr(T) : NULL,
                    is_double ? mxGetPr(result) : NULL,
                    /* col_step */ N,
                    /* elem_step */ 1,
                    N,
                    B,
                    &hold.nbhd,
                    E,
                    H,
                    calc_neg,
                    /* next_col, lock: batch_run sets them */ NULL,
                    NULL};
    const int32_t ok = batch_run(&job, &lock, W);
    mutex_destroy(&lock);

    /* ---- hand back the result ---- */
    release_call(&hold);
    if (!ok) mexErrMsgTxt(MSG_WORKER);
}
