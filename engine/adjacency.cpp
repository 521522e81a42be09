#include <stdlib.h>
#include <string.h>

#include "faces.h"

/* Obtains n int32 (64-bit byte count). A zero-size request is not a
 * failure: the result may then be null, and nothing will read it. */
static int32_t *adj_array(int64_t n, int32_t zeroed, int32_t *ok)
{
    if (n <= 0) return NULL;
    void *p = zeroed ? calloc((size_t)n, sizeof(int32_t)) : malloc((size_t)n * sizeof(int32_t));
    if (p == NULL) *ok = 0;
    return (int32_t *)p;
}

/* Ascending in-place heapsort: a vertex of a face list may sit in millions
 * of (repeated) faces, so the sort must stay O(n log n) in the worst case.
 * Short segments, the usual case on surface meshes, take insertion sort. */
static void sift_down(int32_t *a, int64_t root, int64_t n)
{
    const int32_t v = a[root];
    for (;;) {
        int64_t child = 2 * root + 1;
        if (child >= n) break;
        if (child + 1 < n && a[child + 1] > a[child]) ++child;
        if (a[child] <= v) break;
        a[root] = a[child];
        root = child;
    }
    a[root] = v;
}

static void sort_segment(int32_t *a, int64_t n)
{
    if (n <= 16) {
        for (int64_t k = 1; k < n; ++k) {
            const int32_t key = a[k];
            int64_t i = k;
            while (i > 0 && a[i - 1] > key) {
                a[i] = a[i - 1];
                --i;
            }
            a[i] = key;
        }
        return;
    }
    for (int64_t root = n / 2 - 1; root >= 0; --root) sift_down(a, root, n);
    for (int64_t end = n - 1; end > 0; --end) {
        const int32_t t = a[0];
        a[0] = a[end];
        a[end] = t;
        sift_down(a, 0, end);
    }
}

/* Sorts and de-duplicates each vertex's segment in place and moves the kept
 * entries down to the front of the list; fills new_off. */
static void compact_lists(int32_t *list, const int32_t *off, int32_t N, int32_t *new_off)
{
    int32_t w = 0;
    new_off[0] = 0;
    for (int32_t v = 0; v < N; ++v) {
        int32_t *seg = list + off[v];
        const int32_t n = off[v + 1] - off[v];
        sort_segment(seg, n);
        int32_t kept = 0;
        for (int32_t i = 0; i < n; ++i)
            if (kept == 0 || seg[i] != seg[kept - 1]) seg[kept++] = seg[i];
        /* w never exceeds off[v], so the forward copy cannot overrun. */
        for (int32_t i = 0; i < kept; ++i) list[w + i] = seg[i];
        w += kept;
        new_off[v + 1] = w;
    }
}

int32_t build_adjacency(const int32_t *faces, int32_t F, int32_t N, int32_t **adj_offsets,
                        int32_t **adj_list)
{
    const int64_t n3 = 3 * (int64_t)F;
    for (int64_t i = 0; i < n3; ++i)
        if (faces[i] < 1 || faces[i] > N) return ADJ_BAD_VERTEX;

    int32_t ok = 1;
    int32_t *deg = adj_array((int64_t)N + 1, 1, &ok);
    int32_t *off = adj_array((int64_t)N + 1, 0, &ok);
    int32_t *list = adj_array(6 * (int64_t)F, 0, &ok);
    int32_t *pos = adj_array(N, 0, &ok);
    int32_t *new_off = adj_array((int64_t)N + 1, 0, &ok);
    if (!ok) {
        free(deg);
        free(off);
        free(list);
        free(pos);
        free(new_off);
        return ADJ_NO_MEMORY;
    }

    const int32_t *c0 = faces;
    const int32_t *c1 = faces + F;
    const int32_t *c2 = faces + 2 * (int64_t)F;
    for (int32_t j = 0; j < F; ++j) {
        deg[c0[j] - 1] += 2;
        deg[c1[j] - 1] += 2;
        deg[c2[j] - 1] += 2;
    }
    off[0] = 0;
    for (int32_t v = 0; v < N; ++v) off[v + 1] = off[v] + deg[v];
    if (N > 0) memcpy(pos, off, (size_t)N * sizeof(int32_t));

    /* Edges (p, q), (q, r), (r, p): p receives q then r, q receives p then
     * r, r receives q then p. */
    for (int32_t j = 0; j < F; ++j) {
        const int32_t p = c0[j] - 1, q = c1[j] - 1, r = c2[j] - 1;
        list[pos[p]++] = q;
        list[pos[q]++] = p;
        list[pos[q]++] = r;
        list[pos[r]++] = q;
        list[pos[r]++] = p;
        list[pos[p]++] = r;
    }
    compact_lists(list, off, N, new_off);

    free(off);
    free(deg);
    free(pos);
    *adj_offsets = new_off;
    *adj_list = list;
    return ADJ_OK;
}

