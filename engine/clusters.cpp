#include "clusters.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "carve.h"

/*
 * Two-pass labelling by union-find (Rosenfeld and Pfaltz 1966, "Sequential
 * operations in digital picture processing", JACM 13:471-494; with
 * union-find as in Wu, Otoo, Suzuki 2009, "Optimizing two-pass
 * connected-component labeling algorithms", Pattern Analysis and
 * Applications 12:117-135). The first pass takes the elements in index
 * order and joins each one beyond the threshold with its neighbours of
 * lower index that are beyond it too: on a grid those are the half of the
 * box before it in memory, so every pair of neighbours is joined once and
 * every read is of a row just visited. The root of a set is always its
 * lowest element (the lower root wins a union), so the second pass, again
 * in index order, meets each component's root before any other element of
 * it, and numbers the components in order of their lowest elements while
 * it counts their extents and sums their masses.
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
    cw->block = carve_alloc(cw, n, cluster_layout);
    cw->n_elements = cw->block != NULL ? n : 0;
    return cw->block != NULL;
}

void cluster_ws_free(ClusterWorkspace *cw)
{
    free(cw->block);
    memset(cw, 0, sizeof *cw);
}

/* The parent of an element not beyond the threshold. */
enum { OUTSIDE = -1 };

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

/* The steps from a voxel to its neighbours of lower index at connectivity
 * conn, for a voxel with a row of the box on each side: those of the plane
 * below, then of the row below, then the voxel to the left, ascending. A
 * step moving along x is kept only where `x_lo` (a voxel to the left) or
 * `x_hi` (to the right) says there is room, and one along y or z where
 * the grid has that row or plane. With `after_left`, only the steps to
 * voxels that do not touch the voxel to the left: once p has joined that
 * voxel's set, the others are in it already (each was joined with it when
 * the later of the two was taken). Returns the count (at most 13). */
static int32_t lower_steps(const Neighbourhood *nbhd, int32_t conn, int32_t y, int32_t z,
                           int32_t x_lo, int32_t x_hi, int32_t after_left, int32_t step[13])
{
    const int32_t nx = nbhd->nx, ny = nbhd->ny;
    int32_t n = 0;
    for (int32_t dz = -1; dz <= 0; ++dz)
        for (int32_t dy = -1; dy <= 1; ++dy)
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const bool lower = dz < 0 || dy < 0 || (dy == 0 && dx < 0);
                if (dz == 0 && dy > 0) continue;
                if (!lower || !grid_step_in(conn, dx, dy, dz)) continue;
                /* a neighbour of the voxel to the left was joined with it */
                if (after_left && (dx == -1 && dy == 0 && dz == 0)) continue;
                if (after_left && dx < 1 && grid_step_in(conn, dx + 1, dy, dz)) continue;
                if ((dx < 0 && !x_lo) || (dx > 0 && !x_hi)) continue;
                if (z + dz < 0 || y + dy < 0 || y + dy >= ny) continue;
                step[n++] = dx + nx * (dy + ny * dz);
            }
    return n;
}

/* Joins voxel p, beyond the threshold, with the voxels at its `count`
 * steps that are beyond it too. */
static inline void join_voxel(int32_t *parent, int32_t p, const int32_t *step, int32_t count)
{
    int32_t a = p;
    parent[p] = p;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t q = p + step[k];
        if (parent[q] != OUTSIDE) a = join(parent, a, q);
    }
}

static void join_grid(int32_t *parent, const float *values, const Neighbourhood *nbhd, float f)
{
    const int32_t nx = nbhd->nx, ny = nbhd->ny, nz = nbhd->nz;
    const int32_t conn = grid_connectivity(nbhd);
    for (int32_t z = 0; z < nz; ++z)
        for (int32_t y = 0; y < ny; ++y) {
            int32_t first[13], inner[13], last[13], inner_left[13], last_left[13];
            const int32_t n_first = lower_steps(nbhd, conn, y, z, 0, nx > 1, 0, first);
            const int32_t n_inner = lower_steps(nbhd, conn, y, z, 1, 1, 0, inner);
            const int32_t n_last = lower_steps(nbhd, conn, y, z, 1, 0, 0, last);
            const int32_t n_inner_left = lower_steps(nbhd, conn, y, z, 1, 1, 1, inner_left);
            const int32_t n_last_left = lower_steps(nbhd, conn, y, z, 1, 0, 1, last_left);
            const int32_t row = nx * (y + ny * z);
            for (int32_t x = 0; x < nx; ++x) {
                const int32_t p = row + x;
                if (!(values[p] > f)) {
                    parent[p] = OUTSIDE;
                    continue;
                }
                if (x > 0 && parent[p - 1] != OUTSIDE) {
                    /* In a cluster's interior the usual case: p takes its
                     * left neighbour's root, and only the voxels beyond that
                     * neighbour's reach are looked at. */
                    int32_t a = root_of(parent, p - 1);
                    parent[p] = a;
                    const int32_t *step = x < nx - 1 ? inner_left : last_left;
                    const int32_t count = x < nx - 1 ? n_inner_left : n_last_left;
                    for (int32_t k = 0; k < count; ++k)
                        if (parent[p + step[k]] != OUTSIDE) a = join(parent, a, p + step[k]);
                } else if (x == 0)
                    join_voxel(parent, p, first, n_first);
                else if (x < nx - 1)
                    join_voxel(parent, p, inner, n_inner);
                else
                    join_voxel(parent, p, last, n_last);
            }
        }
}

