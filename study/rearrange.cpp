/*
 * Rearrangements: the counter-based generator (SplitMix64's finaliser and
 * increment, Steele, Lea, Flood 2014, keyed by the seed and the
 * rearrangement number), and the enumerations used
 * when every distinct rearrangement fits in n_perm.
 *
 * Exhaustive enumeration. Rows with identical design rows are
 * interchangeable: swapping two of them leaves every t-map unchanged, so a
 * distinct permutation is a labelling of the source rows with the groups of
 * the positions they go to (a multiset permutation, N! / prod(m_g!) of
 * them), taken in lexicographic order. Sign flips are the N-bit patterns,
 * bit i set flipping source row i. 'both' takes pattern (k - 1) mod 2^N of
 * labelling (k - 1) div 2^N. Number 1 must be the identity: the identity
 * labelling's lexicographic rank and 0 trade places. Under exchangeability
 * blocks the rearrangements follow their tree (blocks.cpp).
 */
#include <stdlib.h>
#include <string.h>

#include "study.h"
#include "study_internal.h"

static const uint64_t GOLDEN = STUDY_GOLDEN;

uint64_t study_mix64(uint64_t z)
{
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ull;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBull;
    z ^= z >> 31;
    return z;
}

uint64_t study_draw(uint64_t seed, int64_t k, uint64_t d)
{
    const uint64_t key = study_mix64(seed + GOLDEN * (uint64_t)k);
    return study_mix64(key + GOLDEN * (d + 1));
}

uint64_t study_bounded(uint64_t seed, int64_t k, uint64_t *d, uint64_t n)
{
    const uint64_t reject_below = (0 - n) % n; /* 2^64 mod n */
    for (;;) {
        const uint64_t x = study_draw(seed, k, (*d)++);
        if (x >= reject_below) return x % n;
    }
}

/* Counts the labels of each group into left; returns how many distinct
 * labellings there are. */
static int64_t count_labels(const StudyPlan *plan, int32_t *left)
{
    for (int32_t g = 0; g < plan->n_groups; ++g) left[g] = 0;
    for (int32_t i = 0; i < plan->set.N; ++i) ++left[plan->group[i]];
    return plan->perm_count;
}

/* Of `total` labellings of `remaining` labels, `left` of them g, the number
 * that start with g: total * left / remaining, exact in integers (total *
 * left fits: total <= n_perm < 2^31 and left <= N). */
static int64_t starting_with(int64_t total, int64_t remaining, int32_t left)
{
    return total / remaining * left + total % remaining * left / remaining;
}

/* Multiset permutation with counts left[g] of the labels, of `remaining`
 * labels in all, whose count is `total`: the number that start with label g
 * is total * left[g] / remaining, exact in integers. */
static void unrank_labels(const StudyPlan *plan, int64_t rank, int32_t *labels, int32_t *left)
{
    const int32_t N = plan->set.N, G = plan->n_groups;
    int64_t total = count_labels(plan, left);
    for (int32_t r = 0; r < N; ++r) {
        const int64_t remaining = N - r;
        for (int32_t g = 0; g < G; ++g) {
            if (left[g] == 0) continue;
            const int64_t starting = starting_with(total, remaining, left[g]);
            if (rank < starting || g == G - 1) {
                labels[r] = g;
                --left[g];
                total = starting;
                break;
            }
            rank -= starting;
        }
    }
}

/* Lexicographic rank of a labelling (the inverse of unrank_labels). */
static int64_t rank_labels(const StudyPlan *plan, const int32_t *labels, int32_t *left)
{
    const int32_t N = plan->set.N, G = plan->n_groups;
    int64_t total = count_labels(plan, left), rank = 0;
    for (int32_t r = 0; r < N; ++r) {
        const int64_t remaining = N - r;
        for (int32_t g = 0; g < G; ++g) {
            if (left[g] == 0) continue;
            const int64_t starting = starting_with(total, remaining, left[g]);
            if (g == labels[r]) {
                --left[g];
                total = starting;
                break;
            }
            rank += starting;
        }
    }
    return rank;
}

