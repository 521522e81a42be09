/*
 * study_run: a pool that takes the rearrangements in batches, their tasks
 * handed out under one mutex: the statistic maps of a batch are made by
 * every worker over a part of the masked elements (so that the data are
 * read once a batch), then each map is a task of its own, its TFCE, maxima
 * and counts; the observed maps are the first of the first batch, and the
 * workers wait for them only where they count against them. Each worker
 * has its own Workspace, map and per-element counts; it writes its maxima
 * into the rows of the rearrangements it passed, and its counts are summed
 * after the joins (integers, so the order does not matter). The calling
 * thread is always one of the workers and the only one that reports
 * progress and asks the host's poll.
 *
 * The null is Freedman and Lane's (1983, "A nonstochastic interpretation
 * of reported significance levels"): the residuals of the model under the
 * null hypothesis are rearranged, as in Winkler, Ridgway, Webster, Smith,
 * Nichols 2014 (NeuroImage 92:381-397); each map is enhanced by TFCE
 * (Smith and Nichols 2009) and its maximum builds the family-wise null.
 *
 * One element's t for one rearrangement (perm, signs), in double and in a
 * fixed order of operations (source rows ascending), narrowed once:
 *   e    = y - Qz (Qz' y)                 nuisance residuals
 *   ee   = sum_j e_j^2                    the same for every rearrangement
 *   pr_q = sum_j Q[pos(j), q] s_j e_j     pos(j): where row j goes
 *   num  = sum_q alpha_q pr_q             alpha = Q'a, since a = Q alpha
 *   res  = ee - sum_q pr_q^2
 *   t    = num / sqrt(res / (N - rank) * cvc),  0 where res <= 1e-12 ee
 * and an F-test's F = sum_i (u_i' pr)^2 / (s res / (N - rank)) with u the
 * orthonormal basis of its space in Q; variance groups take the weighted
 * fit of each element instead (vg_block). Each test has its own nuisance
 * and so its own e. Rows go to positions through weights made once per rearrangement, so the
 * data are read in their own order, a block of masked elements at a time,
 * and each block serves every rearrangement of the batch while it is in
 * cache. A t-map depends only on its rearrangement number, whatever the
 * batch, the worker or the thread count.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>

#include "clusters.h"
#include "cpu.h"
#include "packed.h"
#include "study.h"
#include "study_internal.h"
#include "threads.h"

enum {
    BLOCK = 64,     /* masked elements per block */
    MAX_CLAIM = 32, /* rearrangements per worker in a batch, and per kernel call */
    /* ... and fewer where a batch's statistic maps would take more than
     * this per worker (bytes), so that a large mask's workers stay near a
     * Workspace each */
    CLAIM_MAP_BYTES = 32 << 20,
    CHUNKS_PER_WORKER = 8, /* a batch's statistic is shared out in this many parts a worker */
    PREFETCH_BLOCKS = 3    /* how far ahead the data are asked for */
};

#if defined(__GNUC__) || defined(__clang__)
#define STUDY_INLINE __attribute__((always_inline)) inline
#else
#define STUDY_INLINE inline
#endif

/* Read-only for the workers: the masked elements, the observed TFCE
 * oriented by each test's tail and alpha = Q'a per contrast (what the
 * variance groups weigh with is the plan's), and the maps' geometry.
 *
 * The workers' maps are the elements their passes can meet: on a grid the
 * packed grid of the mask (engine/packed.h), whose windows hold the mask
 * and its neighbours only, so that a worker's Workspace and maps take
 * memory in proportion to the mask, not to the grid (a 1 mm grid has four
 * times the voxels of its brain mask); a mesh or graph as it is. */
struct Shared {
    const StudyPlan *plan;
    int32_t n_masked;
    int32_t *idx;           /* masked element numbers, ascending */
    int32_t *rows;          /* n_masked: each one's row of Y (idx itself for a whole Y) */
    Neighbourhood nbhd;     /* the workers' maps' */
    int32_t n_map;          /* elements of a worker's map */
    int32_t *pos;           /* n_masked: where each masked element lies in a map */
    int32_t *packed;        /* a grid's packed arrays, in one allocation (or null) */
    int32_t max_claim;      /* rearrangements per worker in a batch */
    int32_t slots;          /* maps a batch holds: workers x max_claim */
    int32_t n_chunks;       /* parts of a batch's statistic, each a run of blocks */
    int32_t chunk_blocks;   /* blocks a part */
    float *obs;             /* n_masked x T */
    float *obs_stat;        /* n_masked x T: the observed statistic, oriented */
    double *alpha;          /* rank x K */
    int32_t wide;           /* the kernel's form, on wide_level's scale */
    const StudyResult *res; /* where the observed maps go */
    ClusterWorkspace *ocw;  /* the observed clusters' scratch (with cluster inference) */
    void *oscratch;
    /* The batch's rearrangements, weights and statistic maps, each part
     * written by one task at a time under the pool's order (Pool). */
    int32_t *perm;     /* slots x N */
    double *signs;     /* slots x N */
    double *wts;       /* slots x rank x N, in whole groups of four rows, zero past them */
    float *maps;       /* slots x n_masked: the batch's maps, masked elements only */
    void *batch_block; /* the four, in one allocation */
};

/* A batch: consecutive rearrangements of one test whose statistic maps
 * are made together, every worker taking a part of the elements, so that
 * the data are read once for the whole batch, not once per worker; its
 * maps are then handed out one a task. Slot 0 of the first batch holds
 * rearrangement 1, whose maps are the observed ones (and, when the run
 * starts past it, only those: `extra`). */
struct Batch {
    int64_t k0;   /* its first rearrangement (after slot 0 where extra) */
    int32_t test; /* its test */
    int32_t R;    /* its maps */
    int32_t extra;
    int32_t made; /* its rearrangements and weights: 0 to make, 1 being made, 2 made */
    int32_t chunk_next, chunk_done, map_next, map_copied;
};

/* The pool's state, under its lock: the batch whose maps are being handed
 * out and the one after it, whose statistic may begin once every map of
 * the first has been copied out of its slot. */
struct Pool {
    Batch cur, nxt;
    int32_t has_nxt;
    int64_t next;            /* the first rearrangement in no batch yet */
    int64_t handed;          /* maps of the null handed out, all tests */
    int32_t stop;            /* set when the host's poll asks */
    int32_t observed_left;   /* tests whose observed maps are not yet in place */
    uint8_t *observed_ready; /* T */
};

struct Worker {
    const Shared *sh;
    Pool *pool; /* under lock */
    Mutex *lock;
    double *null_tfce, *null_t, *null_f_tfce, *null_f;
    /* each rearrangement's largest cluster extent and mass (or null) */
    double *null_ce, *null_cm, *null_f_ce, *null_f_cm;
    ClusterWorkspace cw;   /* with cluster inference */
    int32_t seen_observed; /* every test's observed maps were in place */
    int32_t ok;
    /* With plan->times: this worker's seconds in each part, its waits for
     * a task, the observed maps it made, and when it finished its last
     * task. */
    double t_statistic, t_passes, t_counts, t_wait, t_observed, t_done;
    void *block;
    Workspace ws;
    float *tmap; /* n_map: one t-map at a time, 0 outside the mask */
    float *tfce;
    int32_t *counts;      /* n_masked x T, this worker's */
    int32_t *counts_stat; /* n_masked x T: the same for the statistic */
    int32_t *labels;      /* the rearrangements' scratch */
    double *vgs;          /* the variance groups' scratch, per element */
    double *acc;          /* MAX_CLAIM x rank x BLOCK */
    double *e;            /* N x BLOCK */
    double *g;            /* rz x BLOCK */
    double *tblock;       /* MAX_CLAIM x BLOCK */
};

/* Doubles an element's variance-group statistics need: the rearranged
 * vector, Q'w, the weighted system and its factor, the weighted Q'Wy, and
 * per group its residual sum of squares. */
static size_t vg_scratch(size_t N, size_t r, size_t groups)
{
    return N + 4 * r * r + 6 * r + 2 * groups + 8;
}

