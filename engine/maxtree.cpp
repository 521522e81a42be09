#include <math.h>
#include <string.h>

#include <algorithm>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cpu.h"
#include "engine.h"
#include "powers.h"

/*
 * Exact TFCE (Smith and Nichols 2009, "Threshold-free cluster
 * enhancement", NeuroImage 44:83-98) by a max-tree, the component tree of
 * the super-level sets grown by union-find in decreasing order of value
 * (Najman and Couprie 2006, "Building the component tree in quasi-linear
 * time", IEEE TIP 15:3531-3539; Berger, Geraud, Levillain, Widynski, Baillard,
 * Bertin 2007, "Effective component tree computation with application to
 * pattern recognition in astronomical imaging", ICIP). Elements above zero
 * are taken in descending order of value, one level (run of equal values)
 * at a time: activate the level, merge it with its active neighbours by
 * union-find, make one node per component that gained elements, then
 * integrate area^E * h^H over each node's height range in closed form and
 * give every element the sum along its path to the root.
 *
 * The union-find and the per-element records live in rank space: an
 * element's slot is its position in the sorted entries, not its index in the
 * map. Elements are activated in rank order, so those writes are
 * sequential, and a smooth map's neighbours have nearby ranks, so the sets a
 * merge touches stay in cache. Only the neighbours' ranks are read in map
 * order. Relabelling the elements by rank changes no decision of the
 * union-find (sizes and tie-breaks are the same), so the tree, its node
 * numbering and every result are those of the element-indexed form.
 *
 * Invariant of the node numbering: a node's parent is made later, at a lower
 * level, so it has a larger id; integrating from the highest id down makes
 * every parent's value final before a child reads it.
 */

/* Root lookup with path halving: every slot on the way is pointed at its
 * grandparent. A root holds minus its set's size instead of a parent, so a
 * union reads the sizes from the lines the lookups brought in. The
 * non-recursive form keeps the hot loop free of calls, and the write is
 * skipped when the grandparent is the root already (the root is one step
 * away), which is the common case and saves dirtying a cache line for
 * nothing. */
static inline int32_t uf_find(UfSlot *uf, int32_t x)
{
    for (;;) {
        const int32_t up = uf[x].parent;
        if (up < 0) return x;
        const int32_t g = uf[up].parent;
        if (g < 0) return up;
        uf[x].parent = g;
        x = g;
    }
}

/* The rank of an element that is not in the pass: above every rank, so it
 * never counts as active. Mesh passes test activity by rank; grid passes
 * use the live boxes and never read the rank of an element not in the
 * pass. */
enum { RANK_NONE = INT32_MAX };

/* Appends every element above zero in ascending index order; the ordered
 * comparison keeps NaN, +0, -0 and negatives out. For a mesh, marks every
 * element as not entered; the sort gives the entered ones their ranks.
 * Returns the count.
 *
 * Every element is written at the next free place and kept only by moving
 * the count, so the loop has no branch on the sign, which a noisy map would
 * mispredict half the time. The place is never beyond the element's own
 * index, so the writes stay inside the N entries. */
static int32_t collect_entries(const float *values, int32_t n, SortEntry *entries, int32_t *rank,
                               bool mesh)
{
    if (mesh)
        for (int32_t j = 0; j < n; ++j) rank[j] = RANK_NONE;
    int32_t k = 0;
    for (int32_t j = 0; j < n; ++j) {
        const float v = values[j];
        entries[k].value = v;
        entries[k].index = j;
        k += v > 0.0f;
    }
    return k;
}

/* The ranks whose sets lost a union during the current level and had a
 * node already: each such node gets, as its parent, the node that the
 * level makes for the set it joined. The list lives in the sort scratch,
 * which is free while the tree grows; a level has fewer unions than the
 * pass has entries, so it never overflows. */
struct LostSets {
    int32_t *rank;
    int32_t count;
};

/* Joins the sets of root a and of rank q; returns the root of the joined
 * set. Union by size, the current root winning ties. */
static inline int32_t uf_merge(UfSlot *uf, LostSets *lost, int32_t a, int32_t q)
{
    const int32_t b = uf_find(uf, q);
    if (a == b) return a;
    int32_t winner = a;
    int32_t loser = b;
    /* Sizes are stored negated: the larger set has the smaller value. */
    if (uf[a].parent > uf[b].parent) {
        winner = b;
        loser = a;
    }
    uf[winner].parent += uf[loser].parent;
    uf[loser].parent = winner;
    if (uf[loser].newest >= 0) lost->rank[lost->count++] = loser;
    return winner;
}

/* Index steps from an interior voxel to the 27 voxels of its 3 x 3 x 3
 * box, in ascending order (step 13 is the voxel itself); set once per
 * pass. */
enum { BOX = 27, BOX_CENTRE = 13 };

/* The box bits of x = 0 (dx = -1) in each of its nine rows of three. */
static const uint32_t BOX_ROW_FIRSTS = 0x1249249u;
struct GridSteps {
    int32_t step[BOX];
    /* A packed grid's steps depend on the row: box voxel k of element p of
     * row r is element shift[r + row_step[k]] - shift[r] + p + dx[k], the
     * same x in the other row. */
    const int32_t *shift;
    int32_t row_step[BOX];
    int32_t dx[BOX];
};

static void grid_steps(const Neighbourhood *nbhd, GridSteps *g)
{
    int32_t n = 0;
    for (int32_t dz = -1; dz <= 1; ++dz)
        for (int32_t dy = -1; dy <= 1; ++dy)
            for (int32_t dx = -1; dx <= 1; ++dx, ++n) {
                g->step[n] = dx + nbhd->nx * (dy + nbhd->ny * dz);
                g->row_step[n] = dy + nbhd->ny * dz;
                g->dx[n] = dx;
            }
    g->shift = nbhd->packed_shift;
}

