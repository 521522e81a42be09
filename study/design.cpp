/*
 * study_plan: every check, the design algebra, the geometry, the mask, the
 * variance groups, the blocks' tree and the count of distinct
 * rearrangements.
 *
 * The algebra rests on one thin SVD of X (one-sided Jacobi, deterministic
 * for a given X): X = U S V'. With the r singular values above
 * max(N, P) * eps * s_max (the usual rank tolerance),
 *   pinv(X) = V_r S_r^-1 U_r',  pinv(X'X) = V_r S_r^-2 V_r',
 * Q = U_r is an orthonormal basis of the columns of X, and a contrast c is
 * estimable when it lies in the row space, span(V_r); its coordinates in Q
 * are w = S_r^-1 V_r'c, so that c beta = w'Q'y.
 *
 * Each test is partitioned by its own contrasts, not by the columns of X
 * (Smith, Jenkinson, Beckmann, Miller, Woolrich 2007; Winkler et al. 2014,
 * Appendix A): the model under the null hypothesis is {X b : C'b = 0} =
 * {Q g : W'g = 0}, spanned by Qz = Q N with N an orthonormal basis of the
 * complement of span(W) in R^r. It does not depend on how the design is
 * written, only on its column space and the estimable functions tested.
 * Since c pinv(X) Qz = 0 and col(Qz) lies in col(X), the Freedman-Lane
 * data P S e + Qz Qz'y (e the nuisance residuals) give c beta = a' P S e
 * with a = (c pinv(X))', and ResSS = ||e||^2 - ||Q' P S e||^2.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cpu.h"
#include "faces.h"
#include "options.h"
#include "study.h"
#include "study_internal.h"

enum { JACOBI_MAX_SWEEPS = 100 };

void study_options_default(StudyOptions *o)
{
    memset(o, 0, sizeof *o);
    o->n_perm = 5000;
    o->scheme = STUDY_SCHEME_DEFAULT;
    o->E = NAN;
    o->H = NAN;
    o->tail = 0;
    o->seed = 0;
    o->first = 0;
    o->last = 0;
    o->n_threads = 0;
    o->cluster_threshold = NAN;
    o->cluster_p = NAN;
}

int32_t study_say(char *message, int32_t status, const char *text)
{
    snprintf(message, STUDY_MESSAGE_BYTES, "%s", text);
    return status;
}

/* Orthonormal basis of the columns of A (n x p, column-major) by one-sided
 * Jacobi on a copy: rotations of column pairs until every pair is
 * orthogonal to working precision. Writes the r basis columns (u, n x p
 * room), the matching right singular vectors (v, p x p room) and singular
 * values (s, p room), in descending order of s, and returns r; -1 when
 * scratch cannot be had. */
int32_t study_svd(const double *A, int32_t n, int32_t p, double *u, double *v, double *s)
{
    if (p == 0) return 0;
    double *w = (double *)malloc(((size_t)n * p + (size_t)p * p + p) * sizeof(double));
    int32_t *order = (int32_t *)malloc((size_t)p * sizeof(int32_t));
    if (w == NULL || order == NULL) {
        free(w);
        free(order);
        return -1;
    }
    double *vw = w + (size_t)n * p, *sw = vw + (size_t)p * p;
    memcpy(w, A, (size_t)n * p * sizeof(double));
    for (int32_t i = 0; i < p * p; ++i) vw[i] = 0.0;
    for (int32_t i = 0; i < p; ++i) vw[i + (size_t)p * i] = 1.0;
    const double eps = STUDY_EPS;
    /* Jacobi converges quadratically; a bound only guards against
     * rotations that rounding keeps alive forever. */
    for (int32_t sweep = 0; sweep < JACOBI_MAX_SWEEPS; ++sweep) {
        int32_t rotated = 0;
        for (int32_t a = 0; a < p - 1; ++a)
            for (int32_t b = a + 1; b < p; ++b) {
                double *ca = w + (size_t)n * a, *cb = w + (size_t)n * b;
                double alpha = 0.0, beta = 0.0, gamma = 0.0;
                for (int32_t i = 0; i < n; ++i) {
                    alpha += ca[i] * ca[i];
                    beta += cb[i] * cb[i];
                    gamma += ca[i] * cb[i];
                }
                if (gamma == 0.0 || fabs(gamma) <= eps * sqrt(alpha * beta)) continue;
                rotated = 1;
                const double zeta = (beta - alpha) / (2.0 * gamma);
                const double t =
                    (zeta >= 0.0 ? 1.0 : -1.0) / (fabs(zeta) + sqrt(1.0 + zeta * zeta));
                const double c = 1.0 / sqrt(1.0 + t * t), sn = c * t;
                for (int32_t i = 0; i < n; ++i) {
                    const double x = ca[i], y = cb[i];
                    ca[i] = c * x - sn * y;
                    cb[i] = sn * x + c * y;
                }
                double *va = vw + (size_t)p * a, *vb = vw + (size_t)p * b;
                for (int32_t i = 0; i < p; ++i) {
                    const double x = va[i], y = vb[i];
                    va[i] = c * x - sn * y;
                    vb[i] = sn * x + c * y;
                }
            }
        if (!rotated) break;
    }
    double smax = 0.0;
    for (int32_t j = 0; j < p; ++j) {
        double ss = 0.0;
        for (int32_t i = 0; i < n; ++i) ss += w[i + (size_t)n * j] * w[i + (size_t)n * j];
        sw[j] = sqrt(ss);
        if (sw[j] > smax) smax = sw[j];
        order[j] = j;
    }
    /* Descending singular values; ties keep the column order. */
    for (int32_t i = 1; i < p; ++i) {
        const int32_t o = order[i];
        int32_t j = i;
        while (j > 0 && sw[order[j - 1]] < sw[o]) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = o;
    }
    const double tol = (double)(n > p ? n : p) * eps * smax;
    int32_t r = 0;
    for (int32_t j = 0; j < p; ++j) {
        const int32_t o = order[j];
        if (!(sw[o] > tol) || smax == 0.0) break;
        for (int32_t i = 0; i < n; ++i) u[i + (size_t)n * r] = w[i + (size_t)n * o] / sw[o];
        for (int32_t i = 0; i < p; ++i) v[i + (size_t)p * r] = vw[i + (size_t)p * o];
        s[r] = sw[o];
        ++r;
    }
    free(w);
    free(order);
    return r;
}