static void worker_free(Worker *w)
{
    free(w->block);
    w->block = NULL;
    ws_free(&w->ws);
    cluster_ws_free(&w->cw);
}

static int32_t worker_alloc(Worker *w)
{
    const StudyPlan *p = w->sh->plan;
    const size_t V = (size_t)w->sh->n_map, N = (size_t)p->set.N, r = (size_t)p->rank;
    const size_t M = (size_t)w->sh->n_masked, T = (size_t)p->T;
    size_t rz = 0;
    for (int32_t k = 0; k < p->T; ++k) rz = std::max(rz, (size_t)p->tests[k].rz);
    const size_t rows = (MAX_CLAIM * r + 3) / 4 * 4; /* weight rows, in fours */
    const size_t vgs = p->set.n_vg > 1 ? vg_scratch(N, r, (size_t)p->set.n_vg) : 0;
    const size_t scratch = study_rearrangement_scratch(p);
    /* the parts, in the order they are taken from the block */
    const size_t n_double[5] = {rows * BLOCK, N * BLOCK, rz * BLOCK, MAX_CLAIM * BLOCK, vgs};
    const size_t n_float[2] = {V, V};
    const size_t n_int[3] = {scratch, M * T, M * T};
    size_t bytes = 0;
    for (size_t n : n_double) bytes += study_words<double>(n);
    for (size_t n : n_float) bytes += study_words<float>(n);
    for (size_t n : n_int) bytes += study_words<int32_t>(n);
    memset(&w->ws, 0, sizeof w->ws);
    w->block = malloc(bytes + 8); /* never 0 bytes, which may give null */
    memset(&w->cw, 0, sizeof w->cw);
    if (w->block == NULL || !ws_alloc(&w->ws, w->sh->n_map) ||
        (p->cluster_thr != NULL && !cluster_ws_alloc(&w->cw, w->sh->n_map))) {
        worker_free(w);
        return 0;
    }
    char *c = (char *)w->block;
    double **d[5] = {&w->acc, &w->e, &w->g, &w->tblock, &w->vgs};
    for (int32_t k = 0; k < 5; ++k) *d[k] = study_take<double>(&c, n_double[k]);
    float **f[2] = {&w->tmap, &w->tfce};
    for (int32_t k = 0; k < 2; ++k) *f[k] = study_take<float>(&c, n_float[k]);
    int32_t **i[3] = {&w->labels, &w->counts, &w->counts_stat};
    for (int32_t k = 0; k < 3; ++k) *i[k] = study_take<int32_t>(&c, n_int[k]);
    /* Outside the mask the t-map stays 0: only masked elements are ever
     * written. */
    memset(w->tmap, 0, V * sizeof(float));
    memset(w->counts, 0, M * T * sizeof(int32_t));
    memset(w->counts_stat, 0, M * T * sizeof(int32_t));
    return 1;
}

static inline void prefetch(const void *p)
{
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

/* ee[b] += e[b]^2 over a row of the block. */
static STUDY_INLINE void add_squares(double *__restrict ee, const double *__restrict e)
{
    for (int32_t b = 0; b < BLOCK; ++b) ee[b] += e[b] * e[b];
}

/* The block's data (and its nuisance residuals) into w->e, rows of BLOCK,
 * zero past nb, and into ee each element's sum of their squares (the same
 * for every rearrangement), j ascending, made in the last pass over them
 * while each row is in cache. */
template <typename T>
static STUDY_INLINE void load_block(const Worker *w, const T *y, const StudyTest *ct,
                                    const int32_t *ix, int32_t nb, double *ee)
{
    const StudyPlan *p = w->sh->plan;
    const int32_t N = p->set.N, rz = ct->rz;
    const size_t V = (size_t)p->in->M; /* Y's rows */
    double *e = w->e, *g = w->g;
    for (int32_t b = 0; b < BLOCK; ++b) ee[b] = 0.0;
    /* Each subject's values lie a whole map apart, more streams than the
     * hardware follows: the next block's lines are asked for while this
     * one is read. */
    const int32_t *next = ix + (size_t)PREFETCH_BLOCKS * BLOCK;
    const int32_t *end = w->sh->rows + w->sh->n_masked;
    const int32_t n_next = next >= end ? 0 : (end - next < BLOCK ? (int32_t)(end - next) : BLOCK);
    const int32_t line = (int32_t)(64 / sizeof(T));
    /* the block as runs of consecutive elements, each read as one stretch */
    int32_t run_start[BLOCK + 1];
    int32_t runs = 0;
    for (int32_t b = 0; b < nb; ++b)
        if (b == 0 || ix[b] != ix[b - 1] + 1) run_start[runs++] = b;
    run_start[runs] = nb;
    for (int32_t j = 0; j < N; ++j) {
        const T *col = y + V * j;
        double *ej = e + (size_t)BLOCK * j;
        for (int32_t u = 0; u < runs; ++u) {
            const T *src = col + ix[run_start[u]];
            double *dst = ej + run_start[u];
            const int32_t len = run_start[u + 1] - run_start[u];
            for (int32_t b = 0; b < len; ++b) dst[b] = (double)src[b];
        }
        for (int32_t b = nb; b < BLOCK; ++b) ej[b] = 0.0;
        if (rz == 0) add_squares(ee, ej);
        for (int32_t b = 0; b < n_next; b += line) prefetch(col + next[b]);
        if (n_next > 0) prefetch(col + next[n_next - 1]);
    }
    if (rz == 0) return;
    for (int32_t q = 0; q < rz * BLOCK; ++q) g[q] = 0.0;
    for (int32_t j = 0; j < N; ++j) {
        const double *ej = e + (size_t)BLOCK * j;
        for (int32_t q = 0; q < rz; ++q) {
            const double z = ct->qz[j + (size_t)N * q];
            double *gq = g + (size_t)BLOCK * q;
            for (int32_t b = 0; b < BLOCK; ++b) gq[b] += z * ej[b];
        }
    }
    for (int32_t j = 0; j < N; ++j) {
        double *ej = e + (size_t)BLOCK * j;
        double fit[BLOCK];
        for (int32_t b = 0; b < BLOCK; ++b) fit[b] = 0.0;
        for (int32_t q = 0; q < rz; ++q) {
            const double z = ct->qz[j + (size_t)N * q];
            const double *gq = g + (size_t)BLOCK * q;
            for (int32_t b = 0; b < BLOCK; ++b) fit[b] += z * gq[b];
        }
        for (int32_t b = 0; b < BLOCK; ++b) ej[b] -= fit[b];
        add_squares(ee, ej);
    }
}

/* Two, four and eight doubles, element-wise IEEE arithmetic: the lanes of
 * the baseline form (SSE2 on x86-64), of AVX2 and of AVX-512. */
typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));

/* For R rearrangements of the batch in one block: acc[u] = sum_j w[u][j] e[j]
 * over the R * rank weight rows u, then t of every element into t[rr]. */
struct BlockJob {
    double *acc;         /* R x rank x BLOCK */
    const double *wts;   /* R x rank x N */
    const double *e;     /* N x BLOCK */
    const double *ee;    /* BLOCK */
    const double *alpha; /* t: rank */
    const double *u;     /* F: rank x s, orthonormal */
    double scale;        /* t: cvc / dof; F: s / dof */
    int32_t R, rank, N;
    int32_t kind, s;
    double *t; /* R x BLOCK */
};

/* acc: G vectors of elements and four weight rows at a time, their sums
 * held in registers over all j (the weights have room for whole groups of
 * four rows, zero past R * rank); each sum still adds j in ascending order,
 * one rounded multiply and one rounded add per step, so every form and
 * every width gives the same bits. The group's data stay near the core
 * while the rows go by. */