/* A voxel's live box (below) as the tree reads it. On a packed grid its
 * row comes beside it, in the high half of one word: the tree takes the
 * voxels in value order, all over the map, and the row is what the box's
 * elements are found by, so one line brings both where a table of rows
 * would cost a second miss per voxel. */
template <bool Packed> struct BoxWordOf {
    typedef uint32_t type;
};
template <> struct BoxWordOf<true> {
    typedef uint64_t type;
};
template <bool Packed> using BoxWord = typename BoxWordOf<Packed>::type;

/* The live box bits of a word. */
static inline uint32_t box_bits(uint64_t word) { return (uint32_t)word; }

/* Where element p lies, for its box's elements: on a whole grid p alone,
 * on a packed grid also its row (from its box word) and x, found once per
 * element. */
struct BoxAt {
    int32_t p, r, x;
};

template <bool Packed>
static inline BoxAt box_at(const GridSteps *g, int32_t p, BoxWord<Packed> word)
{
    BoxAt b = {p, 0, 0};
    if constexpr (Packed) {
        b.r = (int32_t)(word >> 32);
        b.x = p - g->shift[b.r];
    } else {
        (void)g;
        (void)word;
    }
    return b;
}

/* The element of box voxel k of the element at b. */
template <bool Packed> static inline int32_t box_neighbour(const GridSteps *g, BoxAt b, int32_t k)
{
    if constexpr (!Packed) return b.p + g->step[k];
    return g->shift[b.r + g->row_step[k]] + b.x + g->dx[k];
}

/* One step of a set `m` of box bits along one axis, both ways, never
 * wrapping from one row or plane of the box to the next. Bits shifted past
 * the box are dropped at once, before a right shift could bring them
 * back. */
static inline uint32_t box_step_x(uint32_t m)
{
    const uint32_t x_first = BOX_ROW_FIRSTS; /* x = 0 in every row */
    const uint32_t x_last = x_first << 2;    /* x = 2 */
    const uint32_t all = (1u << BOX) - 1u;
    return m | ((m << 1) & ~x_first & all) | ((m >> 1) & ~x_last);
}

static inline uint32_t box_step_y(uint32_t m)
{
    const uint32_t y_first = 0x1C0E07u;   /* y = 0 in every plane */
    const uint32_t y_last = y_first << 6; /* y = 2 */
    const uint32_t all = (1u << BOX) - 1u;
    return m | ((m << 3) & ~y_first & all) | ((m >> 3) & ~y_last);
}

static inline uint32_t box_step_z(uint32_t m)
{
    const uint32_t all = (1u << BOX) - 1u;
    return m | ((m << 9) & all) | (m >> 9);
}

/* Grows set `m` of box bits by one step of the connectivity: 26 is a step
 * along x, then y, then z; 18 moves along at most two axes, so it is the
 * union of the three planes' steps; 6 moves along one. */
template <int Conn> static inline uint32_t box_dilate(uint32_t m)
{
    if constexpr (Conn == 26) return box_step_z(box_step_y(box_step_x(m)));
    if constexpr (Conn == 18)
        return box_step_y(box_step_x(m)) | box_step_z(box_step_x(m)) | box_step_z(box_step_y(m));
    return box_step_x(m) | box_step_y(m) | box_step_z(m);
}

/* The box bits of the steps of a connectivity (the centre left out). */
static uint32_t box_steps_of(int32_t conn)
{
    uint32_t m = 0;
    for (int32_t dz = -1, j = 0; dz <= 1; ++dz)
        for (int32_t dy = -1; dy <= 1; ++dy)
            for (int32_t dx = -1; dx <= 1; ++dx, ++j)
                if (grid_step_in(conn, dx, dy, dz)) m |= 1u << j;
    return m;
}

/* The live box of a voxel: bit j (in the order of GridSteps) is set when box
 * voxel j lies in the grid, is a neighbour at the grid's connectivity, and
 * its value is at least the voxel's own. For a
 * voxel of the pass (value above zero) that is exactly the set of its
 * neighbours that are active when it merges: the levels come in descending
 * order, and all of a level is active before its first merge, so a
 * neighbour is active then if and only if its value is not below the
 * voxel's. NaN compares false, and nothing at or below zero is at least a
 * value above it.
 *
 * The boxes depend on the map alone, so one sweep in map order makes them
 * all before the tree grows: neighbouring rows are read in turn, four
 * voxels at a time, from the cache, where reading a box in value order
 * would be nine scattered loads. The tree then reads one word per voxel,
 * whose place it knows entries ahead. Boxes are only made, and only read,
 * for voxels above zero. */
enum : uint32_t {
    BOX_X_FIRST = BOX_ROW_FIRSTS,   /* dx = -1 in every row of the box */
    BOX_X_LAST = BOX_X_FIRST << 2u, /* dx = +1 */
};

/* The live box of voxel p, whose nine neighbour rows start at p + off[k]
 * (a row outside the grid given as p's own, its bits cleared by `valid`);
 * `left` and `right` are 0 where the row ends at p and there is no voxel
 * to that side (its bits cleared by `valid` too), else 1. */
static inline uint32_t live_box_at(const float *values, int32_t p, const int32_t off[9],
                                   int32_t left, int32_t right, uint32_t valid)
{
    const float v = values[p];
    uint32_t m = 0;
    for (int32_t k = 0; k < 9; ++k) {
        const float *r = values + p + off[k];
        m |= (uint32_t)(r[-left] >= v) << (3 * k);
        m |= (uint32_t)(r[0] >= v) << (3 * k + 1);
        m |= (uint32_t)(r[right] >= v) << (3 * k + 2);
    }
    return m & valid;
}

