/*
 * vorn_win_host MODULE_PATH NAME CASES: the Windows test host, run under Wine.
 * Loads one module of the Windows build and
 *  - checks the release and API it reports;
 *  - prints the same case lines as the native vorn_cases, for the script to
 *    compare bit for bit, and checks the calls of the table of cases (the
 *    file CASES) word for word;
 *  - redirects the module's imports of CreateThread, WaitForSingleObject,
 *    CloseHandle, the critical-section calls, malloc, calloc and free to
 *    counting wrappers (iat_patch.h), to check the Windows thread back-end:
 *    worker counts, joins, one lock per call, results identical for 1 to
 *    256 threads, and unchanged results when starting thread i fails (by
 *    CreateThread returning NULL or by the start record's malloc failing),
 *    with every allocation freed exactly once.
 * Prints "ok ..." or "FAIL ..." per check; exits nonzero on any failure. A
 * watchdog ends the process when one check runs for more than two minutes.
 */
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <initializer_list>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "cases.h"
#include "iat_patch.h"

/* Test infrastructure: the counting wrappers and the checks share
 * process-wide state on purpose. */

/* ---------------------------------------------------------------------- */
/* Checks and the watchdog                                                 */
/* ---------------------------------------------------------------------- */

static int g_failures = 0;
static const char *g_module = "";
static std::atomic<const char *> g_phase("start");
static std::atomic<ULONGLONG> g_deadline(0);

static void check(int ok, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (ok) {
        printf("ok %s %s\n", g_module, text);
    } else {
        ++g_failures;
        printf("FAIL %s %s\n", g_module, text);
    }
    fflush(stdout);
}

static void phase(const char *name)
{
    g_phase.store(name);
    g_deadline.store(GetTickCount64() + 120000);
}

static DWORD WINAPI watchdog(LPVOID unused)
{
    (void)unused;
    for (;;) {
        Sleep(500);
        if (GetTickCount64() > g_deadline.load()) {
            printf("FAIL %s hung in \"%s\" for more than two minutes\n", g_module, g_phase.load());
            fflush(stdout);
            ExitProcess(3);
        }
    }
}

/* ---------------------------------------------------------------------- */
/* Counting wrappers of the module's imports                               */
/* ---------------------------------------------------------------------- */

typedef HANDLE(WINAPI *CreateThreadFn)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE,
                                       LPVOID, DWORD, LPDWORD);
typedef DWORD(WINAPI *WaitFn)(HANDLE, DWORD);
typedef BOOL(WINAPI *CloseHandleFn)(HANDLE);
typedef void(WINAPI *CriticalSectionFn)(LPCRITICAL_SECTION);
typedef void *(*MallocFn)(size_t);
typedef void *(*CallocFn)(size_t, size_t);
typedef void (*FreeFn)(void *);

static CreateThreadFn real_create_thread;
static WaitFn real_wait;
static CloseHandleFn real_close_handle;
static CriticalSectionFn real_init_cs;
static CriticalSectionFn real_delete_cs;
static MallocFn real_malloc;
static CallocFn real_calloc;
static FreeFn real_free;

struct Counts {
    long creates;     /* CreateThread calls, failed ones included */
    long started;     /* CreateThread calls that returned a handle */
    long odd_creates; /* calls whose arguments were not the defaults */
    long waits;       /* WaitForSingleObject calls */
    long odd_waits;   /* waits with a time-out other than INFINITE */
    long closes;      /* CloseHandle calls */
    long cs_inits;    /* InitializeCriticalSection calls */
    long cs_deletes;  /* DeleteCriticalSection calls */
    long live;        /* module allocations not yet freed */
};

static std::atomic<long> c_creates, c_started, c_odd_creates, c_waits, c_odd_waits, c_closes,
    c_cs_inits, c_cs_deletes, c_live;
static std::atomic<long> g_fail_create_at(-1);     /* CreateThread call that fails */
static std::atomic<int> g_fail_all_creates(0);     /* every CreateThread fails */
static std::atomic<long> g_record_mallocs(0);      /* start-record sized mallocs seen */
static std::atomic<long> g_fail_record_malloc(-1); /* the one of them that fails */