template <typename Vec, int32_t G> static STUDY_INLINE void block_sums(const BlockJob *job)
{
    constexpr int32_t L = (int32_t)(sizeof(Vec) / sizeof(double)), STEP = L * G;
    static_assert(BLOCK % STEP == 0, "a block is whole groups of elements");
    double *__restrict acc = job->acc;
    const double *__restrict wts = job->wts;
    const int32_t N = job->N, nu = job->R * job->rank;
    for (int32_t b0 = 0; b0 < BLOCK; b0 += STEP)
        for (int32_t u0 = 0; u0 < nu; u0 += 4) {
            Vec a[4][G];
            for (int32_t r = 0; r < 4; ++r)
                for (int32_t k = 0; k < G; ++k) a[r][k] = Vec{};
            const double *__restrict w0 = wts + (size_t)N * u0;
            for (int32_t j = 0; j < N; ++j) {
                const double *ej = job->e + (size_t)BLOCK * j + b0;
                Vec ev[G];
                for (int32_t k = 0; k < G; ++k) memcpy(&ev[k], ej + L * k, sizeof(Vec));
                for (int32_t r = 0; r < 4; ++r) {
                    const double s = w0[j + (size_t)N * r];
                    for (int32_t k = 0; k < G; ++k) a[r][k] += s * ev[k];
                }
            }
            double *out = acc + (size_t)BLOCK * u0 + b0;
            for (int32_t r = 0; r < 4; ++r)
                for (int32_t k = 0; k < G; ++k)
                    memcpy(out + (size_t)BLOCK * r + L * k, &a[r][k], sizeof(Vec));
        }
}

/* t = num / sqrt(res * scale) (F: num / (res * scale)) where res > 1e-12
 * ee, else 0. The quotient is made for every element and the ones that
 * fail the test set aside after, which gives the same bits as the test
 * made first and lets the loop take whole vectors (study/CMakeLists.txt:
 * sqrt here need not set errno). */
template <bool ROOT>
static STUDY_INLINE void finish(const double *__restrict num, const double *__restrict res,
                                const double *__restrict ee, double scale, double *__restrict t)
{
    for (int32_t b = 0; b < BLOCK; ++b) {
        const double d = res[b] * scale;
        const double q = num[b] / (ROOT ? sqrt(d) : d);
        /* the test as a mask of the quotient's bits (+0 has none) */
        uint64_t bits;
        memcpy(&bits, &q, sizeof bits);
        bits &= (uint64_t)0 - (uint64_t)(res[b] > 1e-12 * ee[b]);
        memcpy(t + b, &bits, sizeof bits);
    }
}

template <typename Vec, int32_t G> static STUDY_INLINE void block_body(const BlockJob *job)
{
    block_sums<Vec, G>(job);
    const double *__restrict acc = job->acc;
    const int32_t r = job->rank;
    const double *__restrict ee = job->ee;
    if (job->kind == STUDY_TEST_F) {
        for (int32_t rr = 0; rr < job->R; ++rr) {
            double num[BLOCK], res[BLOCK];
            for (int32_t b = 0; b < BLOCK; ++b) {
                num[b] = 0.0;
                res[b] = ee[b];
            }
            const double *__restrict pr = acc + (size_t)BLOCK * ((size_t)r * rr);
            for (int32_t q = 0; q < r; ++q)
                for (int32_t b = 0; b < BLOCK; ++b)
                    res[b] -= pr[(size_t)BLOCK * q + b] * pr[(size_t)BLOCK * q + b];
            for (int32_t i = 0; i < job->s; ++i) {
                double proj[BLOCK];
                for (int32_t b = 0; b < BLOCK; ++b) proj[b] = 0.0;
                for (int32_t q = 0; q < r; ++q) {
                    const double uq = job->u[q + (size_t)r * i];
                    for (int32_t b = 0; b < BLOCK; ++b) proj[b] += uq * pr[(size_t)BLOCK * q + b];
                }
                for (int32_t b = 0; b < BLOCK; ++b) num[b] += proj[b] * proj[b];
            }
            finish<false>(num, res, ee, job->scale, job->t + (size_t)BLOCK * rr);
        }
        return;
    }
    for (int32_t rr = 0; rr < job->R; ++rr) {
        double num[BLOCK], res[BLOCK];
        for (int32_t b = 0; b < BLOCK; ++b) {
            num[b] = 0.0;
            res[b] = ee[b];
        }
        for (int32_t q = 0; q < r; ++q) {
            const double al = job->alpha[q];
            const double *__restrict pq = acc + (size_t)BLOCK * ((size_t)r * rr + q);
            for (int32_t b = 0; b < BLOCK; ++b) {
                num[b] += al * pq[b];
                res[b] -= pq[b] * pq[b];
            }
        }
        finish<true>(num, res, ee, job->scale, job->t + (size_t)BLOCK * rr);
    }
}

/* The kernel's forms: eight elements a group in the baseline, eight in
 * AVX2's sixteen registers, thirty-two in AVX-512's thirty-two. */
static void block_base(const BlockJob *job) { block_body<v2d, 4>(job); }
#if VORN_AVX2_FORMS
VORN_AVX2_TARGET static void block_avx2(const BlockJob *job) { block_body<v4d, 2>(job); }
VORN_AVX512_TARGET static void block_avx512(const BlockJob *job) { block_body<v8d, 4>(job); }
#endif

/* In place: the lower Cholesky factor of the n x n matrix a; 0 when a is
 * not positive definite. */
static int32_t cholesky(double *a, int32_t n)
{
    for (int32_t j = 0; j < n; ++j) {
        double d = a[j + (size_t)n * j];
        for (int32_t k = 0; k < j; ++k) d -= a[j + (size_t)n * k] * a[j + (size_t)n * k];
        if (!(d > 0.0)) return 0;
        d = sqrt(d);
        a[j + (size_t)n * j] = d;
        for (int32_t i = j + 1; i < n; ++i) {
            double x = a[i + (size_t)n * j];
            for (int32_t k = 0; k < j; ++k) x -= a[i + (size_t)n * k] * a[j + (size_t)n * k];
            a[i + (size_t)n * j] = x / d;
        }
    }
    return 1;
}

/* x = L^-1 x for the lower factor L (n x n). */
static void lower_solve(const double *l, int32_t n, double *x)
{
    for (int32_t i = 0; i < n; ++i) {
        double v = x[i];
        for (int32_t k = 0; k < i; ++k) v -= l[i + (size_t)n * k] * x[k];
        x[i] = v / l[i + (size_t)n * i];
    }
}

/* x = L'^-1 x. */
static void upper_solve(const double *l, int32_t n, double *x)
{
    for (int32_t i = n - 1; i >= 0; --i) {
        double v = x[i];
        for (int32_t k = i + 1; k < n; ++k) v -= l[k + (size_t)n * i] * x[k];
        x[i] = v / l[i + (size_t)n * i];
    }
}

/* With variance groups (Winkler et al. 2014, "The G-statistic"): for each
 * element of the block and each of the batch's rearrangements, the
 * rearranged residuals w, their fit and residuals under X, the weights
 * w_g = (sum of the group's diagonal of I - QQ') / (its residual sum of
 * squares), the weighted fit in Q's coordinates, and then Aspin-Welch's v
 * for a contrast or G for an F-test. The nuisance fit that Freedman-Lane
 * adds back changes neither (it lies in the null model), so it is left
 * out. 0 where a group's residuals vanish (a perfect fit). */