int64_t study_identity_rank(const StudyPlan *plan, int32_t *scratch)
{
    /* scratch: N labels, then n_groups counts. */
    return rank_labels(plan, plan->group, scratch + plan->set.N);
}

/* Positions of group g take the source rows labelled g, both in ascending
 * order. */
static void labels_to_perm(const StudyPlan *plan, const int32_t *labels, int32_t *perm,
                           int32_t *next)
{
    const int32_t N = plan->set.N, G = plan->n_groups;
    for (int32_t g = 0; g < G; ++g) next[g] = 0;
    /* next[g] walks the source rows labelled g; pos walks positions. */
    for (int32_t pos = 0; pos < N; ++pos) {
        const int32_t g = plan->group[pos];
        int32_t src = next[g];
        while (labels[src] != g) ++src;
        perm[pos] = src;
        next[g] = src + 1;
    }
}

size_t study_rearrangement_scratch(const StudyPlan *plan)
{
    const size_t labels = (size_t)plan->set.N + (size_t)plan->n_groups;
    const size_t tree = plan->has_tree ? 4 * (size_t)plan->set.N : 0;
    return (labels > tree ? labels : tree) + 1;
}

void study_rearrangement(const StudyPlan *plan, int64_t k, int32_t *perm, double *signs,
                         int32_t *scratch)
{
    if (plan->has_tree) {
        study_tree_rearrangement(plan, k, perm, signs, scratch);
        return;
    }
    const int32_t N = plan->set.N;
    const bool permutes = plan->set.scheme != STUDY_FLIP;
    const bool flips = plan->set.scheme != STUDY_PERM;
    for (int32_t i = 0; i < N; ++i) {
        perm[i] = i;
        signs[i] = 1.0;
    }
    if (k <= 1) return;
    if (plan->set.exhaustive) {
        const int64_t flip_count = flips ? ((int64_t)1 << N) : 1;
        int64_t q = (k - 1) / flip_count;
        const uint64_t pattern = (uint64_t)((k - 1) % flip_count);
        if (permutes) {
            if (q == 0)
                q = plan->identity_rank;
            else if (q == plan->identity_rank)
                q = 0;
            int32_t *labels = scratch, *left = scratch + N;
            unrank_labels(plan, q, labels, left);
            labels_to_perm(plan, labels, perm, left);
        }
        if (flips)
            for (int32_t i = 0; i < N; ++i)
                if ((pattern >> i) & 1u) signs[i] = -1.0;
        return;
    }
    uint64_t d = 0;
    if (permutes) {
        for (int32_t i = N - 1; i >= 1; --i) {
            const int32_t j = (int32_t)study_bounded(plan->set.seed, k, &d, (uint64_t)i + 1);
            const int32_t tmp = perm[i];
            perm[i] = perm[j];
            perm[j] = tmp;
        }
    }
    if (flips) {
        uint64_t bits = 0;
        for (int32_t i = 0; i < N; ++i) {
            if (i % 64 == 0) bits = study_draw(plan->set.seed, k, d++);
            if ((bits >> (i % 64)) & 1u) signs[i] = -1.0;
        }
    }
}

int32_t study_rearrangement_table(const StudyPlan *plan, double *table)
{
    const size_t N = (size_t)plan->set.N;
    const size_t scratch_n = study_rearrangement_scratch(plan);
    int32_t *perm = (int32_t *)malloc((N + scratch_n) * sizeof(int32_t));
    double *signs = (double *)malloc((N + 1) * sizeof(double));
    if (perm == NULL || signs == NULL) {
        free(perm);
        free(signs);
        return STUDY_NO_MEMORY;
    }
    for (int64_t k = plan->set.first; k <= plan->set.last; ++k) {
        study_rearrangement(plan, k, perm, signs, perm + N);
        double *col = table + N * (size_t)(k - plan->set.first);
        for (size_t i = 0; i < N; ++i) col[i] = (double)(perm[i] + 1) * signs[perm[i]];
    }
    free(perm);
    free(signs);
    return STUDY_OK;
}