void fill_mesh_rows(const int32_t *offsets, const int32_t *list, int32_t N, int32_t *rows)
{
    for (int32_t p = 0; p < N; ++p) {
        int32_t *row = rows + (size_t)MESH_ROW * (size_t)p;
        const int32_t first = offsets[p];
        const int32_t count = offsets[p + 1] - first;
        /* Unused places are zero, so a row is fully defined bytes. */
        memset(row, 0, MESH_ROW * sizeof *row);
        if (count > MESH_ROW - 1) {
            row[0] = MESH_ROW_SPILL;
            continue;
        }
        row[0] = count;
        for (int32_t j = 0; j < count; ++j) row[1 + j] = list[first + j];
    }
}

/* Whether b is in a's list. */
static bool is_listed(const int32_t *offsets, const int32_t *list, int32_t a, int32_t b)
{
    for (int32_t x = offsets[a]; x < offsets[a + 1]; ++x)
        if (list[x] == b) return true;
    return false;
}

/* Linked: each in the other's list, and neither the vertex p itself. */
static bool is_linked(const int32_t *offsets, const int32_t *list, int32_t p, int32_t a, int32_t b)
{
    return a != p && b != p && is_listed(offsets, list, a, b) && is_listed(offsets, list, b, a);
}

void ring_mesh_rows(const int32_t *offsets, const int32_t *list, int32_t N, int32_t *rows)
{
    for (int32_t p = 0; p < N; ++p) {
        int32_t *row = rows + (size_t)MESH_ROW * (size_t)p;
        if (row[0] == MESH_ROW_SPILL) continue;
        const int32_t k = row[0] & MESH_ROW_COUNT;
        if (k < 2) continue;
        /* A walk from the first entry, each step to the first entry not yet
         * taken that is linked to the last one, or else to the first not
         * yet taken; the walk's order replaces the row's. */
        int32_t *near = row + 1;
        uint32_t links = 0;
        for (int32_t s = 1; s < k; ++s) {
            int32_t next = s;
            while (next < k && !is_linked(offsets, list, p, near[s - 1], near[next])) ++next;
            if (next < k) {
                links |= 1u << (s - 1);
                const int32_t t = near[s];
                near[s] = near[next];
                near[next] = t;
            }
        }
        if (is_linked(offsets, list, p, near[k - 1], near[0])) links |= 1u << (k - 1);
        row[0] = k | (int32_t)(links << MESH_ROW_LINK_SHIFT);
    }
}

/* Whether the lists of a graph hold k in j's list exactly when they hold j
 * in k's: each list is sorted, so every entry is looked up in its partner's
 * list by bisection. */
static bool is_symmetric(const int32_t *off, const int32_t *list, int32_t N)
{
    for (int32_t j = 0; j < N; ++j)
        for (int32_t e = off[j]; e < off[j + 1]; ++e) {
            const int32_t k = list[e];
            int32_t lo = off[k], hi = off[k + 1];
            while (lo < hi) {
                const int32_t mid = lo + (hi - lo) / 2;
                if (list[mid] < j)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            if (lo == off[k + 1] || list[lo] != j) return false;
        }
    return true;
}

/* indptr from 0, never decreasing, to no more than the indices there are
 * (null arrays only where nothing would be read through them). */
static bool pointers_valid(const GraphLists *g)
{
    if (g->N < 0 || g->indptr == NULL || g->indptr[0] != 0) return false;
    for (int32_t j = 0; j < g->N; ++j)
        if (g->indptr[j + 1] < g->indptr[j]) return false;
    const int64_t nnz = g->indptr[g->N];
    return nnz <= g->n_indices && (nnz == 0 || g->indices != NULL);
}

int32_t graph_adjacency(const GraphLists *graph, int32_t **adj_offsets, int32_t **adj_list)
{
    if (!pointers_valid(graph)) return GRAPH_MALFORMED;
    const int32_t N = graph->N;
    const int64_t *ptr = graph->indptr, *idx = graph->indices;
    const int64_t nnz = ptr[N];
    if (nnz > INT32_MAX) return GRAPH_TOO_MANY;
    for (int64_t e = 0; e < nnz; ++e)
        if (idx[e] < 0 || idx[e] >= N) return GRAPH_MALFORMED;

    int32_t ok = 1;
    int32_t *off = adj_array((int64_t)N + 1, 0, &ok);
    int32_t *list = adj_array(nnz, 0, &ok);
    if (!ok) {
        free(off);
        free(list);
        return GRAPH_NO_MEMORY;
    }
    /* Each row's entries off the diagonal, then sorted and without repeats
     * in place; w never passes the row's start, so the rows stay apart. */
    int32_t w = 0;
    off[0] = 0;
    for (int32_t j = 0; j < N; ++j) {
        const int32_t start = w;
        for (int64_t e = ptr[j]; e < ptr[j + 1]; ++e)
            if (idx[e] != j) list[w++] = (int32_t)idx[e];
        sort_segment(list + start, w - start);
        int32_t kept = 0;
        for (int32_t i = start; i < w; ++i)
            if (kept == 0 || list[i] != list[start + kept - 1]) list[start + kept++] = list[i];
        w = start + kept;
        off[j + 1] = w;
    }
    if (!is_symmetric(off, list, N)) {
        free(off);
        free(list);
        return GRAPH_ASYMMETRIC;
    }
    *adj_offsets = off;
    *adj_list = list;
    return GRAPH_OK;
}
