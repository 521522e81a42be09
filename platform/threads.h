/*
 * The thread and lock layer: seven operations over a POSIX and a Windows
 * back-end, chosen when the module is built, and the count of processors
 * a process may use. Threads live only inside one call of an entry point
 * (a module's mexFunction, a function of the Python extension, a study
 * run); a thread that cannot be started is never an error, the caller
 * does its share of the work itself.
 */
#ifndef VORN_THREADS_H
#define VORN_THREADS_H

#include <stdint.h>

typedef void *(*ThreadBody)(void *arg);

#if defined(_WIN32)
/* ---------------------------- Windows ---------------------------------- */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <stdlib.h>
#include <windows.h>

typedef HANDLE Thread;
typedef CRITICAL_SECTION Mutex;

/* Heap record that carries the body and its argument to the new thread;
 * freed exactly once, by the thread or by thread_create when it fails. */
struct ThreadStart {
    ThreadBody fn;
    void *arg;
};

static DWORD WINAPI thread_entry(LPVOID param)
{
    ThreadStart *start = (ThreadStart *)param;
    ThreadBody fn = start->fn;
    void *arg = start->arg;
    free(start);
    fn(arg);
    return 0;
}

static inline int32_t thread_create(Thread *slot, ThreadBody body, void *arg)
{
    ThreadStart *start = (ThreadStart *)malloc(sizeof *start);
    if (start == NULL) return 1;
    start->fn = body;
    start->arg = arg;
    *slot = CreateThread(NULL, 0, thread_entry, start, 0, NULL);
    if (*slot == NULL) {
        free(start);
        return 1;
    }
    return 0;
}

static inline void thread_join(Thread t)
{
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
}

static inline int32_t mutex_init(Mutex *m)
{
    InitializeCriticalSection(m);
    return 0;
}
static inline void mutex_lock(Mutex *m) { EnterCriticalSection(m); }
static inline void mutex_unlock(Mutex *m) { LeaveCriticalSection(m); }
static inline void mutex_destroy(Mutex *m) { DeleteCriticalSection(m); }
static inline void thread_yield(void) { SwitchToThread(); }

#else
/* ----------------------------- POSIX ----------------------------------- */
#include <pthread.h> /* and sched_yield, through sched.h */

typedef pthread_t Thread;
typedef pthread_mutex_t Mutex;

static inline int32_t thread_create(Thread *slot, ThreadBody body, void *arg)
{
    return (int32_t)pthread_create(slot, NULL, body, arg);
}
static inline void thread_join(Thread t) { pthread_join(t, NULL); }
static inline int32_t mutex_init(Mutex *m) { return (int32_t)pthread_mutex_init(m, NULL); }
static inline void mutex_lock(Mutex *m) { pthread_mutex_lock(m); }
static inline void mutex_unlock(Mutex *m) { pthread_mutex_unlock(m); }
static inline void mutex_destroy(Mutex *m) { pthread_mutex_destroy(m); }
static inline void thread_yield(void) { sched_yield(); }

#endif

/* ---------------------- processors this process may use ----------------- */

/* A freestanding compile (the headers' check for a platform whose system
 * headers are not installed) has no system to ask. */
#if defined(__linux__) && __STDC_HOSTED__
#define VORN_CPU_LINUX 1
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#else
#define VORN_CPU_LINUX 0
#endif
#if !defined(_WIN32) && __STDC_HOSTED__
#include <unistd.h>
#endif

#if VORN_CPU_LINUX
/* Room for one line of /proc/self/mountinfo or /proc/self/cgroup and for a
 * path; longer ones are not ours to read (they are skipped). */
enum { CPU_LINE_BYTES = 4096 };

/* Copies a mountinfo field, undoing its octal escapes (\040 for a blank). */
static inline void mountinfo_unescape(const char *src, size_t n, char *dst, size_t room)
{
    size_t o = 0;
    for (size_t i = 0; i < n && o + 1 < room; ++i) {
        if (src[i] == '\\' && i + 3 < n && src[i + 1] >= '0' && src[i + 1] <= '3' &&
            src[i + 2] >= '0' && src[i + 2] <= '7' && src[i + 3] >= '0' && src[i + 3] <= '7') {
            dst[o++] =
                (char)((src[i + 1] - '0') * 64 + (src[i + 2] - '0') * 8 + (src[i + 3] - '0'));
            i += 3;
        } else {
            dst[o++] = src[i];
        }
    }
    dst[o] = '\0';
}

/* Whether the comma-separated list (n bytes) holds the word. */
static inline int32_t list_has(const char *list, size_t n, const char *word)
{
    const size_t w = strlen(word);
    size_t i = 0;
    while (i < n) {
        size_t j = i;
        while (j < n && list[j] != ',') ++j;
        if (j - i == w && memcmp(list + i, word, w) == 0) return 1;
        i = j + 1;
    }
    return 0;
}

/* The first whole number of a small file, or -1 (also for "max"); *second
 * gets the second number when asked for (cgroup v2's "quota period"). */
