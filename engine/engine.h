/*
 * vorn TFCE engine: connectivity, sorting, the max-tree pass and its
 * scratch memory. Everything here is plain data and free functions; the
 * kernels trust their inputs (the entry points check them) and allocate
 * nothing: memory is obtained only where a function says so (ws_alloc, and
 * the face list's conversion and adjacency in faces.h).
 */
#ifndef VORN_ENGINE_H
#define VORN_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include <limits>

/* Results must be the IEEE ones on every build: double->float conversion
 * rounds to nearest and overflows to infinity only for IEEE types. */
static_assert(std::numeric_limits<float>::is_iec559, "float must be IEEE-754 binary32");
static_assert(std::numeric_limits<double>::is_iec559, "double must be IEEE-754 binary64");
static_assert(sizeof(float) == 4 && sizeof(double) == 8, "unexpected float sizes");

/* ------------------------------------------------------------------ */
/* Neighbourhood                                                       */
/* ------------------------------------------------------------------ */

/* Connectivity of one map. A grid (is_mesh == 0) uses nx, ny, nz with the
 * neighbourhood its `connectivity` names: 6 (voxels sharing a face), 18 (a
 * face or an edge) or 26 (a face, an edge or a corner); 0, what a
 * zero-filled record and grid_neighbourhood give, means 26, so every
 * record made before the field existed keeps its meaning. A mesh uses
 * compressed adjacency lists: the neighbours of p are
 * adj_list[adj_offsets[p] .. adj_offsets[p + 1] - 1], and its connectivity
 * is unused. A mesh may also carry mesh_rows (null otherwise), the same
 * lists as fixed rows (fill_mesh_rows). Read-only once filled, so any
 * number of passes may share one record. */
struct Neighbourhood {
    int32_t is_mesh;
    int32_t nx;
    int32_t ny;
    int32_t nz;
    const int32_t *adj_offsets;
    const int32_t *adj_list;
    const int32_t *mesh_rows;
    int32_t connectivity;
    /* A packed grid (is_mesh 0, packed_start not null): of each row
     * r = y + ny z of the grid only a window of consecutive x is held, the
     * rows' windows one after another, so that a map of a mask needs room
     * for about the mask's elements, not the grid's. Row r holds elements
     * packed_start[r] .. packed_start[r + 1] - 1 (none when the two are
     * equal); element e of row r is voxel x = e - packed_shift[r] of that
     * row, and packed_row[e] = r. Made by packed_grid_fill (packed.h),
     * whose windows hold every grid neighbour of the mask's voxels, so a
     * map that is zero outside the mask passes as the whole grid would. */
    const int32_t *packed_start;
    const int32_t *packed_shift;
    const int32_t *packed_row;
};

enum { GRID_MAX_NEIGHBOURS = 26 };

/* The grid record of an nx x ny x nz volume, 26-connected: every other
 * field zero. */
Neighbourhood grid_neighbourhood(int32_t nx, int32_t ny, int32_t nz);

/* The grid's connectivity as 6, 18 or 26: 0 reads as 26. A value that is
 * none of these is the caller's fault (the entry points refuse it) and
 * reads as 26 too, so a pass never meets an unknown neighbourhood. */
int32_t grid_connectivity(const Neighbourhood *nbhd);

/* Whether the box offset (dx, dy, dz), each of -1, 0, 1, is a neighbour
 * step at connectivity `conn` (6, 18 or 26): 6 allows one nonzero
 * coordinate, 18 two, 26 three. */
static inline int32_t grid_step_in(int32_t conn, int32_t dx, int32_t dy, int32_t dz)
{
    const int32_t moved = (dx != 0) + (dy != 0) + (dz != 0);
    return moved > 0 && moved <= (conn == 6 ? 1 : conn == 18 ? 2 : 3);
}

/* Writes the grid neighbours of p at the record's connectivity into buf
 * (room for 26) in ascending index order, p itself excluded, and returns
 * how many there are. The box around p is clipped to the grid, so a size
 * below 1 on any axis yields none. */
int32_t grid_neighbours(const Neighbourhood *nbhd, int32_t p, int32_t buf[GRID_MAX_NEIGHBOURS]);

/* A pass takes a mesh vertex's neighbours in value order, which is no order
 * in memory, so each list costs a miss in the offsets and another in the
 * list. Rows of MESH_ROW int32 (32 bytes) hold both at one place: row p is
 * the vertex's neighbour count, then its list, for a vertex of at most
 * MESH_ROW - 1 neighbours; for one of more, the count is MESH_ROW_SPILL and
 * the pass reads the lists. The lists stay the reference: rows change no
 * order and no result. A mesh Neighbourhood is made from a face list by
 * the functions of faces.h. */
enum { MESH_ROW = 8, MESH_ROW_SPILL = -1 };

/* A row's first place holds more than the count: its low three bits are
 * the count (at most MESH_ROW - 1), and from MESH_ROW_LINK_SHIFT on, bit j
 * says that entries j and j + 1 of the row (the last entry's next is the
 * first) are linked both ways and neither is the vertex itself. Rows made
 * by fill_mesh_rows have no links; ring_mesh_rows orders each row around
 * its vertex and sets them. */