/* n! / prod(m_g!) for the groups of identical design rows, times 2^N when
 * flipping; saturates at STUDY_MAX_PERM + 1 ("more than any n_perm"). */
static int64_t distinct_count(const StudyPlan *plan, int32_t permutes, int32_t flips)
{
    const int64_t over = (int64_t)STUDY_MAX_PERM + 1;
    int64_t total = 1;
    if (permutes) {
        /* Build the multinomial one row at a time: adding a row of group g,
         * which then has m members, multiplies by (rows so far) / m. */
        int32_t *seen = (int32_t *)calloc((size_t)plan->n_groups + 1, sizeof(int32_t));
        if (seen == NULL) return -1;
        for (int32_t i = 0; i < plan->set.N; ++i) {
            const int32_t m = ++seen[plan->group[i]];
            /* total * (i + 1) / m is exact: a multinomial again. */
            if (total > over) {
                total = over + 1;
                break;
            }
            total = total * (i + 1) / m;
        }
        free(seen);
        if (total > over) total = over;
    }
    if (flips) {
        for (int32_t i = 0; i < plan->set.N && total <= over; ++i) total *= 2;
        if (total > over) total = over;
    }
    return total;
}

/* Groups of rows with identical design rows and variance groups (swapping
 * two such rows changes no statistic), numbered in order of first
 * appearance. */
static int32_t group_rows(const StudyInput *in, const int32_t *vg, int32_t *group)
{
    const int32_t N = in->N, P = in->P;
    int32_t groups = 0;
    for (int32_t i = 0; i < N; ++i) {
        group[i] = -1;
        for (int32_t j = 0; j < i && group[i] < 0; ++j) {
            int32_t same = vg[i] == vg[j];
            for (int32_t c = 0; c < P && same; ++c)
                same = in->X[i + (size_t)N * c] == in->X[j + (size_t)N * c];
            if (same) group[i] = group[j];
        }
        if (group[i] < 0) group[i] = groups++;
    }
    return groups;
}

static int32_t all_finite(const double *x, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        if (!isfinite(x[i])) return 0;
    return 1;
}

/* The mesh of a face list or graph, as the engine's readers make it, into
 * the plan, which owns its arrays; their results in the words every host
 * uses. */
static int32_t mesh_of_input(const StudyInput *in, StudyPlan *plan, char *message)
{
    Neighbourhood *nb = &plan->nbhd;
    const char *refusal = NULL;
    int32_t memory = 0;
    if (in->geom_kind == STUDY_FACES) {
        const FaceList faces = column_major_faces(FACE_INT32, in->faces, (uint64_t)in->F, 1);
        const int32_t r = mesh_from_faces(&faces, in->V, nb);
        refusal = faces_message(r);
        memory = r == FACES_NO_MEMORY;
    } else {
        /* The input's list holds as many entries as its offsets say. */
        const GraphLists graph = {in->graph_offsets, in->graph_list,
                                  in->graph_offsets != NULL ? in->graph_offsets[in->V] : 0, in->V};
        const int32_t r = mesh_from_graph(&graph, nb);
        refusal = graph_message(r);
        memory = r == GRAPH_NO_MEMORY;
    }
    if (refusal != NULL)
        return study_say(message, memory ? STUDY_NO_MEMORY : STUDY_BAD_INPUT, refusal);
    plan->owned_offsets = (int32_t *)(void *)nb->adj_offsets;
    plan->owned_list = (int32_t *)(void *)nb->adj_list;
    plan->owned_rows = (int32_t *)(void *)nb->mesh_rows;
    return STUDY_OK;
}

