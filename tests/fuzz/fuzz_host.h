/*
 * What the fuzz targets add to the shared stand-in host (tests/standin/host.cpp,
 * linked without its host_inject.cpp): thread-start and lock failures. The
 * shared injection replaces pthread_create itself and forwards to the C
 * library's, which skips the sanitizer's interceptor when clang links the
 * runtime into the executable (ASan and LSan then lose track of every
 * thread). Here the modules' calls are renamed at compile time instead
 * (CMakeLists.txt), and the wrappers call the ordinary, intercepted pthread
 * functions.
 */
#ifndef VORN_FUZZ_HOST_H
#define VORN_FUZZ_HOST_H

#include <stddef.h>

#include "standin.h"

typedef void (*FuzzMexFunction)(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]);

/* host_call_function with one output: 1 when the call returned; 0 when it
 * raised an error, with the message copied and plhs[0] destroyed. */
int fuzz_call(FuzzMexFunction fn, mxArray **plhs, int nrhs, const mxArray **prhs, char *message,
              size_t size);

/* Thread and lock failures for the next call; fuzz_inject_reset disarms. */
void fuzz_inject_reset(void);
void fuzz_fail_all_thread_starts(void);
void fuzz_fail_thread_start(long i); /* the i-th start from now, 0-based */
void fuzz_fail_mutex_init(void);

#endif
