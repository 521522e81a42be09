/*
 * libFuzzer target: one module's mexFunction (compiled into this target)
 * called through the stand-in libmx/libmex with arguments decoded from the
 * input:
 *
 *   input := inject nrhs array{nrhs}
 *   inject: byte; % 8 == 1 every thread start fails, == 2 the start number
 *           (b / 8) % 8 fails, == 3 the lock cannot be initialised, == 4
 *           the module's allocation number 1 + (b / 8) % 32 fails
 *   nrhs:   byte % 8 arguments (see decode.h for an array)
 *
 * The failures go through the host's seam (host_inject.cpp, compiled here
 * with the modules' calls renamed to it). mexErrMsgTxt unwinds back into
 * the host's call. Outputs and inputs are
 * destroyed after each call; LeakSanitizer reports anything the module
 * kept. Beyond crashes and sanitizer reports, the target traps when a call
 * succeeds with an output of the wrong class or shape, when an element that
 * is 0 or NaN in a TFCE input is not 0 in its output, when an error carries
 * an empty message, or when a stand-in array outlives the call.
 */
#include <stdint.h>
#include <string.h>

#include "decode.h"
#include "host.h"
#include "outcome.h"

#if !defined(FUZZ_VORNMAP) && !defined(FUZZ_VORNSTACK) && !defined(FUZZ_VORNFIT)
#error "define the module under test"
#endif

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]);

static void require(bool ok)
{
    if (!ok) __builtin_trap();
}

[[maybe_unused]] static bool same_shape(const mxArray *a, const mxArray *b)
{
    const mwSize nd = mxGetNumberOfDimensions_730(a);
    return nd == mxGetNumberOfDimensions_730(b) &&
           memcmp(mxGetDimensions_730(a), mxGetDimensions_730(b), nd * sizeof(mwSize)) == 0;
}

/* Zeros and NaNs take part in neither pass and must come out as 0. */
[[maybe_unused]] static void check_untouched(const mxArray *in, const mxArray *out)
{
    const size_t n = mxGetNumberOfElements(in);
    for (size_t i = 0; i < n; ++i) {
        const double v = host_get(in, i);
        if (v == 0.0 || v != v) require(host_get(out, i) == 0.0);
    }
}

static void check_result(mxArray **args, const mxArray *out)
{
    require(out != NULL);
#if defined(FUZZ_VORNMAP) || defined(FUZZ_VORNSTACK)
    const mxArray *t = args[0];
    require(mxGetClassID(out) == mxGetClassID(t));
#if defined(FUZZ_VORNMAP)
    require(same_shape(out, t));
#else
    require(mxGetM(out) == mxGetM(t) && mxGetN(out) == mxGetN(t));
#endif
    /* Values narrowed to single may turn a tiny double into 0 only
     * towards 0, so the check reads what the engine saw. */
    if (mxIsSingle(t)) check_untouched(t, out);
#else
    require(mxIsDouble(out) && mxGetM(out) == mxGetM(args[0]) && mxGetN(out) == 1);
#endif
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader r = {data, size};
    const uint8_t inject = take(&r);
    const int nrhs = take(&r) % 8;
    mxArray *args[8] = {NULL};
    for (int i = 0; i < nrhs; ++i) args[i] = decode_array(&r);
    const long live = standin_live_arrays();

    host_inject_reset();
    if (inject % 8 == 1) host_fail_all_thread_starts(1);
    if (inject % 8 == 2) host_fail_thread_start((inject / 8) % 8);
    if (inject % 8 == 3) host_fail_mutex_init(1);
    if (inject % 8 == 4) host_alloc_arm(1 + (inject / 8) % 32);

    Outcome o = outcome_call(mexFunction, nrhs, args);
    host_alloc_disarm();
    host_inject_reset();

    if (o.ok)
        check_result(args, o.out);
    else
        require(!o.message.empty() && o.out == NULL);
    outcome_clear(&o);
    require(o.arrays_left == 0 && standin_live_arrays() == live);
    for (int i = 0; i < nrhs; ++i) standin_destroy(args[i]);
    return 0;
}
