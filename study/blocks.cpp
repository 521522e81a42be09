/*
 * Exchangeability blocks as a tree (Winkler, Webster, Vidaurre, Nichols,
 * Smith 2015, "Multi-level block permutation", NeuroImage 123:253-268).
 *
 * The N x L block matrix names, for every row, its block at each level,
 * highest level first; a node of the tree is a run of rows sharing the
 * numbers of columns 1..d, and the rows are its leaves. A node's number
 * says how its children move: positive, they are exchanged as wholes
 * (which needs them to have one shape); negative, they stay in place and
 * each is rearranged inside by its own rule. Above column 1 sits a root
 * that keeps its children in place, so a first column of several blocks
 * reads as within-block; a first column of one number is the usual root.
 *
 * A rearrangement of a node is a bijection of its leaves in canonical
 * order: each child's own rearrangement, then, under a positive node, a
 * permutation of the children as wholes (child slot a takes the content of
 * child pi(a), leaf i to leaf i). The decomposition is unique, so drawing
 * each pi uniformly draws the group uniformly, and the group's order is
 * the product over positive nodes of (their child count)!.
 *
 * Sign flips follow the same tree: under a positive node each child may
 * flip as one. Flipping a child whose own children can all be flipped
 * (as units or from below) adds nothing, so such a child is no unit of its
 * own; the units left are independent, and a pattern is one bit per unit.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "study.h"
#include "study_internal.h"

void study_tree_free(StudyTree *t)
{
    free(t->block);
    memset(t, 0, sizeof *t);
}

/* Scratch of the build, in one allocation. */
struct TreeBuild {
    void *block;
    int32_t *order;  /* N rows, sorted by their block numbers */
    int32_t *node;   /* N x (L + 1): the node of each row at each depth */
    int32_t *parent; /* nodes */
    int32_t *depth;
    int32_t *value; /* the node's number (0 for the root) */
    int32_t *first; /* the node's first row, in row order */
    int32_t *shape; /* shape id of each node; leaves have shape 0 */
    int32_t *keys;  /* scratch for shape signatures */
};

static void build_free(TreeBuild *b) { free(b->block); }

/* The effective block matrix: one column of labels becomes the two-level
 * form of within-block ([-1, +label]) or whole-block ([+1, -label]). */
struct Blocks {
    const int32_t *b;
    int32_t N, L;
    int32_t single, whole_block;
    int32_t levels; /* of the effective matrix: depths 1..levels under the root */
};

static int32_t block_label(const Blocks *k, int32_t row, int32_t d)
{
    if (!k->single) return k->b[row + (size_t)k->N * d];
    return d == 0 ? 0 : k->b[row];
}

static int32_t block_sign(const Blocks *k, int32_t row, int32_t d)
{
    if (!k->single) return k->b[row + (size_t)k->N * d] > 0;
    return d == 0 ? k->whole_block : !k->whole_block;
}

/* Rows in the order of their labels, level by level, ties by row. */
static bool row_less(const Blocks *k, int32_t a, int32_t b)
{
    for (int32_t d = 0; d < k->levels; ++d) {
        const int32_t x = block_label(k, a, d);
        const int32_t y = block_label(k, b, d);
        if (x != y) return x < y;
    }
    return a < b;
}

/* Children of one node, for sorting by (shape, first row). */
struct ChildKey {
    int32_t shape, first, ref;
};

static bool child_less(const ChildKey &a, const ChildKey &b)
{
    if (a.shape != b.shape) return a.shape < b.shape;
    return a.first < b.first;
}

