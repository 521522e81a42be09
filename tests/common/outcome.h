/*
 * What one call of a module came to, the same record for every harness:
 * the stand-in host tests, the fault and thread drivers, the Windows host
 * and the case table's runners.
 */
#ifndef VORN_TEST_OUTCOME_H
#define VORN_TEST_OUTCOME_H

#include <stdint.h>

#include <string>
#include <vector>

#include "host.h"

struct Outcome {
    int ok;              /* 1: returned normally; 0: raised an error */
    std::string message; /* the error's text when it raised */
    mxArray *out;        /* the output when it returned; the caller's (outcome_clear) */
    /* The output's class, sizes and hash (outcome_hash), kept after
     * outcome_clear; mxUNKNOWN_CLASS and no sizes when there is none. */
    mxClassID cls;
    std::vector<size_t> dims;
    uint64_t hash;
    /* Stand-in arrays the call made and did not hand back: 0 for every
     * well-behaved call, whether it returned or raised. */
    long arrays_left;
};

/* Calls mexFunction with one output slot, through host_call_function. */
Outcome outcome_call(HostMexFunction fn, int nrhs, const mxArray *const *prhs);
Outcome outcome_of(const HostModule *m, const std::vector<mxArray *> &args);
/* Destroys the output (the summary stays). */
void outcome_clear(Outcome *o);

/* 64-bit FNV-1a over an array's class, sizes and raw real data. */
uint64_t outcome_hash(const mxArray *a);

/* One line for comparing builds: "class=<id> dims=<d0>x<d1>... fnv=<16
 * hex digits>" after a return, "error <message>" after an error. */
std::string outcome_line(const Outcome *o);

#endif