/* Where a grid pass keeps the live boxes while its tree grows: the node
 * values, which are not written before the tree is grown, indexed by
 * element (a double per element holds a box word). */
template <bool Packed> static inline BoxWord<Packed> *live_boxes(const Workspace *ws)
{
    return (BoxWord<Packed> *)(void *)ws->node_value;
}

/* The word of box m of a voxel of row r. */
template <bool Packed> static inline BoxWord<Packed> box_word(uint32_t m, int32_t r)
{
    if constexpr (Packed) return (uint64_t)m | ((uint64_t)(uint32_t)r << 32);
    (void)r;
    return m;
}

/* The sweep's inner loop: the boxes of voxels x .. of a row at `row`, a
 * vector of them at a time, as long as a whole vector and the voxel after
 * it lie in the row. Returns the first voxel not done. A vector with no
 * voxel above zero is skipped. Each lane compares every neighbour with its
 * centre, exactly as live_box_at does. */
#if defined(__SSE2__)
template <bool Packed>
static inline int32_t live_boxes_by_4(const float *values, int32_t row, int32_t x, int32_t nx,
                                      const int32_t off[9], uint32_t valid, int32_t row_no,
                                      BoxWord<Packed> *live)
{
    const __m128 zero = _mm_setzero_ps();
    const __m128i keep = _mm_set1_epi32((int)valid);
    const __m128i rows = _mm_set1_epi32(row_no);
    for (; nx - 1 - x >= 4; x += 4) {
        const int32_t p = row + x;
        const __m128 c = _mm_loadu_ps(values + p);
        if (_mm_movemask_ps(_mm_cmpgt_ps(c, zero)) == 0) continue;
        __m128i m = _mm_setzero_si128();
        for (int32_t k = 0; k < 9; ++k) {
            const float *r = values + p + off[k];
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const __m128i ge = _mm_castps_si128(_mm_cmpge_ps(_mm_loadu_ps(r + dx), c));
                m = _mm_or_si128(m, _mm_and_si128(ge, _mm_set1_epi32(1 << (3 * k + dx + 1))));
            }
        }
        m = _mm_and_si128(m, keep);
        if constexpr (Packed) {
            /* each box beside its row: two words a register */
            _mm_storeu_si128((__m128i *)(void *)(live + p), _mm_unpacklo_epi32(m, rows));
            _mm_storeu_si128((__m128i *)(void *)(live + p + 2), _mm_unpackhi_epi32(m, rows));
        } else {
            (void)rows;
            _mm_storeu_si128((__m128i *)(void *)(live + p), m);
        }
    }
    return x;
}
#endif

/* The same, eight voxels at a time, where the processor has AVX2. */
#if VORN_AVX2_FORMS
template <bool Packed>
VORN_AVX2_TARGET static int32_t live_boxes_by_8(const float *values, int32_t row, int32_t x,
                                                int32_t nx, const int32_t off[9], uint32_t valid,
                                                int32_t row_no, BoxWord<Packed> *live)
{
    const __m256 zero = _mm256_setzero_ps();
    const __m256i keep = _mm256_set1_epi32((int)valid);
    const __m256i rows = _mm256_set1_epi32(row_no);
    for (; nx - 1 - x >= 8; x += 8) {
        const int32_t p = row + x;
        const __m256 c = _mm256_loadu_ps(values + p);
        if (_mm256_movemask_ps(_mm256_cmp_ps(c, zero, _CMP_GT_OQ)) == 0) continue;
        __m256i m = _mm256_setzero_si256();
        for (int32_t k = 0; k < 9; ++k) {
            const float *r = values + p + off[k];
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const __m256i ge =
                    _mm256_castps_si256(_mm256_cmp_ps(_mm256_loadu_ps(r + dx), c, _CMP_GE_OQ));
                m = _mm256_or_si256(m,
                                    _mm256_and_si256(ge, _mm256_set1_epi32(1 << (3 * k + dx + 1))));
            }
        }
        m = _mm256_and_si256(m, keep);
        if constexpr (Packed) {
            /* each box beside its row; the unpacks work within halves, so
             * the halves are put back in order */
            const __m256i lo = _mm256_unpacklo_epi32(m, rows), hi = _mm256_unpackhi_epi32(m, rows);
            _mm256_storeu_si256((__m256i *)(void *)(live + p),
                                _mm256_permute2x128_si256(lo, hi, 0x20));
            _mm256_storeu_si256((__m256i *)(void *)(live + p + 4),
                                _mm256_permute2x128_si256(lo, hi, 0x31));
        } else {
            (void)rows;
            _mm256_storeu_si256((__m256i *)(void *)(live + p), m);
        }
    }
    return x;
}
#endif

/* The live boxes of every voxel above zero, row by row. On a packed grid
 * each row's neighbour rows lie at offsets of their own, and a row holds
 * only its window: every neighbour of its masked voxels, and others (zero)
 * that get no box. The vector forms run only where every lane's
 * neighbours lie in all nine rows (on a whole grid, every voxel but the
 * row's first and last), the voxels at either end one at a time. */