/* A grid takes the asked connectivity (a grid the host built keeps its own
 * unless one is asked); a mesh or graph refuses any but the default. */
static int32_t settle_connectivity(const StudyOptions *o, StudyPlan *plan, char *message)
{
    Neighbourhood *nb = &plan->nbhd;
    if (nb->is_mesh) {
        const char *refusal = study_connectivity_on_mesh(o);
        plan->set.connectivity = 0;
        return refusal != NULL ? study_say(message, STUDY_BAD_INPUT, refusal) : STUDY_OK;
    }
    if (o->connectivity != 0) nb->connectivity = o->connectivity;
    plan->set.connectivity = grid_connectivity(nb);
    return STUDY_OK;
}

static int32_t build_geometry(const StudyInput *in, StudyPlan *plan, char *message)
{
    Neighbourhood *nb = &plan->nbhd;
    memset(nb, 0, sizeof *nb);
    if (in->geom_kind == STUDY_GRID) {
        if (in->nx < 0 || in->ny < 0 || in->nz < 0)
            return study_say(message, STUDY_BAD_INPUT,
                             "prod(geom) does not match the number of rows of Y.");
        /* In doubles: exact up to 2^53 (said as beyond it above), and no
         * overflow. */
        const double product = (double)in->nx * (double)in->ny * (double)in->nz;
        if (product != (double)in->V) {
            /* Both sizes, so that the caller sees which one is off. */
            char text[32] = "beyond 2^53";
            if (product <= 9007199254740992.0) snprintf(text, sizeof text, "%.0f", product);
            snprintf(message, STUDY_MESSAGE_BYTES,
                     "prod(geom) does not match the number of rows of Y: geom is %d x %d x %d, "
                     "which is %s, Y has %d row%s.",
                     in->nx, in->ny, in->nz, text, in->V, in->V == 1 ? "" : "s");
            return STUDY_BAD_INPUT;
        }
        nb->nx = in->nx;
        nb->ny = in->ny;
        nb->nz = in->nz;
        return STUDY_OK;
    }
    if (in->geom_kind == STUDY_NEIGHBOURHOOD) {
        /* Built by the host: checked for its size only; the plan owns
         * nothing of it. */
        const Neighbourhood *given = in->nbhd;
        if (given == NULL ||
            (given->is_mesh ? given->adj_offsets == NULL
                            : (int64_t)given->nx * given->ny * given->nz != (int64_t)in->V))
            return study_say(message, STUDY_BAD_INPUT,
                             "The geometry does not match the number of rows of Y.");
        *nb = *given;
        return STUDY_OK;
    }
    if (in->geom_kind != STUDY_FACES && in->geom_kind != STUDY_GRAPH)
        return study_say(message, STUDY_BAD_INPUT,
                         "geom must be grid sizes [nx ny nz], an F x 3 face list or a V x V sparse "
                         "adjacency matrix.");
    const int32_t status = mesh_of_input(in, plan, message);
    if (status != STUDY_OK) return status;
    /* A study runs thousands of maps on its mesh. */
    ring_mesh_rows(plan->owned_offsets, plan->owned_list, in->V, plan->owned_rows);
    return STUDY_OK;
}

/* An orthonormal basis (r x rz, in out) of the complement of the columns
 * of u (r x s, orthonormal) in R^r: the left singular vectors of
 * I - u u'. Returns rz, or -1 without memory. */
static int32_t complement_basis(const double *u, int32_t r, int32_t s, double *out)
{
    double *p = (double *)malloc(((size_t)r * r * 2 + r + 1) * sizeof(double));
    if (p == NULL) return -1;
    double *v = p + (size_t)r * r, *sv = v + (size_t)r * r;
    for (int32_t i = 0; i < r; ++i)
        for (int32_t j = 0; j < r; ++j) {
            double x = i == j ? 1.0 : 0.0;
            for (int32_t c = 0; c < s; ++c) x -= u[i + (size_t)r * c] * u[j + (size_t)r * c];
            p[i + (size_t)r * j] = x;
        }
    int32_t rz = study_svd(p, r, r, out, v, sv);
    /* A projector's singular values are 0 or 1: those near 0 are rounding
     * (a relative tolerance would keep them when the complement is
     * empty). */
    while (rz > 0 && !(sv[rz - 1] > 0.5)) --rz;
    free(p);
    return rz;
}

