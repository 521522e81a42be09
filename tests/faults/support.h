/*
 * What the reliability drivers share: calls of the modules through the
 * stand-in host, input makers, bitwise
 * comparison, a pass/fail tally and a watchdog that turns a hang into a
 * failure. Test infrastructure: it keeps state.
 */
#ifndef VORN_FAULTS_SUPPORT_H
#define VORN_FAULTS_SUPPORT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "host.h"
#include "modules.h"
#include "outcome.h"

/* Loads every module under test; ends the program when one cannot be. */
void load_modules(void);
Outcome call_module(ModuleId id, const std::vector<mxArray *> &args);

/* Arguments of one call, destroyed together. */
void destroy_args(std::vector<mxArray *> *args);

/* ---- inputs ---- */
mxArray *matrix_of(mxClassID cls, mwSize m, mwSize n, const std::vector<double> &v);
mxArray *array_of(mxClassID cls, const std::vector<mwSize> &dims, const std::vector<double> &v);
mxArray *num(double v);
/* Deterministic maps with ties, zeros, both signs. */
std::vector<double> test_map(uint32_t seed, size_t n);
/* F triangles over vertices 1 .. nv (column-major F x 3). */
std::vector<double> test_faces(uint32_t seed, int32_t nv, int32_t F);

/* ---- checks ---- */
/* Same class, shape and bits. */
bool same_array(const mxArray *a, const mxArray *b);

/* A tally of named checks: every failure is printed with its name. */
void check(bool ok, const std::string &name, const std::string &detail = "");
long checks_failed(void);
long checks_passed(void);
/* Prints "<suite>: N passed, M failed" and returns the exit status. */
int finish(const char *suite);

/* Arms a watchdog: if the process is still in the same step after
 * `seconds`, it prints `what` and exits with status 2. 0 disarms. */
void watchdog(unsigned seconds, const char *what);

/* Threads of this process (from /proc/self/task); -1 when unknown. */
long thread_count(void);
/* The same, waiting up to a second for it to fall to `expected`: threads
 * that have ended but are still being torn down by the kernel drop out;
 * a thread still running after a call does not. */
long settled_thread_count(long expected);

#endif
