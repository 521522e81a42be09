#include "clusters.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "carve.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/*
 * Two-pass labelling by union-find (Rosenfeld and Pfaltz 1966, "Sequential
 * operations in digital picture processing", JACM 13:471-494; with
 * union-find as in Wu, Otoo, Suzuki 2009, "Optimizing two-pass
 * connected-component labeling algorithms", Pattern Analysis and
 * Applications 12:117-135). The first pass takes the elements in index
 * order and joins each one beyond the threshold with its neighbours of
 * lower index that are beyond it too: on a grid those are the half of the
 * box before it in memory, so a pair of neighbours is looked at from one
 * side only and every read is of a row just visited. Whether a neighbour is beyond is
 * read from its value, so only the elements beyond (at the thresholds
 * clusters are formed at, a few in a hundred) are written to; they are
 * also listed, in index order. The root of a set is always its lowest
 * element (the lower root wins a union), so the second pass, again in
 * index order, meets each component's root before any other element of
 * it: label_clusters numbers the components in order of their lowest
 * elements while it counts their extents and sums their masses, over
 * every element; cluster_maxima, which the permutations' nulls need,
 * sums them over the list alone and keeps only the largest.
 */

static size_t cluster_layout(ClusterWorkspace *cw, uint8_t *base, int32_t n)
{
    Carve c = {base, 0, 1};
    const size_t N = (size_t)n;
    cw->label = (int32_t *)carve(&c, N, sizeof(int32_t));
    cw->extent = (int32_t *)carve(&c, N, sizeof(int32_t));
    cw->mass = (double *)carve(&c, N, sizeof(double));
    cw->parent = (int32_t *)carve(&c, N, sizeof(int32_t));
    return c.ok ? c.offset : 0;
}

size_t cluster_ws_bytes(int32_t n) { return carve_bytes(n, cluster_layout); }

int32_t cluster_ws_alloc(ClusterWorkspace *cw, int32_t n)
{
    memset(cw, 0, sizeof *cw);
    if (n <= 0) return 1;
    /* A permutation's labelling touches the pages of the elements beyond
     * and of the first few components only: no huge pages. */
    cw->block = carve_alloc(cw, n, cluster_layout, 0);
    cw->n_elements = cw->block != NULL ? n : 0;
    return cw->block != NULL;
}

void cluster_ws_free(ClusterWorkspace *cw)
{
    free(cw->block);
    memset(cw, 0, sizeof *cw);
}

/* Root lookup with path halving. */
static inline int32_t root_of(int32_t *parent, int32_t x)
{
    for (;;) {
        const int32_t up = parent[x];
        if (up == x) return x;
        const int32_t g = parent[up];
        if (g == up) return up;
        parent[x] = g;
        x = g;
    }
}

/* Joins the set of root a with element q's; returns the joined set's root,
 * the lower of the two. */
static inline int32_t join(int32_t *parent, int32_t a, int32_t q)
{
    const int32_t b = root_of(parent, q);
    if (b < a) {
        parent[a] = b;
        return b;
    }
    parent[b] = a;
    return a;
}

/* The float f for which v > f is (double)v > t for every float v, so that
 * the passes compare floats: t itself where it is a float, else the float
 * just below it; NaN for a NaN t, which nothing is above. */
static float float_threshold(double t)
{
    if (t > (double)FLT_MAX) return isinf(t) ? INFINITY : FLT_MAX;
    if (t < -(double)FLT_MAX) return -INFINITY;
    float f = (float)t;
    if ((double)f > t) f = nextafterf(f, -INFINITY);
    return f;
}

/* The side of the threshold an element is beyond: 1 when its value is
 * above f, -1 when its negation is, 0 when neither. SIGNS 1 or -1 looks on
 * that side alone (-1: the map negated, without a copy: negation is
 * exact); 0 on both, which is only for f >= 0, where no element is beyond
 * on both sides and the two signs' components never touch. A neighbour q
 * is in p's component's set when side * values[q] > f, side being p's. */
template <int32_t SIGNS> static inline float side_of(float v, float f)
{
    if (SIGNS >= 0 && v > f) return 1.0f;
    if (SIGNS <= 0 && -v > f) return -1.0f;
    return 0.0f;
}

/* Whether an element is beyond on the side(s) SIGNS looks at: side_of's
 * test without its side (with both, |v| > f is v > f or -v > f). */
template <int32_t SIGNS> static inline int32_t is_beyond(float v, float f)
{
    return SIGNS > 0 ? v > f : SIGNS < 0 ? -v > f : fabsf(v) > f;
}