/* The nuisance of a test: Q times the complement of its space, N x rz. */
static int32_t nuisance(const StudyPlan *plan, StudyTest *ts, char *message)
{
    const int32_t N = plan->set.N, r = plan->rank;
    double *unit = (double *)malloc(((size_t)r * ts->s + (size_t)r * r + 1) * sizeof(double));
    ts->qz = (double *)calloc((size_t)N * (r > 0 ? r : 1) + 1, sizeof(double));
    if (unit == NULL || ts->qz == NULL) {
        free(unit);
        return study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
    }
    double *basis = unit + (size_t)r * ts->s;
    /* a t-contrast's u is not of unit length */
    double norm = 0.0;
    for (int32_t q = 0; q < r; ++q) norm += ts->u[q] * ts->u[q];
    norm = sqrt(norm);
    for (size_t i = 0; i < (size_t)r * ts->s; ++i)
        unit[i] = ts->kind == STUDY_TEST_T ? ts->u[i] / norm : ts->u[i];
    const int32_t rz = complement_basis(unit, r, ts->s, basis);
    if (rz < 0) {
        free(unit);
        return study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
    }
    for (int32_t c = 0; c < rz; ++c)
        for (int32_t i = 0; i < N; ++i) {
            double x = 0.0;
            for (int32_t q = 0; q < r; ++q)
                x += plan->q[i + (size_t)N * q] * basis[q + (size_t)r * c];
            ts->qz[i + (size_t)N * c] = x;
        }
    ts->rz = rz;
    free(unit);
    return STUDY_OK;
}

/* Contrast k: refused when zero or not estimable (c minus its projection
 * on span(V_r) not negligible); otherwise its coordinates w = S_r^-1 V_r'c
 * in Q (ct->u), a = Q w and cvc = |w|^2. u, v, s: the SVD of X, of rank
 * r; d has room for r. */
static int32_t contrast(const StudyInput *in, StudyPlan *plan, int32_t k, const double *u,
                        const double *v, const double *s, double *d, char *message)
{
    const int32_t N = in->N, P = in->P, K = in->K, r = plan->rank;
    StudyTest *ct = &plan->tests[k];
    ct->kind = STUDY_TEST_T;
    ct->s = 1;
    ct->tail = plan->set.tail;
    double cnorm = 0.0;
    for (int32_t j = 0; j < P; ++j) cnorm += in->C[k + (size_t)K * j] * in->C[k + (size_t)K * j];
    if (cnorm == 0.0) {
        snprintf(message, STUDY_MESSAGE_BYTES, "Contrast %d (row %d of C) is all zeros.", k + 1,
                 k + 1);
        return STUDY_BAD_INPUT;
    }
    ct->a = (double *)calloc((size_t)N + 1, sizeof(double));
    ct->u = (double *)calloc((size_t)r + 1, sizeof(double));
    if (ct->a == NULL || ct->u == NULL)
        return study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
    /* projections of c on the right singular vectors */
    for (int32_t q = 0; q < r; ++q) {
        double x = 0.0;
        for (int32_t i = 0; i < P; ++i) x += v[i + (size_t)P * q] * in->C[k + (size_t)K * i];
        d[q] = x;
    }
    double resid = 0.0;
    for (int32_t j = 0; j < P; ++j) {
        double proj = 0.0;
        for (int32_t q = 0; q < r; ++q) proj += v[j + (size_t)P * q] * d[q];
        const double e = in->C[k + (size_t)K * j] - proj;
        resid += e * e;
    }
    if (!(resid <= 1e-16 * cnorm)) {
        snprintf(message, STUDY_MESSAGE_BYTES,
                 "Contrast %d (row %d of C) is not estimable from the design X.", k + 1, k + 1);
        return STUDY_BAD_INPUT;
    }
    double cvc = 0.0;
    for (int32_t q = 0; q < r; ++q) {
        const double w = d[q] / s[q];
        ct->u[q] = w;
        cvc += w * w;
        for (int32_t i = 0; i < N; ++i) ct->a[i] += u[i + (size_t)N * q] * w;
    }
    ct->cvc = cvc;
    return STUDY_OK;
}

/* F-test f: the contrasts its row selects (refused when none, or when the
 * row holds other than 0 and 1), and an orthonormal basis of the span of
 * their coordinates, so a rank-deficient selection is tested on its
 * rank. */
static int32_t ftest(const StudyInput *in, StudyPlan *plan, int32_t f, char *message)
{
    const int32_t K = in->K, J = in->J, r = plan->rank;
    StudyTest *ft = &plan->tests[K + f];
    ft->kind = STUDY_TEST_F;
    ft->tail = 1;
    ft->cvc = 1.0;
    int32_t m = 0;
    for (int32_t k = 0; k < K; ++k) {
        const double x = in->ftests[f + (size_t)J * k];
        if (x != 0.0 && x != 1.0)
            return study_say(message, STUDY_BAD_INPUT,
                             "opts.ftests must hold only zeros and ones.");
        m += x == 1.0;
    }
    if (m == 0) {
        snprintf(message, STUDY_MESSAGE_BYTES,
                 "F-test %d (row %d of opts.ftests) selects no contrast.", f + 1, f + 1);
        return STUDY_BAD_INPUT;
    }
    double *A = (double *)malloc(((size_t)r * m * 2 + (size_t)m * m + m + 1) * sizeof(double));
    ft->u = (double *)malloc(((size_t)r * m + 1) * sizeof(double));
    if (A == NULL || ft->u == NULL) {
        free(A);
        return study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
    }
    int32_t c = 0;
    for (int32_t k = 0; k < K; ++k)
        if (in->ftests[f + (size_t)J * k] == 1.0)
            memcpy(A + (size_t)r * c++, plan->tests[k].u, (size_t)r * sizeof(double));
    double *av = A + (size_t)r * m, *as = av + (size_t)m * m;
    ft->s = study_svd(A, r, m, ft->u, av, as);
    free(A);
    if (ft->s < 0) return study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
    return STUDY_OK;
}

