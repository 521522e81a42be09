/*
 * Runs a module's entry point through the host and reduces the result to a record that can be
 * compared between builds. outcome_call copies class, sizes and hash out of the array, so
 * outcome_line still works once outcome_clear has destroyed it.
 */
#include "outcome.h"

#include <stdio.h>

Outcome outcome_call(HostMexFunction fn, int nrhs, const mxArray *const *prhs)
{
    Outcome o;
    mxArray *plhs[1] = {NULL};
    char message[512];
    const long before = standin_live_arrays();
    o.ok = host_call_function(fn, 1, plhs, nrhs, (const mxArray **)prhs, message, sizeof message);
    o.out = plhs[0];
    o.message = o.ok ? "" : message;
    // The returned array is still live but now belongs to the caller, so it is taken off: 5 live
    // before and 6 after, with an output, gives 0.
    o.arrays_left = standin_live_arrays() - before - (o.out != NULL ? 1 : 0);
    o.cls = mxUNKNOWN_CLASS;
    o.hash = 0;
    if (o.out != NULL) {
        o.cls = mxGetClassID(o.out);
        const mwSize nd = mxGetNumberOfDimensions_730(o.out);
        o.dims.assign(mxGetDimensions_730(o.out), mxGetDimensions_730(o.out) + nd);
        o.hash = outcome_hash(o.out);
    }
    return o;
}

Outcome outcome_of(const HostModule *m, const std::vector<mxArray *> &args)
{
    return outcome_call(m->mex_function, (int)args.size(), args.data());
}

void outcome_clear(Outcome *o)
{
    host_destroy(o->out);
    o->out = NULL;
}

static uint64_t fnv(uint64_t h, const void *p, size_t n)
{
    const unsigned char *b = (const unsigned char *)p;
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001B3ull;
    return h;
}

uint64_t outcome_hash(const mxArray *a)
{
    uint64_t h = 0xCBF29CE484222325ull;
    // Widening to 64 bits fixes how many bytes each field feeds into the hash, whatever the width
    // of mwSize or the enum.
    const uint64_t cls = (uint64_t)mxGetClassID(a);
    const uint64_t ndim = (uint64_t)mxGetNumberOfDimensions_730(a);
    h = fnv(h, &cls, sizeof cls);
    h = fnv(h, &ndim, sizeof ndim);
    const mwSize *dims = mxGetDimensions_730(a);
    for (uint64_t d = 0; d < ndim; ++d) {
        const uint64_t size = (uint64_t)dims[d];
        h = fnv(h, &size, sizeof size);
    }
    const void *data = mxGetData(a);
    if (data != NULL) h = fnv(h, data, host_bytes(a));
    return h;
}

std::string outcome_line(const Outcome *o)
{
    if (!o->ok) return "error " + o->message;
    if (o->cls == mxUNKNOWN_CLASS) return "no output";
    char buf[64];
    snprintf(buf, sizeof buf, "class=%d dims=", (int)o->cls);
    std::string line = buf;
    for (size_t d = 0; d < o->dims.size(); ++d) {
        // Sizes 2, 3 and 4 print as 2x3x4: the first goes without the x.
        snprintf(buf, sizeof buf, d ? "x%llu" : "%llu", (unsigned long long)o->dims[d]);
        line += buf;
    }
    snprintf(buf, sizeof buf, " fnv=%016llx", (unsigned long long)o->hash);
    return line + buf;
}
