/*
 * Turns the host's arguments into plain numbers, settles the worker count and creates the output;
 * the code after each check relies on mexErrMsgTxt not returning.
 */
#include "mex_args.h"

#include "threads.h"

void read_exponents(const mxArray *e, const mxArray *h, const char *usage, double *E, double *H)
{
    if (!is_given_number(e) || !is_given_number(h)) mexErrMsgTxt(usage);
    *E = mxGetScalar(e);
    *H = mxGetScalar(h);
}

int32_t read_required_int(const mxArray *a, const char *usage)
{
    /* A required argument that is empty has no value. */
    if (!is_given_number(a)) mexErrMsgTxt(usage);
    return double_to_i32_sat(mxGetScalar(a));
}

bool read_optional_int(int nrhs, const mxArray *prhs[], int slot, const char *usage, int32_t *value)
{
    // The count is tested first, since prhs holds only nrhs entries.
    if (nrhs <= slot || is_absent(prhs[slot])) return false;
    if (!is_real_full_number(prhs[slot])) mexErrMsgTxt(usage);
    *value = double_to_i32_sat(mxGetScalar(prhs[slot]));
    return true;
}

int32_t worker_count(int32_t requested, bool given, int32_t units, bool nonpositive_means_all)
{
    int32_t n = requested;
    if (!given || (nonpositive_means_all && n < 1)) n = units;
    if (n < 1) n = 1;
    // Capping after the floor lets zero units give zero workers: -3 requested becomes 1, then 0.
    if (n > units) n = units;
    // Not a repeat of the earlier floor: the cap may just have made n 0.
    if (nonpositive_means_all && n < 1) n = 1;
    return n < MAX_WORKERS ? n : MAX_WORKERS;
}

mxArray *create_output(mxArray *plhs[], mwSize ndim, const mwSize *dims, bool is_double)
{
    mxArray *out =
        mxCreateNumericArray_730(ndim, dims, is_double ? mxDOUBLE_CLASS : mxSINGLE_CLASS, mxREAL);
    plhs[0] = out;
    return out;
}
