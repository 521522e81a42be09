/*
 * A stand-in for MATLAB's libmx and libmex, written from what the modules
 * rely on: arrays with a class, a shape, real data and a separate imaginary
 * part, a sparse flag, and mexErrMsgTxt ending the call. The test host
 * creates the inputs with these functions and installs an error handler that
 * unwinds back to it (mexErrMsgTxt must never return into the module).
 */
#ifndef VORN_STANDIN_H
#define VORN_STANDIN_H

#include "mex_api.h"

extern "C" {
/* Called by mexErrMsgTxt and by a failed mxCreate*; must not return. */
typedef void (*StandinErrorHandler)(const char *message, void *context);
VORN_MX_API void standin_set_error_handler(StandinErrorHandler handler, void *context);
VORN_MX_API void standin_raise(const char *message);

/* A new zero-filled array; trailing singleton dimensions are dropped and at
 * least two dimensions kept, as MATLAB does. Cell and struct arrays have no
 * data the modules may read. */
VORN_MX_API mxArray *standin_new(mxClassID cls, mwSize ndim, const mwSize *dims, int complex,
                                 int sparse);
VORN_MX_API void standin_destroy(mxArray *a);
VORN_MX_API void *standin_imag(mxArray *a);
VORN_MX_API long standin_live_arrays(void);

/* The next `k`-th mxCreate* call (1 = the next one) fails as MATLAB's do
 * when memory runs out: it raises "Out of memory." instead of returning.
 * 0 disarms. */
VORN_MX_API void standin_fail_create_at(long k);

/* Struct arrays with named fields (values NULL to start), cells' slots and
 * sparse patterns, for tests that build such arguments. */
VORN_MX_API mxArray *standin_new_struct(mwSize m, mwSize n, int nfields, const char **names);
VORN_MX_API void standin_set_cell(mxArray *a, mwIndex i, mxArray *value);
VORN_MX_API mxArray *standin_new_sparse(mwSize m, mwSize n, mwSize nnz);
}

#endif
