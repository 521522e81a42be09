/*
 * Merging chunks: the same digest and sizes, ranges that cover 1..n_perm
 * exactly once, then the counts summed (integers, exact), the null rows in
 * order and the p-values by the very function a single call uses, so that
 * the merge equals the single call bit for bit.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "study.h"
#include "study_internal.h"

// Joins chunks of one study in two steps: study_merge_check proves that they fit together and
// sorts them by range, then study_merge copies and sums them into the caller's arrays and has the
// p-values computed. The second step checks nothing itself, so it may run only after the first
// returned STUDY_OK. The order array links them: it holds positions in ch by rising first, is
// allocated here and must be freed by the caller. After a failure *order_out is NULL and message
// says why.
int32_t study_merge_check(const StudyChunk *ch, int32_t n, int32_t **order_out, char *message)
{
    *order_out = NULL;
    if (n < 1) {
        snprintf(message, STUDY_MESSAGE_BYTES, "parts must hold at least one chunk.");
        return STUDY_BAD_INPUT;
    }
    // Comparing each chunk with the first is enough, since equality carries over. The sizes and
    // flags matter beyond the digest because study_merge uses those of ch[0] for every chunk's
    // arrays.
    for (int32_t i = 1; i < n; ++i)
        if (ch[i].digest[0] != ch[0].digest[0] || ch[i].digest[1] != ch[0].digest[1] ||
            ch[i].V != ch[0].V || ch[i].K != ch[0].K || ch[i].J != ch[0].J ||
            ch[i].n_perm != ch[0].n_perm || ch[i].tail != ch[0].tail ||
            ch[i].exhaustive != ch[0].exhaustive || ch[i].N != ch[0].N ||
            ch[i].save_rearrangements != ch[0].save_rearrangements ||
            ch[i].correct_contrasts != ch[0].correct_contrasts ||
            ch[i].clusters != ch[0].clusters) {
            snprintf(message, STUDY_MESSAGE_BYTES,
                     "Chunk %d comes from other data, design, settings or seed than chunk 1 "
                     "(their digests differ).",
                     i + 1);
            return STUDY_BAD_INPUT;
        }
    for (int32_t i = 0; i < n; ++i)
        if (!(ch[i].first >= 1 && ch[i].first <= ch[i].last && ch[i].last <= ch[i].n_perm)) {
            snprintf(message, STUDY_MESSAGE_BYTES,
                     "Chunk %d has the range %lld to %lld, which does not lie within 1 to %lld.",
                     i + 1, (long long)ch[i].first, (long long)ch[i].last, (long long)ch[i].n_perm);
            return STUDY_BAD_INPUT;
        }
    /* the merge numbers its clusters by the first chunk's labels */
    if (ch[0].clusters) {
        // One byte for each value from 0 to V: with none skipped, V elements can hold at most V
        // clusters. The buffer is reused for every test.
        uint8_t *seen = (uint8_t *)malloc((size_t)ch[0].V + 1);
        if (seen == NULL) return study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
        // c counts the contrasts, then the F-tests: with K = 3, c = 4 is f = 1, reported as F-test
        // 2. f is negative for a contrast and unused there.
        for (int32_t c = 0; c < ch[0].K + ch[0].J; ++c) {
            const int32_t f = c - ch[0].K;
            const double *labels = c < ch[0].K ? ch[0].cluster_labels + (size_t)ch[0].V * c
                                               : ch[0].f_cluster_labels + (size_t)ch[0].V * f;
            if (!study_cluster_labels_valid(labels, ch[0].V, seen)) {
                free(seen);
                snprintf(message, STUDY_MESSAGE_BYTES,
                         "Chunk 1's %s of %s %d are damaged: each must be 0 or the number of "
                         "a cluster, the clusters numbered from 1 with none skipped.",
                         c < ch[0].K ? "cluster_labels" : "f_cluster_labels",
                         c < ch[0].K ? "contrast" : "F-test", c < ch[0].K ? c + 1 : f + 1);
                return STUDY_BAD_INPUT;
            }
        }
        free(seen);
    }
    int32_t *order = (int32_t *)malloc((size_t)n * sizeof(int32_t));
    if (order == NULL) return study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
    for (int32_t i = 0; i < n; ++i) {
        // Insertion sort of positions by first. Chunks starting at 501, 1 and 1001 give the order
        // 1, 0, 2. Equal starts keep their given order and fail as an overlap below.
        int32_t j = i;
        while (j > 0 && ch[order[j - 1]].first > ch[i].first) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = i;
    }
    // Invariant: the chunks passed so far cover 1 to expect - 1 exactly once. After 1 to 500, a
    // chunk starting at 601 leaves 501 to 600 missing.
    int64_t expect = 1;
    for (int32_t i = 0; i < n; ++i) {
        const StudyChunk *c = &ch[order[i]];
        if (c->first > expect) {
            snprintf(message, STUDY_MESSAGE_BYTES, "Rearrangements %lld to %lld are in no chunk.",
                     (long long)expect, (long long)(c->first - 1));
            free(order);
            return STUDY_BAD_INPUT;
        }
        if (c->first < expect) {
            // The overlap ends where the shorter range does: after 1 to 500, a chunk 401 to 450
            // gives 450 and a chunk 401 to 600 gives 500.
            const int64_t end = c->last < expect - 1 ? c->last : expect - 1;
            snprintf(message, STUDY_MESSAGE_BYTES,
                     "Chunks overlap: rearrangements %lld to %lld are in more than one chunk "
                     "(chunk %d among them).",
                     (long long)c->first, (long long)end, order[i] + 1);
            free(order);
            return STUDY_BAD_INPUT;
        }
        expect = c->last + 1;
    }
    if (expect <= ch[0].n_perm) {
        snprintf(message, STUDY_MESSAGE_BYTES, "Rearrangements %lld to %lld are in no chunk.",
                 (long long)expect, (long long)ch[0].n_perm);
        free(order);
        return STUDY_BAD_INPUT;
    }
    *order_out = order;
    return STUDY_OK;
}