/* Whether any of the eight elements from v is beyond: four at a time by
 * SSE2 where the build has it (every x86-64 one; its compare is false for
 * NaN, as >), else one at a time without branches. */
template <int32_t SIGNS> static inline int32_t any_beyond8(const float *v, float f)
{
#if defined(__SSE2__)
    const __m128 t = _mm_set1_ps(f), sign = _mm_set1_ps(-0.0f);
    __m128 a = _mm_loadu_ps(v), b = _mm_loadu_ps(v + 4);
    if (SIGNS < 0) a = _mm_xor_ps(a, sign), b = _mm_xor_ps(b, sign);
    if (SIGNS == 0) a = _mm_andnot_ps(sign, a), b = _mm_andnot_ps(sign, b);
    return _mm_movemask_ps(_mm_or_ps(_mm_cmpgt_ps(a, t), _mm_cmpgt_ps(b, t))) != 0;
#else
    int32_t any = 0;
    for (int32_t k = 0; k < 8; ++k) any |= is_beyond<SIGNS>(v[k], f);
    return any;
#endif
}

/* The first element of p .. end - 1 that is beyond, or end. At the
 * thresholds clusters are formed at nearly every element is not, so the
 * elements are looked at eight at a time until a block holds one. */
template <int32_t SIGNS>
static inline int32_t next_beyond(const float *values, int32_t p, int32_t end, float f)
{
    while (end - p >= 8 && !any_beyond8<SIGNS>(values + p, f)) p += 8;
    while (p < end && !is_beyond<SIGNS>(values[p], f)) ++p;
    return p;
}

/* A voxel's neighbours of lower index at one connectivity, in the order
 * they are looked at, and what looking at each makes needless. Once a
 * voxel p has joined a neighbour q beyond the threshold, every other
 * lower neighbour of p that touches q is in q's set already: of two such
 * neighbours, the later in index order was taken before p and, once it
 * was, every lower neighbour of it beyond (the earlier among them) was in
 * its set, by the same rule. So the steps are looked at in the order of
 * how many of the others they touch, most first, and each one found
 * beyond clears those it touches: at 26 the voxel below touches all
 * twelve others, and in a cluster's interior one look does (the
 * observation Wu, Otoo and Suzuki 2009 build their decision tree on). */
struct LowerSteps {
    int32_t count;
    int32_t dx[13], dy[13], dz[13];
    uint32_t covers[13]; /* bit j: step j is step k or touches it */
};

static int32_t bits_set(uint32_t m)
{
    int32_t n = 0;
    for (; m != 0; m &= m - 1) ++n;
    return n;
}

static LowerSteps lower_steps(int32_t conn)
{
    LowerSteps t;
    t.count = 0;
    for (int32_t dz = -1; dz <= 0; ++dz)
        for (int32_t dy = -1; dy <= 1; ++dy)
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const bool lower = dz < 0 || dy < 0 || (dy == 0 && dx < 0);
                if (!lower || !grid_step_in(conn, dx, dy, dz)) continue;
                t.dx[t.count] = dx, t.dy[t.count] = dy, t.dz[t.count] = dz;
                ++t.count;
            }
    for (int32_t k = 0; k < t.count; ++k) {
        t.covers[k] = 0;
        for (int32_t j = 0; j < t.count; ++j) {
            const int32_t ex = t.dx[j] - t.dx[k], ey = t.dy[j] - t.dy[k], ez = t.dz[j] - t.dz[k];
            const bool near = ex >= -1 && ex <= 1 && ey >= -1 && ey <= 1 && ez >= -1 && ez <= 1;
            if (j == k || (near && grid_step_in(conn, ex, ey, ez))) t.covers[k] |= 1u << j;
        }
    }
    /* most covering first (ties in memory order), the masks renumbered */
    int32_t order[13];
    for (int32_t k = 0; k < t.count; ++k) {
        int32_t at = k;
        while (at > 0 && bits_set(t.covers[order[at - 1]]) < bits_set(t.covers[k])) {
            order[at] = order[at - 1];
            --at;
        }
        order[at] = k;
    }
    LowerSteps o;
    o.count = t.count;
    for (int32_t i = 0; i < t.count; ++i) {
        const int32_t k = order[i];
        o.dx[i] = t.dx[k], o.dy[i] = t.dy[k], o.dz[i] = t.dz[k];
        o.covers[i] = 0;
        for (int32_t j = 0; j < t.count; ++j)
            if (t.covers[k] >> order[j] & 1u) o.covers[i] |= 1u << j;
    }
    return o;
}

