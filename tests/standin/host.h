/*
 * The stand-in MATLAB host: loads a MATLAB-flavour module (a .mexa64 built
 * against the stand-in libmx/libmex), calls its mexFunction the way MATLAB
 * does, and turns mexErrMsgTxt into a return value. Used by the host tests,
 * the fault-injection suite and the Windows port, so the API stays small:
 *
 *   HostModule m;
 *   host_load(&m, "build/matlab/vornmap.mexa64");
 *   mxArray *out = NULL;
 *   char msg[256];
 *   if (!host_call(&m, 1, &out, 3, args, msg, sizeof msg)) ... msg holds the error
 *   host_destroy(out);
 *   host_unload(&m);
 *
 * One call runs at a time (the error handler is process-wide), always on
 * the thread that calls host_call.
 */
#ifndef VORN_HOST_H
#define VORN_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "standin.h"

typedef void (*HostMexFunction)(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]);
typedef void (*HostApiVersion)(unsigned int *built_by_rel, unsigned int *target_api_ver);

/* A loaded module: the library handle and its two exports. */
struct HostModule {
    void *handle;
    HostMexFunction mex_function;
    HostApiVersion api_version;
};

/* Loads the module at path and finds both exports. Returns 1 on success;
 * 0 otherwise, with the record zeroed and nothing held. */
int host_load(HostModule *m, const char *path);

/* Unloads the module and zeroes the record; a zeroed record is ignored. */
void host_unload(HostModule *m);

/* Calls mexFunction with an error handler installed. Every plhs slot is set
 * to NULL first. Returns 1 when the call returned normally (the outputs in
 * plhs belong to the caller). Returns 0 when the module raised an error:
 * its message is copied into message (size bytes, always terminated), and
 * whatever the module had stored in plhs is destroyed and set to NULL, as
 * MATLAB does with the outputs of a failed call. */
int host_call(const HostModule *m, int nlhs, mxArray **plhs, int nrhs, const mxArray **prhs,
              char *message, size_t size);
/* The same for a mexFunction linked into the program itself. */
int host_call_function(HostMexFunction fn, int nlhs, mxArray **plhs, int nrhs, const mxArray **prhs,
                       char *message, size_t size);

/* ---- making arrays (all zero-filled; NULL only when memory runs out) ---- */

/* Any class and shape; complex adds an imaginary part, sparse sets only the
 * sparse flag (the data stays in full layout). */
mxArray *host_array(mxClassID cls, mwSize ndim, const mwSize *dims, int complex, int sparse);
mxArray *host_matrix(mxClassID cls, mwSize m, mwSize n);
/* An m x n array of class cls whose real part holds the first m*n values of
 * v, converted to cls. */
mxArray *host_matrix_from(mxClassID cls, mwSize m, mwSize n, const double *v);
mxArray *host_scalar(double v);    /* 1 x 1 double */
mxArray *host_logical(int v);      /* 1 x 1 logical */
mxArray *host_char(const char *s); /* 1 x strlen(s) char */
mxArray *host_cell(mwSize m, mwSize n);
mxArray *host_struct(mwSize m, mwSize n);
mxArray *host_empty(void);     /* 0 x 0 double: [] */
void host_destroy(mxArray *a); /* NULL is ignored */

/* ---- reading arrays ---- */

/* Element i of the real part, converted to double (0 for classes without
 * data). */
double host_get(const mxArray *a, size_t i);
/* Stores v into element i of the real part in a's class. Values an integer
 * class cannot hold are converted in a defined way (NaN as 0, clamped into
 * int64, or uint64's range for uint64, then wrapped), as a host stores some
 * value for any input. */
void host_set(mxArray *a, size_t i, double v);
/* The same into element i of data holding elements of class cls. */
void host_store(void *data, mxClassID cls, size_t i, double v);
/* Bytes of the real part (numel times the element size). */
size_t host_bytes(const mxArray *a);
/* 1 when a and b have the same class, shape and real bits; otherwise 0,
 * with the first difference described in why (if given). */
int host_same(const mxArray *a, const mxArray *b, char *why, size_t size);
/* 1 when the real part of a holds exactly the given bytes; else as above. */
int host_same_bits(const mxArray *a, const void *p, size_t bytes, char *why, size_t size);

/* ---- the fault-injection seam (host_inject.cpp) ----
 *
 * Thread starts, lock initialisations and allocations of a module, counted
 * and, when armed, failed: an armed thread start or lock returns EAGAIN
 * without starting anything, an armed allocation returns NULL. Linux only
 * (see host_inject_supported); how the module's calls reach the seam is
 * said in host_inject.cpp. */

/* 1 when a module's thread starts and locks reach the seam here (counts
 * then move when a module starts threads). */
int host_inject_supported(void);
/* Disarms thread starts and locks and resets both counters. */
void host_inject_reset(void);
/* The i-th thread start from now fails (0 = the next one); only that one.
 * A negative i disarms it. */
void host_fail_thread_start(long i);
/* While on, every thread start fails. */
void host_fail_all_thread_starts(int on);
/* While on, every mutex init fails. */
void host_fail_mutex_init(int on);
/* pthread_create and pthread_mutex_init calls seen since the last reset,
 * failed ones included. */
long host_thread_starts(void);
long host_mutex_inits(void);

/* Starts counting allocations from zero; the fail_at-th one (1-based)
 * fails, 0 fails none. */
void host_alloc_arm(long fail_at);
void host_alloc_disarm(void);
/* Allocations counted since host_alloc_arm, the failed one included. */
long host_alloc_requests(void);
/* Whether the armed failure was reached; whether on the thread that armed
 * it; how many lock initialisations the seam had seen by then. */
int host_alloc_injected(void);
int host_alloc_injected_on_arming_thread(void);
long host_mutex_inits_at_alloc_failure(void);

/* For the hooks: each counts one call and returns 0 when it is to fail. */
int host_admit_thread_start(void);
int host_admit_mutex_init(void);
int host_alloc_armed(void);
int host_admit_alloc(void);

#endif