static void vg_block(const Worker *w, const StudyTest *ts, const double *alpha,
                     const int32_t *perms, const double *signs_of, int32_t R, int32_t nb,
                     const double *ee, double *out)
{
    const Shared *sh = w->sh;
    const StudyPlan *p = sh->plan;
    const int32_t N = p->set.N, r = p->rank, G = p->set.n_vg, s = ts->s;
    const int32_t *vg = p->vg_of_row;
    double *wv = w->vgs, *gam = wv + N, *S = gam + r, *bw = S + (size_t)r * r, *z = bw + r;
    double *Z = z + r, *Vm = Z + (size_t)r * r, *num = Vm + (size_t)r * r, *y = num + r;
    double *rss = y + r, *wg = rss + G;
    for (int32_t rr = 0; rr < R; ++rr) {
        const int32_t *perm = perms + (size_t)N * rr;
        const double *signs = signs_of + (size_t)N * rr;
        double *o = out + (size_t)BLOCK * rr;
        for (int32_t b = 0; b < BLOCK; ++b) o[b] = 0.0;
        for (int32_t b = 0; b < nb; ++b) {
            for (int32_t pos = 0; pos < N; ++pos) {
                const int32_t j = perm[pos];
                wv[pos] = signs[j] * w->e[(size_t)BLOCK * j + b];
            }
            for (int32_t q = 0; q < r; ++q) {
                double x = 0.0;
                for (int32_t pos = 0; pos < N; ++pos) x += p->q[pos + (size_t)N * q] * wv[pos];
                gam[q] = x;
            }
            for (int32_t g = 0; g < G; ++g) rss[g] = 0.0;
            for (int32_t pos = 0; pos < N; ++pos) {
                double fit = 0.0;
                for (int32_t q = 0; q < r; ++q) fit += p->q[pos + (size_t)N * q] * gam[q];
                const double e = wv[pos] - fit;
                rss[vg[pos]] += e * e;
            }
            int32_t ok = 1;
            double trace = 0.0;
            for (int32_t g = 0; g < G && ok; ++g) {
                ok = rss[g] > 1e-12 * ee[b];
                wg[g] = ok ? p->vg_dof[g] / rss[g] : 0.0;
                trace += p->vg_rows[g] * wg[g];
            }
            if (!ok) continue;
            for (int32_t i = 0; i < r * r; ++i) {
                double x = 0.0;
                for (int32_t g = 0; g < G; ++g) x += wg[g] * p->vg_qq[(size_t)r * r * g + i];
                S[i] = x;
            }
            for (int32_t q = 0; q < r; ++q) {
                double x = 0.0;
                for (int32_t pos = 0; pos < N; ++pos)
                    x += wg[vg[pos]] * p->q[pos + (size_t)N * q] * wv[pos];
                bw[q] = x;
            }
            if (!cholesky(S, r)) continue;
            /* gamma_W = S^-1 bw */
            lower_solve(S, r, bw);
            upper_solve(S, r, bw);
            if (ts->kind == STUDY_TEST_T) {
                double n = 0.0, v = 0.0;
                for (int32_t q = 0; q < r; ++q) {
                    n += alpha[q] * bw[q];
                    z[q] = alpha[q];
                }
                lower_solve(S, r, z);
                for (int32_t q = 0; q < r; ++q) v += z[q] * z[q];
                o[b] = v > 0.0 ? n / sqrt(v) : 0.0;
                continue;
            }
            /* num = U'gamma_W, Vm = U'S^-1 U = Z'Z with Z = L^-1 U */
            for (int32_t i = 0; i < s; ++i) {
                double x = 0.0;
                for (int32_t q = 0; q < r; ++q) {
                    x += ts->u[q + (size_t)r * i] * bw[q];
                    Z[q + (size_t)r * i] = ts->u[q + (size_t)r * i];
                }
                num[i] = x;
                lower_solve(S, r, Z + (size_t)r * i);
            }
            for (int32_t i = 0; i < s; ++i)
                for (int32_t k = 0; k < s; ++k) {
                    double x = 0.0;
                    for (int32_t q = 0; q < r; ++q)
                        x += Z[q + (size_t)r * i] * Z[q + (size_t)r * k];
                    Vm[i + (size_t)s * k] = x;
                }
            if (!cholesky(Vm, s)) continue;
            for (int32_t i = 0; i < s; ++i) y[i] = num[i];
            lower_solve(Vm, s, y);
            double q2 = 0.0;
            for (int32_t i = 0; i < s; ++i) q2 += y[i] * y[i];
            double lam = 0.0;
            for (int32_t g = 0; g < G; ++g) {
                const double d = 1.0 - p->vg_rows[g] * wg[g] / trace;
                lam += d * d / p->vg_dof[g];
            }
            lam = 1.0 + 2.0 * (s - 1) / ((double)s * (s + 2)) * lam;
            o[b] = q2 / (lam * s);
        }
    }
}

/* Part `chunk` of the batch's statistic for test c: the maps of its R
 * rearrangements (the weights already made) over the part's blocks of
 * masked elements, into the batch's slots. Each block is read once and
 * serves the batch's rearrangements MAX_CLAIM at a time while it is in
 * cache. */
template <typename T>
static void chunk_maps(const Worker *w, const T *y, int32_t c, int32_t R, int32_t chunk)
{
    const Shared *sh = w->sh;
    const StudyPlan *p = sh->plan;
    const StudyTest *ct = &p->tests[c];
    const size_t N = (size_t)p->set.N, r = (size_t)p->rank, M = (size_t)sh->n_masked;
    BlockJob job;
    job.acc = w->acc;
    job.e = w->e;
    job.alpha = ct->kind == STUDY_TEST_T ? sh->alpha + r * c : NULL;
    job.u = ct->u;
    job.kind = ct->kind;
    job.s = ct->s;
    job.scale = ct->kind == STUDY_TEST_T ? ct->cvc / (double)(p->set.N - p->rank)
                                         : (double)ct->s / (double)(p->set.N - p->rank);
    job.rank = p->rank;
    job.N = p->set.N;
    job.t = w->tblock;
    double ee[BLOCK];
    job.ee = ee;
    const size_t m_end = std::min(M, (size_t)BLOCK * sh->chunk_blocks * (size_t)(chunk + 1));
    for (size_t m0 = (size_t)BLOCK * sh->chunk_blocks * (size_t)chunk; m0 < m_end; m0 += BLOCK) {
        const int32_t nb = (int32_t)std::min((size_t)BLOCK, M - m0);
        load_block(w, y, ct, sh->rows + m0, nb, ee);
        for (int32_t r0 = 0; r0 < R; r0 += MAX_CLAIM) {
            job.R = std::min((int32_t)MAX_CLAIM, R - r0);
            job.wts = sh->wts + N * r * r0;
            if (p->set.n_vg > 1)
                vg_block(w, ct, job.alpha, sh->perm + N * r0, sh->signs + N * r0, job.R, nb, ee,
                         w->tblock);
#if VORN_AVX2_FORMS
            else if (sh->wide >= 2)
                block_avx512(&job);
            else if (sh->wide == 1)
                block_avx2(&job);
#endif
            else
                block_base(&job);
            for (int32_t rr = 0; rr < job.R; ++rr) {
                const double *t = w->tblock + (size_t)BLOCK * rr;
                float *out = sh->maps + M * (size_t)(r0 + rr) + m0;
                for (int32_t b = 0; b < nb; ++b) out[b] = isfinite(t[b]) ? (float)t[b] : 0.0f;
            }
        }
    }
}

/* Weights of the batch's rearrangement rr (perm, signs) for
 * contrast-independent Q: source row j goes to position pos with
 * perm[pos] = j. */
static void weights(const Shared *sh, int32_t rr)
{
    const StudyPlan *p = sh->plan;
    const int32_t N = p->set.N, r = p->rank;
    const int32_t *perm = sh->perm + (size_t)N * rr;
    const double *signs = sh->signs + (size_t)N * rr;
    double *wt = sh->wts + (size_t)N * r * rr;
    for (int32_t pos = 0; pos < N; ++pos) {
        const int32_t j = perm[pos];
        for (int32_t q = 0; q < r; ++q)
            wt[j + (size_t)N * q] = p->q[pos + (size_t)N * q] * signs[j];
    }
}

static void tfce_map(Worker *w, const float *tmap, float *tfce, int32_t tail)
{
    const StudyPlan *p = w->sh->plan;
    const int32_t V = w->sh->n_map;
    const Neighbourhood *nbhd = &w->sh->nbhd;
    memset(tfce, 0, (size_t)V * sizeof(float));
    if (tail >= 0) maxtree_pass(&w->ws, tmap, tfce, nbhd, p->set.E, p->set.H, 1.0);
    if (tail <= 0) {
        negate_map(tmap, w->ws.neg_values, V);
        maxtree_pass(&w->ws, w->ws.neg_values, tfce, nbhd, p->set.E, p->set.H, -1.0);
    }
}

