/*
 * Thread-start and lock failure injection for the stand-in host. On POSIX
 * the test executable defines pthread_create and pthread_mutex_init and
 * exports them, so a module loaded with host_load binds to these and not to
 * the C library's; they forward unless a failure is armed. Kept apart from
 * host.cpp so that a program that must not replace those functions (a fuzz
 * target under a sanitizer runtime) can still use the rest of the host.
 */
#include "host.h"

#include <string.h>

#include <atomic>

#if defined(_WIN32)

/* A Windows module starts threads through CreateThread, which the test
 * executable cannot interpose: injection is not offered there. */
int host_inject_supported(void) { return 0; }
void host_inject_reset(void) {}
void host_fail_thread_start(long i) { (void)i; }
void host_fail_all_thread_starts(int on) { (void)on; }
void host_fail_mutex_init(int on) { (void)on; }
long host_thread_starts(void) { return 0; }
long host_mutex_inits(void) { return 0; }

#else
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

typedef int (*RealCreate)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
typedef int (*RealMutexInit)(pthread_mutex_t *, const pthread_mutexattr_t *);

/* Test infrastructure: the injection state is process-wide on purpose. */
static std::atomic<long> g_starts(0);
static std::atomic<long> g_inits(0);
static std::atomic<long> g_fail_start_at(-1); /* call number that fails, or -1 */
static std::atomic<int> g_fail_all_starts(0);
static std::atomic<int> g_fail_inits(0);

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
    const long n = g_starts.fetch_add(1);
    if (g_fail_all_starts.load() || n == g_fail_start_at.load()) return EAGAIN;
    static const RealCreate real = next_symbol<RealCreate>("pthread_create");
    return real(thread, attr, body, arg);
}

extern "C" int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) noexcept
{
    g_inits.fetch_add(1);
    if (g_fail_inits.load()) return EAGAIN;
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

#endif
