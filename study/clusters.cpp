/*
 * The observed clusters of a study: the components of each test's map
 * beyond its cluster-forming threshold (each sign apart when two-sided),
 * labelled by the engine's labeller on the study's own connectivity, then
 * numbered by extent, largest first (then by mass, then by their lowest
 * element), and what is made of those numbers wherever a chunk's arrays
 * are at hand: each cluster's extent, mass and peak, and the table of the
 * clusters. A cluster's mass is the sum of the oriented statistic over it,
 * in double and in ascending element order, as the labeller sums it, so
 * that the observed clusters and the null's maxima agree to the bit.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "clusters.h"
#include "study.h"
#include "study_internal.h"

/* One component of one sign, for the numbering. */
struct Found {
    int32_t extent;
    int32_t first; /* its lowest element */
    int32_t id;    /* the labeller's number, negative for the negative sign */
    double mass;
};

static bool found_before(const Found &a, const Found &b)
{
    if (a.extent != b.extent) return a.extent > b.extent;
    if (a.mass != b.mass) return a.mass > b.mass;
    return a.first < b.first;
}

size_t study_observed_cluster_bytes(int32_t V)
{
    const size_t n = (size_t)(V > 0 ? V : 0);
    return study_words<Found>(n) + 2 * study_words<int32_t>(n + 1) + study_words<float>(n) + 8;
}

void study_observed_clusters(const float *stat, int32_t V, int32_t tail, double threshold,
                             const Neighbourhood *nbhd, ClusterWorkspace *cw, void *scratch,
                             double *labels)
{
    char *c = (char *)scratch;
    Found *found = study_take<Found>(&c, (size_t)V);
    int32_t *rank_pos = study_take<int32_t>(&c, (size_t)V + 1);
    int32_t *rank_neg = study_take<int32_t>(&c, (size_t)V + 1);
    float *neg = study_take<float>(&c, (size_t)V);
    for (int32_t v = 0; v < V; ++v) labels[v] = 0.0;
    int32_t n = 0;
    for (int32_t sign = 1; sign >= -1; sign -= 2) {
        if ((sign > 0 && tail < 0) || (sign < 0 && tail > 0)) continue;
        const float *map = stat;
        if (sign < 0) {
            negate_map(stat, neg, V);
            map = neg;
        }
        const ClusterSummary sum = label_clusters(cw, map, nbhd, threshold);
        const int32_t base = n;
        int32_t next = 1;
        for (int32_t v = 0; v < V; ++v) {
            const int32_t l = cw->label[v];
            if (l == 0) continue;
            labels[v] = (double)(sign * l);
            if (l == next) {
                /* the labeller numbers components by their lowest element */
                Found *f = &found[base + l - 1];
                f->extent = cw->extent[l - 1];
                f->mass = cw->mass[l - 1];
                f->first = v;
                f->id = sign * l;
                ++next;
            }
        }
        n += sum.count;
    }
    std::sort(found, found + n, found_before);
    for (int32_t i = 0; i < n; ++i) {
        if (found[i].id > 0)
            rank_pos[found[i].id] = i + 1;
        else
            rank_neg[-found[i].id] = i + 1;
    }
    for (int32_t v = 0; v < V; ++v) {
        const int32_t l = (int32_t)labels[v];
        labels[v] = l > 0 ? (double)rank_pos[l] : (l < 0 ? (double)rank_neg[-l] : 0.0);
    }
}

int32_t study_cluster_sums(const double *labels, const float *stat, int32_t tail, int32_t V,
                           double *extent, double *mass, int32_t *peak)
{
    /* one pass over the labels: the sums of a number not met before are
     * cleared as it is met (with those of any lower number not met yet) */
    int32_t n = 0;
    for (int32_t v = 0; v < V; ++v) {
        const int32_t l = (int32_t)labels[v];
        if (l == 0) continue;
        for (; n < l; ++n) extent[n] = 0.0, mass[n] = 0.0, peak[n] = -1;
        const float x = study_oriented(stat[v], tail);
        extent[l - 1] += 1.0;
        mass[l - 1] += (double)x;
        if (peak[l - 1] < 0 || x > study_oriented(stat[peak[l - 1]], tail)) peak[l - 1] = v;
    }
    return n;
}

int32_t study_cluster_labels_valid(const double *labels, int32_t V, uint8_t *seen)
{
    for (int32_t k = 0; k <= V; ++k) seen[k] = 0;
    int32_t n = 0;
    for (int32_t v = 0; v < V; ++v) {
        const double x = labels[v];
        /* also false for NaN */
        if (!(x >= 0.0 && x <= (double)V) || x != (double)(int32_t)x) return 0;
        seen[(int32_t)x] = 1;
        n = std::max(n, (int32_t)x);
    }
    for (int32_t k = 1; k <= n; ++k)
        if (!seen[k]) return 0;
    return 1;
}

const char *const STUDY_CLUSTER_COLUMN_NAMES[STUDY_CLUSTER_COLUMNS] = {
    "test",       "cluster",         "size",           "mass", "peak", "peak_value", "p_clustere",
    "p_clusterm", "p_cfwe_clustere", "p_cfwe_clusterm"};

int64_t study_cluster_rows(const StudySettings *s, const StudyResult *res)
{
    if (!s->clusters) return 0;
    int64_t rows = 0;
    for (int32_t c = 0; c < s->K + s->J; ++c) {
        const StudyColumns o = study_columns(res, s->K, c, s->V, s->rows);
        int32_t n = 0;
        for (int32_t v = 0; v < s->V; ++v) n = std::max(n, (int32_t)o.cluster_labels[v]);
        rows += n;
    }
    return rows;
}

void study_cluster_table(const StudySettings *s, const StudyResult *res,
                         double *const columns[STUDY_CLUSTER_COLUMNS])
{
    const int64_t total = study_cluster_rows(s, res);
    if (total == 0) return;
    const int32_t V = s->V;
    double *extent = (double *)malloc(2 * (size_t)V * sizeof(double) + 8);
    int32_t *peak = (int32_t *)malloc((size_t)V * sizeof(int32_t) + 8);
    if (extent == NULL || peak == NULL) {
        /* without the room for the sums, every entry says so */
        for (int32_t j = 0; j < STUDY_CLUSTER_COLUMNS; ++j)
            for (int64_t i = 0; i < total; ++i) columns[j][i] = NAN;
        free(extent);
        free(peak);
        return;
    }
    double *mass = extent + V;
    int64_t row = 0;
    for (int32_t c = 0; c < s->K + s->J; ++c) {
        const StudyColumns o = study_columns(res, s->K, c, V, s->rows);
        const int32_t tail = c < s->K ? s->tail : 1;
        const int32_t n = study_cluster_sums(o.cluster_labels, o.stat, tail, V, extent, mass, peak);
        for (int32_t k = 0; k < n; ++k, ++row) {
            const int32_t at = peak[k];
            const double values[STUDY_CLUSTER_COLUMNS] = {
                (double)(c + 1),
                (double)(k + 1),
                extent[k],
                mass[k],
                (double)(at + 1),
                (double)o.stat[at],
                o.p_clustere[at],
                o.p_clusterm[at],
                o.p_cfwe_clustere != NULL ? o.p_cfwe_clustere[at] : NAN,
                o.p_cfwe_clusterm != NULL ? o.p_cfwe_clusterm[at] : NAN};
            for (int32_t j = 0; j < STUDY_CLUSTER_COLUMNS; ++j) columns[j][row] = values[j];
        }
    }
    free(extent);
    free(peak);
}