template <bool Packed>
static void grid_live_boxes(const float *values, const Neighbourhood *nbhd, int32_t n,
                            BoxWord<Packed> *live, int32_t wide)
{
    const int32_t nx = nbhd->nx;
    const int32_t ny = nbhd->ny;
    const int32_t nz = nbhd->nz;
    /* A size below 1 on any axis leaves every voxel without neighbours, as
     * the grid's enumeration does. */
    if (nx < 1 || ny < 1 || nz < 1) {
        memset(live, 0, (size_t)n * sizeof *live);
        return;
    }
    const int32_t *start = nbhd->packed_start, *shift = nbhd->packed_shift;
    /* Row q's first element, the one past its last, and the element x = 0
     * would be. */
    auto first = [&](int32_t q) { return Packed ? start[q] : nx * q; };
    auto past = [&](int32_t q) { return Packed ? start[q + 1] : nx * (q + 1); };
    auto origin = [&](int32_t q) { return Packed ? shift[q] : nx * q; };
    const uint32_t steps = box_steps_of(grid_connectivity(nbhd));
#if !VORN_AVX2_FORMS
    (void)wide;
#endif
    for (int32_t z = 0; z < nz; ++z)
        for (int32_t y = 0; y < ny; ++y) {
            const int32_t r = y + ny * z;
            if (first(r) == past(r)) continue;
            const int32_t row = origin(r);
            const int32_t lo = first(r) - row, hi = past(r) - 1 - row;
            int32_t off[9];
            uint32_t valid = steps;
            /* the stretch of x whose x - 1 .. x + 1 every row holds */
            int32_t safe_lo = lo + 1, safe_hi = hi - 1;
            for (int32_t dz = -1, k = 0; dz <= 1; ++dz)
                for (int32_t dy = -1; dy <= 1; ++dy, ++k) {
                    const int32_t q = r + dy + ny * dz;
                    const bool inside = z + dz >= 0 && z + dz < nz && y + dy >= 0 && y + dy < ny &&
                                        first(q) < past(q);
                    off[k] = inside ? origin(q) - row : 0;
                    if (!inside) {
                        valid &= ~(7u << (3 * k));
                        continue;
                    }
                    safe_lo = std::max(safe_lo, first(q) - origin(q) + 1);
                    safe_hi = std::min(safe_hi, past(q) - 2 - origin(q));
                }
            /* One voxel: the first of a row has nothing to its left, the
             * last nothing to its right. */
            auto one = [&](int32_t x) {
                if (!(values[row + x] > 0.0f)) return;
                const uint32_t v =
                    valid & (x > 0 ? ~0u : ~BOX_X_FIRST) & (x < nx - 1 ? ~0u : ~BOX_X_LAST);
                live[row + x] =
                    box_word<Packed>(live_box_at(values, row + x, off, x > 0, x < nx - 1, v), r);
            };
            int32_t x = lo;
            for (const int32_t head_end = safe_lo <= safe_hi ? safe_lo : hi + 1; x < head_end; ++x)
                one(x);
            if (safe_lo <= safe_hi) {
                /* the vector loops stop where a whole vector and the voxel
                 * after it no longer fit below safe_hi + 1 */
                const int32_t end = safe_hi + 2;
#if VORN_AVX2_FORMS
                if (wide) x = live_boxes_by_8<Packed>(values, row, x, end, off, valid, r, live);
#endif
#if defined(__SSE2__)
                x = live_boxes_by_4<Packed>(values, row, x, end, off, valid, r, live);
#endif
            }
            for (; x <= hi; ++x) one(x);
        }
}

enum { MESH_CHUNK = 32 };

/* Vertex p's neighbours and their count: from its row where the mesh has
 * rows and p's list fits one, else from its list. */
static inline const int32_t *mesh_neighbours(const Neighbourhood *nbhd, int32_t p, int32_t *count)
{
    if (nbhd->mesh_rows != NULL) {
        const int32_t *row = nbhd->mesh_rows + (size_t)MESH_ROW * (size_t)p;
        if (row[0] != MESH_ROW_SPILL) {
            *count = row[0] & MESH_ROW_COUNT;
            return row + 1;
        }
    }
    const int32_t first = nbhd->adj_offsets[p];
    *count = nbhd->adj_offsets[p + 1] - first;
    return nbhd->adj_list + first;
}

/* Every merge function below takes a, the root of the current element's
 * set, and returns the root after its merges. The root is carried along
 * instead of looked up again per neighbour: after a merge it is the
 * winner, which is what a fresh lookup would return. */

/* Merges a vertex alone at its level with the active neighbours of its row
 * (rank below `reached`), one per run of linked ones: two linked
 * neighbours, both active, are of earlier levels, and the later of them
 * joined the other when it came, so a run lies in one set and only its
 * first entry needs a lookup. A ring whose entries are all active and
 * linked has no first entry, and takes its lowest. */
static inline int32_t merge_mesh_runs(UfSlot *uf, const int32_t *hint, LostSets *lost,
                                      const int32_t *row, int32_t a, int32_t reached)
{
    const int32_t k = row[0] & MESH_ROW_COUNT;
    if (k == 0) return a;
    const uint32_t links = (uint32_t)row[0] >> MESH_ROW_LINK_SHIFT;
    int32_t ranks[MESH_ROW - 1];
    uint32_t live = 0;
    for (int32_t j = 0; j < k; ++j) {
        ranks[j] = hint[row[1 + j]];
        live |= (uint32_t)(ranks[j] < reached) << j;
    }
    /* Bit j: entry j - 1 (around the ring) is active, and linked to j. */
    const uint32_t all = (1u << k) - 1u;
    const uint32_t before_live = ((live << 1) | (live >> (k - 1))) & all;
    const uint32_t before_linked = ((links << 1) | (links >> (k - 1))) & all;
    uint32_t first = live & ~(before_live & before_linked);
    if (first == 0) first = live & (0u - live);
    for (; first != 0; first &= first - 1) a = uf_merge(uf, lost, a, ranks[__builtin_ctz(first)]);
    return a;
}

