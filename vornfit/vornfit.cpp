/*
 * vornfit: residual sum of squares of a linear model for every row of Y,
 *   ResSS(i) = sum_j (Y(i,j) - sum_k Beta(i,k) * X(j,k))^2,
 * in double precision, blocks of 4096 rows spread over up to 256 threads.
 * Every row's operations run in one fixed order (k ascending inside j
 * ascending, multiply then add, each rounded; see fit_rows.h), so the bits
 * do not depend on the thread count, the block a thread takes, the
 * processor's vector width, or the platform.
 */
#include "fit_blocks.h"
#include "fit_rows.h"
#include "mex_api.h"
#include "mex_args.h"
#include "threads.h"

enum { IN_Y, IN_BETA, IN_X, IN_N_THREADS };
enum { OUT_RES_SS };

static const char MSG_USAGE[] = "Usage: ResSS = vornfit(Y, Beta, X [, n_threads])";
static const char MSG_SINGLE[] = "Y and Beta must be single.";
static const char MSG_DOUBLE[] = "X must be double.";
static const char MSG_SPARSE[] = "X must be a full (not sparse) matrix.";
static const char MSG_BETA_ROWS[] = "Beta must have as many rows as Y.";
static const char MSG_X_ROWS[] = "X must have as many rows as Y has columns.";
static const char MSG_X_COLS[] = "X must have as many columns as Beta.";

VORN_DEFINE_API_VERSION

VORN_EXPORT void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    (void)nlhs;

    /* ---- check the arguments ---- */
    if (nrhs < 3) mexErrMsgTxt(MSG_USAGE);
    const mxArray *Y = prhs[IN_Y];
    const mxArray *Beta = prhs[IN_BETA];
    const mxArray *X = prhs[IN_X];
    if (!mxIsSingle(Y) || !mxIsSingle(Beta)) mexErrMsgTxt(MSG_SINGLE);
    if (!mxIsDouble(X)) mexErrMsgTxt(MSG_DOUBLE);
    /* The worker reads X as a full N x P matrix. */
    if (mxIsSparse(X)) mexErrMsgTxt(MSG_SPARSE);
    if ((int64_t)mxGetM(Y) > FIT_MAX_ROWS || (uint64_t)mxGetN(Y) > (uint64_t)INT32_MAX ||
        (uint64_t)mxGetN(Beta) > (uint64_t)INT32_MAX)
        mexErrMsgTxt(FIT_MSG_TOO_LARGE);
    const int32_t M = (int32_t)mxGetM(Y);
    const int32_t N = (int32_t)mxGetN(Y);
    const int32_t P = (int32_t)mxGetN(Beta);
    if ((uint64_t)mxGetM(Beta) != (uint64_t)M) mexErrMsgTxt(MSG_BETA_ROWS);
    if ((uint64_t)mxGetM(X) != (uint64_t)N) mexErrMsgTxt(MSG_X_ROWS);
    if ((uint64_t)mxGetN(X) != (uint64_t)P) mexErrMsgTxt(MSG_X_COLS);
    int32_t requested = 0;
    const bool given = read_optional_int(nrhs, prhs, IN_N_THREADS, MSG_USAGE, &requested);

    const mwSize dims[2] = {(mwSize)M, 1};
    mxArray *result = create_output(plhs, 2, dims, true);

    /* ---- do the job ---- */
    const int32_t n_blocks = fit_block_count(M);
    const int32_t count = worker_count(requested, given, n_blocks, false);
    Mutex lock;
    if (mutex_init(&lock) != 0) mexErrMsgTxt(MSG_MUTEX);
    const FitProblem problem = {(const float *)mxGetData(Y),
                                (const float *)mxGetData(Beta),
                                mxGetPr(X),
                                mxGetPr(result),
                                M,
                                N,
                                P};
    fit_blocks_run(&problem, &lock, count);
    mutex_destroy(&lock);
}