/* The first pass on a grid or a packed grid (engine.h): each element
 * beyond, in index order, enters the union-find (only those: the others'
 * parents are never read, since every test of a neighbour reads its
 * value) and the list of elements beyond, which it returns the length of.
 * A grid's row r holds x = 0 .. nx - 1 from element nx r; a packed grid's
 * its window, and each row's lower neighbours lie in rows of their own
 * windows, a neighbour taken only where its row holds its x. An element a
 * packed grid does not hold counts as zero, which no threshold of zero or
 * more has beyond it, so for those the components of the mask's elements
 * are the whole grid's. */
template <int32_t SIGNS>
static int32_t join_grid(int32_t *parent, int32_t *list, const float *values,
                         const Neighbourhood *nbhd, float f)
{
    const int32_t nx = nbhd->nx, ny = nbhd->ny, nz = nbhd->nz;
    const int32_t *start = nbhd->packed_start, *shift = nbhd->packed_shift;
    const LowerSteps st = lower_steps(grid_connectivity(nbhd));
    const uint32_t all = (1u << st.count) - 1u;
    int32_t n = 0;
    for (int32_t z = 0; z < nz; ++z)
        for (int32_t y = 0; y < ny; ++y) {
            const int32_t r = y + ny * z;
            const int32_t end = start != NULL ? start[r + 1] : nx * (r + 1);
            const int32_t row_shift = start != NULL ? shift[r] : nx * r;
            int32_t p = next_beyond<SIGNS>(values, start != NULL ? start[r] : nx * r, end, f);
            if (p == end) continue;
            /* each step's row: its origin and the stretch of x it holds
             * (none where the grid has no such row), made only for a row
             * that has an element beyond */
            int32_t origin[13], lo[13], hi[13];
            for (int32_t k = 0; k < st.count; ++k) {
                origin[k] = 0, lo[k] = 1, hi[k] = 0;
                if (z + st.dz[k] < 0 || y + st.dy[k] < 0 || y + st.dy[k] >= ny) continue;
                const int32_t q = r + st.dy[k] + ny * st.dz[k];
                origin[k] = start != NULL ? shift[q] : nx * q;
                lo[k] = start != NULL ? start[q] - shift[q] : 0;
                hi[k] = start != NULL ? start[q + 1] - 1 - shift[q] : nx - 1;
            }
            for (; p < end; p = next_beyond<SIGNS>(values, p + 1, end, f)) {
                const float s = SIGNS != 0 ? (float)SIGNS : side_of<SIGNS>(values[p], f);
                list[n++] = p;
                const int32_t x = p - row_shift;
                int32_t a = p;
                parent[p] = p;
                for (uint32_t pending = all, k = 0; pending != 0; ++k) {
                    if (!(pending >> k & 1u)) continue;
                    const int32_t xx = x + st.dx[k];
                    if (xx >= lo[k] && xx <= hi[k] && s * values[origin[k] + xx] > f) {
                        a = join(parent, a, origin[k] + xx);
                        pending &= ~st.covers[k];
                    } else
                        pending &= ~(1u << k);
                }
            }
        }
    return n;
}

/* A mesh's lists need not name each link from both ends, so every element
 * beyond is entered first and then joined with all of its listed
 * neighbours beyond. */
template <int32_t SIGNS>
static int32_t join_mesh(int32_t *parent, int32_t *list, const float *values,
                         const Neighbourhood *nbhd, int32_t N, float f)
{
    int32_t n = 0;
    for (int32_t p = next_beyond<SIGNS>(values, 0, N, f); p < N;
         p = next_beyond<SIGNS>(values, p + 1, N, f)) {
        parent[p] = p;
        list[n++] = p;
    }
    const int32_t *offsets = nbhd->adj_offsets;
    const int32_t *adj = nbhd->adj_list;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t p = list[i];
        const float s = SIGNS != 0 ? (float)SIGNS : side_of<SIGNS>(values[p], f);
        int32_t a = root_of(parent, p);
        for (int32_t j = offsets[p]; j < offsets[p + 1]; ++j)
            if (s * values[adj[j]] > f) a = join(parent, a, adj[j]);
    }
    return n;
}

/* The first pass on any neighbourhood, its list of elements beyond in
 * cw->label; returns their number. */
template <int32_t SIGNS>
static int32_t join_beyond(ClusterWorkspace *cw, const float *values, const Neighbourhood *nbhd,
                           float f)
{
    if (nbhd->is_mesh)
        return join_mesh<SIGNS>(cw->parent, cw->label, values, nbhd, cw->n_elements, f);
    return join_grid<SIGNS>(cw->parent, cw->label, values, nbhd, f);
}

/* Root pointers only ever point down (the lower root wins a union, and
 * path halving moves a pointer lower still), so in ascending order an
 * element's parent has been seen already and, once its own parent is
 * made its root, the root of any element is its parent's parent. */
