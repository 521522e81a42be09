/*
 * Makes repeatable inputs, calls modules on them and tallies the results for the drivers. Seeded
 * values are copied into host arrays, which the caller owns until destroy_args. check feeds two
 * process-wide counters that finish turns into an exit status, while watchdog and
 * settled_thread_count catch calls that hang or leave threads behind.
 */
#include "support.h"

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

static long g_passed = 0;
static long g_failed = 0;

void load_modules(void)
{
    for (int i = 0; i < MODULE_COUNT; ++i) module((ModuleId)i);
}

Outcome call_module(ModuleId id, const std::vector<mxArray *> &args)
{
    return outcome_of(module(id), args);
}

void destroy_args(std::vector<mxArray *> *args)
{
    for (mxArray *a : *args) host_destroy(a);
    args->clear();
}

mxArray *array_of(mxClassID cls, const std::vector<mwSize> &dims, const std::vector<double> &v)
{
    mxArray *a = host_array(cls, dims.size(), dims.data(), 0, 0);
    if (a == NULL) return NULL;
    const size_t n = mxGetNumberOfElements(a);
    void *d = mxGetData(a);
    // Surplus values are dropped, and elements past the end of v keep what host_array gave them.
    // Integer casts drop the fraction: -1.25 is stored as -1.
    for (size_t i = 0; i < n && i < v.size(); ++i) {
        switch (cls) {
        case mxDOUBLE_CLASS: ((double *)d)[i] = v[i]; break;
        case mxSINGLE_CLASS: ((float *)d)[i] = (float)v[i]; break;
        case mxINT16_CLASS: ((int16_t *)d)[i] = (int16_t)v[i]; break;
        case mxUINT16_CLASS: ((uint16_t *)d)[i] = (uint16_t)v[i]; break;
        case mxINT32_CLASS: ((int32_t *)d)[i] = (int32_t)v[i]; break;
        case mxUINT32_CLASS: ((uint32_t *)d)[i] = (uint32_t)v[i]; break;
        default: break;
        }
    }
    return a;
}

mxArray *matrix_of(mxClassID cls, mwSize m, mwSize n, const std::vector<double> &v)
{
    return array_of(cls, {m, n}, v);
}

mxArray *num(double v) { return host_scalar(v); }

static uint32_t next_random(uint32_t *s)
{
    *s = *s * 1664525u + 1013904223u;
    // The low bits of a generator modulo 2^32 repeat quickly (the lowest just alternates), so they
    // are dropped before callers take a remainder.
    return *s >> 8;
}

std::vector<double> test_map(uint32_t seed, size_t n)
{
    std::vector<double> v(n);
    uint32_t s = seed;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t r = next_random(&s);
        /* Steps of 0.25 between -2 and 2: ties and exact zeros. */
        v[i] = ((double)(r % 17) - 8.0) * 0.25;
    }
    return v;
}

std::vector<double> test_faces(uint32_t seed, int32_t nv, int32_t F)
{
    // Corner c of triangle j sits at c * F + j: with F = 60, triangle 2 has entries 2, 62 and 122.
    // Corners are drawn independently, so a triangle may name a vertex twice; nv must not be 0.
    std::vector<double> f((size_t)3 * F);
    uint32_t s = seed;
    for (int32_t j = 0; j < F; ++j)
        for (int c = 0; c < 3; ++c)
            f[(size_t)c * F + j] = 1 + (double)(next_random(&s) % (uint32_t)nv);
    return f;
}

bool same_array(const mxArray *a, const mxArray *b) { return host_same(a, b, NULL, 0) != 0; }

void check(bool ok, const std::string &name, const std::string &detail)
{
    if (ok) {
        ++g_passed;
        return;
    }
    ++g_failed;
    fprintf(stderr, "FAIL %s%s%s\n", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
}

long checks_failed(void) { return g_failed; }
long checks_passed(void) { return g_passed; }

int finish(const char *suite)
{
    printf("%s: %ld passed, %ld failed\n", suite, g_passed, g_failed);
    fflush(stdout);
    return g_failed == 0 ? 0 : 1;
}

static const char *volatile g_watch_what = "";

// Runs in signal context, where stdio and exit are not allowed, hence write and _exit.
static void on_alarm(int)
{
    static const char head[] = "HANG (watchdog expired): ";
    ssize_t r = write(2, head, sizeof head - 1);
    r = write(2, g_watch_what, strlen(g_watch_what));
    r = write(2, "\n", 1);
    (void)r;
    _exit(2);
}

void watchdog(unsigned seconds, const char *what)
{
    // Only the pointer is kept, so the string must stay alive while the alarm is armed. It is
    // stored before alarm() so that the handler finds the current name.
    g_watch_what = what;
    signal(SIGALRM, on_alarm);
    alarm(seconds);
}

static long count_tasks(void)
{
    DIR *d = opendir("/proc/self/task");
    if (d == NULL) return -1;
    long n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

long settled_thread_count(long expected)
{
    /* A joined thread may stay listed for a moment while the kernel
     * finishes its exit; a thread still running stays listed. */
    long n = count_tasks();
    // At most 200 waits of 5 ms. A count of -1 also ends the wait and is returned.
    for (int i = 0; i < 200 && n > expected; ++i) {
        usleep(5000);
        n = count_tasks();
    }
    return n;
}

long thread_count(void) { return count_tasks(); }
