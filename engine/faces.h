/*
 * From a face list or a graph to a mesh Neighbourhood, in no host's terms.
 *
 * A face list comes in as a FaceList: where its numbers are, of which
 * element class, how far apart (any layout, either order), and whether the
 * first vertex is 1 (the modules) or 0 (Python). read_faces is the one
 * reader every host calls, so the rule for each class, for NaN, for the
 * int32 range and for the base is the same for all of them. Which classes
 * a host offers is its own interface: each maps its array classes onto
 * FaceClass (a class it does not offer onto FACE_OTHER) and the results
 * onto its own messages.
 *
 * A graph comes in as compressed rows (GraphLists), checked by
 * mesh_from_graph before anything is read through them.
 */
#ifndef VORN_FACES_H
#define VORN_FACES_H

#include <stdint.h>

#include "engine.h"

/* The element classes a face list may come in: every class any host
 * offers. */
enum FaceClass {
    FACE_DOUBLE,
    FACE_SINGLE,
    FACE_INT16,
    FACE_UINT16,
    FACE_INT32,
    FACE_UINT32,
    FACE_INT8,
    FACE_UINT8,
    FACE_INT64,
    FACE_UINT64,
    FACE_OTHER /* any other class: refused */
};

/* Why a face list gave no mesh. */
enum FaceResult {
    FACES_OK = 0,
    FACES_TOO_MANY,  /* more than MAX_FACES rows */
    FACES_NO_MEMORY, /* an allocation failed */
    FACES_BAD_CLASS, /* FACE_OTHER */
    FACES_BAD_VERTEX /* a vertex number below the base or beyond N, NaN included */
};

/* Largest face count whose 6F neighbour entries still fit an int32 offset
 * (a macro too, for the message that names it). */
#define VORN_MAX_FACES 357913941
enum { MAX_FACES = VORN_MAX_FACES };

/* The 1-based number a vertex number with no vertex of an int32 count
 * (NaN, +-Inf, below the base, beyond INT32_MAX) is read as:
 * build_adjacency rejects it. */
enum { FACE_INVALID_VERTEX = 0 };

/* A face list as a host holds it: `rows` faces whose corner c of face j is
 * the number of class cls at (const char *)data + j * row_stride + c *
 * corner_stride. Strides are in bytes and of either sign; the numbers need
 * no alignment. data is read only when rows > 0. */
struct FaceList {
    int32_t cls;  /* FaceClass */
    int32_t base; /* the number of the first vertex: 1 or 0 */
    const void *data;
    uint64_t rows;
    int64_t row_stride;
    int64_t corner_stride;
};

/* Bytes of one number of class cls; 0 for FACE_OTHER. */
int32_t face_class_bytes(int32_t cls);

/* The FaceList of an F x 3 column-major array (the three corners of face j
 * at j, F + j, 2F + j), as MATLAB and the study core hold one. */
FaceList column_major_faces(int32_t cls, const void *data, uint64_t rows, int32_t base);

/* Reads a face list into a new malloc'd int32 array of 3 * rows entries,
 * column-major and 1-based, what build_adjacency takes. Floating numbers v
 * are read as v + 1 - base truncated toward zero (so 2.9 names vertex 2 in
 * the modules, and Python's -0.5, their 0.5, none); integers exactly; a
 * number that gives no value from 1 to INT32_MAX is read as
 * FACE_INVALID_VERTEX. The array is obtained before the class is looked
 * at, so a failed allocation is reported whatever the class. Returns
 * FACES_OK with the array in *face_array (null when rows is 0; the caller
 * frees it) and its row count in *F, or FACES_TOO_MANY (checked first,
 * before anything is read or obtained), FACES_NO_MEMORY or FACES_BAD_CLASS,
 * holding nothing. */
int32_t read_faces(const FaceList *faces, int32_t **face_array, int32_t *F);

/* Builds the adjacency of N vertices from an int32 face list of F rows.
 * Each vertex gets the ascending, repeat-free list of the vertices it
 * shares a face with (itself included when a face names it twice). On
 * success stores two malloc'd arrays (N + 1 offsets; a list with room for
 * 6F entries) and returns ADJ_OK; otherwise returns why, with nothing
 * obtained and both outputs untouched. The face array is only read. */