/* The design algebra: the SVD of X, every contrast, every F-test, and
 * every test's nuisance from its own space. */
static int32_t algebra(const StudyInput *in, StudyPlan *plan, char *message)
{
    const int32_t N = in->N, P = in->P, K = in->K, J = in->J;
    double *u = (double *)malloc(((size_t)N * P + 1) * sizeof(double));
    double *v = (double *)malloc(((size_t)P * P + 1) * sizeof(double));
    double *s = (double *)malloc(((size_t)P * 2 + 1) * sizeof(double));
    plan->tests = (StudyTest *)calloc((size_t)K + J + 1, sizeof(StudyTest));
    int32_t status = STUDY_OK;
    if (u == NULL || v == NULL || s == NULL || plan->tests == NULL) {
        status = study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
        goto done;
    }
    plan->rank = study_svd(in->X, N, P, u, v, s);
    if (plan->rank < 0) {
        status = study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
        goto done;
    }
    if (N <= plan->rank) {
        status = study_say(message, STUDY_BAD_INPUT,
                           "The design leaves no degrees of freedom: Y must have more columns "
                           "than the rank of X.");
        goto done;
    }
    plan->q = (double *)malloc(((size_t)N * plan->rank + 1) * sizeof(double));
    if (plan->q == NULL) {
        status = study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
        goto done;
    }
    memcpy(plan->q, u, (size_t)N * plan->rank * sizeof(double));
    for (int32_t k = 0; k < K && status == STUDY_OK; ++k)
        status = contrast(in, plan, k, u, v, s, s + P, message);
    for (int32_t f = 0; f < J && status == STUDY_OK; ++f) status = ftest(in, plan, f, message);
    for (int32_t t = 0; t < K + J && status == STUDY_OK; ++t)
        status = nuisance(plan, &plan->tests[t], message);
done:
    free(u);
    free(v);
    free(s);
    return status;
}

/* The variance group of every row: the labels given, numbered in order of
 * first appearance, the orbits of the blocks' rearrangements with
 * vg_auto, or one group. Each group must keep residual degrees of freedom
 * (the sum of its rows' diagonal of I - Q Q'), which weigh it in G. */
static int32_t variance_groups(const StudyInput *in, const StudyOptions *o, StudyPlan *plan,
                               char *message)
{
    const int32_t N = in->N, r = plan->rank;
    int32_t n = 1;
    if (o->vg_auto) {
        n = study_tree_orbits(&plan->tree, N, plan->vg_of_row);
        if (n < 0) return study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
    } else if (in->vg != NULL) {
        n = 0;
        for (int32_t i = 0; i < N; ++i) {
            plan->vg_of_row[i] = -1;
            for (int32_t j = 0; j < i && plan->vg_of_row[i] < 0; ++j)
                if (in->vg[j] == in->vg[i]) plan->vg_of_row[i] = plan->vg_of_row[j];
            if (plan->vg_of_row[i] < 0) plan->vg_of_row[i] = n++;
        }
    } else {
        for (int32_t i = 0; i < N; ++i) plan->vg_of_row[i] = 0;
    }
    plan->set.n_vg = n;
    if (n == 1) return STUDY_OK;
    const size_t G = (size_t)n;
    plan->vg_dof = (double *)calloc(G * (2 + (size_t)r * r) + 1, sizeof(double));
    if (plan->vg_dof == NULL)
        return study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
    plan->vg_rows = plan->vg_dof + G;
    plan->vg_qq = plan->vg_rows + G;
    for (int32_t i = 0; i < N; ++i) {
        const int32_t g = plan->vg_of_row[i];
        double h = 0.0;
        for (int32_t q = 0; q < r; ++q)
            h += plan->q[i + (size_t)N * q] * plan->q[i + (size_t)N * q];
        plan->vg_dof[g] += 1.0 - h;
        plan->vg_rows[g] += 1.0;
        double *qq = plan->vg_qq + (size_t)r * r * g;
        for (int32_t a = 0; a < r; ++a)
            for (int32_t b = 0; b < r; ++b)
                qq[a + (size_t)r * b] += plan->q[i + (size_t)N * a] * plan->q[i + (size_t)N * b];
    }
    int32_t bad = -1;
    for (int32_t g = 0; g < n && bad < 0; ++g)
        if (!(plan->vg_dof[g] > 1e-8 * plan->vg_rows[g])) bad = g;
    if (bad >= 0) {
        int32_t row = 0;
        while (plan->vg_of_row[row] != bad) ++row;
        snprintf(message, STUDY_MESSAGE_BYTES,
                 "The variance group of row %d has no residual degrees of freedom: the design "
                 "fits its rows exactly.",
                 row + 1);
        return STUDY_BAD_INPUT;
    }
    return STUDY_OK;
}