static inline int64_t read_numbers(const char *path, int64_t *second)
{
    FILE *f = fopen(path, "r");
    if (f == NULL) return -1;
    char text[128];
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    char *end;
    const long long a = strtoll(text, &end, 10);
    if (end == text) return -1;
    if (second != NULL) {
        char *end2;
        const long long b = strtoll(end, &end2, 10);
        *second = end2 == end ? -1 : (int64_t)b;
    }
    return (int64_t)a;
}

/* The processors a cgroup CPU quota allows this process, rounded up: the
 * tightest quota of its cgroup and every cgroup above it, under cgroup v2
 * (cpu.max) or v1 (cpu.cfs_quota_us over cpu.cfs_period_us). 0 when no
 * quota is set or none can be read. The two files are /proc/self/cgroup and
 * /proc/self/mountinfo, given so that a test can hand others in. */
static inline int64_t cgroup_cpu_limit(const char *cgroup_file, const char *mountinfo_file)
{
    char line[CPU_LINE_BYTES];
    /* The mounts: cgroup2's, and cgroup v1's that carries the cpu controller. */
    char v2_mount[CPU_LINE_BYTES] = "", v2_root[CPU_LINE_BYTES] = "";
    char v1_mount[CPU_LINE_BYTES] = "", v1_root[CPU_LINE_BYTES] = "";
    FILE *f = fopen(mountinfo_file, "r");
    if (f == NULL) return 0;
    while (fgets(line, sizeof line, f) != NULL) {
        /* id parent major:minor root mountpoint options [optional...] - type source super */
        const char *field[6];
        size_t len[6];
        const char *p = line;
        int32_t k = 0;
        for (; k < 5; ++k) {
            while (*p == ' ') ++p;
            field[k] = p;
            while (*p != ' ' && *p != '\0' && *p != '\n') ++p;
            len[k] = (size_t)(p - field[k]);
        }
        const char *dash = strstr(p, " - ");
        if (dash == NULL) continue;
        const char *type = dash + 3;
        size_t type_len = strcspn(type, " \n");
        const char *super = type + type_len;
        while (*super == ' ') ++super;
        super += strcspn(super, " \n"); /* the source */
        while (*super == ' ') ++super;
        const size_t super_len = strcspn(super, " \n");
        if (type_len == 7 && memcmp(type, "cgroup2", 7) == 0 && v2_mount[0] == '\0') {
            mountinfo_unescape(field[4], len[4], v2_mount, sizeof v2_mount);
            mountinfo_unescape(field[3], len[3], v2_root, sizeof v2_root);
        } else if (type_len == 6 && memcmp(type, "cgroup", 6) == 0 && v1_mount[0] == '\0' &&
                   list_has(super, super_len, "cpu")) {
            mountinfo_unescape(field[4], len[4], v1_mount, sizeof v1_mount);
            mountinfo_unescape(field[3], len[3], v1_root, sizeof v1_root);
        }
    }
    fclose(f);
    f = fopen(cgroup_file, "r");
    if (f == NULL) return 0;
    int64_t best = 0;
    while (fgets(line, sizeof line, f) != NULL) {
        /* hierarchy-id:controllers:path */
        char *c1 = strchr(line, ':');
        char *c2 = c1 != NULL ? strchr(c1 + 1, ':') : NULL;
        if (c2 == NULL) continue;
        char *path = c2 + 1;
        path[strcspn(path, "\n")] = '\0';
        const int32_t v2 = c2 == c1 + 1 && strncmp(line, "0:", 2) == 0;
        const int32_t v1 = !v2 && list_has(c1 + 1, (size_t)(c2 - c1 - 1), "cpu");
        const char *mount = v2 ? v2_mount : v1 ? v1_mount : "";
        const char *root = v2 ? v2_root : v1_root;
        if (mount[0] == '\0') continue;
        /* The cgroup's folder: its path below the mount's root, under the mount. */
        const size_t root_len = strcmp(root, "/") == 0 ? 0 : strlen(root);
        if (root_len > 0 && strncmp(path, root, root_len) != 0) continue;
        char dir[CPU_LINE_BYTES];
        const int n = snprintf(dir, sizeof dir, "%s%s", mount, path + root_len);
        if (n < 0 || (size_t)n >= sizeof dir) continue;
        size_t dir_len = strlen(dir);
        while (dir_len > 1 && dir[dir_len - 1] == '/') dir[--dir_len] = '\0';
        const size_t mount_len = strlen(mount);
        /* From the cgroup up to the mount, the tightest quota. */
        for (;;) {
            char file[CPU_LINE_BYTES + 32];
            int64_t quota = -1, period = -1;
            if (v2) {
                snprintf(file, sizeof file, "%s/cpu.max", dir);
                quota = read_numbers(file, &period);
            } else {
                snprintf(file, sizeof file, "%s/cpu.cfs_quota_us", dir);
                quota = read_numbers(file, NULL);
                snprintf(file, sizeof file, "%s/cpu.cfs_period_us", dir);
                period = read_numbers(file, NULL);
            }
            if (quota > 0 && period > 0) {
                const int64_t cpus = (quota + period - 1) / period;
                if (best == 0 || cpus < best) best = cpus;
            }
            if (dir_len <= mount_len) break;
            char *slash = strrchr(dir, '/');
            if (slash == NULL || (size_t)(slash - dir) < mount_len) break;
            dir_len = (size_t)(slash - dir);
            if (dir_len < mount_len) break;
            dir[dir_len] = '\0';
        }
    }
    fclose(f);
    return best;
}
#endif