StudyColumns study_columns(const StudyResult *res, int32_t K, int32_t c, int32_t V, int64_t rows)
{
    StudyColumns o;
    const int32_t f = c - K;
    const size_t at = (size_t)V * (size_t)(c < K ? c : f);
    const size_t row_at = (size_t)rows * (size_t)(c < K ? c : f);
    o.stat = (c < K ? res->t : res->f) + at;
    o.tfce = (c < K ? res->tfce : res->f_tfce) + at;
    o.p_fwe = (c < K ? res->p_fwe : res->f_p_fwe) + at;
    o.p_unc = (c < K ? res->p_unc : res->f_p_unc) + at;
    o.p_fwe_stat = (c < K ? res->p_fwe_t : res->f_p_fwe_f) + at;
    o.counts = (c < K ? res->counts : res->f_counts) + at;
    o.null_tfce = (c < K ? res->null_tfce : res->null_f_tfce) + row_at;
    o.null_stat = (c < K ? res->null_t : res->null_f) + row_at;
    o.p_unc_stat = (c < K ? res->p_unc_t : res->f_p_unc_f) + at;
    o.counts_stat = (c < K ? res->counts_t : res->f_counts_f) + at;
    o.p_fdr = (c < K ? res->p_fdr : res->f_p_fdr) + at;
    o.p_fdr_stat = (c < K ? res->p_fdr_t : res->f_p_fdr_f) + at;
    /* null without correct_contrasts, and kept so */
    double *cfwe = c < K ? res->p_cfwe : res->f_p_cfwe;
    double *cfwe_stat = c < K ? res->p_cfwe_t : res->f_p_cfwe_f;
    o.p_cfwe = cfwe != NULL ? cfwe + at : NULL;
    o.p_cfwe_stat = cfwe_stat != NULL ? cfwe_stat + at : NULL;
    /* the clusters' arrays, null without cluster inference */
    const size_t one_at = (size_t)(c < K ? c : f);
    struct Part {
        double **out, *k, *j;
        size_t offset;
    } parts[8] = {
        {&o.cluster_threshold, res->cluster_threshold, res->f_cluster_threshold, one_at},
        {&o.cluster_labels, res->cluster_labels, res->f_cluster_labels, at},
        {&o.null_clustere, res->null_clustere, res->null_f_clustere, row_at},
        {&o.null_clusterm, res->null_clusterm, res->null_f_clusterm, row_at},
        {&o.p_clustere, res->p_clustere, res->f_p_clustere, at},
        {&o.p_clusterm, res->p_clusterm, res->f_p_clusterm, at},
        {&o.p_cfwe_clustere, res->p_cfwe_clustere, res->f_p_cfwe_clustere, at},
        {&o.p_cfwe_clusterm, res->p_cfwe_clusterm, res->f_p_cfwe_clusterm, at},
    };
    for (const Part &q : parts) {
        double *a = c < K ? q.k : q.j;
        *q.out = a != NULL ? a + q.offset : NULL;
    }
    /* the tail's marks and fits, which a host may leave out (null) */
    const size_t fit_at = (size_t)STUDY_TAIL_FIT_ROWS * (size_t)(c < K ? c : f);
    uint8_t *gpd = c < K ? res->p_fwe_gpd : res->f_p_fwe_gpd;
    uint8_t *gpd_stat = c < K ? res->p_fwe_t_gpd : res->f_p_fwe_f_gpd;
    double *fit = c < K ? res->p_fwe_gpdfit : res->f_p_fwe_gpdfit;
    double *fit_stat = c < K ? res->p_fwe_t_gpdfit : res->f_p_fwe_f_gpdfit;
    o.gpd = gpd != NULL ? gpd + at : NULL;
    o.gpd_stat = gpd_stat != NULL ? gpd_stat + at : NULL;
    o.gpdfit = fit != NULL ? fit + fit_at : NULL;
    o.gpdfit_stat = fit_stat != NULL ? fit_stat + fit_at : NULL;
    return o;
}

/* Seconds on a steady clock, for the times a plan asks for. */
static double clock_s(void)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* Adds the seconds since *last to *part and restarts *last, when the run
 * is timed (on is 0: nothing, no clock read). */
static inline void lap(int32_t on, double *last, double *part)
{
    if (!on) return;
    const double t = clock_s();
    *part += t - *last;
    *last = t;
}

/* Test c's part `chunk` of the batch's statistic. */
static void chunk_work(const Worker *w, int32_t c, int32_t R, int32_t chunk)
{
    const StudyInput *in = w->sh->plan->in;
    if (in->y_single != NULL)
        chunk_maps(w, in->y_single, c, R, chunk);
    else
        chunk_maps(w, in->y_double, c, R, chunk);
}

/* The rearrangement in slot i of batch b. */
static int64_t slot_rearrangement(const Batch *b, int32_t i)
{
    return b->extra ? (i == 0 ? 1 : b->k0 + i - 1) : b->k0 + i;
}

/* The batch's rearrangements and their weights. */
static void make_batch(Worker *w, const Batch *b)
{
    const Shared *sh = w->sh;
    const int32_t N = sh->plan->set.N;
    for (int32_t i = 0; i < b->R; ++i)
        study_rearrangement(sh->plan, slot_rearrangement(b, i), sh->perm + (size_t)N * i,
                            sh->signs + (size_t)N * i, w->labels);
    for (int32_t i = 0; i < b->R; ++i) weights(sh, i);
}

/* The batch after b: test c + 1 on the same rearrangements (already
 * made), or the next rearrangements for the first test; 0 when the run
 * has none left (or was asked to stop). Under the lock. */
static int32_t following_batch(const Shared *sh, Pool *pl, const Batch *b, Batch *out)
{
    const StudyPlan *p = sh->plan;
    memset(out, 0, sizeof *out);
    if (b != NULL && b->test + 1 < p->T) {
        out->k0 = b->k0;
        out->R = b->R;
        out->extra = b->extra;
        out->test = b->test + 1;
        out->made = 2;
        return 1;
    }
    const int64_t left = pl->stop ? 0 : p->set.last - pl->next + 1;
    /* the first batch also holds rearrangement 1, for the observed maps */
    out->extra = b == NULL && p->set.first > 1;
    if (left <= 0 && !out->extra) return 0;
    const int64_t room = sh->slots - out->extra;
    const int64_t n = left < room ? left : room;
    out->k0 = pl->next;
    out->R = (int32_t)n + out->extra;
    pl->next += n;
    return 1;
}

/* Every test's observed maps in place: the observed clusters, labelled on
 * the worker that placed the last, over the whole map. */
static void observed_clusters(const StudyPlan *p, const StudyResult *res, ClusterWorkspace *cw,
                              void *scratch);

/* The observed maps of test c, in slot 0 of its first batch (the map in
 * w->tmap, its TFCE in w->tfce), into the result and the shared
 * oriented copies the counts compare with. */
static void place_observed(Worker *w, int32_t c)
{
    const Shared *sh = w->sh;
    const StudyPlan *p = sh->plan;
    const int32_t M = sh->n_masked, V = p->set.V, tail = p->tests[c].tail;
    const StudyColumns o = study_columns(sh->res, p->set.K, c, V, p->set.rows);
    memset(o.stat, 0, (size_t)V * sizeof(float));
    memset(o.tfce, 0, (size_t)V * sizeof(float));
    float *obs = sh->obs + (size_t)M * c, *obs_stat = sh->obs_stat + (size_t)M * c;
    for (int32_t i = 0; i < M; ++i) {
        const float t = w->tmap[sh->pos[i]], e = w->tfce[sh->pos[i]];
        o.stat[sh->idx[i]] = t;
        o.tfce[sh->idx[i]] = e;
        obs[i] = study_oriented(e, tail);
        obs_stat[i] = study_oriented(t, tail);
    }
    mutex_lock(w->lock);
    w->pool->observed_ready[c] = 1;
    const int32_t last = --w->pool->observed_left == 0;
    mutex_unlock(w->lock);
    /* The observed clusters are read only once the pool is done, so no
     * worker waits for them. */
    if (last && p->cluster_thr != NULL) observed_clusters(p, sh->res, sh->ocw, sh->oscratch);
}

/* Waits until test c's observed maps are in place; rarely long, since
 * they are the first map of their batch handed out. 0 when the run was
 * asked to stop meanwhile. */
