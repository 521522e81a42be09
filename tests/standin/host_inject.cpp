/*
 * The fault-injection seam of the stand-in host: thread starts, lock
 * initialisations and allocations, counted and failed on request. The
 * state and the decisions are here, once; what routes a module's calls to
 * them depends on the driver:
 *  - the host tests and the fault drivers define pthread_create and
 *    pthread_mutex_init in the executable and export them, so that a module
 *    loaded with host_load binds to these; they forward to the C library's
 *    unless a failure is armed (the fault driver's replaced malloc asks
 *    host_admit_alloc, tests/faults/fault_alloc.cpp);
 *  - the fuzz targets compile the modules in with those calls (and malloc,
 *    calloc and free) renamed to the vorn_seam_* functions below
 *    (VORN_SEAM_RENAMED), because an interposer that forwards past the
 *    sanitizer's own interceptor leaves ASan and LSan blind to the threads.
 * Kept apart from host.cpp so that a program can use the host without
 * replacing those functions. A Windows module starts threads through
 * CreateThread, which this cannot reach: injection is not offered there.
 */
#include "host.h"

#include <string.h>

#include <atomic>

#if !defined(_WIN32)
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#if !defined(VORN_SEAM_RENAMED)
#include <dlfcn.h>
#endif
#endif

/* Test infrastructure: the injection state is process-wide on purpose. */
static std::atomic<long> g_starts(0);
static std::atomic<long> g_inits(0);
static std::atomic<long> g_fail_start_at(-1); /* call number that fails, or -1 */
static std::atomic<int> g_fail_all_starts(0);
static std::atomic<int> g_fail_inits(0);

static std::atomic<int> g_alloc_armed(0);
static std::atomic<long> g_alloc_fail_at(0);
static std::atomic<long> g_alloc_requests(0);
static std::atomic<int> g_alloc_injected(0);
static std::atomic<int> g_alloc_injected_on_armer(0);
static std::atomic<long> g_inits_at_alloc_failure(0);
static std::atomic<const void *> g_armer(NULL);
static thread_local char t_marker; /* its address tells the threads apart */

/* ---- thread starts and lock initialisations ---- */

void host_inject_reset(void)
{
    g_fail_start_at.store(-1);
    g_fail_all_starts.store(0);
    g_fail_inits.store(0);
    g_starts.store(0);
    g_inits.store(0);
}

void host_fail_thread_start(long i) { g_fail_start_at.store(i < 0 ? -1 : g_starts.load() + i); }
void host_fail_all_thread_starts(int on) { g_fail_all_starts.store(on != 0); }
void host_fail_mutex_init(int on) { g_fail_inits.store(on != 0); }
long host_thread_starts(void) { return g_starts.load(); }
long host_mutex_inits(void) { return g_inits.load(); }

int host_admit_thread_start(void)
{
    const long n = g_starts.fetch_add(1);
    return !(g_fail_all_starts.load() || n == g_fail_start_at.load());
}

int host_admit_mutex_init(void)
{
    g_inits.fetch_add(1);
    return !g_fail_inits.load();
}

/* ---- allocations ---- */

void host_alloc_arm(long fail_at)
{
    g_alloc_armed.store(0);
    g_alloc_requests.store(0);
    g_alloc_injected.store(0);
    g_alloc_injected_on_armer.store(0);
    g_inits_at_alloc_failure.store(0);
    g_alloc_fail_at.store(fail_at);
    g_armer.store(&t_marker);
    g_alloc_armed.store(1);
}

void host_alloc_disarm(void) { g_alloc_armed.store(0); }
int host_alloc_armed(void) { return g_alloc_armed.load(std::memory_order_relaxed); }
long host_alloc_requests(void) { return g_alloc_requests.load(); }
int host_alloc_injected(void) { return g_alloc_injected.load(); }
int host_alloc_injected_on_arming_thread(void) { return g_alloc_injected_on_armer.load(); }
long host_mutex_inits_at_alloc_failure(void) { return g_inits_at_alloc_failure.load(); }

int host_admit_alloc(void)
{
    const long k = g_alloc_requests.fetch_add(1) + 1;
    if (k != g_alloc_fail_at.load()) return 1;
    g_inits_at_alloc_failure.store(g_inits.load());
    g_alloc_injected_on_armer.store(g_armer.load() == &t_marker);
    g_alloc_injected.store(1);
    return 0;
}

/* ---- the hooks ---- */

#if defined(_WIN32)

int host_inject_supported(void) { return 0; }

#elif defined(VORN_SEAM_RENAMED)

int host_inject_supported(void) { return 1; }

extern "C" int vorn_seam_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                        void *(*body)(void *), void *arg)
{
    if (!host_admit_thread_start()) return EAGAIN;
    return pthread_create(thread, attr, body, arg);
}

extern "C" int vorn_seam_pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr)
{
    if (!host_admit_mutex_init()) return EAGAIN;
    return pthread_mutex_init(mutex, attr);
}

extern "C" void *vorn_seam_malloc(size_t n)
{
    return host_alloc_armed() && !host_admit_alloc() ? NULL : malloc(n);
}

extern "C" void *vorn_seam_calloc(size_t n, size_t size)
{
    return host_alloc_armed() && !host_admit_alloc() ? NULL : calloc(n, size);
}

extern "C" void vorn_seam_free(void *p) { free(p); }

#else

typedef int (*RealCreate)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
typedef int (*RealMutexInit)(pthread_mutex_t *, const pthread_mutexattr_t *);

template <typename F> static F next_symbol(const char *name)
{
    void *p = dlsym(RTLD_NEXT, name);
    F f;
    memcpy(&f, &p, sizeof f);
    return f;
}

extern "C" int pthread_create(pthread_t *__restrict thread, const pthread_attr_t *__restrict attr,
                              void *(*body)(void *), void *__restrict arg) noexcept
{
    if (!host_admit_thread_start()) return EAGAIN;
    static const RealCreate real = next_symbol<RealCreate>("pthread_create");
    return real(thread, attr, body, arg);
}

extern "C" int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) noexcept
{
    if (!host_admit_mutex_init()) return EAGAIN;
    static const RealMutexInit real = next_symbol<RealMutexInit>("pthread_mutex_init");
    return real(mutex, attr);
}

int host_inject_supported(void)
{
    /* The interposers only work when the executable exports them, so that
     * global lookup (which a dlopen'ed module's references go through)
     * finds ours first. */
    void *found = dlsym(RTLD_DEFAULT, "pthread_create");
    RealCreate ours = pthread_create;
    void *p;
    memcpy(&p, &ours, sizeof p);
    return found == p;
}

#endif