static inline int32_t flatten(int32_t *parent, int32_t p)
{
    const int32_t r = parent[parent[p]];
    parent[p] = r;
    return r;
}

ClusterSummary label_clusters(ClusterWorkspace *cw, const float *values, const Neighbourhood *nbhd,
                              double threshold)
{
    ClusterSummary s = {0, 0, 0.0};
    const int32_t N = cw->n_elements;
    if (N < 1) return s;
    const float f = float_threshold(threshold);
    join_beyond<1>(cw, values, nbhd, f);
    int32_t *parent = cw->parent;
    int32_t *label = cw->label;
    int32_t *extent = cw->extent;
    double *mass = cw->mass;
    int32_t count = 0;
    memset(label, 0, (size_t)N * sizeof(int32_t));
    for (int32_t p = next_beyond<1>(values, 0, N, f); p < N;
         p = next_beyond<1>(values, p + 1, N, f)) {
        const int32_t r = flatten(parent, p);
        if (r == p) {
            label[p] = ++count;
            extent[count - 1] = 0;
            mass[count - 1] = 0.0;
        }
        const int32_t c = label[r] - 1;
        label[p] = c + 1;
        extent[c] += 1;
        mass[c] += (double)values[p];
    }
    s.count = count;
    for (int32_t c = 0; c < count; ++c) {
        if (extent[c] > s.max_extent) s.max_extent = extent[c];
        if (c == 0 || mass[c] > s.max_mass) s.max_mass = mass[c];
    }
    return s;
}

/* The second pass without labels: over the n elements beyond of the
 * list, in ascending order, each component's extent and mass, the mass
 * summed from zero in ascending element order as label_clusters sums it,
 * then the largest of each, over the components in the order of their
 * lowest elements as label_clusters takes them. A root, met first, is
 * numbered in its own parent (as -1 - its number), so that the sums lie
 * at the start of extent and mass, in the few pages the components need,
 * not at their roots across the map. */
template <int32_t SIGNS>
static ClusterSummary sum_maxima(ClusterWorkspace *cw, const float *values, int32_t n)
{
    int32_t *parent = cw->parent;
    const int32_t *list = cw->label;
    int32_t *extent = cw->extent;
    double *mass = cw->mass;
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t p = list[i];
        /* the value times its side: both sides' elements are beyond f >= 0,
         * so with both it is the magnitude */
        const float v = values[p];
        const double x = (double)(SIGNS > 0 ? v : SIGNS < 0 ? -v : fabsf(v));
        const int32_t q = parent[p];
        if (q == p) {
            parent[p] = -1 - count;
            extent[count] = 1;
            mass[count] = 0.0 + x;
            ++count;
            continue;
        }
        /* q, below p, is a root (numbered) or points at its root already
         * (pointers only ever point down, and q was seen before p) */
        const int32_t up = parent[q];
        const int32_t r = up < 0 ? q : up;
        parent[p] = r;
        const int32_t c = -1 - parent[r];
        extent[c] += 1;
        mass[c] += x;
    }
    ClusterSummary s = {count, 0, 0.0};
    for (int32_t c = 0; c < count; ++c) {
        if (extent[c] > s.max_extent) s.max_extent = extent[c];
        if (c == 0 || mass[c] > s.max_mass) s.max_mass = mass[c];
    }
    return s;
}

ClusterSummary cluster_maxima(ClusterWorkspace *cw, const float *values, const Neighbourhood *nbhd,
                              double threshold, int32_t sign)
{
    ClusterSummary s = {0, 0, 0.0};
    if (cw->n_elements < 1) return s;
    const float f = float_threshold(threshold);
    if (sign > 0) return sum_maxima<1>(cw, values, join_beyond<1>(cw, values, nbhd, f));
    if (sign < 0) return sum_maxima<-1>(cw, values, join_beyond<-1>(cw, values, nbhd, f));
    if (f >= 0.0f) return sum_maxima<0>(cw, values, join_beyond<0>(cw, values, nbhd, f));
    /* Below zero an element may be beyond on both sides, in a component of
     * each: one side at a time. */
    const ClusterSummary a = cluster_maxima(cw, values, nbhd, threshold, 1);
    const ClusterSummary b = cluster_maxima(cw, values, nbhd, threshold, -1);
    if (a.count == 0) return b;
    if (b.count == 0) return a;
    s.count = a.count + b.count;
    s.max_extent = a.max_extent > b.max_extent ? a.max_extent : b.max_extent;
    s.max_mass = b.max_mass > a.max_mass ? b.max_mass : a.max_mass;
    return s;
}
