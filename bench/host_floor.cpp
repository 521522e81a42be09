/* The host's own share of a vornstack call, for the benchmarks:
 * host_floor(M, N) creates an M x N single matrix the way vornstack creates
 * its output, writes nothing into it and returns it. Timed from the host,
 * the call is what the host spends on such an output by itself (creating
 * it, then taking it back as its own value), on one thread, before any
 * worker has run. No worker count can make a vornstack call with that
 * output shorter. */
#include <stdint.h>

#include "mex_api.h"

VORN_EXPORT void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    (void)nlhs;
    if (nrhs != 2) mexErrMsgTxt("Usage: y = host_floor(M, N)");
    const double m = mxGetScalar(prhs[0]);
    const double n = mxGetScalar(prhs[1]);
    if (!(m >= 0.0 && n >= 0.0 && m <= (double)INT32_MAX && n <= (double)INT32_MAX))
        mexErrMsgTxt("host_floor: M and N must be sizes");
    plhs[0] = mxCreateNumericMatrix_730((mwSize)m, (mwSize)n, mxSINGLE_CLASS, mxREAL);
}
