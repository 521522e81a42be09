/*
 * The cross-platform cases of the Windows port: a deterministic table of
 * calls per module, built into a native executable and into the Windows
 * test host. Each case prints one line,
 *
 *   case <module>/<name> class=<id> dims=<d0>x<d1>... fnv=<16 hex digits>
 *   case <module>/<name> error <message>
 *
 * where fnv is the 64-bit FNV-1a hash of the result's class, shape and raw
 * bytes (outcome_line), so two builds agree on a case exactly when their
 * lines agree. The calls of the table of cases print lines of the same
 * form beside their checks.
 */
#ifndef VORN_WINDOWS_CASES_H
#define VORN_WINDOWS_CASES_H

#include <stdint.h>
#include <stdio.h>

#include "host.h"
#include "outcome.h"

/* At most this many arguments per call. */
enum { CASE_MAX_ARGS = 8 };

/* The arguments of one call; the case owns them until args_free. */
struct CallArgs {
    mxArray *a[CASE_MAX_ARGS];
    int n;
};

void args_free(CallArgs *args);

/* Calls the module with the arguments (not consumed). */
Outcome call_args(const HostModule *m, const CallArgs *args);

/* Prints every case line of module ("vornmap", "vornstack", "vornfit",
 * "vornperm"; "vornperm_merge" has none of its own). Returns the number of
 * lines printed, or -1 for an unknown module. */
int print_cases(const HostModule *m, const char *module, FILE *out);

/* Runs every case of module in the table of cases at path and prints a
 * "case table/<key>" line for each (so that two builds can be compared),
 * then "ok <key>" when it gives what the table says, or "FAIL <key>: ...".
 * Returns the number of failures, or -1 when the table cannot be read. */
int check_table(const HostModule *m, const char *module, const char *path, FILE *out);

/* ---- inputs shared with the Windows-only checks ---- */

/* A 3-D single or double volume filled with deterministic tied values. */
mxArray *case_volume(mxClassID cls, int nx, int ny, int nz, uint64_t seed);
/* An N x B single matrix of deterministic tied values. */
mxArray *case_matrix(mxClassID cls, int rows, int cols, uint64_t seed);
/* The design matrix of vornfit: N x P double with some zeros. */
mxArray *case_design(int rows, int cols, uint64_t seed);
/* A 1 x 3 double vector. */
mxArray *case_row3(double a, double b, double c);

#endif