/* Merges mesh vertex p with its active neighbours, those whose rank is
 * below `reached` (the end of the current level), in their list order. The
 * active ones are gathered without a branch, a chunk at a time, then
 * merged. A vertex alone at its level with a row takes merge_mesh_runs. */
template <bool Alone>
static inline int32_t merge_mesh_vertex(Workspace *ws, LostSets *lost, const Neighbourhood *nbhd,
                                        int32_t p, int32_t a, int32_t reached)
{
    const int32_t *hint = ws->root_hint;
    UfSlot *uf = ws->uf;
    if (Alone && nbhd->mesh_rows != NULL) {
        const int32_t *row = nbhd->mesh_rows + (size_t)MESH_ROW * (size_t)p;
        if (row[0] != MESH_ROW_SPILL) return merge_mesh_runs(uf, hint, lost, row, a, reached);
    }
    int32_t end;
    const int32_t *adj = mesh_neighbours(nbhd, p, &end);
    int32_t live[MESH_CHUNK];
    for (int32_t j = 0; j < end;) {
        const int32_t stop = end - j > MESH_CHUNK ? j + MESH_CHUNK : end;
        int32_t n = 0;
        for (; j < stop; ++j) {
            const int32_t q = hint[adj[j]];
            live[n] = q;
            n += q < reached;
        }
        for (int32_t m = 0; m < n; ++m) a = uf_merge(uf, lost, a, live[m]);
    }
    return a;
}

/* Merges voxel p, of rank i, with the active voxels of its live box, in
 * ascending index order; returns the root of p's set, which then becomes
 * p's root hint.
 *
 * Alone: p is its level's only voxel, so its active neighbours are of
 * earlier levels. Two of them that touch each other were joined when the
 * later one came, so each connected group of the box (p left out) lies in
 * one set and only its first voxel needs a lookup: merging the others
 * would change nothing. Groups are taken in the order of their first
 * voxels, so the unions that do happen come in the order that merging
 * every neighbour would give.
 *
 * The hint: roots only ever gain parents, so a lookup from the hint finds
 * p's root as one from its rank would, and the old root is usually a large
 * set's, whose slot is in cache where p's own is not. Lookups find the same
 * roots, so every union, and the tree, stay the same. The arrays are read
 * from the Workspace once, here, and kept in registers through the group
 * loop, where reading them from ws made the compiler spill.
 *
 * At 6-connectivity no two neighbours of p touch each other, so every
 * group is one voxel and the grouping is skipped. */
template <bool Alone, int Conn, bool Packed>
static inline int32_t merge_voxel(Workspace *ws, LostSets *lost, const GridSteps *g, int32_t p,
                                  int32_t i)
{
    int32_t *hint = ws->root_hint;
    UfSlot *uf = ws->uf;
    int32_t a = uf_find(uf, i);
    const BoxWord<Packed> word = live_boxes<Packed>(ws)[p];
    uint32_t live = box_bits(word);
    const BoxAt at = box_at<Packed>(g, p, word);
    if (Alone && Conn != 6) {
        while (live != 0) {
            uint32_t group = live & (0u - live);
            for (;;) {
                const uint32_t grown = box_dilate<Conn>(group) & live;
                if (grown == group) break;
                group = grown;
            }
            a = uf_merge(uf, lost, a, hint[box_neighbour<Packed>(g, at, __builtin_ctz(live))]);
            live &= ~group;
        }
    } else {
        /* Bits are taken lowest first, which is ascending index order. */
        for (; live != 0; live &= live - 1)
            a = uf_merge(uf, lost, a, hint[box_neighbour<Packed>(g, at, __builtin_ctz(live))]);
    }
    hint[p] = a;
    return a;
}

/* Merges element p, of rank i, with its active neighbours by the rule of
 * its connectivity; returns the root of p's set. On a mesh the active ones
 * are those whose rank is below `reached`, the end of the current level;
 * on a grid, those of its live box. */
template <bool Mesh, bool Alone, int Conn, bool Packed>
static inline int32_t merge_element(Workspace *ws, LostSets *lost, const Neighbourhood *nbhd,
                                    const GridSteps *g, int32_t p, int32_t i, int32_t reached)
{
    if constexpr (Mesh)
        return merge_mesh_vertex<Alone>(ws, lost, nbhd, p, uf_find(ws->uf, i), reached);
    else
        return merge_voxel<Alone, Conn, Packed>(ws, lost, g, p, i);
}

/* On a mesh, each entry's neighbour list and the neighbours' ranks lie
 * wherever the vertex numbering put them, and the entries come in value
 * order, so each would be a cache miss in turn. The entries ahead are
 * known, so their loads are started early, in steps (the list's bounds, the
 * list or row, the ranks) each a few entries before the one that needs it.
 * Prefetches change no result. */
enum { MESH_AHEAD_BOUNDS = 16, MESH_AHEAD_LIST = 8, MESH_AHEAD_RANKS = 4 };

static inline void mesh_prefetch(const Workspace *ws, const Neighbourhood *nbhd, int32_t i,
                                 int32_t K)
{
    const SortEntry *e = ws->entries;
    const int32_t *offsets = nbhd->adj_offsets;
    const bool rows = nbhd->mesh_rows != NULL;
    if (!rows && i + MESH_AHEAD_BOUNDS < K)
        __builtin_prefetch(offsets + e[i + MESH_AHEAD_BOUNDS].index);
    if (i + MESH_AHEAD_LIST < K) {
        const int32_t p = e[i + MESH_AHEAD_LIST].index;
        if (rows)
            __builtin_prefetch(nbhd->mesh_rows + (size_t)MESH_ROW * (size_t)p);
        else
            __builtin_prefetch(nbhd->adj_list + offsets[p]);
    }
    if (i + MESH_AHEAD_RANKS < K) {
        int32_t count;
        const int32_t *adj = mesh_neighbours(nbhd, e[i + MESH_AHEAD_RANKS].index, &count);
        for (int32_t j = 0; j < count; ++j) __builtin_prefetch(ws->root_hint + adj[j]);
    }
}

