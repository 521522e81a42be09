/* What the study core's files share and the hosts do not need. */
#ifndef VORN_STUDY_INTERNAL_H
#define VORN_STUDY_INTERNAL_H

#include <math.h>

#include "study.h"

/* SplitMix64's increment, 2^64 / golden ratio (Steele, Lea, Flood 2014). */
#define STUDY_GOLDEN 0x9E3779B97F4A7C15ull

/* Machine epsilon of double, for the rank tolerance. */
#define STUDY_EPS 2.220446049250313e-16

/* Takes n elements of T from a block at *cursor, which it advances by a
 * whole number of 8-byte words (so every part stays aligned for any type
 * of the core); study_words gives the room to ask for. */
template <typename T> inline T *study_take(char **cursor, size_t n)
{
    T *p = (T *)(void *)*cursor;
    *cursor += (n * sizeof(T) + 7) / 8 * 8;
    return p;
}
template <typename T> inline size_t study_words(size_t n) { return (n * sizeof(T) + 7) / 8 * 8; }

/* Writes text into message (STUDY_MESSAGE_BYTES) and returns status. */
int32_t study_say(char *message, int32_t status, const char *text);

int32_t study_svd(const double *A, int32_t n, int32_t p, double *u, double *v, double *s);
int64_t study_identity_rank(const StudyPlan *plan, int32_t *scratch);

/* The chunk's rearrangements as the result's rearrangements field holds
 * them (N x rows); STUDY_OK or STUDY_NO_MEMORY. */
int32_t study_rearrangement_table(const StudyPlan *plan, double *table);

/* The exchangeability tree of an N x L block matrix (blocks.cpp). */
int32_t study_tree_build(const int32_t *blocks, int32_t N, int32_t L, int32_t whole_block,
                         StudyTree *t, char *message);
void study_tree_free(StudyTree *t);
/* The order of the tree's permutation group, saturating at over + 1. */
int64_t study_tree_perm_count(const StudyTree *t, int64_t over);
/* Rows that some rearrangement of the tree swaps share a label (0, 1, ...,
 * in order of first row); returns the number of labels, -1 without
 * memory. */
int32_t study_tree_orbits(const StudyTree *t, int32_t N, int32_t *label);
/* Rearrangement k under the tree; scratch holds 4 N. */
void study_tree_rearrangement(const StudyPlan *plan, int64_t k, int32_t *perm, double *signs,
                              int32_t *scratch);

/* One test's columns of a result: the contrasts' arrays for c < K, the
 * F-tests' for the others. */
struct StudyColumns {
    float *stat, *tfce;
    double *p_fwe, *p_unc, *p_fwe_stat, *counts, *null_tfce, *null_stat;
    double *p_unc_stat, *counts_stat, *p_fdr, *p_fdr_stat;
    double *p_cfwe, *p_cfwe_stat; /* null without correct_contrasts */
    /* null without clusters: */
    double *cluster_threshold, *cluster_labels, *null_clustere, *null_clusterm;
    double *p_clustere, *p_clusterm, *p_cfwe_clustere, *p_cfwe_clusterm;
    uint8_t *gpd, *gpd_stat; /* the marks of p_fwe's and p_fwe_stat's tail */
    double *gpdfit, *gpdfit_stat;
};
StudyColumns study_columns(const StudyResult *res, int32_t K, int32_t c, int32_t V, int64_t rows);

/* study_pvalues in two steps, so that a run obtains the memory before its
 * pool starts: the scratch for a result of these settings (malloc'd, null
 * without memory), then the p-values made with it. */
void *study_pvalue_scratch(const StudySettings *s);
void study_pvalues_in(const StudySettings *s, const StudyResult *res, void *scratch);

/* The value above which Student's t with dof degrees of freedom (or F
 * with d1 and d2) has probability p (0 < p < 1), parametric.cpp. */
double study_t_upper(double p, double dof);
double study_f_upper(double p, double d1, double d2);

/* The observed clusters of one test's map (clusters.cpp): stat (V, 0
 * outside the mask), its tail and oriented threshold, labelled on nbhd
 * with cw (ready for V elements) into labels (V: the cluster's number,
 * 1 = the largest, 0 outside any), with study_observed_cluster_bytes(V)
 * of scratch. */
struct ClusterWorkspace;
size_t study_observed_cluster_bytes(int32_t V);
void study_observed_clusters(const float *stat, int32_t V, int32_t tail, double threshold,
                             const Neighbourhood *nbhd, ClusterWorkspace *cw, void *scratch,
                             double *labels);
/* Whether labels (V entries) number clusters as a study does: each 0 (in
 * none) or a whole number up to V, and every number from 1 to the largest
 * one used, so that what is indexed by them (the clusters' sums, peaks
 * and table) stays within its room; seen is scratch of V + 1 bytes. A
 * merge checks a chunk's labels so before anything reads them. */
int32_t study_cluster_labels_valid(const double *labels, int32_t V, uint8_t *seen);
/* Each numbered cluster's extent, mass and peak element (the largest
 * oriented value, the lowest element among equals) from the labels, each
 * of room V; returns the number of clusters. */
int32_t study_cluster_sums(const double *labels, const float *stat, int32_t tail, int32_t V,
                           double *extent, double *mass, int32_t *peak);

/* Oriented by the tail: |x|, x or -x (exact). */
inline float study_oriented(float x, int32_t tail)
{
    return tail == 0 ? fabsf(x) : (tail > 0 ? x : -x);
}

#endif
