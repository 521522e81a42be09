/*
 * study_run: the observed maps on the calling thread, then a pool that
 * claims rearrangements from one counter under one mutex. Each worker has
 * its own Workspace, maps and per-element counts; it writes its maxima
 * into the rows of the rearrangements it claimed, and its counts are summed
 * after the joins (integers, so the order does not matter). The calling
 * thread is always one of the workers and the only one that reports
 * progress.
 *
 * One element's t for one rearrangement (perm, signs), in double and in a
 * fixed order of operations (source rows ascending), narrowed once:
 *   e   = y - Qz (Qz' y)                       nuisance residuals
 *   ee  = sum_j e_j^2                          the same for every rearrangement
 *   num = sum_j a[pos(j)] s_j e_j              pos(j): where row j goes
 *   pr_q = sum_j Q[pos(j), q] s_j e_j
 *   res = ee - sum_q pr_q^2
 *   t   = num / sqrt(res / (N - rank) * cvc),  0 where res <= 1e-12 ee
 * Rows go to positions through weights made once per rearrangement, so the
 * data are read in their own order, a block of elements at a time.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>

#include "study.h"
#include "threads.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

enum { BLOCK = 64 };

struct Worker {
    const StudyPlan *plan;
    int64_t *next; /* next rearrangement number, under lock */
    Mutex *lock;
    const float *observed_tfce; /* V x K */
    double *null_tfce, *null_t;
    int32_t *counts; /* V x K, this worker's */
    int32_t ok;
    /* scratch, one block */
    void *block;
    Workspace ws;
    float *tmap, *tfce;
    int32_t *perm, *labels;
    double *signs, *wa, *wq, *e, *g, *pr, *ee, *num;
};

static void worker_free(Worker *w)
{
    free(w->block);
    w->block = NULL;
    ws_free(&w->ws);
}

static int32_t worker_alloc(Worker *w)
{
    const StudyPlan *p = w->plan;
    const size_t V = (size_t)p->V, N = (size_t)p->N, K = (size_t)p->K, r = (size_t)p->rank;
    size_t rz = 0;
    for (int32_t k = 0; k < p->K; ++k) rz = std::max(rz, (size_t)p->contrasts[k].rz);
    const size_t doubles = N + N + N * r + N * BLOCK + rz * BLOCK + r * BLOCK + 2 * BLOCK;
    const size_t ints = N + N + (size_t)p->n_groups + V * K;
    const size_t bytes = doubles * 8 + ints * 4 + 2 * V * 4 + 64;
    memset(&w->ws, 0, sizeof w->ws);
    w->block = malloc(bytes);
    if (w->block == NULL || !ws_alloc(&w->ws, p->V)) {
        worker_free(w);
        return 0;
    }
    double *d = (double *)w->block;
    w->signs = d;
    d += N;
    w->wa = d;
    d += N;
    w->wq = d;
    d += N * r;
    w->e = d;
    d += N * BLOCK;
    w->g = d;
    d += rz * BLOCK;
    w->pr = d;
    d += r * BLOCK;
    w->ee = d;
    d += BLOCK;
    w->num = d;
    d += BLOCK;
    float *f = (float *)d;
    w->tmap = f;
    f += V;
    w->tfce = f;
    f += V;
    int32_t *i = (int32_t *)f;
    w->perm = i;
    i += N;
    w->labels = i;
    i += N + (size_t)p->n_groups;
    w->counts = i;
    memset(w->counts, 0, V * K * sizeof(int32_t));
    return 1;
}