/* On a grid, an entry's live box and the hint of its first active
 * neighbour lie wherever the entry is in the map, and the entries come in
 * value order, which jumps about the volume. So both are requested early,
 * in steps: the box (and the entry's own hint) some entries ahead; the
 * hint, where the box (in cache by then) points, fewer entries ahead; and
 * the union-find slot that the hint names, a few ahead. A hint may still
 * change before its entry is reached, which can only make a prefetch miss
 * its mark; prefetches change no result. */
enum { GRID_AHEAD_BOX = 32, GRID_AHEAD_HINT = 16, GRID_AHEAD_SLOT = 6 };

/* Makes node k for root r's set at level f, hangs the set's previous node
 * under it and makes it the set's newest. Returns k. */
static inline int32_t make_node(Workspace *ws, int32_t r, float f, int32_t k)
{
    UfSlot *uf = ws->uf;
    ws->node_parent[k] = -1;
    ws->node_area[k] = -uf[r].parent;
    ws->node_level[k] = f;
    if (uf[r].newest >= 0) ws->node_parent[uf[r].newest] = k;
    uf[r].newest = k;
    return k;
}

/* Hangs the previous node of every set that lost a union at this level
 * (the ones in `lost`) under the node make_node made at this level for the
 * set that absorbed it, now its root's newest, and empties the list. Run
 * once the level's nodes are made. */
static inline void adopt_lost(Workspace *ws, LostSets *lost)
{
    UfSlot *uf = ws->uf;
    for (int32_t j = 0; j < lost->count; ++j) {
        const int32_t loser = lost->rank[j];
        ws->node_parent[uf[loser].newest] = uf[uf_find(uf, loser)].newest;
    }
    lost->count = 0;
}

/* Builds the max-tree of the K sorted entries, whose ranks are set;
 * returns the node count. Everything but the neighbour lookups is indexed
 * by rank. Conn is a grid's connectivity (a mesh takes 26, unused), fixed
 * at compile time so that the hot loop has no branch on it. */
template <bool Mesh, int Conn, bool Packed>
static int32_t grow_tree(Workspace *ws, const float *values, int32_t K, const Neighbourhood *nbhd,
                         int32_t wide)
{
    const SortEntry *e = ws->entries;
    UfSlot *uf = ws->uf;
    LostSets lost;
    lost.rank = (int32_t *)(void *)ws->sort_scratch;
    lost.count = 0;
    GridSteps steps;
    if (!Mesh) {
        grid_steps(nbhd, &steps);
        grid_live_boxes<Packed>(values, nbhd, ws->n_elements, live_boxes<Packed>(ws), wide);
    }
    int32_t node_count = 0;
    int32_t start = 0;
    while (start < K) {
        const float f = e[start].value;
        int32_t end = start + 1;
        while (end < K && e[end].value == f) ++end;

        /* All of the level is active before any merge (its ranks are below
         * `end`), so equal-valued neighbours join at this level. */
        for (int32_t i = start; i < end; ++i) {
            uf[i].parent = -1;
            uf[i].newest = -1;
        }
        /* A grid voxel's hint is read by its neighbours only once they
         * merge, after it: from an earlier level it is the root it left
         * there; from its own level, not merged yet, it must be its rank,
         * written here, since the grid pass gives no other element its
         * rank. */
        if (!Mesh && end - start > 1)
            for (int32_t i = start; i < end; ++i) ws->root_hint[e[i].index] = i;
        if (!Mesh) {
            /* Written out here rather than in a function of its own: the
             * same code called as a function made the whole loop slower. */
            const BoxWord<Packed> *boxes = live_boxes<Packed>(ws);
            if (start + GRID_AHEAD_BOX < K) {
                const int32_t p = e[start + GRID_AHEAD_BOX].index;
                __builtin_prefetch(boxes + p);
                /* the voxel's own hint, which its merge writes */
                __builtin_prefetch(ws->root_hint + p, 1);
            }
            if (start + GRID_AHEAD_HINT < K) {
                const int32_t p = e[start + GRID_AHEAD_HINT].index;
                const BoxWord<Packed> word = boxes[p];
                const uint32_t box = box_bits(word);
                if (box != 0)
                    __builtin_prefetch(ws->root_hint + box_neighbour<Packed>(
                                                           &steps, box_at<Packed>(&steps, p, word),
                                                           __builtin_ctz(box)));
            }
            if (start + GRID_AHEAD_SLOT < K) {
                /* The neighbour may not have merged yet, and then its hint
                 * is left from an earlier pass: any number, so only one
                 * that names a slot is followed. */
                const int32_t p = e[start + GRID_AHEAD_SLOT].index;
                const BoxWord<Packed> word = boxes[p];
                const uint32_t box = box_bits(word);
                if (box != 0) {
                    const int32_t h = ws->root_hint[box_neighbour<Packed>(
                        &steps, box_at<Packed>(&steps, p, word), __builtin_ctz(box))];
                    if ((uint32_t)h < (uint32_t)K) __builtin_prefetch(uf + h);
                }
            }
        }
        if (end - start == 1) {
            /* A level of one element, the common case: its set is the only
             * one to gain, so it gets the level's only node. */
            if (Mesh) mesh_prefetch(ws, nbhd, start, K);
            const int32_t r = merge_element<Mesh, true, Conn, Packed>(ws, &lost, nbhd, &steps,
                                                                      e[start].index, start, end);
            ws->element_node[start] = make_node(ws, r, f, node_count++);
            adopt_lost(ws, &lost);
            start = end;
            continue;
        }
        for (int32_t i = start; i < end; ++i) {
            if (Mesh) mesh_prefetch(ws, nbhd, i, K);
            merge_element<Mesh, false, Conn, Packed>(ws, &lost, nbhd, &steps, e[i].index, i, end);
        }

        /* One node per set that gained elements, in the order of their
         * first elements; a set whose newest node is of this level has
         * had it made already. */
        const int32_t level_first = node_count;
        for (int32_t i = start; i < end; ++i) {
            const int32_t r = uf_find(uf, i);
            if (uf[r].newest < level_first) make_node(ws, r, f, node_count++);
        }
        adopt_lost(ws, &lost);
        for (int32_t i = start; i < end; ++i) ws->element_node[i] = uf[uf_find(uf, i)].newest;
        start = end;
    }
    return node_count;
}

