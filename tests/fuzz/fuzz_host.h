/*
 * The fuzz targets' own minimal host: calls a mexFunction with mexErrMsgTxt
 * unwinding back here, and fails thread starts and lock initialisation on
 * request. The shared stand-in host (tests/standin/host.cpp) replaces
 * pthread_create itself and forwards to the C library's, which skips the
 * sanitizer's interceptor when clang links the runtime into the executable
 * (ASan and LSan then lose track of every thread). Here the modules' calls
 * are renamed at compile time instead (CMakeLists.txt), and the wrappers
 * below call the ordinary, intercepted pthread functions.
 */
#ifndef VORN_FUZZ_HOST_H
#define VORN_FUZZ_HOST_H

#include <stddef.h>

#include "standin.h"

typedef void (*FuzzMexFunction)(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]);

/* Returns 1 when the call returned; 0 when it raised an error, with the
 * message copied and plhs[0] destroyed and cleared. */
int fuzz_call(FuzzMexFunction fn, mxArray **plhs, int nrhs, const mxArray **prhs, char *message,
              size_t size);

/* Thread and lock failures for the next call; fuzz_inject_reset disarms. */
void fuzz_inject_reset(void);
void fuzz_fail_all_thread_starts(void);
void fuzz_fail_thread_start(long i); /* the i-th start from now, 0-based */
void fuzz_fail_mutex_init(void);

/* Element i of a's real part as double (0 for classes without data). */
double fuzz_value_at(const mxArray *a, size_t i);

#endif