/* The size of the record thread_create hands to a new thread (a body and
 * its argument); no other allocation of these modules is this small in the
 * calls below. */
static const size_t START_RECORD_BYTES = 2 * sizeof(void *);

static void counts_reset(void)
{
    for (std::atomic<long> *c : {&c_creates, &c_started, &c_odd_creates, &c_waits, &c_odd_waits,
                                 &c_closes, &c_cs_inits, &c_cs_deletes, &c_live})
        c->store(0);
    g_fail_create_at.store(-1);
    g_fail_all_creates.store(0);
    g_record_mallocs.store(0);
    g_fail_record_malloc.store(-1);
}

static Counts counts_now(void)
{
    Counts c;
    c.creates = c_creates.load();
    c.started = c_started.load();
    c.odd_creates = c_odd_creates.load();
    c.waits = c_waits.load();
    c.odd_waits = c_odd_waits.load();
    c.closes = c_closes.load();
    c.cs_inits = c_cs_inits.load();
    c.cs_deletes = c_cs_deletes.load();
    c.live = c_live.load();
    return c;
}

static HANDLE WINAPI hook_create_thread(LPSECURITY_ATTRIBUTES security, SIZE_T stack,
                                        LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags,
                                        LPDWORD id)
{
    const long n = c_creates.fetch_add(1);
    if (security != NULL || stack != 0 || flags != 0 || id != NULL) c_odd_creates.fetch_add(1);
    if (g_fail_all_creates.load() || n == g_fail_create_at.load()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    HANDLE h = real_create_thread(security, stack, start, param, flags, id);
    if (h != NULL) c_started.fetch_add(1);
    return h;
}

static DWORD WINAPI hook_wait(HANDLE h, DWORD timeout)
{
    c_waits.fetch_add(1);
    if (timeout != INFINITE) c_odd_waits.fetch_add(1);
    return real_wait(h, timeout);
}

static BOOL WINAPI hook_close_handle(HANDLE h)
{
    c_closes.fetch_add(1);
    return real_close_handle(h);
}

static void WINAPI hook_init_cs(LPCRITICAL_SECTION cs)
{
    c_cs_inits.fetch_add(1);
    real_init_cs(cs);
}

static void WINAPI hook_delete_cs(LPCRITICAL_SECTION cs)
{
    c_cs_deletes.fetch_add(1);
    real_delete_cs(cs);
}

static void *hook_malloc(size_t n)
{
    if (n == START_RECORD_BYTES && g_record_mallocs.fetch_add(1) == g_fail_record_malloc.load())
        return NULL;
    void *p = real_malloc(n);
    if (p != NULL) c_live.fetch_add(1);
    return p;
}

static void *hook_calloc(size_t n, size_t size)
{
    void *p = real_calloc(n, size);
    if (p != NULL) c_live.fetch_add(1);
    return p;
}

static void hook_free(void *p)
{
    if (p != NULL) c_live.fetch_sub(1);
    real_free(p);
}

template <typename F> static void *as_pointer(F f)
{
    void *p;
    memcpy(&p, &f, sizeof p);
    return p;
}

/* Patches one import; returns 1 when the module has it. */
template <typename F>
static int patch(void *module, const char *dll, const char *name, F hook, F *real)
{
    void *previous = iat_patch(module, dll, name, as_pointer(hook));
    if (previous != NULL) memcpy(real, &previous, sizeof previous);
    return previous != NULL;
}

/* ---------------------------------------------------------------------- */
/* Calls                                                                   */
/* ---------------------------------------------------------------------- */

/* Runs one call; returns its hash (0 after an error, with the message in
 * line). */
static uint64_t counted_call(const HostModule *m, CallArgs *args, char *line, size_t size)
{
    Outcome o = call_args(m, args);
    snprintf(line, size, "%s", outcome_line(&o).c_str());
    outcome_clear(&o);
    return o.ok ? o.hash : 0;
}

static void set_last(CallArgs *args, int index, double v)
{
    while (args->n <= index) args->a[args->n++] = host_empty();
    host_destroy(args->a[index]);
    args->a[index] = isnan(v) ? host_empty() : host_scalar(v);
}

/* Expected counts of one call that ran `creates` CreateThread calls of
 * which `started` succeeded, with `locks` critical sections. */
static void check_counts(const char *what, const Counts *c, long creates, long started, long locks)
{
    check(c->creates == creates && c->started == started,
          "%s: CreateThread called %ld times (%ld started), expected %ld (%ld)", what, c->creates,
          c->started, creates, started);
    check(c->waits == started && c->closes == started && c->odd_waits == 0,
          "%s: %ld waits (%ld without INFINITE) and %ld CloseHandle for %ld threads", what,
          c->waits, c->odd_waits, c->closes, started);
    check(c->odd_creates == 0, "%s: CreateThread always with default arguments (%ld not)", what,
          c->odd_creates);
    check(c->cs_inits == locks && c->cs_deletes == locks,
          "%s: %ld critical sections initialised, %ld deleted, expected %ld", what, c->cs_inits,
          c->cs_deletes, locks);
    check(c->live == 0, "%s: every module allocation freed exactly once (balance %ld)", what,
          c->live);
}

/* The failure sweep of one pool call whose baseline starts `workers`
 * threads with `locks` critical sections: CreateThread failing at each
 * position, every start failing, and the start record's malloc failing. */
static void sweep_thread_failures(const HostModule *m, CallArgs *args, const char *what,
                                  long workers, long locks)
{
    char line[768], base_line[768];
    counts_reset();
    const uint64_t base = counted_call(m, args, base_line, sizeof base_line);
    Counts c = counts_now();
    char label[160];
    snprintf(label, sizeof label, "%s baseline", what);
    check(base != 0, "%s returns (%s)", label, base_line);
    check_counts(label, &c, workers, workers, locks);

    for (long i = 0; i <= workers; ++i) {
        counts_reset();
        g_fail_create_at.store(i);
        const uint64_t h = counted_call(m, args, line, sizeof line);
        c = counts_now();
        snprintf(label, sizeof label, "%s, CreateThread fails at %ld", what, i);
        check(h == base, "%s: output identical (%s)", label, line);
        /* Past the last worker nothing fails: the baseline again. */
        const long creates = i < workers ? i + 1 : workers;
        check_counts(label, &c, creates, i < workers ? i : workers, locks);
    }

    counts_reset();
    g_fail_all_creates.store(1);
    uint64_t h = counted_call(m, args, line, sizeof line);
    c = counts_now();
    snprintf(label, sizeof label, "%s, every CreateThread fails", what);
    check(h == base, "%s: output identical (%s)", label, line);
    check_counts(label, &c, workers > 0 ? 1 : 0, 0, locks);

    for (long i = 0; i<workers; i += workers> 4 ? workers / 3 : 1) {
        counts_reset();
        g_fail_record_malloc.store(i);
        h = counted_call(m, args, line, sizeof line);
        c = counts_now();
        snprintf(label, sizeof label, "%s, start record malloc fails at %ld", what, i);
        check(h == base, "%s: output identical (%s)", label, line);
        check_counts(label, &c, i, i, locks);
    }
}

/* Calls with n_threads 1 ... 256 (argument `index`) must all give the
 * bits of n_threads = 1 and start min(n, units) threads each. */
static void sweep_thread_counts(const HostModule *m, CallArgs *args, int index, long units)
{
    char line[768];
    set_last(args, index, 1.0);
    const uint64_t one = counted_call(m, args, line, sizeof line);
    check(one != 0, "n_threads 1 returns (%s)", line);
    int differing = 0, wrong_count = 0, leaks = 0;
    for (int n = 1; n <= 256; ++n) {
        set_last(args, index, (double)n);
        counts_reset();
        const uint64_t h = counted_call(m, args, line, sizeof line);
        const Counts c = counts_now();
        const long expected = n < units ? n : units;
        if (h != one) {
            ++differing;
            printf("  n_threads %d: %s\n", n, line);
        }
        if (c.creates != expected || c.started != expected || c.closes != expected) ++wrong_count;
        if (c.live != 0) ++leaks;
    }
    check(differing == 0, "n_threads 1 to 256 give identical bits (%d differ)", differing);
    check(wrong_count == 0,
          "n_threads 1 to 256 start min(n, %ld) threads and close them (%d wrong)", units,
          wrong_count);
    check(leaks == 0, "n_threads 1 to 256 free every allocation (%d leak)", leaks);
}

/* Worker counts for given n_threads values: {value, expected threads}. */
static void check_worker_counts(const HostModule *m, CallArgs *args, int index,
                                const double (*table)[2], int rows)
{
    char line[768];
    for (int r = 0; r < rows; ++r) {
        set_last(args, index, table[r][0]);
        counts_reset();
        counted_call(m, args, line, sizeof line);
        const Counts c = counts_now();
        check(c.creates == (long)table[r][1] && c.started == (long)table[r][1],
              "n_threads %g starts %ld threads (expected %ld)", table[r][0], c.creates,
              (long)table[r][1]);
    }
}

static CallArgs stack_call(int nx, int ny, int nz, int B, mxClassID cls)
{
    CallArgs a;
    a.n = 0;
    a.a[a.n++] = case_matrix(cls, nx * ny * nz, B, 41);
    a.a[a.n++] = host_scalar(0.5);
    a.a[a.n++] = host_scalar(2.0);
    a.a[a.n++] = host_scalar(1.0);
    a.a[a.n++] = case_row3(nx, ny, nz);
    return a;
}

static CallArgs fit_call(int M, int N, int P)
{
    CallArgs a;
    a.n = 0;
    a.a[a.n++] = case_matrix(mxSINGLE_CLASS, M, N, 43);
    a.a[a.n++] = case_matrix(mxSINGLE_CLASS, M, P, 47);
    a.a[a.n++] = case_design(N, P, 53);
    return a;
}

static void test_vornmap(const HostModule *m)
{
    const mxClassID classes[2] = {mxSINGLE_CLASS, mxDOUBLE_CLASS};
    for (mxClassID cls : classes) {
        CallArgs a;
        a.n = 0;
        /* Large enough for the module to start its second thread. */
        a.a[a.n++] = case_volume(cls, 25, 24, 22, 59);
        a.a[a.n++] = host_scalar(0.5);
        a.a[a.n++] = host_scalar(2.0);
        phase("vornmap thread failures");
        /* The negative pass on one extra thread, no lock. */
        sweep_thread_failures(m, &a, cls == mxSINGLE_CLASS ? "single volume" : "double volume", 1,
                              0);
        set_last(&a, 3, 0.0);
        char line[768];
        counts_reset();
        counted_call(m, &a, line, sizeof line);
        const Counts c = counts_now();
        check_counts("calc_neg 0", &c, 0, 0, 0);
        args_free(&a);
    }
}

static void test_vornstack(const HostModule *m)
{
    phase("vornstack worker counts");
    CallArgs a = stack_call(6, 5, 4, 37, mxSINGLE_CLASS);
    const double table[][2] = {{NAN, 37}, {2.9, 2}, {0, 1},    {-5, 1},
                               {0.5, 1},  {37, 37}, {300, 37}, {1e12, 37}};
    check_worker_counts(m, &a, 5, table, (int)(sizeof table / sizeof table[0]));

    phase("vornstack thread failures");
    set_last(&a, 5, 8.0);
    sweep_thread_failures(m, &a, "grid, 8 workers", 8, 1);
    args_free(&a);

    CallArgs d = stack_call(6, 5, 4, 11, mxDOUBLE_CLASS);
    sweep_thread_failures(m, &d, "double T, 11 workers", 11, 1);
    args_free(&d);

    /* No columns: no worker, the lock still made and destroyed. */
    CallArgs none = stack_call(6, 5, 4, 0, mxSINGLE_CLASS);
    sweep_thread_failures(m, &none, "no columns", 0, 1);
    args_free(&none);

    phase("vornstack 1 to 256 threads");
    CallArgs wide = stack_call(4, 4, 4, 300, mxSINGLE_CLASS);
    sweep_thread_counts(m, &wide, 5, 300);
    args_free(&wide);
}

static void test_vornfit(const HostModule *m)
{
    phase("vornfit worker counts");
    CallArgs a = fit_call(4096 * 9 + 5, 4, 3);
    const double table[][2] = {{NAN, 10}, {2.9, 2}, {0, 1}, {-3, 1}, {10, 10}, {300, 10}};
    check_worker_counts(m, &a, 3, table, (int)(sizeof table / sizeof table[0]));

    phase("vornfit thread failures");
    set_last(&a, 3, 8.0);
    sweep_thread_failures(m, &a, "10 blocks, 8 workers", 8, 1);
    args_free(&a);

    /* M = 0: T = 0, the lock is still initialised and destroyed. */
    CallArgs none = fit_call(0, 4, 3);
    sweep_thread_failures(m, &none, "no rows", 0, 1);
    args_free(&none);

    phase("vornfit 1 to 256 threads");
    CallArgs big = fit_call(4096 * 256 + 17, 2, 2);
    sweep_thread_counts(m, &big, 3, 257);
    args_free(&big);
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: vorn_win_host MODULE_PATH NAME CASES\n");
        return 2;
    }
    g_module = argv[2];
    phase("loading");
    HANDLE dog = CreateThread(NULL, 0, watchdog, NULL, 0, NULL);
    if (dog == NULL) {
        printf("FAIL %s cannot start the watchdog\n", g_module);
        return 1;
    }

    HostModule m;
    if (!host_load(&m, argv[1])) {
        printf("FAIL %s load: cannot load %s\n", g_module, argv[1]);
        return 1;
    }
    unsigned int release = 0, api = 0;
    m.api_version(&release, &api);
    check(release == 0x2022a && api == 0x07300000,
          "mexfilerequiredapiversion gives release 0x%x, API 0x%08x", release, api);

    /* The case lines, compared with the native build by the script. */
    phase("cases");
    if (print_cases(&m, g_module, stdout) < 0) check(0, "unknown module name");
    const int table_failures = check_table(&m, g_module, argv[3], stdout);
    g_failures += table_failures < 0 ? 1 : table_failures;
    fflush(stdout);

    phase("patching");
    const int pool = strcmp(g_module, "vornmap") != 0;
    int have = 1;
    have &= patch(m.handle, "kernel32.dll", "CreateThread", (CreateThreadFn)hook_create_thread,
                  &real_create_thread);
    have &= patch(m.handle, "kernel32.dll", "WaitForSingleObject", (WaitFn)hook_wait, &real_wait);
    have &= patch(m.handle, "kernel32.dll", "CloseHandle", (CloseHandleFn)hook_close_handle,
                  &real_close_handle);
    check(have, "imports CreateThread, WaitForSingleObject and CloseHandle from KERNEL32");
    const int has_init = patch(m.handle, "kernel32.dll", "InitializeCriticalSection",
                               (CriticalSectionFn)hook_init_cs, &real_init_cs);
    const int has_delete = patch(m.handle, "kernel32.dll", "DeleteCriticalSection",
                                 (CriticalSectionFn)hook_delete_cs, &real_delete_cs);
    if (!has_init) real_init_cs = InitializeCriticalSection;
    if (!has_delete) real_delete_cs = DeleteCriticalSection;
    if (pool)
        check(has_init && has_delete,
              "imports InitializeCriticalSection and DeleteCriticalSection from KERNEL32");
    int heap = patch(m.handle, "msvcrt.dll", "malloc", (MallocFn)hook_malloc, &real_malloc);
    heap &= patch(m.handle, "msvcrt.dll", "free", (FreeFn)hook_free, &real_free);
    if (!patch(m.handle, "msvcrt.dll", "calloc", (CallocFn)hook_calloc, &real_calloc))
        real_calloc = calloc;
    check(heap, "imports malloc and free from msvcrt");

    if (have && heap) {
        if (strcmp(g_module, "vornmap") == 0) test_vornmap(&m);
        if (strcmp(g_module, "vornstack") == 0) test_vornstack(&m);
        if (strcmp(g_module, "vornfit") == 0) test_vornfit(&m);
    }

    phase("unloading");
    /* The wrappers live in this executable; the module is unloaded with
     * them still in its table, which is harmless once nothing calls it. */
    host_unload(&m);
    printf("done %s: %d failed\n", g_module, g_failures);
    return g_failures != 0;
}