enum AdjResult { ADJ_OK = 1, ADJ_BAD_VERTEX = 0, ADJ_NO_MEMORY = -1 };
int32_t build_adjacency(const int32_t *faces, int32_t F, int32_t N, int32_t **adj_offsets,
                        int32_t **adj_list);

/* Fills the N rows (MESH_ROW * N int32) of the lists given by offsets and
 * list. */
void fill_mesh_rows(const int32_t *offsets, const int32_t *list, int32_t N, int32_t *rows);

/* Orders the entries of every row that fill_mesh_rows made from the same
 * lists so that, as far as the lists allow, each entry is linked to the
 * next (around the vertex, on a surface), and records those links in the
 * row (see MESH_ROW_LINK_SHIFT). A pass then merges a vertex alone at its
 * level with only the first of each run of linked active neighbours: the
 * others joined that one's set when the later of them came. It costs about
 * one pass over the mesh, so it pays where the mesh serves many maps.
 * Rows keep their entries, so results do not change. */
void ring_mesh_rows(const int32_t *offsets, const int32_t *list, int32_t N, int32_t *rows);

/* Ordering costs about as much as one map's two passes and saves a sixth
 * or so of each map after it: a stack of fewer maps than this does not
 * clearly repay it. */
enum { MESH_RING_MIN_MAPS = 8 };

/* read_faces, build_adjacency for N vertices, then the lists laid out as
 * rows. On success fills the mesh fields of nbhd (is_mesh = 1, the two
 * adjacency arrays and the rows, which free_mesh releases) and returns
 * FACES_OK; otherwise returns why (read_faces' results, FACES_BAD_VERTEX),
 * holding nothing. The face list is only read. */
int32_t mesh_from_faces(const FaceList *faces, int32_t N, Neighbourhood *nbhd);

/* The edges of a graph of N elements as compressed rows (or columns: the
 * same for the symmetric adjacency a graph must have): the neighbours of
 * element j are indices[indptr[j] .. indptr[j + 1] - 1], 0-based, in any
 * order, repeats allowed; an entry j of row j (the diagonal) is no edge.
 * indptr holds N + 1 entries, indices n_indices. */
struct GraphLists {
    const int64_t *indptr;
    const int64_t *indices;
    int64_t n_indices;
    int32_t N;
};

/* Why a graph gave no mesh. */
enum GraphResult {
    GRAPH_OK = 0,
    GRAPH_MALFORMED,  /* indptr not from 0, decreasing or beyond n_indices; an index out of range */
    GRAPH_TOO_MANY,   /* more than INT32_MAX entries */
    GRAPH_ASYMMETRIC, /* j lists k but k does not list j */
    GRAPH_NO_MEMORY
};

/* The adjacency of a graph, what build_adjacency is for a face list:
 * indptr, then every index, checked before anything is read through them;
 * each list without the diagonal, sorted and without repeats; the pattern
 * then must be symmetric. On success stores two malloc'd arrays (N + 1
 * offsets; a list with room for indptr[N] entries) and returns GRAPH_OK;
 * otherwise returns why, with nothing obtained and both outputs untouched.
 * The graph's arrays are only read. */
int32_t graph_adjacency(const GraphLists *graph, int32_t **adj_offsets, int32_t **adj_list);

/* graph_adjacency, then the lists laid out as rows: on success fills the
 * mesh fields of nbhd as mesh_from_faces does and returns GRAPH_OK;
 * otherwise returns why, holding nothing. */
int32_t mesh_from_graph(const GraphLists *graph, Neighbourhood *nbhd);

/* The sentence every host reports for a result of read_faces or
 * mesh_from_faces, and of graph_adjacency or mesh_from_graph; null for
 * FACES_OK and GRAPH_OK, and for FACES_BAD_CLASS, which each host words
 * itself since each names the classes it offers. */
const char *faces_message(int32_t result);
const char *graph_message(int32_t result);

/* Frees the adjacency arrays and rows of a mesh Neighbourhood (none for a
 * grid) and nulls them. */
void free_mesh(Neighbourhood *nbhd);

#endif