/* Y's rows: one per element, or one per element of the mask, which must
 * then be given and agree. */
static int32_t check_rows(const StudyInput *in, char *message)
{
    if (in->M == in->V) return STUDY_OK;
    if (in->M < 0 || in->M > in->V) {
        snprintf(message, STUDY_MESSAGE_BYTES,
                 "Y holds %d rows for a map of %d element%s: it must have one row per element, "
                 "or one per element of the mask.",
                 (int)in->M, (int)in->V, in->V == 1 ? "" : "s");
        return STUDY_BAD_INPUT;
    }
    if (in->mask == NULL) {
        snprintf(message, STUDY_MESSAGE_BYTES,
                 "Y holds %d row%s for a map of %d elements: a Y of the mask's elements only "
                 "needs the mask that says which they are.",
                 (int)in->M, in->M == 1 ? "" : "s", (int)in->V);
        return STUDY_BAD_INPUT;
    }
    int64_t inside = 0;
    for (int32_t v = 0; v < in->V; ++v) inside += in->mask[v] != 0;
    if (inside != in->M) {
        snprintf(message, STUDY_MESSAGE_BYTES,
                 "Y holds %d row%s, but the mask has %lld element%s: a Y of the mask's elements "
                 "has one row per element of the mask.",
                 (int)in->M, in->M == 1 ? "" : "s", (long long)inside, inside == 1 ? "" : "s");
        return STUDY_BAD_INPUT;
    }
    if (inside == 0)
        return study_say(message, STUDY_BAD_INPUT,
                         "The mask holds no element, so a Y of the mask's elements holds no "
                         "data to test.");
    return STUDY_OK;
}

/* The checks of the sizes and options that need no algebra. */
static int32_t check_input(const StudyInput *in, const StudyOptions *o, char *message)
{
    static const char y_shape[] = "Y must be a real single or double V x N matrix.";
    if (in->V < 0 || in->N < 0) return study_say(message, STUDY_BAD_INPUT, y_shape);
    int32_t status = check_rows(in, message);
    if (status != STUDY_OK) return status;
    if (in->y_single == NULL && in->y_double == NULL && (int64_t)in->M * in->N > 0)
        return study_say(message, STUDY_BAD_INPUT, y_shape);
    if (in->P < 1) return study_say(message, STUDY_BAD_INPUT, "X must have at least one column.");
    if (in->K < 1) return study_say(message, STUDY_BAD_INPUT, "C must have at least one row.");
    if (!all_finite(in->X, (int64_t)in->N * in->P))
        return study_say(message, STUDY_BAD_INPUT, "X must hold finite values only.");
    if (!all_finite(in->C, (int64_t)in->K * in->P))
        return study_say(message, STUDY_BAD_INPUT, "C must hold finite values only.");
    status = study_options_check(o, message);
    if (status != STUDY_OK) return status;

    if (in->J < 0 || (in->J > 0 && in->ftests == NULL) || in->L < 0 ||
        (in->L > 0 && in->blocks == NULL))
        return study_say(message, STUDY_BAD_INPUT, "The F-tests or blocks are malformed.");
    if (o->vg_auto && in->vg != NULL)
        return study_say(message, STUDY_BAD_INPUT,
                         "opts.vg is either group labels or 'auto', not both.");
    if (o->vg_auto && in->L == 0)
        return study_say(message, STUDY_BAD_INPUT,
                         "opts.vg 'auto' derives the variance groups from opts.blocks, which "
                         "is not given.");
    if (o->whole_block && in->L == 0)
        return study_say(message, STUDY_BAD_INPUT, "opts.whole_block needs opts.blocks.");
    return STUDY_OK;
}

/* Rows of unequal variance are not exchangeable: with more than one
 * variance group, a scheme that permutes must keep each group's rows among
 * themselves (the blocks' rearrangements must not cross groups); sign
 * flips need only symmetric errors and may. Measured: five rows of sd 3
 * permuted with eleven of sd 1 gave a family-wise error of 0.8 for v at a
 * nominal 0.05, sign flips 0.05. */
static int32_t groups_stay_apart(StudyPlan *plan, char *message)
{
    if (plan->set.n_vg < 2 || plan->set.scheme == STUDY_FLIP) return STUDY_OK;
    const int32_t N = plan->set.N;
    int32_t apart = plan->has_tree;
    if (apart) {
        int32_t *orbit = (int32_t *)malloc(((size_t)N + 1) * sizeof(int32_t));
        int32_t *group_of = (int32_t *)malloc(((size_t)N + 1) * sizeof(int32_t));
        if (orbit == NULL || group_of == NULL || study_tree_orbits(&plan->tree, N, orbit) < 0) {
            free(orbit);
            free(group_of);
            return study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
        }
        for (int32_t i = 0; i < N; ++i) group_of[i] = -1;
        for (int32_t i = 0; i < N && apart; ++i) {
            if (group_of[orbit[i]] < 0) group_of[orbit[i]] = plan->vg_of_row[i];
            apart = group_of[orbit[i]] == plan->vg_of_row[i];
        }
        free(orbit);
        free(group_of);
    }
    if (apart) return STUDY_OK;
    return study_say(message, STUDY_BAD_INPUT,
                     "With more than one variance group, permutations must keep each group's "
                     "rows among themselves: use opts.scheme 'flip', or opts.blocks whose "
                     "rearrangements do.");
}