static int32_t wait_observed(Worker *w, int32_t c)
{
    for (;;) {
        mutex_lock(w->lock);
        const int32_t ready = w->pool->observed_ready[c], all = w->pool->observed_left == 0;
        const int32_t stop = w->pool->stop;
        mutex_unlock(w->lock);
        if (all) w->seen_observed = 1;
        if (ready) return 1;
        if (stop) return 0;
        thread_yield();
    }
}

/* Each masked element's count of the statistic: the rearranged map in
 * w->tmap at least as extreme as the observed. */
static void count_stat(Worker *w, int32_t c)
{
    const Shared *sh = w->sh;
    const int32_t M = sh->n_masked, tail = sh->plan->tests[c].tail;
    const float *obs = sh->obs_stat + (size_t)M * c;
    int32_t *cnt = w->counts_stat + (size_t)M * c;
    for (int32_t i = 0; i < M; ++i) cnt[i] += study_oriented(w->tmap[sh->pos[i]], tail) >= obs[i];
}

/* The largest cluster extent and mass of test c's map in w->tmap (each
 * sign apart when two-sided) into the null rows' row: the labeller's
 * maxima alone, both signs in one pass, with no map negated. */
static void cluster_null(Worker *w, int32_t c, int64_t row)
{
    const Shared *sh = w->sh;
    const StudyPlan *p = sh->plan;
    const ClusterSummary sum =
        cluster_maxima(&w->cw, w->tmap, &sh->nbhd, p->cluster_thr[c], p->tests[c].tail);
    const int32_t f = c - p->set.K;
    const int64_t at = p->set.rows * (c < p->set.K ? c : f) + row;
    (c < p->set.K ? w->null_ce : w->null_f_ce)[at] = (double)sum.max_extent;
    (c < p->set.K ? w->null_cm : w->null_f_cm)[at] = std::max(0.0, sum.max_mass);
}

/* Slot i of batch b: its map copied out (which frees the slot), its
 * TFCE, maxima and counts, or the observed maps. */
static void map_work(Worker *w, const Batch *b, int32_t i)
{
    const Shared *sh = w->sh;
    const StudyPlan *p = sh->plan;
    const int32_t M = sh->n_masked, c = b->test, tail = p->tests[c].tail;
    const int32_t timed = p->times != NULL;
    double last = timed ? clock_s() : 0.0;
    /* the map's maximum over the mask in element order, as it is copied */
    const float *slot = sh->maps + (size_t)M * i;
    const float sign = tail < 0 ? -1.0f : 1.0f;
    float t_max = -INFINITY;
    for (int32_t m = 0; m < M; ++m) {
        const float x = slot[m];
        w->tmap[sh->pos[m]] = x;
        t_max = std::max(t_max, tail == 0 ? fabsf(x) : sign * x);
    }
    mutex_lock(w->lock);
    ++w->pool->cur.map_copied;
    mutex_unlock(w->lock);
    tfce_map(w, w->tmap, w->tfce, tail);
    const int64_t k = slot_rearrangement(b, i);
    if (k == 1) {
        place_observed(w, c);
        lap(timed, &last, &w->t_observed);
        if (b->extra) return; /* not one of this run's rows */
    } else {
        lap(timed, &last, &w->t_passes);
    }
    if (!w->seen_observed && !wait_observed(w, c)) return;
    lap(timed, &last, &w->t_wait);
    const int64_t row = k - p->set.first;
    const float *obs = sh->obs + (size_t)M * c;
    int32_t *cnt = w->counts + (size_t)M * c;
    float m = -INFINITY;
    if (tail == 0) {
        for (int32_t q = 0; q < M; ++q) {
            const float x = fabsf(w->tfce[sh->pos[q]]);
            m = std::max(m, x);
            cnt[q] += x >= obs[q];
        }
    } else {
        for (int32_t q = 0; q < M; ++q) {
            const float x = sign * w->tfce[sh->pos[q]];
            m = std::max(m, x);
            cnt[q] += x >= obs[q];
        }
    }
    /* an empty mask has maxima 0 */
    const int32_t f = c - p->set.K;
    double *null_stat = c < p->set.K ? w->null_t + p->set.rows * c : w->null_f + p->set.rows * f;
    double *null_tfce =
        c < p->set.K ? w->null_tfce + p->set.rows * c : w->null_f_tfce + p->set.rows * f;
    null_stat[row] = M > 0 ? (double)t_max : 0.0;
    null_tfce[row] = M > 0 ? (double)m : 0.0;
    if (p->cluster_thr != NULL) cluster_null(w, c, row);
    count_stat(w, c);
    lap(timed, &last, &w->t_counts);
}

enum { TASK_DONE, TASK_WAIT, TASK_MAP, TASK_CHUNK, TASK_MAKE };

/* The next task, under the lock: making the next batch's rearrangements
 * and weights first (short, and done while the others pass maps, so that
 * its statistic need not wait for them); else a map of the current batch
 * (so that slots are freed and passes start as early as they can); else
 * a part of the next batch's statistic, once every slot is free; else a
 * wait, or the end once every map has been handed out (the maps in hand
 * are finished by their workers). */
static int32_t take_task(const Shared *sh, Pool *pl, Batch *b, int32_t *index)
{
    if (pl->stop) return TASK_DONE;
    Batch *cur = &pl->cur, *nxt = &pl->nxt;
    if (pl->has_nxt && nxt->made == 0) {
        nxt->made = 1;
        *b = *nxt;
        return TASK_MAKE;
    }
    if (cur->map_next < cur->R) {
        *b = *cur;
        *index = cur->map_next++;
        if (!(cur->extra && *index == 0)) ++pl->handed;
        return TASK_MAP;
    }
    if (!pl->has_nxt) return TASK_DONE;
    if (nxt->made == 2 && cur->map_copied == cur->R && nxt->chunk_next < sh->n_chunks) {
        *b = *nxt;
        *index = nxt->chunk_next++;
        return TASK_CHUNK;
    }
    return TASK_WAIT;
}

/* A task done, under the lock: a made batch may begin its statistic, and
 * a batch whose statistic is whole becomes the current one. */
static void task_done(const Shared *sh, Pool *pl, int32_t kind)
{
    if (kind == TASK_MAKE) pl->nxt.made = 2;
    if (kind != TASK_CHUNK || ++pl->nxt.chunk_done < sh->n_chunks) return;
    const Batch done = pl->nxt;
    pl->cur = done;
    pl->has_nxt = following_batch(sh, pl, &done, &pl->nxt);
}

/* One task taken and done; 0 when the run has none left for this worker. */
static int32_t work_once(Worker *w)
{
    const Shared *sh = w->sh;
    const int32_t timed = sh->plan->times != NULL;
    double last = timed ? clock_s() : 0.0;
    Batch b;
    int32_t index = 0;
    mutex_lock(w->lock);
    const int32_t kind = take_task(sh, w->pool, &b, &index);
    mutex_unlock(w->lock);
    if (kind == TASK_DONE) return 0;
    if (kind == TASK_WAIT) {
        thread_yield();
        lap(timed, &last, &w->t_wait);
        return 1;
    }
    if (kind == TASK_MAP) {
        map_work(w, &b, index);
    } else {
        if (kind == TASK_MAKE)
            make_batch(w, &b);
        else
            chunk_work(w, b.test, b.R, index);
        lap(timed, &last, &w->t_statistic);
        mutex_lock(w->lock);
        task_done(sh, w->pool, kind);
        mutex_unlock(w->lock);
    }
    if (timed) w->t_done = clock_s();
    return 1;
}

static void *worker_body(void *arg)
{
    Worker *w = (Worker *)arg;
    if (w->block == NULL && !worker_alloc(w)) {
        w->ok = 0;
        return NULL;
    }
    while (work_once(w)) {
    }
    return NULL;
}

/* Seconds since start. */
static double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/* The calling thread's run: the same loop, with the host's poll and the
 * progress line between its tasks. A poll that asks to stop ends every
 * worker's loop at its next task. Returns whether a progress line was
 * given (the run then gives a last one, at the total, once every worker
 * is done). */