/* t of the elements v0 .. v0 + nb - 1 for contrast k. */
template <typename T>
static void t_block(const Worker *w, const T *y, const StudyContrast *ct, int32_t v0, int32_t nb,
                    float *out)
{
    const StudyPlan *p = w->plan;
    const int32_t N = p->N, V = p->V, r = p->rank, rz = ct->rz;
    double *e = w->e, *g = w->g, *pr = w->pr, *ee = w->ee, *num = w->num;
    for (int32_t j = 0; j < N; ++j) {
        const T *col = y + (size_t)V * j + v0;
        double *ej = e + (size_t)BLOCK * j;
        for (int32_t b = 0; b < nb; ++b) ej[b] = (double)col[b];
    }
    if (rz > 0) {
        for (int32_t q = 0; q < rz * BLOCK; ++q) g[q] = 0.0;
        for (int32_t j = 0; j < N; ++j) {
            const double *ej = e + (size_t)BLOCK * j;
            for (int32_t q = 0; q < rz; ++q) {
                const double z = ct->qz[j + (size_t)N * q];
                double *gq = g + (size_t)BLOCK * q;
                for (int32_t b = 0; b < nb; ++b) gq[b] += z * ej[b];
            }
        }
        for (int32_t j = 0; j < N; ++j) {
            double *ej = e + (size_t)BLOCK * j;
            double fit[BLOCK];
            for (int32_t b = 0; b < nb; ++b) fit[b] = 0.0;
            for (int32_t q = 0; q < rz; ++q) {
                const double z = ct->qz[j + (size_t)N * q];
                const double *gq = g + (size_t)BLOCK * q;
                for (int32_t b = 0; b < nb; ++b) fit[b] += z * gq[b];
            }
            for (int32_t b = 0; b < nb; ++b) ej[b] -= fit[b];
        }
    }
    for (int32_t b = 0; b < nb; ++b) {
        ee[b] = 0.0;
        num[b] = 0.0;
    }
    for (int32_t q = 0; q < r * BLOCK; ++q) pr[q] = 0.0;
    for (int32_t j = 0; j < N; ++j) {
        const double *ej = e + (size_t)BLOCK * j;
        const double a = w->wa[j];
        for (int32_t b = 0; b < nb; ++b) {
            ee[b] += ej[b] * ej[b];
            num[b] += a * ej[b];
        }
        for (int32_t q = 0; q < r; ++q) {
            const double c = w->wq[j + (size_t)N * q];
            double *prq = pr + (size_t)BLOCK * q;
            for (int32_t b = 0; b < nb; ++b) prq[b] += c * ej[b];
        }
    }
    const double scale = ct->cvc / (double)(N - r);
    for (int32_t b = 0; b < nb; ++b) {
        double res = ee[b];
        for (int32_t q = 0; q < r; ++q)
            res -= pr[b + (size_t)BLOCK * q] * pr[b + (size_t)BLOCK * q];
        double t = 0.0;
        if (res > 1e-12 * ee[b]) t = num[b] / sqrt(res * scale);
        out[b] = (float)t;
    }
}

/* Weights of rearrangement (perm, signs) for contrast k: source row j goes
 * to position pos with perm[pos] = j. */
static void weights(Worker *w, const StudyContrast *ct)
{
    const StudyPlan *p = w->plan;
    const int32_t N = p->N, r = p->rank;
    for (int32_t pos = 0; pos < N; ++pos) {
        const int32_t j = w->perm[pos];
        const double s = w->signs[j];
        w->wa[j] = ct->a[pos] * s;
        for (int32_t q = 0; q < r; ++q) w->wq[j + (size_t)N * q] = p->q[pos + (size_t)N * q] * s;
    }
}

static inline float oriented(float x, int32_t tail)
{
    return tail == 0 ? fabsf(x) : (tail > 0 ? x : -x);
}

/* The t-map and TFCE map of rearrangement k, contrast c, into tmap and tfce
 * (the worker's weights already made). */