/* How many distinct rearrangements the scheme allows (under blocks, the
 * tree's group; otherwise multiset permutations of the rows that differ),
 * whether they are all taken (no more than n_perm), and what the
 * enumeration needs. */
static int32_t count_rearrangements(const StudyInput *in, const StudyOptions *o, StudyPlan *plan,
                                    char *message)
{
    const int32_t permutes = plan->set.scheme != STUDY_FLIP, flips = plan->set.scheme != STUDY_PERM;
    int64_t distinct;
    if (plan->has_tree) {
        /* The group itself is enumerated: rows with identical design rows
         * are not merged under blocks (every outcome then comes equally
         * often, so the p-values are those of the distinct ones). */
        const int64_t over = (int64_t)STUDY_MAX_PERM + 1;
        const int64_t perms = permutes ? study_tree_perm_count(&plan->tree, over) : 1;
        int64_t total = perms;
        if (flips)
            for (int32_t u = 0; u < plan->tree.n_units && total <= over; ++u) total *= 2;
        if (total > over) total = over;
        if (total == 1) {
            snprintf(message, STUDY_MESSAGE_BYTES,
                     "opts.blocks allow no rearrangement but the identity with the scheme "
                     "'%s'.",
                     plan->set.scheme == STUDY_FLIP
                         ? "flip"
                         : (plan->set.scheme == STUDY_PERM ? "perm" : "both"));
            return STUDY_BAD_INPUT;
        }
        distinct = total;
        plan->set.exhaustive = distinct <= o->n_perm;
        plan->set.n_perm = plan->set.exhaustive ? distinct : o->n_perm;
        plan->perm_count = perms;
    } else {
        plan->n_groups = group_rows(in, plan->vg_of_row, plan->group);
        distinct = distinct_count(plan, permutes, flips);
        if (distinct < 0) return study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
        plan->set.exhaustive = distinct <= o->n_perm;
        plan->set.n_perm = plan->set.exhaustive ? distinct : o->n_perm;
        plan->perm_count = 1;
        if (plan->set.exhaustive && permutes) {
            plan->perm_count = distinct;
            if (flips) plan->perm_count = distinct >> in->N;
            int32_t *scratch =
                (int32_t *)malloc(((size_t)in->N + plan->n_groups + 1) * sizeof(int32_t));
            if (scratch == NULL)
                return study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
            plan->identity_rank = study_identity_rank(plan, scratch);
            free(scratch);
        }
    }
    return STUDY_OK;
}

/* Each test's cluster-forming threshold, oriented: the value given, or the
 * quantile of p under the test's parametric null (t with N - rank degrees
 * of freedom, p shared between the signs when two-sided; F with s and
 * N - rank). v and G follow neither, so a p is refused with variance
 * groups. */
static int32_t cluster_thresholds(const StudyOptions *o, StudyPlan *plan, char *message)
{
    plan->set.clusters = !isnan(o->cluster_threshold) || !isnan(o->cluster_p);
    if (!plan->set.clusters) return STUDY_OK;
    if (!isnan(o->cluster_p) && plan->set.n_vg > 1)
        return study_say(message, STUDY_BAD_INPUT,
                         "opts.cluster_threshold 'p=...' reads the threshold from the t or F "
                         "distribution, which v and G (variance groups) do not follow; give a "
                         "value of the statistic instead.");
    plan->cluster_thr = (double *)malloc(((size_t)plan->T + 1) * sizeof(double));
    if (plan->cluster_thr == NULL)
        return study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
    const double dof = (double)(plan->set.N - plan->rank);
    for (int32_t c = 0; c < plan->T; ++c) {
        const StudyTest *t = &plan->tests[c];
        double thr = o->cluster_threshold;
        if (!isnan(o->cluster_p))
            thr = t->kind == STUDY_TEST_T
                      ? study_t_upper(t->tail == 0 ? 0.5 * o->cluster_p : o->cluster_p, dof)
                      : study_f_upper(o->cluster_p, (double)t->s, dof);
        plan->cluster_thr[c] = thr;
    }
    return STUDY_OK;
}