/* The processors this process may run on, at least 1: those of its
 * affinity mask, and no more than a cgroup CPU quota allows where one is
 * set (a SLURM task, a container); where the system has neither, the
 * online processors. Every default worker count is this. */
static inline int32_t process_processors(void)
{
    int64_t n = 0;
#if defined(_WIN32)
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
        for (; process_mask != 0; process_mask &= process_mask - 1) ++n;
    if (n < 1) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        n = (int64_t)info.dwNumberOfProcessors;
    }
#elif VORN_CPU_LINUX
    {
        /* Masks larger than the default set, for machines of more processors. */
        for (int32_t cpus = 1024; cpus <= (1 << 20) && n == 0; cpus *= 2) {
            cpu_set_t *set = CPU_ALLOC((size_t)cpus);
            if (set == NULL) break;
            const size_t bytes = CPU_ALLOC_SIZE((size_t)cpus);
            CPU_ZERO_S(bytes, set);
            if (sched_getaffinity(0, bytes, set) == 0) n = CPU_COUNT_S(bytes, set);
            CPU_FREE(set);
            if (n == 0 && errno != EINVAL) break;
        }
        const int64_t quota = cgroup_cpu_limit("/proc/self/cgroup", "/proc/self/mountinfo");
        if (n < 1) n = (int64_t)sysconf(_SC_NPROCESSORS_ONLN);
        if (quota > 0 && quota < n) n = quota;
    }
#elif __STDC_HOSTED__
    n = (int64_t)sysconf(_SC_NPROCESSORS_ONLN);
#endif
    return n < 1 ? 1 : n > INT32_MAX ? INT32_MAX : (int32_t)n;
}

/* The macOS arm64 builds differ in a few thread-pool behaviours (worker
 * count rule, a failed lock, the worker's name). Tests may force them on
 * another platform by defining VORN_APPLE_ARM64=1. */
#ifndef VORN_APPLE_ARM64
#if defined(__APPLE__) && defined(__aarch64__)
#define VORN_APPLE_ARM64 1
#else
#define VORN_APPLE_ARM64 0
#endif
#endif

/* Most worker threads one call may start. */
enum { MAX_WORKERS = 256 };

/* Claims the next unit from a counter shared under a lock; returns the
 * unit number, or `units` and above when none is left. The counter is
 * advanced only while units remain, so it can never wrap past INT32_MAX. */
static inline int32_t claim_unit(Mutex *lock, int32_t *counter, int32_t units)
{
    mutex_lock(lock);
    const int32_t k = *counter;
    if (k < units) *counter = k + 1;
    mutex_unlock(lock);
    return k;
}

/* Starts body on the records base + i * stride, i = first .. count - 1,
 * until a thread cannot be started; returns the first i that did not
 * start (count when all did). The caller joins threads first .. that - 1
 * and does the missing ones' share of the work itself. */
static inline int32_t start_threads(Thread *threads, int32_t first, int32_t count, ThreadBody body,
                                    char *base, size_t stride)
{
    int32_t i = first;
    while (i < count && thread_create(&threads[i], body, base + (size_t)i * stride) == 0) ++i;
    return i;
}

/* A piece of work that runs on a thread of its own when one can be
 * started, and otherwise on the calling thread when the caller finishes
 * it. Either way the body runs exactly once on its argument, so no result
 * depends on threads starting. */
struct Task {
    Thread thread;
    ThreadBody body;
    void *arg;
    int32_t started;
};

/* Starts body(arg) on a new thread; returns whether it started. */
static inline int32_t task_start(Task *task, ThreadBody body, void *arg)
{
    task->body = body;
    task->arg = arg;
    task->started = thread_create(&task->thread, body, arg) == 0;
    return task->started;
}

/* Waits for a started task, or runs one that could not start here. */
static inline void task_finish(Task *task)
{
    if (task->started)
        thread_join(task->thread);
    else
        task->body(task->arg);
}

/* Runs `count` workers of body on records base + i * stride (stride 0: all
 * share one record, which none of them may write; otherwise each run has a
 * record of its own). Threads are started until one cannot be; the worker
 * that failed to start then runs on the calling thread, before the joins,
 * so it takes the units the missing threads would have taken: the body
 * takes units from the shared counter until none is left, so every unit is
 * processed whatever number of threads started. */
static inline void run_pool(Task *tasks, int32_t count, ThreadBody body, char *base, size_t stride)
{
    int32_t started = 0;
    while (started < count && task_start(&tasks[started], body, base + (size_t)started * stride))
        ++started;
    if (started < count) task_finish(&tasks[started]);
    for (int32_t i = 0; i < started; ++i) task_finish(&tasks[i]);
}

#endif