static void maps(Worker *w, int32_t c, float *tmap, float *tfce)
{
    const StudyPlan *p = w->plan;
    const StudyInput *in = p->in;
    const int32_t V = p->V;
    const StudyContrast *ct = &p->contrasts[c];
    weights(w, ct);
    for (int32_t v0 = 0; v0 < V; v0 += BLOCK) {
        const int32_t nb = V - v0 < BLOCK ? V - v0 : BLOCK;
        int32_t any = 0;
        for (int32_t b = 0; b < nb; ++b) any |= p->mask[v0 + b];
        if (!any) {
            for (int32_t b = 0; b < nb; ++b) tmap[v0 + b] = 0.0f;
            continue;
        }
        if (in->y_single != NULL)
            t_block(w, in->y_single, ct, v0, nb, tmap + v0);
        else
            t_block(w, in->y_double, ct, v0, nb, tmap + v0);
        for (int32_t b = 0; b < nb; ++b)
            if (!p->mask[v0 + b] || !isfinite(tmap[v0 + b])) tmap[v0 + b] = 0.0f;
    }
    memset(tfce, 0, (size_t)V * sizeof(float));
    if (p->tail >= 0) maxtree_pass(&w->ws, tmap, tfce, &p->nbhd, p->E, p->H, 1.0);
    if (p->tail <= 0) {
        negate_map(tmap, w->ws.neg_values, V);
        maxtree_pass(&w->ws, w->ws.neg_values, tfce, &p->nbhd, p->E, p->H, -1.0);
    }
}

/* Oriented maximum over the mask (0 for an empty mask). */
static double map_max(const StudyPlan *p, const float *x)
{
    float m = -INFINITY;
    for (int32_t v = 0; v < p->V; ++v)
        if (p->mask[v]) m = std::max(m, oriented(x[v], p->tail));
    return m == -INFINITY ? 0.0 : (double)m;
}

static void rearrangement(Worker *w, int64_t k)
{
    const StudyPlan *p = w->plan;
    const int32_t V = p->V;
    study_rearrangement(p, k, w->perm, w->signs, w->labels);
    const int64_t row = k - p->first;
    for (int32_t c = 0; c < p->K; ++c) {
        maps(w, c, w->tmap, w->tfce);
        w->null_t[row + p->rows * c] = map_max(p, w->tmap);
        w->null_tfce[row + p->rows * c] = map_max(p, w->tfce);
        const float *obs = w->observed_tfce + (size_t)V * c;
        int32_t *cnt = w->counts + (size_t)V * c;
        for (int32_t v = 0; v < V; ++v)
            cnt[v] += oriented(w->tfce[v], p->tail) >= oriented(obs[v], p->tail);
    }
}

static void *worker_body(void *arg)
{
    Worker *w = (Worker *)arg;
    if (w->block == NULL && !worker_alloc(w)) {
        w->ok = 0;
        return NULL;
    }
    for (;;) {
        mutex_lock(w->lock);
        const int64_t k = *w->next;
        if (k <= w->plan->last) *w->next = k + 1;
        mutex_unlock(w->lock);
        if (k > w->plan->last) break;
        rearrangement(w, k);
    }
    return NULL;
}

/* The calling thread's run: the same loop, with the progress line between
 * its rearrangements. */
static void caller_body(Worker *w)
{
    const StudyPlan *p = w->plan;
    const auto start = std::chrono::steady_clock::now();
    double last_report = 0.0;
    for (;;) {
        mutex_lock(w->lock);
        const int64_t k = *w->next;
        if (k <= p->last) *w->next = k + 1;
        mutex_unlock(w->lock);
        if (k > p->last) break;
        rearrangement(w, k);
        if (p->progress != NULL) {
            const double el =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (el >= 5.0 && el - last_report >= 5.0) {
                last_report = el;
                mutex_lock(w->lock);
                const int64_t claimed = *w->next - p->first;
                mutex_unlock(w->lock);
                p->progress(p->progress_context, claimed, p->rows, el);
            }
        }
    }
}

/* Cores the process may use; at least 1. */
static int32_t study_cores(void)
{
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const long n = (long)info.dwNumberOfProcessors;
#else
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
#endif
    return n < 1 ? 1 : (n > MAX_WORKERS ? MAX_WORKERS : (int32_t)n);
}

