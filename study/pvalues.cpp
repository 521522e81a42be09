/*
 * Every p-value of a study from what a chunk carries: the observed maps,
 * the per-element counts and each rearrangement's maxima. A call and a
 * merge both end here, so a merged study equals one call bit for bit.
 *
 * - Family-wise (FWE) p of an element: the share of rearrangements whose
 *   maximum over the map is at least the element's observed value
 *   (Westfall and Young 1993; Nichols and Holmes 2002), or with accel
 *   'tail' from the fit of the null's tail (study_null_p, tail.cpp).
 * - Uncorrected p: the element's own count over the rearrangements.
 * - FDR: Benjamini and Hochberg's (1995) adjusted p-values over the
 *   elements of the mask, p_(i) m / i made monotone from the largest down
 *   and capped at 1.
 * - Clusters: the FWE p of an element's cluster's extent or mass against
 *   the null of each rearrangement's largest (Nichols and Holmes 2002),
 *   exact counts whatever accel; 1 outside every cluster.
 * - Across the call's tests (correct_contrasts): the family is every
 *   contrast and F-test. When all tests are contrasts, which share their
 *   statistic and its degrees of freedom, a rearrangement's family maximum
 *   is the largest of its tests' maxima as they are (as PALM's -corrcon).
 *   t and F (and their TFCE) are on different scales, and a maximum over
 *   both as they are is decided by F alone, so once F-tests are in the
 *   family each test's maximum is first put on the scale of its own null
 *   (the number of that test's rearrangements at least as large) and the
 *   family takes the smallest of those counts, the min-p form of Westfall
 *   and Young (1993, ch. 2). The counts are whole numbers, exact, whatever
 *   the order of the rows. Across the family the p-values are the exact
 *   counts whatever accel (a tail fitted to the family's null would need
 *   marks and fits of its own).
 */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "study.h"
#include "study_internal.h"

/* One element's adjusted p, for Benjamini-Hochberg's sort. */
struct FdrEntry {
    double p;
    int32_t v;
};

/* What the p-values are made with: the test's sorted null, every test's
 * when the family needs them, the family's null, the observed values and
 * the sort of the FDR. One allocation. */
struct Scratch {
    void *block;
    double *sorted;        /* rows x T: each test's null, sorted */
    double *family;        /* rows: the family's null, sorted */
    double *rows_of;       /* rows: the family's null in the rows' order; the tail's scratch */
    double *x;             /* V: an element's observed value, NaN where it has none */
    FdrEntry *fdr;         /* V */
    const double **nulls;  /* T: each test's null rows as given */
    double *extent, *mass; /* V: each cluster's */
    int32_t *peak;         /* V */
};

/* Rows of a sorted null that are at least x. */
static int64_t at_least(const double *sorted, int64_t rows, double x)
{
    return (int64_t)(sorted + rows - std::lower_bound(sorted, sorted + rows, x));
}

/* The oriented observed value of every element of the mask, NaN outside. */
static void observed_values(const float *obs, int32_t tail, const uint8_t *mask, int32_t V,
                            double *x)
{
    for (int32_t v = 0; v < V; ++v) x[v] = mask[v] ? (double)study_oriented(obs[v], tail) : NAN;
}

/* p of every element against a prepared null of maxima, 1 where x is NaN;
 * mark (or null) says which came from the tail's fit. */
static void fwe_p(const double *x, int32_t V, const StudyNull *nl, double *p, uint8_t *mark)
{
    for (int32_t v = 0; v < V; ++v) {
        uint8_t from_tail = 0;
        p[v] = isnan(x[v]) ? 1.0 : study_null_p(nl, x[v], &from_tail);
        if (mark != NULL) mark[v] = from_tail;
    }
}

static bool fdr_before(const FdrEntry &a, const FdrEntry &b)
{
    return a.p < b.p || (a.p == b.p && a.v < b.v);
}