int32_t study_tree_build(const int32_t *blocks, int32_t N, int32_t L, int32_t whole_block,
                         StudyTree *t, char *message)
{
    memset(t, 0, sizeof *t);
    const Blocks k = {blocks, N, L, L == 1, whole_block, L == 1 ? 2 : L};
    if (L > 1 && whole_block)
        return study_say(message, STUDY_BAD_INPUT,
                         "opts.whole_block applies to one column of blocks; with more columns "
                         "the sign of each block number says how its sub-blocks move.");
    if (!k.single)
        for (size_t i = 0; i < (size_t)N * L; ++i)
            if (blocks[i] == 0)
                return study_say(message, STUDY_BAD_INPUT,
                                 "opts.blocks with more than one column must hold no 0: the sign "
                                 "of each block number says how its sub-blocks move.");
    const int32_t levels = k.levels;
    TreeBuild b;
    memset(&b, 0, sizeof b);
    const size_t max_nodes = (size_t)N * levels + 1;
    const size_t node_rows = (size_t)N * (levels + 1) + 1, keys = (max_nodes + (size_t)N + 1) * 3;
    b.block = malloc(study_words<int32_t>((size_t)N + 1) + study_words<int32_t>(node_rows) +
                     5 * study_words<int32_t>(max_nodes) + study_words<int32_t>(keys));
    if (b.block == NULL) return study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
    {
        char *c = (char *)b.block;
        b.order = study_take<int32_t>(&c, (size_t)N + 1);
        b.node = study_take<int32_t>(&c, node_rows);
        b.parent = study_take<int32_t>(&c, max_nodes);
        b.depth = study_take<int32_t>(&c, max_nodes);
        b.value = study_take<int32_t>(&c, max_nodes);
        b.first = study_take<int32_t>(&c, max_nodes);
        b.shape = study_take<int32_t>(&c, max_nodes);
        b.keys = study_take<int32_t>(&c, keys);
    }
    int32_t status = STUDY_OK;
    ChildKey *ck = NULL;
    int32_t *fill = NULL;
    for (int32_t i = 0; i < N; ++i) b.order[i] = i;
    std::sort(b.order, b.order + N, [&k](int32_t x, int32_t y) { return row_less(&k, x, y); });

    /* Nodes: the root, then the runs of equal prefixes, depth by depth in
     * sorted order (so every node's children are numbered after it). */
    int32_t n_nodes = 1;
    b.parent[0] = -1;
    b.depth[0] = 0;
    b.value[0] = -1;
    b.first[0] = 0;
    for (int32_t i = 0; i < N; ++i) b.node[(size_t)(levels + 1) * i] = 0;
    for (int32_t d = 1; d <= levels; ++d) {
        for (int32_t s = 0; s < N; ++s) {
            const int32_t row = b.order[s];
            int32_t same = s > 0;
            if (same) {
                const int32_t prev = b.order[s - 1];
                same = b.node[(size_t)(levels + 1) * prev + d - 1] ==
                           b.node[(size_t)(levels + 1) * row + d - 1] &&
                       block_label(&k, prev, d - 1) == block_label(&k, row, d - 1);
            }
            if (!same) {
                b.parent[n_nodes] = b.node[(size_t)(levels + 1) * row + d - 1];
                b.depth[n_nodes] = d;
                b.value[n_nodes] = block_sign(&k, row, d - 1) ? 1 : -1;
                b.first[n_nodes] = row;
                ++n_nodes;
            } else if (row < b.first[n_nodes - 1]) {
                b.first[n_nodes - 1] = row;
            }
            b.node[(size_t)(levels + 1) * row + d] = n_nodes - 1;
        }
    }
    /* The sign of a node's number: whole moves of its children. The root
     * keeps its children in place. */
    t->n_nodes = n_nodes;
    /* children: nodes of depth >= 1, and the rows under the deepest nodes */
    const size_t n_children = (size_t)(n_nodes - 1) + (size_t)N;
    const size_t nodes1 = (size_t)n_nodes + 1, unit_rows = (size_t)N * (levels + 2) + 1;
    t->block =
        calloc(1, 3 * study_words<int32_t>(nodes1) + study_words<int32_t>((size_t)N + 1) * 2 +
                      study_words<int32_t>(n_children + 1) + study_words<int32_t>(unit_rows) +
                      study_words<int8_t>(nodes1));
    ck = (ChildKey *)malloc((n_children + 1) * sizeof(ChildKey));
    fill = (int32_t *)malloc(((size_t)n_nodes + 1) * sizeof(int32_t));
    if (t->block == NULL || ck == NULL || fill == NULL) {
        status = study_say(message, STUDY_NO_MEMORY, "Memory allocation error.");
        goto done;
    }
    {
        char *c = (char *)t->block;
        t->child_start = study_take<int32_t>(&c, nodes1);
        t->leaf_start = study_take<int32_t>(&c, nodes1);
        t->leaf_count = study_take<int32_t>(&c, nodes1);
        t->leaves = study_take<int32_t>(&c, (size_t)N + 1);
        t->child_list = study_take<int32_t>(&c, n_children + 1);
        t->unit_of_row_start = study_take<int32_t>(&c, (size_t)N + 1);
        t->unit_of_row = study_take<int32_t>(&c, unit_rows);
        t->whole = study_take<int8_t>(&c, nodes1);
    }
    for (int32_t n = 1; n < n_nodes; ++n) {
        t->whole[n] = b.value[n] > 0;
        ++t->child_start[b.parent[n] + 1];
    }
    for (int32_t i = 0; i < N; ++i) ++t->child_start[b.node[(size_t)(levels + 1) * i + levels] + 1];
    for (int32_t n = 0; n < n_nodes; ++n) t->child_start[n + 1] += t->child_start[n];
    for (int32_t n = 0; n < n_nodes; ++n) fill[n] = t->child_start[n];
    for (int32_t n = 1; n < n_nodes; ++n) t->child_list[fill[b.parent[n]]++] = n;
    for (int32_t i = 0; i < N; ++i)
        t->child_list[fill[b.node[(size_t)(levels + 1) * i + levels]]++] = -1 - i;

    /* Shapes, deepest nodes first (children are numbered after parents):
     * a node's shape is its sign and the sorted shapes of its children. */
    {
        for (int32_t n = n_nodes - 1; n >= 0; --n) {
            const int32_t c0 = t->child_start[n], c1 = t->child_start[n + 1];
            for (int32_t c = c0; c < c1; ++c) {
                const int32_t ch = t->child_list[c];
                ck[c].shape = ch < 0 ? 0 : b.shape[ch];
                ck[c].first = ch < 0 ? -1 - ch : b.first[ch];
                ck[c].ref = ch;
            }
            std::sort(ck + c0, ck + c1, child_less);
            for (int32_t c = c0; c < c1; ++c) t->child_list[c] = ck[c].ref;
            if (t->whole[n] && c1 > c0 && ck[c0].shape != ck[c1 - 1].shape) {
                if (k.single)
                    snprintf(message, STUDY_MESSAGE_BYTES,
                             "With opts.whole_block every block must hold the same number of "
                             "rows.");
                else
                    snprintf(message, STUDY_MESSAGE_BYTES,
                             "opts.blocks: the sub-blocks of a block with a positive number "
                             "must have one size and structure to be exchanged as wholes (the "
                             "block of row %d in column %d).",
                             b.first[n] + 1, b.depth[n]);
                status = STUDY_BAD_INPUT;
                goto done;
            }
            /* Shape id: equal signatures get equal ids. Signatures are
             * compared against every earlier node of the same depth with
             * the same child count; distinct shapes are few in practice. */
            int32_t id = -1;
            for (int32_t m = n + 1; m < n_nodes && id < 0; ++m) {
                if (b.depth[m] != b.depth[n] || t->whole[m] != t->whole[n]) continue;
                const int32_t m0 = t->child_start[m], m1 = t->child_start[m + 1];
                if (m1 - m0 != c1 - c0) continue;
                int32_t same = 1;
                for (int32_t c = 0; c < c1 - c0 && same; ++c) {
                    const int32_t x = t->child_list[m0 + c], y = t->child_list[c0 + c];
                    same = (x < 0 ? 0 : b.shape[x]) == (y < 0 ? 0 : b.shape[y]);
                }
                if (same) id = b.shape[m];
            }
            b.shape[n] = id >= 0 ? id : n + 1; /* leaves are shape 0 */
        }
    }
    /* Canonical leaf order: children in their sorted order, depth first. */
    {
        int32_t next = 0;
        /* an explicit stack of (node, next child) */
        int32_t *stack = b.keys, *pos = b.keys + n_nodes + 1;
        int32_t top = 0;
        stack[0] = 0;
        pos[0] = t->child_start[0];
        t->leaf_start[0] = 0;
        while (top >= 0) {
            const int32_t n = stack[top];
            if (pos[top] == t->child_start[n + 1]) {
                t->leaf_count[n] = next - t->leaf_start[n];
                --top;
                continue;
            }
            const int32_t ch = t->child_list[pos[top]++];
            if (ch < 0) {
                t->leaves[next++] = -1 - ch;
            } else {
                ++top;
                stack[top] = ch;
                pos[top] = t->child_start[ch];
                t->leaf_start[ch] = next;
            }
        }
    }
    /* Flip units. gen[n]: n flips as one (its parent is positive);
     * full[n]: flipping all of n can be made from n and what lies below
     * it; a generator that its children can make already is no unit. */
    {
        int8_t *full = (int8_t *)b.keys; /* n_nodes bytes */
        int8_t *gen = full + n_nodes;    /* whether n is flipped as one by its parent */
        for (int32_t n = 0; n < n_nodes; ++n) gen[n] = n > 0 && t->whole[b.parent[n]];
        int32_t units = 0;
        int8_t *unit = gen + n_nodes; /* n is a unit */
        for (int32_t n = n_nodes - 1; n >= 0; --n) {
            const int32_t c0 = t->child_start[n], c1 = t->child_start[n + 1];
            int32_t inner = c1 > c0;
            for (int32_t c = c0; c < c1 && inner; ++c) {
                const int32_t ch = t->child_list[c];
                inner = ch < 0 ? t->whole[n] : full[ch];
            }
            unit[n] = gen[n] && !inner;
            full[n] = gen[n] || inner;
        }
        /* units of each row: its ancestors that are units, and itself when
         * its parent exchanges rows */
        /* Unit numbers in node order, a node's row units after it. */
        int32_t *node_unit = fill;
        int32_t *row_unit = b.order;
        for (int32_t n = 0; n < n_nodes; ++n) {
            node_unit[n] = unit[n] ? units++ : -1;
            const int32_t c0 = t->child_start[n], c1 = t->child_start[n + 1];
            for (int32_t c = c0; c < c1; ++c)
                if (t->child_list[c] < 0)
                    row_unit[-1 - t->child_list[c]] = t->whole[n] ? units++ : -1;
        }
        t->n_units = units;
        int32_t w = 0;
        for (int32_t i = 0; i < N; ++i) {
            t->unit_of_row_start[i] = w;
            for (int32_t d = 0; d <= levels; ++d) {
                const int32_t n = b.node[(size_t)(levels + 1) * i + d];
                if (node_unit[n] >= 0) t->unit_of_row[w++] = node_unit[n];
            }
            if (row_unit[i] >= 0) t->unit_of_row[w++] = row_unit[i];
        }
        t->unit_of_row_start[N] = w;
    }
done:
    free(ck);
    free(fill);
    build_free(&b);
    if (status != STUDY_OK) study_tree_free(t);
    return status;
}

