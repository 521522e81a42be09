/*
 * What the gateways share in reading their arguments: named checks, the
 * host's integer conversion, the readers of scalars and of the worker
 * count, the creation of the output, and the messages more than one
 * gateway reports. Every reader that finds a bad argument raises the
 * caller's usage line on the spot, so it may only run while the call holds
 * nothing.
 */
#ifndef VORN_MEX_ARGS_H
#define VORN_MEX_ARGS_H

#include <math.h>
#include <stdint.h>

#include "mex_api.h"

/* Messages more than one gateway reports. Inline constants, so a module
 * carries only the texts it can raise (a Windows lock cannot fail, so its
 * modules have no lock message). */
inline constexpr char MSG_NO_MEMORY[] = "Memory allocation error.";
inline constexpr char MSG_MUTEX[] = "Mutex init failed.";

/* ---- named checks ---- */

/* A real, full (not sparse) single or double array. */
static inline bool is_real_full_float(const mxArray *a)
{
    return (mxIsSingle(a) || mxIsDouble(a)) && !mxIsComplex(a) && !mxIsSparse(a);
}

/* A value mxGetScalar can read meaningfully: real, full, numeric or
 * logical (users write calc_neg as true). Empty passes here; callers decide
 * whether empty means absent or is refused. */
static inline bool is_real_full_number(const mxArray *a)
{
    return (mxIsNumeric(a) || mxIsLogical(a)) && !mxIsComplex(a) && !mxIsSparse(a);
}

/* A scalar argument that must be given: E and H. */
static inline bool is_given_number(const mxArray *a)
{
    return is_real_full_number(a) && !mxIsEmpty(a);
}

/* An optional argument that counts as absent: [] or any empty array. */
static inline bool is_absent(const mxArray *a) { return mxIsEmpty(a); }

/* A finite whole number from lo to hi. */
static inline bool is_whole(double x, double lo, double hi)
{
    return isfinite(x) && x == floor(x) && x >= lo && x <= hi;
}

/* ---- conversions ---- */

/* Truncates toward zero like a C cast, saturating at the int32 limits and
 * mapping NaN to 0, as MATLAB's integer conversions do for such values. */
inline int32_t double_to_i32_sat(double v)
{
    if (v != v) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return (int32_t)v;
}

/* Truncates toward zero; NaN and values beyond the int32 range map to
 * `invalid` instead of invoking undefined behaviour. */
inline int32_t double_to_i32_or(double v, int32_t invalid)
{
    if (!(v > -2147483649.0 && v < 2147483648.0)) return invalid;
    return (int32_t)v;
}

/* ---- readers ---- */

/* Reads the exponents E and H, both required scalars. */
void read_exponents(const mxArray *e, const mxArray *h, const char *usage, double *E, double *H);

/* Reads a required scalar (calc_neg of vornstack) as an int32. */
int32_t read_required_int(const mxArray *a, const char *usage);

/* Reads the optional scalar in slot `slot` as an int32 into *value and
 * returns true; returns false, leaving *value alone, when the slot is
 * missing or empty. */
bool read_optional_int(int nrhs, const mxArray *prhs[], int slot, const char *usage,
                       int32_t *value);

/* The number of pool workers for `units` units of work: the requested
 * count when one is given, else one per unit; at least 1, at most one per
 * unit (none without units) and at most MAX_WORKERS. With
 * nonpositive_means_all a count below 1 asks for one per unit as well, and
 * there is always at least one worker (the macOS arm64 rule of
 * vornstack). */
int32_t worker_count(int32_t requested, bool given, int32_t units, bool nonpositive_means_all);

/* ---- the output ---- */

/* Creates the real output array of the given dimensions, double or single,
 * and stores it in plhs[0]. It must come before the call's first
 * allocation: a host that cannot create it ends the call on the spot, and
 * nothing may be held then. */
mxArray *create_output(mxArray *plhs[], mwSize ndim, const mwSize *dims, bool is_double);

#endif