static int caller_body(Worker *w, std::chrono::steady_clock::time_point start)
{
    const StudyPlan *p = w->sh->plan;
    int reported = 0;
    double last_report = 0.0, last_poll = -1.0; /* the first task asks */
    while (work_once(w)) {
        const double el = seconds_since(start);
        if (p->poll != NULL && el - last_poll >= 0.05) {
            last_poll = el;
            if (p->poll(p->poll_context)) {
                mutex_lock(w->lock);
                w->pool->stop = 1;
                mutex_unlock(w->lock);
                break;
            }
        }
        if (p->progress != NULL) {
            if (el >= 5.0 && el - last_report >= 5.0) {
                last_report = el;
                mutex_lock(w->lock);
                const int64_t handed = w->pool->handed / p->T;
                mutex_unlock(w->lock);
                p->progress(p->progress_context, handed, p->set.rows, el);
                reported = 1;
            }
        }
    }
    return reported;
}

/* Cores the process may use (its affinity, a cgroup quota); at least 1,
 * at most MAX_WORKERS. */
static int32_t study_cores(void)
{
    const int32_t n = process_processors();
    return n > MAX_WORKERS ? MAX_WORKERS : n;
}

/* The default mask: elements whose N values are all finite and not all
 * zero. Read subject by subject, each a contiguous map, into two flags per
 * element. */
template <typename T>
static void default_mask(const T *y, int32_t V, int32_t N, uint8_t *mask, uint8_t *any)
{
    for (int32_t v = 0; v < V; ++v) {
        mask[v] = 1;
        any[v] = 0;
    }
    for (int32_t j = 0; j < N; ++j) {
        const T *col = y + (size_t)V * j;
        for (int32_t v = 0; v < V; ++v) {
            const T x = col[v];
            mask[v] &= (uint8_t)(x - x == 0); /* 0 for NaN and +-Inf */
            any[v] |= (uint8_t)(x != 0);
        }
    }
    for (int32_t v = 0; v < V; ++v) mask[v] &= any[v];
}

/* The digest reads all of Y; a thread of its own makes it beside the
 * observed maps and the pool. */
struct DigestJob {
    const StudyPlan *plan;
    uint64_t *digest;
};

static void *digest_body(void *arg)
{
    DigestJob *job = (DigestJob *)arg;
    study_plan_digest(job->plan, job->digest);
    return NULL;
}

static int32_t run_workers(const StudyPlan *p, const StudyResult *res, char *message);

int32_t study_run(const StudyPlan *p, const StudyResult *res, char *message)
{
    DigestJob job = {p, res->digest};
    Task hasher;
    const int32_t wanted = res->digest != NULL;
    if (wanted) task_start(&hasher, digest_body, &job);
    const int32_t status = run_workers(p, res, message);
    if (wanted) task_finish(&hasher);
    return status;
}

/* What the workers read and nobody writes: the masked elements and
 * alpha = Q'a per contrast. */
static void fill_shared(Shared *sh)
{
    const StudyPlan *p = sh->plan;
    const int32_t N = p->set.N, r = p->rank;
    int32_t m = 0;
    for (int32_t v = 0; v < p->set.V; ++v)
        if (p->mask[v]) sh->idx[m++] = v;
    if (sh->rows != sh->idx)
        for (int32_t i = 0; i < m; ++i) sh->rows[i] = i;
    for (int32_t c = 0; c < p->set.K; ++c)
        for (int32_t q = 0; q < r; ++q) {
            double a = 0.0;
            for (int32_t i = 0; i < N; ++i) a += p->q[i + (size_t)N * q] * p->tests[c].a[i];
            sh->alpha[q + (size_t)r * c] = a;
        }
}

/* The workers' maps: on a grid the packed grid of the mask, on a mesh or
 * graph all of its elements; and how many rearrangements a worker's share
 * of a batch may take for their maps to fit CLAIM_MAP_BYTES. 0 when the
 * memory cannot be had. */
static int32_t map_geometry(Shared *sh)
{
    const StudyPlan *p = sh->plan;
    const size_t M = (size_t)sh->n_masked;
    const size_t fit = CLAIM_MAP_BYTES / (sizeof(float) * (M > 0 ? M : 1));
    sh->max_claim = fit < 1 ? 1 : fit > MAX_CLAIM ? MAX_CLAIM : (int32_t)fit;
    if (p->nbhd.is_mesh) {
        sh->nbhd = p->nbhd;
        sh->n_map = p->set.V;
        sh->pos = sh->idx;
        return 1;
    }
    const Neighbourhood *g = &p->nbhd;
    const size_t rows = (size_t)g->ny * (size_t)g->nz;
    int32_t *window = (int32_t *)malloc((packed_window_words(g->ny, g->nz) + 1) * sizeof(int32_t));
    if (window == NULL) return 0;
    const int64_t P = packed_grid_plan(g->nx, g->ny, g->nz, p->mask, window);
    /* (never beyond int32: the windows are parts of the grid's rows) */
    sh->packed = (int32_t *)malloc((2 * rows + 2 + (size_t)P + M) * sizeof(int32_t));
    if (sh->packed == NULL) {
        free(window);
        return 0;
    }
    int32_t *start = sh->packed, *shift = start + rows + 1, *row = shift + rows + 1;
    sh->pos = row + P;
    packed_grid_fill(g->nx, g->ny, g->nz, p->mask, window, start, shift, row, sh->pos);
    free(window);
    sh->nbhd = packed_neighbourhood(g, start, shift, row);
    sh->n_map = (int32_t)P;
    return 1;
}

/* The workers' counts summed into the result (integers: any order gives
 * the same sums); outside the mask every rearrangement counts. */
static void sum_counts(const Shared *sh, const Worker *workers, int32_t W, const StudyResult *res)
{
    const StudyPlan *p = sh->plan;
    const size_t M = (size_t)sh->n_masked;
    for (int32_t c = 0; c < p->T; ++c)
        for (int32_t pass = 0; pass < 2; ++pass) {
            const StudyColumns o = study_columns(res, p->set.K, c, p->set.V, p->set.rows);
            double *counts = pass == 0 ? o.counts : o.counts_stat;
            for (int32_t v = 0; v < p->set.V; ++v) counts[v] = (double)p->set.rows;
            for (size_t i = 0; i < M; ++i) counts[sh->idx[i]] = 0.0;
            for (int32_t i = 0; i < W; ++i) {
                if (workers[i].block == NULL) continue;
                const int32_t *mine = pass == 0 ? workers[i].counts : workers[i].counts_stat;
                for (size_t j = 0; j < M; ++j) counts[sh->idx[j]] += (double)mine[j + M * c];
            }
        }
}

/* The workers' parts summed into times, and their idle time: their
 * waits for a task and from each one's last task to `end`, the last join. */
static void pool_times(const Worker *workers, int32_t started, double end, StudyTimes *times)
{
    times->workers = started;
    for (int32_t i = 0; i < started; ++i) {
        times->statistic += workers[i].t_statistic;
        times->passes += workers[i].t_passes;
        times->counts += workers[i].t_counts;
        times->observed += workers[i].t_observed;
        times->tail += end - workers[i].t_done + workers[i].t_wait;
    }
}

/* The batches' shared parts for W workers: slots of max_claim maps a
 * worker (the memory the workers' own maps took when each read the data
 * for itself), and the statistic's parts. 0 when the memory cannot be
 * had. */
static int32_t batch_alloc(Shared *sh, int32_t W)
{
    const StudyPlan *p = sh->plan;
    const size_t M = (size_t)sh->n_masked, N = (size_t)p->set.N, r = (size_t)p->rank;
    const int64_t slots = std::min((int64_t)W * sh->max_claim, p->set.rows + 1);
    sh->slots = (int32_t)slots;
    const int32_t blocks = (int32_t)((M + BLOCK - 1) / BLOCK);
    const int32_t parts = std::max(1, std::min(blocks, (int32_t)CHUNKS_PER_WORKER * W));
    sh->chunk_blocks = std::max(1, (blocks + parts - 1) / parts);
    sh->n_chunks = std::max(1, (blocks + sh->chunk_blocks - 1) / sh->chunk_blocks);
    const size_t S = (size_t)slots, rows = (S * r + 3) / 4 * 4; /* weight rows, in fours */
    const size_t bytes = study_words<int32_t>(S * N) + study_words<double>(S * N) +
                         study_words<double>(rows * N) + study_words<float>(S * M);
    sh->batch_block = malloc(bytes + 8);
    if (sh->batch_block == NULL) return 0;
    char *c = (char *)sh->batch_block;
    sh->perm = study_take<int32_t>(&c, S * N);
    sh->signs = study_take<double>(&c, S * N);
    sh->wts = study_take<double>(&c, rows * N);
    sh->maps = study_take<float>(&c, S * M);
    memset(sh->wts, 0, rows * N * sizeof(double));
    return 1;
}