/* m! saturating at `over`. */
static int64_t factorial_sat(int64_t m, int64_t over)
{
    int64_t f = 1;
    for (int64_t i = 2; i <= m && f <= over; ++i) f = f > over / i ? over + 1 : f * i;
    return f > over ? over + 1 : f;
}

int64_t study_tree_perm_count(const StudyTree *t, int64_t over)
{
    int64_t total = 1;
    for (int32_t n = 0; n < t->n_nodes && total <= over; ++n) {
        if (!t->whole[n]) continue;
        const int64_t f = factorial_sat(t->child_start[n + 1] - t->child_start[n], over);
        total = (f > over || total > over / f) ? over + 1 : total * f;
    }
    return total > over ? over + 1 : total;
}

int32_t study_tree_orbits(const StudyTree *t, int32_t N, int32_t *label)
{
    /* Union-find over rows: leaf i of every child of a positive node joins
     * leaf i of its first child. */
    int32_t *up = (int32_t *)malloc(((size_t)N + 1) * sizeof(int32_t));
    if (up == NULL) return -1;
    for (int32_t i = 0; i < N; ++i) up[i] = i;
    for (int32_t n = 0; n < t->n_nodes; ++n) {
        if (!t->whole[n]) continue;
        const int32_t c0 = t->child_start[n], c1 = t->child_start[n + 1];
        const int32_t f = t->child_list[c0];
        for (int32_t c = c0 + 1; c < c1; ++c) {
            const int32_t ch = t->child_list[c];
            const int32_t size = ch < 0 ? 1 : t->leaf_count[ch];
            for (int32_t j = 0; j < size; ++j) {
                int32_t a = f < 0 ? -1 - f : t->leaves[t->leaf_start[f] + j];
                int32_t b = ch < 0 ? -1 - ch : t->leaves[t->leaf_start[ch] + j];
                while (up[a] != a) a = up[a] = up[up[a]];
                while (up[b] != b) b = up[b] = up[up[b]];
                if (a != b) up[a < b ? b : a] = a < b ? a : b;
            }
        }
    }
    int32_t groups = 0;
    for (int32_t i = 0; i < N; ++i) {
        int32_t r = i;
        while (up[r] != r) r = up[r];
        /* roots are the smallest row of their set, met first */
        label[i] = r == i ? groups++ : label[r];
    }
    free(up);
    return groups;
}

