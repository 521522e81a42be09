/*
 * From a face list to a mesh Neighbourhood, in no host's terms: a face list
 * comes in as a class tag, a pointer to F x 3 vertex numbers (column-major,
 * 1-based: faces[j], faces[F + j], faces[2F + j] are the corners of face j)
 * and F. Every host maps its own array classes onto FaceClass and its own
 * messages onto FaceResult; the rules for each class, for NaN and for the
 * int32 range are the same for all of them because they live here.
 */
#ifndef VORN_FACES_H
#define VORN_FACES_H

#include <stdint.h>

#include "engine.h"

/* The element classes a face list may come in. */
enum FaceClass {
    FACE_DOUBLE,
    FACE_SINGLE,
    FACE_INT16,
    FACE_UINT16,
    FACE_INT32,
    FACE_UINT32,
    FACE_OTHER /* any other class: refused */
};

/* Why a face list gave no mesh. */
enum FaceResult {
    FACES_OK = 0,
    FACES_TOO_MANY,  /* more than MAX_FACES rows */
    FACES_NO_MEMORY, /* an allocation failed */
    FACES_BAD_CLASS, /* FACE_OTHER */
    FACES_BAD_VERTEX /* a vertex number below 1 or above N, NaN included */
};

/* Largest face count whose 6F neighbour entries still fit an int32 offset. */
enum { MAX_FACES = 357913941 };

/* The value a floating vertex number with no int32 value (NaN, +-Inf, out
 * of range) converts to: build_adjacency rejects it. */
enum { FACE_INVALID_VERTEX = 0 };

/* Truncates a double toward zero into int32; NaN and values beyond the
 * int32 range map to `invalid` instead of invoking undefined behaviour. */
inline int32_t double_to_i32_or(double v, int32_t invalid)
{
    if (!(v > -2147483649.0 && v < 2147483648.0)) return invalid;
    return (int32_t)v;
}

/* Converts `rows` x 3 vertex numbers of class cls at data (read only when
 * rows > 0) into a new malloc'd int32 array of 3 * rows entries, same order,
 * still 1-based. Floating values truncate toward zero, those with no int32
 * value become FACE_INVALID_VERTEX; integers are widened, and uint32 keeps
 * its bit pattern, so 2^31 and above turn negative and are later rejected.
 * The array is obtained before the class is looked at, so a failed
 * allocation is reported whatever the class. Returns FACES_OK with the
 * array in *face_array (null when rows is 0; the caller frees it) and its
 * row count in *F, or FACES_TOO_MANY, FACES_NO_MEMORY or FACES_BAD_CLASS
 * holding nothing. */
int32_t faces_to_i32(int32_t cls, const void *data, uint64_t rows, int32_t **face_array,
                     int32_t *F);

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

/* build_adjacency for N vertices, then the lists laid out as rows. On
 * success fills the mesh fields of nbhd (is_mesh = 1, the two adjacency
 * arrays and the rows, which free_mesh releases) and returns FACES_OK;
 * otherwise returns FACES_BAD_VERTEX or FACES_NO_MEMORY, holding nothing.
 * The face array is only read; the caller frees it. */
int32_t mesh_from_face_array(const int32_t *faces, int32_t F, int32_t N, Neighbourhood *nbhd);

/* Frees the adjacency arrays and rows of a mesh Neighbourhood (none for a
 * grid) and nulls them. */
void free_mesh(Neighbourhood *nbhd);

#endif
