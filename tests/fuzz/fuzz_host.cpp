/* The real pthread functions are called here: no renaming in this file. */
#undef pthread_create
#undef pthread_mutex_init

#include "fuzz_host.h"
#include "host.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

/* Test infrastructure: process-wide injection state. */
static std::atomic<int> g_fail_all(0);
static std::atomic<int> g_fail_inits(0);
static std::atomic<long> g_starts(0);
// An absolute start number; -1 matches none, as g_starts counts up from 0.
static std::atomic<long> g_fail_at(-1);

extern "C" int vorn_fuzz_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                        void *(*body)(void *), void *arg)
{
    // The atomic increment gives each start its own number, even when threads start others
    // concurrently. Failed starts are counted too.
    const long n = g_starts.fetch_add(1);
    if (g_fail_all.load() || n == g_fail_at.load()) return EAGAIN;
    return pthread_create(thread, attr, body, arg);
}

extern "C" int vorn_fuzz_pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr)
{
    // The mutex is left uninitialised on this path, and the failure repeats until
    // fuzz_inject_reset.
    if (g_fail_inits.load()) return EAGAIN;
    return pthread_mutex_init(mutex, attr);
}

void fuzz_inject_reset(void)
{
    g_fail_all.store(0);
    g_fail_inits.store(0);
    g_fail_at.store(-1);
    g_starts.store(0);
}
void fuzz_fail_all_thread_starts(void) { g_fail_all.store(1); }
// Converts a relative position to an absolute one: after 5 starts, i = 2 stores 7, so the third
// start from now fails.
void fuzz_fail_thread_start(long i) { g_fail_at.store(g_starts.load() + i); }
void fuzz_fail_mutex_init(void) { g_fail_inits.store(1); }

int fuzz_call(FuzzMexFunction fn, mxArray **plhs, int nrhs, const mxArray **prhs, char *message,
              size_t size)
{
    return host_call_function(fn, 1, plhs, nrhs, prhs, message, size);
}