/* Benjamini-Hochberg adjusted p-values of p within the mask (1 outside). */
static void fdr_p(const double *p, const uint8_t *mask, int32_t V, FdrEntry *e, double *out)
{
    int32_t m = 0;
    for (int32_t v = 0; v < V; ++v) {
        out[v] = 1.0;
        if (mask[v]) e[m].p = p[v], e[m].v = v, ++m;
    }
    std::sort(e, e + m, fdr_before);
    double running = 1.0;
    for (int32_t i = m - 1; i >= 0; --i) {
        const double q = e[i].p * ((double)m / (double)(i + 1));
        running = std::min(running, q);
        out[e[i].v] = running;
    }
}

/* The family's null of maxima in the rows' order, for the two forms
 * above: the largest test maximum of each rearrangement, or the smallest
 * count of its tests (nulls: each test's rows as given; sorted: the same,
 * sorted). */
static void family_null(const double *const *nulls, const double *sorted, int32_t T, int64_t rows,
                        int32_t by_counts, double *family)
{
    for (int64_t r = 0; r < rows; ++r) {
        double m = by_counts ? INFINITY : -INFINITY;
        for (int32_t c = 0; c < T; ++c) {
            const double x = nulls[c][r];
            m = by_counts ? std::min(m, (double)at_least(sorted + (size_t)rows * c, rows, x))
                          : std::max(m, x);
        }
        family[r] = m;
    }
}

/* Test c's p across the family, from its elements' observed values x
 * (family: the family's null, prepared; its rows sorted). */
static void family_p(const double *x, int32_t V, const double *sorted_c, const StudyNull *family,
                     int64_t rows, int32_t by_counts, double *p)
{
    if (!by_counts) {
        fwe_p(x, V, family, p, NULL);
        return;
    }
    const double n = (double)rows;
    const double *fam = family->sorted;
    for (int32_t v = 0; v < V; ++v) {
        if (isnan(x[v])) {
            p[v] = 1.0;
            continue;
        }
        /* rearrangements whose smallest count is at most this element's */
        const double k = (double)at_least(sorted_c, rows, x[v]);
        p[v] = (double)(std::upper_bound(fam, fam + rows, k) - fam) / n;
    }
}

static size_t scratch_bytes(int32_t V, int32_t T, int64_t rows)
{
    const size_t R = (size_t)rows, Vs = (size_t)V;
    return study_words<double>(R * (size_t)T) + 2 * study_words<double>(R) +
           3 * study_words<double>(Vs) + study_words<FdrEntry>(Vs) +
           study_words<const double *>((size_t)T) + study_words<int32_t>(Vs) + 8;
}

static void scratch_parts(Scratch *s, void *block, int32_t V, int32_t T, int64_t rows)
{
    const size_t R = (size_t)rows, Vs = (size_t)V;
    s->block = block;
    char *c = (char *)block;
    s->sorted = study_take<double>(&c, R * (size_t)T);
    s->family = study_take<double>(&c, R);
    s->rows_of = study_take<double>(&c, R);
    s->x = study_take<double>(&c, Vs);
    s->fdr = study_take<FdrEntry>(&c, Vs);
    s->nulls = study_take<const double *>(&c, (size_t)T);
    s->extent = study_take<double>(&c, Vs);
    s->mass = study_take<double>(&c, Vs);
    s->peak = study_take<int32_t>(&c, Vs);
}

/* What a pass makes p-values of: TFCE, the statistic, each element's
 * cluster's extent or its mass. */
enum Pass { PASS_TFCE, PASS_STAT, PASS_EXTENT, PASS_MASS, PASSES };

/* The test's null rows of a pass. */
static const double *pass_null(const StudyColumns *o, int32_t pass)
{
    const double *nulls[PASSES] = {o->null_tfce, o->null_stat, o->null_clustere, o->null_clusterm};
    return nulls[pass];
}

/* Each element's observed value of a pass into w->x, NaN where it has
 * none (outside the mask, or of a cluster pass outside every cluster). */
static void pass_values(const StudyColumns *o, int32_t pass, int32_t tail, const StudyResult *res,
                        int32_t V, Scratch *w)
{
    if (pass < PASS_EXTENT) {
        observed_values(pass == PASS_TFCE ? o->tfce : o->stat, tail, res->mask, V, w->x);
        return;
    }
    study_cluster_sums(o->cluster_labels, o->stat, tail, V, w->extent, w->mass, w->peak);
    const double *value = pass == PASS_EXTENT ? w->extent : w->mass;
    for (int32_t v = 0; v < V; ++v) {
        const int32_t l = (int32_t)o->cluster_labels[v];
        w->x[v] = l > 0 ? value[l - 1] : NAN;
    }
}