// Writes into the arrays bound in res, which must be sized for the whole study, with n_perm null
// rows per test.
int32_t study_merge(const StudyChunk *ch, int32_t n, const int32_t *order, const StudyResult *res,
                    char *message)
{
    const int32_t V = ch[0].V, K = ch[0].K, J = ch[0].J;
    const int64_t rows = ch[0].n_perm;
    memcpy(res->mask, ch[0].mask, (size_t)V);
    for (int32_t c = 0; c < K + J; ++c) {
        const StudyColumns o = study_columns(res, K, c, V, rows);
        const int32_t f = c - K;
        const size_t at = (size_t)V * (size_t)(c < K ? c : f);
        memcpy(o.stat, (c < K ? ch[0].t : ch[0].f) + at, (size_t)V * sizeof(float));
        memcpy(o.tfce, (c < K ? ch[0].tfce : ch[0].f_tfce) + at, (size_t)V * sizeof(float));
        // The sums below add to what is there, so the counts must start at zero.
        for (int32_t v = 0; v < V; ++v) o.counts[v] = o.counts_stat[v] = 0.0;
        if (ch[0].clusters) {
            /* the thresholds and the observed clusters are every chunk's */
            o.cluster_threshold[0] =
                (c < K ? ch[0].cluster_threshold : ch[0].f_cluster_threshold)[c < K ? c : f];
            memcpy(o.cluster_labels, (c < K ? ch[0].cluster_labels : ch[0].f_cluster_labels) + at,
                   (size_t)V * sizeof(double));
        }
        for (int32_t i = 0; i < n; ++i) {
            const StudyChunk *p = &ch[order[i]];
            const double *counts = (c < K ? p->counts : p->f_counts) + at;
            const double *counts_stat = (c < K ? p->counts_t : p->f_counts_f) + at;
            for (int32_t v = 0; v < V; ++v) o.counts[v] += counts[v];
            for (int32_t v = 0; v < V; ++v) o.counts_stat[v] += counts_stat[v];
            // A chunk's null columns have crow rows, the merged ones n_perm, so source and target
            // offsets differ. For chunk 501 to 1000 and c = 2, reading starts at element 1000 and
            // writing at row 500 of the merged column.
            const int64_t crow = p->last - p->first + 1;
            const size_t from = (size_t)crow * (size_t)(c < K ? c : f);
            memcpy(o.null_tfce + (p->first - 1), (c < K ? p->null_tfce : p->null_f_tfce) + from,
                   (size_t)crow * sizeof(double));
            memcpy(o.null_stat + (p->first - 1), (c < K ? p->null_t : p->null_f) + from,
                   (size_t)crow * sizeof(double));
            if (!ch[0].clusters) continue;
            memcpy(o.null_clustere + (p->first - 1),
                   (c < K ? p->null_clustere : p->null_f_clustere) + from,
                   (size_t)crow * sizeof(double));
            memcpy(o.null_clusterm + (p->first - 1),
                   (c < K ? p->null_clusterm : p->null_f_clusterm) + from,
                   (size_t)crow * sizeof(double));
        }
    }
    if (res->rearrangements != NULL && ch[0].save_rearrangements)
        for (int32_t i = 0; i < n; ++i) {
            const StudyChunk *p = &ch[order[i]];
            const size_t N = (size_t)ch[0].N;
            // Each rearrangement is a column of N values, so with N = 20 a chunk starting at 501
            // goes to element 10000.
            memcpy(res->rearrangements + N * (size_t)(p->first - 1), p->rearrangements,
                   N * (size_t)(p->last - p->first + 1) * sizeof(double));
        }
    /* The tail is fitted on the merged null as a call fits it, when the
     * first chunk asks (accel is not in the digest: chunks computed with
     * either merge, and the merge decides). */
    StudySettings s;
    memset(&s, 0, sizeof s);
    // ch[0] is the first chunk as passed, not the one whose range starts at 1. rows is the full
    // n_perm.
    s.V = V, s.K = K, s.J = J, s.rows = rows, s.tail = ch[0].tail, s.accel = ch[0].accel;
    s.correct_contrasts = ch[0].correct_contrasts;
    s.clusters = ch[0].clusters;
    // This comes last because it has only s and res to work from, so the counts and null rows must
    // be complete.
    if (study_pvalues(&s, res) != STUDY_OK)
        return study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
    return STUDY_OK;
}