/* pow(area, E) where no shortcut applies, or the square root's cannot
 * vouch for the bits. Each pass's tree has a node of nearly every area up
 * to its size, and a stack of maps repeats them all map after map, so the
 * Workspace keeps every power it has computed for the exponent of its
 * last pass: -1 marks an area not computed yet (no power of a positive
 * area is negative). The memo's entries are made ready, with that mark,
 * only up to the largest tree seen so far, and all of them again when the
 * exponent changes (compared bit for bit, so a NaN exponent is one
 * exponent too). */
static void prepare_area_memo(Workspace *ws, double E, int32_t K)
{
    if (memcmp(&E, &ws->memo_exponent, sizeof E) != 0) {
        ws->memo_exponent = E;
        ws->memo_ready = 0;
    }
    for (; ws->memo_ready <= K; ++ws->memo_ready) ws->area_memo[ws->memo_ready] = -1.0;
}

/* The square roots the shortcut leaves to pow are about one area in ten,
 * and large areas are few in a tree: the memo keeps those of areas up to
 * this only, so that where the shortcut serves it holds half a megabyte at
 * most, not a double for every element. */
enum { SQRT_MEMO_AREAS = 1 << 16 };

static inline double area_extent(Workspace *ws, int32_t area, double E, int32_t kind)
{
    if (kind != POWER_LIBM) return area_power(area, E, kind);
    double v = ws->area_memo[area];
    if (v < 0.0) {
        v = area_power(area, E, kind);
        ws->area_memo[area] = v;
    }
    return v;
}

/* The level powers of all nodes into level_pow, taken ahead of the
 * integration so that its serial loop has no branch on the shortcuts: the
 * vector candidates first (in AVX2 where `wide`), then pow for the ones
 * they leave, listed in left (room for n). */
static void level_powers(const float *level, double *level_pow, int32_t n, double H1, int32_t kind,
                         int32_t *left, int32_t wide)
{
    if (kind == POWER_CUBE) {
        const int32_t count = wide ? cube_candidates_wide(level, level_pow, n, left)
                                   : cube_candidates(level, level_pow, n, left);
        for (int32_t j = 0; j < count; ++j)
            level_pow[left[j]] = level_power(level[left[j]], H1, POWER_LIBM);
    } else if (kind == POWER_SQUARE) {
        /* A loop of its own, so that it is plain products, a vector loop. */
        for (int32_t k = 0; k < n; ++k) level_pow[k] = level_power(level[k], H1, POWER_SQUARE);
    } else {
        for (int32_t k = 0; k < n; ++k) level_pow[k] = level_power(level[k], H1, kind);
    }
}

/* The area powers of all nodes into extent, as level_powers does. */
static void area_powers(Workspace *ws, double *extent, int32_t n, double E, int32_t kind,
                        int32_t *left, int32_t wide)
{
    const int32_t *area = ws->node_area;
    if (kind == POWER_SQRT) {
        const int32_t count = wide ? sqrt_candidates_wide(area, extent, n, left)
                                   : sqrt_candidates(area, extent, n, left);
        for (int32_t j = 0; j < count; ++j) {
            const int32_t a = area[left[j]];
            extent[left[j]] = a <= SQRT_MEMO_AREAS ? area_extent(ws, a, E, POWER_LIBM)
                                                   : area_power(a, E, POWER_LIBM);
        }
    } else {
        for (int32_t k = 0; k < n; ++k) extent[k] = area_extent(ws, area[k], E, kind);
    }
}

/* node_value[k] = integral of area^E * h^H over (lower, level] plus the
 * parent's value, all in double with the system pow:
 *   (area^E * (level^(H+1) - lower^(H+1))) / (H+1) + parent's value.
 * A node's lower bound is its parent's level (0 for a root). Every level's
 * and every area's power is taken first, over all nodes at once (the usual
 * exponents by the exact shortcuts of powers.h, the other areas' powers
 * memoised): the level powers into the sort scratch, which is free once the
 * tree is grown, the area powers into node_value, which the serial loop
 * overwrites node by node after reading. The operands of every pow and
 * every operation are the same as in the formula, so the bits are too. A
 * tree of K entries has no area above K.
 *
 * Most nodes' parent is the node made just before them (a level of one
 * element that extends its set), so the serial loop keeps the last value
 * and level power in registers and reads them back from memory only for
 * the other parents: the chain of sums then waits on an addition, not on a
 * store and a load of the same place. */
