/*
 * The thread and lock layer: six operations over a POSIX and a Windows
 * back-end, chosen when the module is built. Threads live only inside one
 * call of mexFunction; a thread that cannot be started is never an error,
 * the caller does its share of the work itself.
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

#else
/* ----------------------------- POSIX ----------------------------------- */
#include <pthread.h>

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

#endif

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