int32_t study_run(const StudyPlan *p, const StudyResult *res, char *message)
{
    const int32_t V = p->V, K = p->K;
    const size_t VK = (size_t)V * K;
    int32_t W = p->n_threads > 0 ? p->n_threads : study_cores();
    if (W < 1) W = 1;
    if (W > MAX_WORKERS) W = MAX_WORKERS;
    if ((int64_t)W > p->rows) W = (int32_t)p->rows;
    if (W < 1) W = 1;

    Worker *workers = (Worker *)calloc((size_t)W, sizeof(Worker));
    if (workers == NULL) {
        snprintf(message, STUDY_MESSAGE_BYTES, "Memory allocation error.");
        return STUDY_NO_MEMORY;
    }
    int64_t next = p->first;
    Mutex lock;
    for (int32_t i = 0; i < W; ++i) {
        workers[i].plan = p;
        workers[i].next = &next;
        workers[i].lock = &lock;
        workers[i].observed_tfce = res->tfce;
        workers[i].null_tfce = res->null_tfce;
        workers[i].null_t = res->null_t;
        workers[i].ok = 1;
    }
    /* The calling thread's worker, and the observed maps with it. */
    if (!worker_alloc(&workers[0])) {
        free(workers);
        snprintf(message, STUDY_MESSAGE_BYTES, "Memory allocation error.");
        return STUDY_NO_MEMORY;
    }
    study_rearrangement(p, 1, workers[0].perm, workers[0].signs, workers[0].labels);
    for (int32_t c = 0; c < K; ++c)
        maps(&workers[0], c, res->t + (size_t)V * c, res->tfce + (size_t)V * c);
    if (mutex_init(&lock) != 0) {
        worker_free(&workers[0]);
        free(workers);
        snprintf(message, STUDY_MESSAGE_BYTES, "Mutex init failed.");
        return STUDY_MUTEX;
    }
    Thread *threads = (Thread *)calloc((size_t)W, sizeof(Thread));
    int32_t started = 1;
    if (threads != NULL)
        while (started < W && thread_create(&threads[started], worker_body, &workers[started]) == 0)
            ++started;
    caller_body(&workers[0]);
    for (int32_t i = 1; i < started; ++i) thread_join(threads[i]);
    free(threads);
    mutex_destroy(&lock);

    int32_t ok = 1;
    for (size_t i = 0; i < VK; ++i) res->counts[i] = 0.0;
    for (int32_t i = 0; i < W; ++i) {
        if (i < started) ok &= workers[i].ok;
        if (workers[i].block != NULL)
            for (size_t j = 0; j < VK; ++j) res->counts[j] += (double)workers[i].counts[j];
        worker_free(&workers[i]);
    }
    free(workers);
    if (!ok) {
        snprintf(message, STUDY_MESSAGE_BYTES, "Memory allocation error in worker thread.");
        return STUDY_WORKER_MEMORY;
    }
    for (int32_t v = 0; v < V; ++v) res->mask[v] = p->mask[v];
    study_pvalues(V, K, p->rows, p->tail, res);
    return STUDY_OK;
}

/* p-values, the one function behind a call and a merge. */
int32_t study_pvalues(int32_t V, int32_t K, int64_t rows, int32_t tail, const StudyResult *res)
{
    double *sorted = (double *)malloc(((size_t)rows + 1) * sizeof(double));
    if (sorted == NULL) return STUDY_NO_MEMORY;
    const double n = (double)rows;
    for (int32_t c = 0; c < K; ++c) {
        for (int32_t pass = 0; pass < 2; ++pass) {
            const double *null = (pass == 0 ? res->null_tfce : res->null_t) + (size_t)rows * c;
            const float *obs = (pass == 0 ? res->tfce : res->t) + (size_t)V * c;
            double *pv = (pass == 0 ? res->p_fwe : res->p_fwe_t) + (size_t)V * c;
            memcpy(sorted, null, (size_t)rows * sizeof(double));
            std::sort(sorted, sorted + rows);
            for (int32_t v = 0; v < V; ++v) {
                if (!res->mask[v]) {
                    pv[v] = 1.0;
                    continue;
                }
                const double x = (double)oriented(obs[v], tail);
                /* rows whose maximum is at least x */
                const double *at = std::lower_bound(sorted, sorted + rows, x);
                pv[v] = (double)(sorted + rows - at) / n;
            }
        }
        const double *cnt = res->counts + (size_t)V * c;
        double *pu = res->p_unc + (size_t)V * c;
        for (int32_t v = 0; v < V; ++v) pu[v] = res->mask[v] ? cnt[v] / n : 1.0;
    }
    free(sorted);
    return STUDY_OK;
}
