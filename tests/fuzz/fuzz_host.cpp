/* The real pthread functions are called here: no renaming in this file. */
#undef pthread_create
#undef pthread_mutex_init

#include "fuzz_host.h"

#include <errno.h>
#include <pthread.h>
#include <setjmp.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

/* Test infrastructure: process-wide injection state. */
static std::atomic<int> g_fail_all(0);
static std::atomic<int> g_fail_inits(0);
static std::atomic<long> g_starts(0);
static std::atomic<long> g_fail_at(-1);

extern "C" int vorn_fuzz_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                        void *(*body)(void *), void *arg)
{
    const long n = g_starts.fetch_add(1);
    if (g_fail_all.load() || n == g_fail_at.load()) return EAGAIN;
    return pthread_create(thread, attr, body, arg);
}

extern "C" int vorn_fuzz_pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr)
{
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
void fuzz_fail_thread_start(long i) { g_fail_at.store(g_starts.load() + i); }
void fuzz_fail_mutex_init(void) { g_fail_inits.store(1); }

struct CallContext {
    jmp_buf env;
    char *message;
    size_t size;
};

static void on_error(const char *message, void *context)
{
    CallContext *c = (CallContext *)context;
    size_t n = message != NULL ? strlen(message) : 0;
    if (n >= c->size) n = c->size - 1;
    if (n > 0) memcpy(c->message, message, n);
    c->message[n] = '\0';
    longjmp(c->env, 1);
}

int fuzz_call(FuzzMexFunction fn, mxArray **plhs, int nrhs, const mxArray **prhs, char *message,
              size_t size)
{
    plhs[0] = NULL;
    message[0] = '\0';
    CallContext ctx;
    ctx.message = message;
    ctx.size = size;
    standin_set_error_handler(on_error, &ctx);
    if (setjmp(ctx.env) == 0) {
        fn(1, plhs, nrhs, prhs);
        standin_set_error_handler(NULL, NULL);
        return 1;
    }
    standin_set_error_handler(NULL, NULL);
    standin_destroy(plhs[0]);
    plhs[0] = NULL;
    return 0;
}

double fuzz_value_at(const mxArray *a, size_t i)
{
    const void *d = mxGetData(a);
    if (d == NULL) return 0.0;
    switch (mxGetClassID(a)) {
    case mxDOUBLE_CLASS: return ((const double *)d)[i];
    case mxSINGLE_CLASS: return ((const float *)d)[i];
    case mxINT8_CLASS: return ((const int8_t *)d)[i];
    case mxUINT8_CLASS:
    case mxLOGICAL_CLASS: return ((const uint8_t *)d)[i];
    case mxINT16_CLASS: return ((const int16_t *)d)[i];
    case mxUINT16_CLASS:
    case mxCHAR_CLASS: return ((const uint16_t *)d)[i];
    case mxINT32_CLASS: return ((const int32_t *)d)[i];
    case mxUINT32_CLASS: return ((const uint32_t *)d)[i];
    case mxINT64_CLASS: return (double)((const int64_t *)d)[i];
    case mxUINT64_CLASS: return (double)((const uint64_t *)d)[i];
    default: return 0.0;
    }
}