/* The same on a packed grid (engine.h): each row's lower neighbours lie in
 * rows of their own offsets, and a neighbour is taken only where its row
 * holds its x; an element a packed grid does not hold counts as zero,
 * which no threshold of zero or more has beyond it, so for those the
 * components of the mask's elements are the whole grid's. */
static void join_packed(int32_t *parent, const float *values, const Neighbourhood *nbhd, float f)
{
    const int32_t ny = nbhd->ny, nz = nbhd->nz;
    const int32_t conn = grid_connectivity(nbhd);
    const int32_t *start = nbhd->packed_start, *shift = nbhd->packed_shift;
    for (int32_t z = 0; z < nz; ++z)
        for (int32_t y = 0; y < ny; ++y) {
            const int32_t r = y + ny * z;
            /* the lower steps: each one's row origin, x offset and the
             * stretch of x its row holds */
            int32_t origin[13], dxs[13], lo[13], hi[13], n = 0;
            for (int32_t dz = -1; dz <= 0; ++dz)
                for (int32_t dy = -1; dy <= 1; ++dy)
                    for (int32_t dx = -1; dx <= 1; ++dx) {
                        const bool lower = dz < 0 || dy < 0 || (dy == 0 && dx < 0);
                        if (!lower || !grid_step_in(conn, dx, dy, dz)) continue;
                        if (z + dz < 0 || y + dy < 0 || y + dy >= ny) continue;
                        const int32_t q = r + dy + ny * dz;
                        if (start[q] == start[q + 1]) continue;
                        origin[n] = shift[q];
                        dxs[n] = dx;
                        lo[n] = start[q] - shift[q];
                        hi[n++] = start[q + 1] - 1 - shift[q];
                    }
            for (int32_t p = start[r]; p < start[r + 1]; ++p) {
                if (!(values[p] > f)) {
                    parent[p] = OUTSIDE;
                    continue;
                }
                const int32_t x = p - shift[r];
                int32_t a = p;
                parent[p] = p;
                for (int32_t k = 0; k < n; ++k) {
                    const int32_t xx = x + dxs[k];
                    if (xx < lo[k] || xx > hi[k]) continue;
                    const int32_t q = origin[k] + xx;
                    if (parent[q] != OUTSIDE) a = join(parent, a, q);
                }
            }
        }
}

/* A mesh's lists need not name each link from both ends, so every element
 * is entered first and then joined with all of its listed neighbours. */
static void join_mesh(int32_t *parent, const float *values, const Neighbourhood *nbhd, int32_t N,
                      float f)
{
    for (int32_t p = 0; p < N; ++p) parent[p] = values[p] > f ? p : OUTSIDE;
    const int32_t *offsets = nbhd->adj_offsets;
    const int32_t *list = nbhd->adj_list;
    for (int32_t p = 0; p < N; ++p) {
        if (parent[p] == OUTSIDE) continue;
        int32_t a = root_of(parent, p);
        for (int32_t j = offsets[p]; j < offsets[p + 1]; ++j)
            if (parent[list[j]] != OUTSIDE) a = join(parent, a, list[j]);
    }
}

ClusterSummary label_clusters(ClusterWorkspace *cw, const float *values, const Neighbourhood *nbhd,
                              double threshold)
{
    ClusterSummary s = {0, 0, 0.0};
    const int32_t N = cw->n_elements;
    if (N < 1) return s;
    const float f = float_threshold(threshold);
    int32_t *parent = cw->parent;
    if (nbhd->is_mesh)
        join_mesh(parent, values, nbhd, N, f);
    else if (nbhd->packed_start != NULL)
        join_packed(parent, values, nbhd, f);
    else
        join_grid(parent, values, nbhd, f);
    int32_t *label = cw->label;
    int32_t *extent = cw->extent;
    double *mass = cw->mass;
    int32_t count = 0;
    for (int32_t p = 0; p < N; ++p) {
        if (parent[p] == OUTSIDE) {
            label[p] = 0;
            continue;
        }
        const int32_t r = root_of(parent, p);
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