/* One pass over every test: each test's FWE p (the tail's fit for TFCE and
 * the statistic with accel 'tail'; clusters exact), for TFCE and the
 * statistic the uncorrected p and the FDR, and with correct_contrasts the
 * p across the family. Extents share one scale across tests, so their
 * family takes the largest as it is; masses, TFCE and the statistic do so
 * with contrasts only. */
static void pass_pvalues(const StudySettings *s, const StudyResult *res, int32_t pass, Scratch *w)
{
    const int32_t V = s->V, K = s->K, T = s->K + s->J;
    const int64_t rows = s->rows;
    const double n = (double)rows;
    const int32_t clusters = pass >= PASS_EXTENT;
    for (int32_t c = 0; c < T; ++c) {
        const StudyColumns o = study_columns(res, K, c, V, rows);
        StudyNull nl;
        study_null_prepare(&nl, pass_null(&o, pass), rows, clusters ? STUDY_ACCEL_NONE : s->accel,
                           w->sorted + (size_t)rows * c, w->rows_of);
        pass_values(&o, pass, c < K ? s->tail : 1, res, V, w);
        if (clusters) {
            fwe_p(w->x, V, &nl, pass == PASS_EXTENT ? o.p_clustere : o.p_clusterm, NULL);
            continue;
        }
        double *fit = pass == PASS_TFCE ? o.gpdfit : o.gpdfit_stat;
        if (fit != NULL) study_tail_fit_row(&nl.fit, fit);
        fwe_p(w->x, V, &nl, pass == PASS_TFCE ? o.p_fwe : o.p_fwe_stat,
              pass == PASS_TFCE ? o.gpd : o.gpd_stat);
        const double *counts = pass == PASS_TFCE ? o.counts : o.counts_stat;
        double *unc = pass == PASS_TFCE ? o.p_unc : o.p_unc_stat;
        for (int32_t v = 0; v < V; ++v) unc[v] = res->mask[v] ? counts[v] / n : 1.0;
        fdr_p(unc, res->mask, V, w->fdr, pass == PASS_TFCE ? o.p_fdr : o.p_fdr_stat);
    }
    if (!s->correct_contrasts) return;
    const int32_t by_counts = s->J > 0 && pass != PASS_EXTENT;
    for (int32_t c = 0; c < T; ++c) {
        const StudyColumns o = study_columns(res, K, c, V, rows);
        w->nulls[c] = pass_null(&o, pass);
    }
    family_null(w->nulls, w->sorted, T, rows, by_counts, w->rows_of);
    StudyNull family;
    study_null_prepare(&family, w->rows_of, rows, STUDY_ACCEL_NONE, w->family, NULL);
    for (int32_t c = 0; c < T; ++c) {
        const StudyColumns o = study_columns(res, K, c, V, rows);
        double *out[PASSES] = {o.p_cfwe, o.p_cfwe_stat, o.p_cfwe_clustere, o.p_cfwe_clusterm};
        pass_values(&o, pass, c < K ? s->tail : 1, res, V, w);
        family_p(w->x, V, w->sorted + (size_t)rows * c, &family, rows, by_counts, out[pass]);
    }
}

void *study_pvalue_scratch(const StudySettings *s)
{
    return malloc(scratch_bytes(s->V, s->K + s->J, s->rows));
}

void study_pvalues_in(const StudySettings *s, const StudyResult *res, void *scratch)
{
    Scratch w;
    scratch_parts(&w, scratch, s->V, s->K + s->J, s->rows);
    const int32_t passes = s->clusters ? PASSES : PASS_EXTENT;
    for (int32_t pass = 0; pass < passes; ++pass) pass_pvalues(s, res, pass, &w);
}

int32_t study_pvalues(const StudySettings *s, const StudyResult *res)
{
    void *scratch = study_pvalue_scratch(s);
    if (scratch == NULL) return STUDY_NO_MEMORY;
    study_pvalues_in(s, res, scratch);
    free(scratch);
    return STUDY_OK;
}