/* The permutation of m items with Lehmer rank q (0: the identity); pool
 * has room for m. */
static void unrank_permutation(int64_t q, int32_t m, int32_t *pi, int32_t *pool)
{
    for (int32_t i = 0; i < m; ++i) pool[i] = i;
    int64_t f = 1; /* (m - 1)!, at most the group's order, which fits */
    for (int32_t i = 2; i < m; ++i) f *= i;
    for (int32_t i = 0; i < m; ++i) {
        const int32_t left = m - i;
        const int64_t digit = q / f;
        q %= f;
        if (left > 1) f /= left - 1;
        pi[i] = pool[digit];
        memmove(pool + digit, pool + digit + 1, (size_t)(left - 1 - digit) * sizeof(int32_t));
    }
}

void study_tree_rearrangement(const StudyPlan *plan, int64_t k, int32_t *perm, double *signs,
                              int32_t *scratch)
{
    const StudyTree *t = &plan->tree;
    const int32_t N = plan->set.N;
    const bool permutes = plan->set.scheme != STUDY_FLIP;
    const bool flips = plan->set.scheme != STUDY_PERM;
    /* scratch: sigma, tmp, pi and pool, N each */
    int32_t *sigma = scratch, *tmp = scratch + N, *pi = scratch + 2 * (size_t)N,
            *pool = scratch + 3 * (size_t)N;
    for (int32_t i = 0; i < N; ++i) {
        perm[i] = i;
        signs[i] = 1.0;
        sigma[i] = i;
    }
    if (k <= 1) return;
    uint64_t d = 0;
    int64_t q = 0;
    uint64_t pattern = 0;
    if (plan->set.exhaustive) {
        const int64_t flip_count = flips ? ((int64_t)1 << t->n_units) : 1;
        q = (k - 1) / flip_count;
        pattern = (uint64_t)((k - 1) % flip_count);
    }
    if (permutes) {
        /* Every positive node's permutation of its children, drawn (or
         * unranked) in node order, parents before children: slot a of the
         * node takes what child pi[a]'s slot holds, leaf i to leaf i, and a
         * child's own permutation then moves what its slot holds. Each
         * element of the group has one such set of permutations. */
        for (int32_t n = 0; n < t->n_nodes; ++n) {
            if (!t->whole[n]) continue;
            const int32_t m = t->child_start[n + 1] - t->child_start[n];
            if (m < 2) continue;
            if (plan->set.exhaustive) {
                int64_t f = 1;
                for (int32_t i = 2; i <= m; ++i) f *= i;
                unrank_permutation(q % f, m, pi, pool);
                q /= f;
            } else {
                for (int32_t i = 0; i < m; ++i) pi[i] = i;
                for (int32_t i = m - 1; i >= 1; --i) {
                    const int32_t j =
                        (int32_t)study_bounded(plan->set.seed, k, &d, (uint64_t)i + 1);
                    const int32_t x = pi[i];
                    pi[i] = pi[j];
                    pi[j] = x;
                }
            }
            const int32_t first = t->leaf_start[n], count = t->leaf_count[n];
            const int32_t size = count / m; /* the children have one shape */
            for (int32_t a = 0; a < m; ++a)
                for (int32_t j = 0; j < size; ++j)
                    tmp[first + a * size + j] = sigma[first + pi[a] * size + j];
            memcpy(sigma + first, tmp + first, (size_t)count * sizeof(int32_t));
        }
        for (int32_t i = 0; i < N; ++i) perm[t->leaves[i]] = t->leaves[sigma[i]];
    }
    if (flips && t->n_units > 0) {
        /* one bit per unit (at most N of them: they are independent), then
         * each row's sign from the units that hold it */
        uint64_t bits = 0;
        for (int32_t u = 0; u < t->n_units; ++u) {
            if (plan->set.exhaustive) {
                pool[u] = (int32_t)((pattern >> u) & 1u);
            } else {
                if (u % 64 == 0) bits = study_draw(plan->set.seed, k, d++);
                pool[u] = (int32_t)((bits >> (u % 64)) & 1u);
            }
        }
        for (int32_t i = 0; i < N; ++i) {
            int32_t odd = 0;
            for (int32_t e = t->unit_of_row_start[i]; e < t->unit_of_row_start[i + 1]; ++e)
                odd ^= pool[t->unit_of_row[e]];
            if (odd) signs[i] = -1.0;
        }
    }
}