static void integrate_nodes(Workspace *ws, int32_t node_count, int32_t K, double E, double H,
                            int32_t wide)
{
    const double H1 = H + 1.0;
    const int32_t area_kind = area_power_kind(E);
    double *level_pow = (double *)(void *)ws->sort_scratch;
    double *value = ws->node_value;
    const int32_t *parent = ws->node_parent;
    /* The element ranks are not read again once the tree is grown. */
    int32_t *left = ws->root_hint;
    const double root_lower_pow = pow(0.0, H1);
    if (area_kind == POWER_LIBM) prepare_area_memo(ws, E, K);
    if (area_kind == POWER_SQRT) prepare_area_memo(ws, E, std::min(K, (int32_t)SQRT_MEMO_AREAS));
    level_powers(ws->node_level, level_pow, node_count, H1, level_power_kind(H1), left, wide);
    area_powers(ws, value, node_count, E, area_kind, left, wide);
    double last_value = 0.0;
    double last_pow = root_lower_pow;
    for (int32_t k = node_count - 1; k >= 0; --k) {
        const int32_t up = parent[k];
        double P = last_value;
        double lower_pow = last_pow;
        if (up != k + 1) {
            P = up >= 0 ? value[up] : 0.0;
            lower_pow = up >= 0 ? level_pow[up] : root_lower_pow;
        }
        last_pow = level_pow[k];
        last_value = (value[k] * (last_pow - lower_pow)) / H1 + P;
        value[k] = last_value;
    }
}

template <typename Out>
static inline void add_result(const Workspace *ws, int32_t i, Out *out, double sign)
{
    const int32_t p = ws->entries[i].index;
    out[p] = (Out)((float)out[p] + (float)(sign * ws->node_value[ws->element_node[i]]));
}

/* The loops that write by element in rank order (the ranks, the results)
 * touch a map-sized array in no order in memory; each asks for the place
 * it will write this many entries ahead. Nearer, the misses are not
 * overlapped enough; much further, the lines could be evicted before use. */
enum { SCATTER_AHEAD = 256 };

/* Adds sign * value to the output of every entry, in single precision. Each
 * element gains exactly one term, so the order is free; rank order reads the
 * node of each entry sequentially. The output is then taken in no order in
 * memory, and by now mostly out of the caches, so each place is asked for
 * well before it is updated (see SCATTER_AHEAD). A double output holds
 * single values widened exactly, so narrowing it back is exact and the sum
 * is the one a float output would get. */
template <typename Out> static void add_results(Workspace *ws, int32_t K, Out *out, double sign)
{
    int32_t i = 0;
    for (; i + SCATTER_AHEAD < K; ++i) {
        __builtin_prefetch(out + ws->entries[i + SCATTER_AHEAD].index, 1);
        add_result(ws, i, out, sign);
    }
    for (; i < K; ++i) add_result(ws, i, out, sign);
}

/* Gives every entered element its rank, its position in the sorted
 * entries. */
static void scatter_ranks(Workspace *ws, int32_t K)
{
    const SortEntry *e = ws->entries;
    int32_t *rank = ws->root_hint;
    int32_t i = 0;
    for (; i + SCATTER_AHEAD < K; ++i) {
        __builtin_prefetch(rank + e[i + SCATTER_AHEAD].index, 1);
        rank[e[i].index] = i;
    }
    for (; i < K; ++i) rank[e[i].index] = i;
}

/* grow_tree for a grid, by its connectivity. */
template <bool Packed>
static int32_t grow_grid(Workspace *ws, const float *values, int32_t K, const Neighbourhood *nbhd,
                         int32_t wide)
{
    const int32_t conn = grid_connectivity(nbhd);
    if (conn == 6) return grow_tree<false, 6, Packed>(ws, values, K, nbhd, wide);
    if (conn == 18) return grow_tree<false, 18, Packed>(ws, values, K, nbhd, wide);
    return grow_tree<false, 26, Packed>(ws, values, K, nbhd, wide);
}

/* Collect, sort, grow the tree and integrate it; returns the entry count. */
static int32_t build_and_integrate(Workspace *ws, const float *values, const Neighbourhood *nbhd,
                                   double E, double H)
{
    const int32_t N = ws->n_elements;
    if (N < 1) return 0;
    const int32_t K = collect_entries(values, N, ws->entries, ws->root_hint, nbhd->is_mesh != 0);
    if (K == 0) return 0;
    /* the entries are wherever the sort's last pass left them */
    if (sort_desc(ws->entries, ws->sort_scratch, K) != ws->entries)
        std::swap(ws->entries, ws->sort_scratch);
    /* A grid pass writes the few ranks it reads as it goes (grow_tree),
     * which spares a scattered write of every entry's. */
    if (nbhd->is_mesh) scatter_ranks(ws, K);
    /* Whether the AVX2 forms run, asked once a pass. */
    const int32_t wide = avx2_available();
    const int32_t node_count = nbhd->is_mesh ? grow_tree<true, 26, false>(ws, values, K, nbhd, wide)
                               : nbhd->packed_start != NULL
                                   ? grow_grid<true>(ws, values, K, nbhd, wide)
                                   : grow_grid<false>(ws, values, K, nbhd, wide);
    integrate_nodes(ws, node_count, K, E, H, wide);
    return K;
}

void maxtree_pass(Workspace *ws, const float *values, float *out, const Neighbourhood *nbhd,
                  double E, double H, double sign)
{
    add_results(ws, build_and_integrate(ws, values, nbhd, E, H), out, sign);
}

void maxtree_pass_widened(Workspace *ws, const float *values, double *out,
                          const Neighbourhood *nbhd, double E, double H, double sign)
{
    add_results(ws, build_and_integrate(ws, values, nbhd, E, H), out, sign);
}