int32_t study_plan_chunk(StudyPlan *plan, int64_t first, int64_t last, char *message)
{
    if (first == 0 && last == 0) {
        first = 1;
        last = plan->set.n_perm;
    } else if (!(first >= 1 && first <= last && last <= plan->set.n_perm)) {
        snprintf(message, STUDY_MESSAGE_BYTES,
                 "opts.perms must be [first last] with 1 <= first <= last <= %lld, the number of "
                 "rearrangements.",
                 (long long)plan->set.n_perm);
        return STUDY_BAD_INPUT;
    }
    plan->set.first = first;
    plan->set.last = last;
    plan->set.rows = last - first + 1;
    return STUDY_OK;
}

int32_t study_plan(const StudyInput *in, const StudyOptions *o, StudyPlan *plan, char *message)
{
    memset(plan, 0, sizeof *plan);
    message[0] = 0;
    plan->in = in;
    plan->set.V = in->V;
    plan->set.N = in->N;
    plan->set.P = in->P;
    plan->set.K = in->K;
    int32_t status = check_input(in, o, message);
    if (status != STUDY_OK) return status;
    plan->set.J = in->J;
    plan->T = in->K + in->J;
    plan->set.tail = o->tail;

    status = build_geometry(in, plan, message);
    if (status != STUDY_OK) return status;
    status = settle_connectivity(o, plan, message);
    if (status != STUDY_OK) return status;
    status = algebra(in, plan, message);
    if (status != STUDY_OK) return status;

    /* settings */
    int32_t one_constant = in->P == 1;
    for (int32_t i = 1; i < in->N && one_constant; ++i) one_constant = in->X[i] == in->X[0];
    plan->set.scheme =
        o->scheme == STUDY_SCHEME_DEFAULT ? (one_constant ? STUDY_FLIP : STUDY_PERM) : o->scheme;
    plan->set.E = isnan(o->E) ? (plan->nbhd.is_mesh ? 1.0 : 0.5) : o->E;
    plan->set.H = isnan(o->H) ? 2.0 : o->H;
    plan->set.seed = o->seed;
    plan->set.n_threads = o->n_threads;
    plan->progress = o->progress;
    plan->progress_context = o->progress_context;
    plan->poll = o->poll;
    plan->poll_context = o->poll_context;
    plan->times = o->times;
    plan->widest = wide_level();
    plan->set.whole_block = o->whole_block;
    plan->set.vg_auto = o->vg_auto;
    plan->set.accel = o->accel;
    plan->set.save_rearrangements = o->save_rearrangements;
    plan->set.correct_contrasts = o->correct_contrasts;

    plan->group = (int32_t *)malloc(((size_t)in->N + 1) * sizeof(int32_t));
    plan->vg_of_row = (int32_t *)malloc(((size_t)in->N + 1) * sizeof(int32_t));
    plan->mask = (uint8_t *)malloc((size_t)in->V + 1);
    if (plan->group == NULL || plan->vg_of_row == NULL || plan->mask == NULL)
        return study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
    if (in->L > 0) {
        status = study_tree_build(in->blocks, in->N, in->L, o->whole_block, &plan->tree, message);
        if (status != STUDY_OK) return status;
        plan->has_tree = 1;
    }
    status = variance_groups(in, o, plan, message);
    if (status != STUDY_OK) return status;
    status = groups_stay_apart(plan, message);
    if (status != STUDY_OK) return status;
    status = cluster_thresholds(o, plan, message);
    if (status != STUDY_OK) return status;

    status = count_rearrangements(in, o, plan, message);
    if (status != STUDY_OK) return status;
    status = study_plan_chunk(plan, o->first, o->last, message);
    if (status != STUDY_OK) return status;
    /* The whole study's table, so that any chunking of it can be merged. */
    if (o->save_rearrangements &&
        (double)plan->set.N * (double)plan->set.n_perm > (double)STUDY_MAX_SAVED) {
        snprintf(message, STUDY_MESSAGE_BYTES,
                 "opts.save_rearrangements would keep a table of N x n_perm = %d x %lld "
                 "numbers, more than %d (1 GiB of doubles); ask for fewer rearrangements or do "
                 "not save them.",
                 (int)plan->set.N, (long long)plan->set.n_perm, (int)STUDY_MAX_SAVED);
        return STUDY_BAD_INPUT;
    }

    /* The default mask, a function of Y, is made by study_run: a plan made
     * only to check a call and size its outputs does not read all of Y. */
    if (in->mask != NULL)
        for (int32_t v = 0; v < in->V; ++v) plan->mask[v] = in->mask[v] != 0;
    return STUDY_OK;
}

void study_plan_free(StudyPlan *plan)
{
    if (plan->tests != NULL)
        for (int32_t t = 0; t < plan->T; ++t) {
            free(plan->tests[t].a);
            free(plan->tests[t].u);
            free(plan->tests[t].qz);
        }
    free(plan->tests);
    free(plan->vg_of_row);
    free(plan->vg_dof);
    study_tree_free(&plan->tree);
    free(plan->q);
    free(plan->owned_offsets);
    free(plan->owned_list);
    free(plan->owned_rows);
    free(plan->mask);
    free(plan->group);
    free(plan->cluster_thr);
    memset(plan, 0, sizeof *plan);
}