/* Each test's threshold and observed clusters into the result. */
static void observed_clusters(const StudyPlan *p, const StudyResult *res, ClusterWorkspace *cw,
                              void *scratch)
{
    for (int32_t c = 0; c < p->T; ++c) {
        const StudyColumns o = study_columns(res, p->set.K, c, p->set.V, p->set.rows);
        o.cluster_threshold[0] = p->cluster_thr[c];
        study_observed_clusters(o.stat, p->set.V, p->tests[c].tail, p->cluster_thr[c], &p->nbhd, cw,
                                scratch, o.cluster_labels);
    }
}

/* The default mask when none was given, the shared records, the pool with
 * the calling thread in it (first on the observed maps), the counts and
 * the p-values. */
static int32_t run_workers(const StudyPlan *p, const StudyResult *res, char *message)
{
    const int32_t V = p->set.V, K = p->set.K, T = p->T, r = p->rank;
    int32_t W = p->set.n_threads > 0 ? p->set.n_threads : study_cores();
    if (W > MAX_WORKERS) W = MAX_WORKERS;
    if ((int64_t)W > p->set.rows) W = (int32_t)p->set.rows;
    if (W < 1) W = 1;

    const int32_t timed = p->times != NULL;
    StudyTimes times;
    memset(&times, 0, sizeof times);
    double last = timed ? clock_s() : 0.0;
    if (p->in->mask == NULL) {
        uint8_t *any = (uint8_t *)malloc((size_t)V + 1);
        if (any == NULL) return study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
        if (p->in->y_single != NULL)
            default_mask(p->in->y_single, V, p->set.N, p->mask, any);
        else
            default_mask(p->in->y_double, V, p->set.N, p->mask, any);
        free(any);
    }
    lap(timed, &last, &times.mask);
    Shared sh;
    memset(&sh, 0, sizeof sh);
    sh.plan = p;
    sh.wide = std::min(wide_level(), p->widest);
    for (int32_t v = 0; v < V; ++v) sh.n_masked += p->mask[v] != 0;
    const size_t M = (size_t)sh.n_masked;
    sh.idx = (int32_t *)malloc((M + 1) * sizeof(int32_t));
    /* a Y of the masked elements only holds them in their order */
    sh.rows = p->in->M < V ? (int32_t *)malloc((M + 1) * sizeof(int32_t)) : sh.idx;
    sh.obs = (float *)malloc((M * T + 1) * sizeof(float));
    sh.obs_stat = (float *)malloc((M * T + 1) * sizeof(float));
    void *pv_scratch = study_pvalue_scratch(&p->set);
    /* the observed clusters, labelled over the whole map by the worker
     * that places the last observed map */
    ClusterWorkspace ocw;
    memset(&ocw, 0, sizeof ocw);
    void *oscratch = NULL;
    int32_t clusters_ready = 1;
    if (p->cluster_thr != NULL) {
        oscratch = malloc(study_observed_cluster_bytes(V));
        clusters_ready = oscratch != NULL && cluster_ws_alloc(&ocw, V);
    }
    sh.alpha = (double *)malloc(((size_t)r * K + 1) * sizeof(double));
    Worker *workers = (Worker *)calloc((size_t)W, sizeof(Worker));
    Pool pool;
    memset(&pool, 0, sizeof pool);
    pool.observed_ready = (uint8_t *)calloc((size_t)T + 1, 1);
    sh.res = res;
    sh.ocw = &ocw;
    sh.oscratch = oscratch;
    int32_t status = STUDY_OK;
    if (sh.idx == NULL || sh.rows == NULL || sh.obs == NULL || sh.obs_stat == NULL ||
        sh.alpha == NULL || pv_scratch == NULL || !clusters_ready || workers == NULL ||
        pool.observed_ready == NULL) {
        status = study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
        goto done;
    }
    fill_shared(&sh);
    if (!map_geometry(&sh) || !batch_alloc(&sh, W)) {
        status = study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
        goto done;
    }
    {
        pool.next = p->set.first;
        pool.observed_left = T;
        pool.has_nxt = following_batch(&sh, &pool, NULL, &pool.nxt);
        Mutex lock;
        for (int32_t i = 0; i < W; ++i) {
            workers[i].sh = &sh;
            workers[i].pool = &pool;
            workers[i].lock = &lock;
            workers[i].null_tfce = res->null_tfce;
            workers[i].null_t = res->null_t;
            workers[i].null_f_tfce = res->null_f_tfce;
            workers[i].null_f = res->null_f;
            workers[i].null_ce = res->null_clustere;
            workers[i].null_cm = res->null_clusterm;
            workers[i].null_f_ce = res->null_f_clustere;
            workers[i].null_f_cm = res->null_f_clusterm;
            workers[i].ok = 1;
        }
        /* The calling thread's worker, which the pool has whatever threads
         * start. */
        if (!worker_alloc(&workers[0])) {
            status = study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
            goto done;
        }
        /* (a Windows critical section cannot fail) */
        if (mutex_init(&lock) != 0) {
            status = study_say(message, STUDY_MUTEX, "Mutex init failed.");
            goto done;
        }
        Thread threads[MAX_WORKERS];
        const double pool_start = timed ? clock_s() : 0.0;
        for (int32_t i = 0; i < W; ++i) workers[i].t_done = pool_start;
        const int32_t started =
            start_threads(threads, 1, W, worker_body, (char *)workers, sizeof(Worker));
        /* The workers wait for a test's observed maps only where they
         * count against them. */
        const auto start = std::chrono::steady_clock::now();
        const int reported = caller_body(&workers[0], start);
        for (int32_t i = 1; i < started; ++i) thread_join(threads[i]);
        mutex_destroy(&lock);
        if (timed) {
            last = clock_s();
            times.pool = last - pool_start;
            pool_times(workers, started, last, &times);
        }

        if (pool.stop) {
            status = study_say(message, STUDY_STOPPED, "The study was interrupted.");
            goto done;
        }
        sum_counts(&sh, workers, W, res);
        int32_t ok = 1;
        for (int32_t i = 0; i < started; ++i) ok &= workers[i].ok;
        /* The workers' memory (and the batches' maps) is let go before the
         * p-values' scratch is written: the two are never held at once. */
        for (int32_t i = 0; i < W; ++i) worker_free(&workers[i]);
        free(sh.batch_block);
        sh.batch_block = NULL;
        if (!ok) {
            status = study_say(message, STUDY_WORKER_MEMORY,
                               "Memory allocation error in worker thread.");
            goto done;
        }
        /* The bar ends at the total. */
        if (reported)
            p->progress(p->progress_context, p->set.rows, p->set.rows, seconds_since(start));
        for (int32_t v = 0; v < V; ++v) res->mask[v] = p->mask[v];
        if (p->set.save_rearrangements && res->rearrangements != NULL &&
            study_rearrangement_table(p, res->rearrangements) != STUDY_OK) {
            status = study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
            goto done;
        }
        study_pvalues_in(&p->set, res, pv_scratch);
        lap(timed, &last, &times.pvalues);
        if (timed) *p->times = times;
    }
done:
    if (workers != NULL)
        for (int32_t i = 0; i < W; ++i) worker_free(&workers[i]);
    free(workers);
    if (sh.rows != sh.idx) free(sh.rows);
    free(pool.observed_ready);
    free(sh.batch_block);
    free(sh.idx);
    free(sh.packed);
    free(sh.obs);
    free(sh.alpha);
    free(sh.obs_stat);
    free(pv_scratch);
    free(oscratch);
    cluster_ws_free(&ocw);
    return status;
}