enum { MESH_ROW_COUNT = MESH_ROW - 1, MESH_ROW_LINK_SHIFT = 8 };
static_assert((MESH_ROW_COUNT & (MESH_ROW_COUNT + 1)) == 0, "the count must be a mask of low bits");

/* ------------------------------------------------------------------ */
/* Descending radix sort                                               */
/* ------------------------------------------------------------------ */

struct SortEntry {
    float value;
    int32_t index;
};
static_assert(sizeof(SortEntry) == 8, "SortEntry must be 8 bytes");

/* Sorts count entries into descending order of value; entries of equal
 * value end in the reverse of their input order. Every value must be
 * greater than zero (not NaN, not +-0; +Inf allowed): then the unsigned
 * order of the bit patterns is the numeric order. scratch holds count
 * entries and must not overlap entries. Returns where the sorted entries
 * are, entries or scratch (entries for a count below 2), the other array
 * left in no particular order: ending where the last pass wrote saves a
 * copy of them all. */
SortEntry *sort_desc(SortEntry *entries, SortEntry *scratch, int32_t count);

/* ------------------------------------------------------------------ */
/* Workspace and the max-tree pass                                     */
/* ------------------------------------------------------------------ */

/* One union-find slot per rank: `parent` is the parent's rank, or minus the
 * set's size for a root; `newest` is, for a root, the node made last for its
 * set (-1 before the first). The two share a cache line, since a union reads
 * both of the sets it joins. */
struct UfSlot {
    int32_t parent;
    int32_t newest;
};

/* Scratch of one pass over maps of n_elements elements: 64 bytes each, all
 * in one block.
 * - Node arrays are indexed by node id. A node's lower bound is its
 *   parent's level, read through node_parent, so it is not stored.
 * - root_hint is indexed by element and holds, for each element of the
 *   pass, a union-find slot of its set from which a lookup reaches the
 *   set's root: on a mesh the element's position in the sorted entries
 *   (its rank), which mesh passes keep and test activity by; on a grid,
 *   once the element is merged, the root its set had then, which is nearer
 *   the root (before that, only the elements of a level of several hold
 *   their ranks; ws_alloc zero-fills it, so that what a grid pass reads
 *   ahead is a number). Once the tree is grown, the integration lists in
 *   it the nodes whose powers it leaves to pow.
 * - The union-find slots and element_node are indexed by rank, so that the
 *   pass walks them in order.
 * - node_value is free until the tree is grown; a grid pass keeps each
 *   voxel's set of active neighbours there meanwhile, by element (on a
 *   packed grid with the voxel's row beside it).
 * - area_memo (n_elements + 1 entries) keeps the powers of areas for
 *   exponents without a shortcut, and the square roots of areas up to
 *   2^16 that its shortcut leaves to pow: its entries below memo_ready hold
 *   pow(area, memo_exponent), or -1 where not computed yet.
 * - entries and sort_scratch trade places when a pass's sort ends in the
 *   scratch.
 * Nothing else carries over from one pass to the next. */
struct Workspace {
    int32_t n_elements;
    void *block; /* every array below lies in this one allocation */
    SortEntry *entries;
    SortEntry *sort_scratch;
    UfSlot *uf;
    int32_t *element_node;
    int32_t *node_parent;
    int32_t *node_area;
    float *node_level;
    double *node_value;
    int32_t *root_hint;
    float *neg_values;
    double *area_memo;
    double memo_exponent;
    int32_t memo_ready;
};

/* Zero-fills ws and obtains its eleven arrays for n elements, in one block.
 * Returns 1 on success, 0 if the block cannot be had (then the record holds
 * nothing, and ws_free may still be called). With n == 0 every array is
 * null and the Workspace is still usable: every pass on it returns at
 * once. */
int32_t ws_alloc(Workspace *ws, int32_t n);

/* Bytes ws_alloc requests for n elements (0 for n <= 0, or when the block
 * would pass what size_t can count). */
size_t ws_bytes(int32_t n);

/* Releases whatever ws holds, also after a failed ws_alloc, and zero-fills
 * the record. */
void ws_free(Workspace *ws);

/* Adds sign * TFCE(values) into out at every element whose value is above
 * zero, and touches no other element of out. Preconditions, unchecked: ws is
 * ready for maps of N = ws->n_elements elements, values and out hold N
 * floats, and nbhd describes N elements (grid sizes >= 1 with product N,
 * or N + 1 offsets and in-range adjacency lists). Leaves ws ready for the
 * next pass. */
void maxtree_pass(Workspace *ws, const float *values, float *out, const Neighbourhood *nbhd,
                  double E, double H, double sign);

/* maxtree_pass for a double output that holds single-precision values
 * widened exactly (zeros to start with): every element gets exactly the bits
 * a float output would get, widened, so a double map needs no float scratch
 * for its result. */
void maxtree_pass_widened(Workspace *ws, const float *values, double *out,
                          const Neighbourhood *nbhd, double E, double H, double sign);

/* Writes -x for every x of src into dst (src == dst allowed) by flipping the sign bit, so +0
 * becomes -0 and NaN stays NaN. */
void negate_map(const float *src, float *dst, int32_t n);

/* Converts n doubles to the nearest floats (NaN stays NaN, magnitudes
 * beyond the float range become infinities). */
void narrow_to_float(const double *src, float *dst, int64_t n);

#endif
