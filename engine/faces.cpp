/*
 * Turns face lists and graphs into the adjacency lists and rows of a mesh Neighbourhood. A face
 * list goes through read_faces, which picks a reader by element class and brings each number to a
 * 1-based int32, and then through build_adjacency, which judges those numbers against N. A graph
 * goes through graph_adjacency instead. Both paths meet in finish_mesh, which takes over the two
 * lists and writes nbhd only once nothing more can fail.
 */
#include "faces.h"

#include <stdlib.h>
#include <string.h>

// The 0 is also how read_faces recognises a class it must refuse, so a class added here needs its
// case in read_class too, or the new array would be returned unfilled.
int32_t face_class_bytes(int32_t cls)
{
    switch (cls) {
    case FACE_INT8:
    case FACE_UINT8: return 1;
    case FACE_INT16:
    case FACE_UINT16: return 2;
    case FACE_SINGLE:
    case FACE_INT32:
    case FACE_UINT32: return 4;
    case FACE_DOUBLE:
    case FACE_INT64:
    case FACE_UINT64: return 8;
    default: return 0;
    }
}

FaceList column_major_faces(int32_t cls, const void *data, uint64_t rows, int32_t base)
{
    // Corners lie a whole column apart: 5 rows of doubles give a row stride of 8 and a corner
    // stride of 40.
    const int64_t bytes = face_class_bytes(cls);
    FaceList f = {cls, base, data, rows, bytes, bytes * (int64_t)rows};
    return f;
}

/* The 1-based number of vertex number v, whose first vertex is base: v - base + 1
 * when that lies in [1, INT32_MAX], else FACE_INVALID_VERTEX. */
static int32_t vertex_signed(int64_t v, int32_t base)
{
    // The bounds are formed in 64 bits so that adding base cannot overflow. With base 0,
    // 2147483646 becomes INT32_MAX and 2147483647 is refused.
    const int64_t lo = base, hi = (int64_t)INT32_MAX - 1 + base;
    return v >= lo && v <= hi ? (int32_t)(v - base + 1) : FACE_INVALID_VERTEX;
}

static int32_t vertex_unsigned(uint64_t v, int32_t base)
{
    // Compared unsigned, so that a number of 2^63 or more stays large instead of turning negative.
    const uint64_t lo = (uint64_t)base, hi = (uint64_t)INT32_MAX - 1 + (uint64_t)base;
    return v >= lo && v <= hi ? (int32_t)(v - lo + 1) : FACE_INVALID_VERTEX;
}

/* A floating number is shifted to 1-based first and then truncated toward
 * zero, as the modules truncate theirs: Python's 1.9 is their 2.9. */
static int32_t vertex_floating(double v, int32_t base)
{
    const double w = v + (double)(1 - base);
    // Written as a negated range test because NaN fails every comparison and so lands here. It
    // also keeps the cast below defined; 2147483647.5 still passes and truncates to INT32_MAX.
    if (!(w >= 1.0 && w < 2147483648.0)) return FACE_INVALID_VERTEX;
    return (int32_t)w;
}

/* The numbers of class T into column-major 1-based int32, through memcpy
 * since a host's numbers need no alignment. */
template <typename T, typename Wide, int32_t (*vertex)(Wide, int32_t)>
static void read_numbers(const FaceList *faces, int32_t F, int32_t *dst)
{
    const char *base = (const char *)faces->data;
    // The output is filled in order whatever the input strides are: with F = 4, corner 2 of face 1
    // goes to dst[9].
    for (int32_t c = 0; c < 3; ++c) {
        const char *corner = base + (ptrdiff_t)c * faces->corner_stride;
        int32_t *out = dst + (int64_t)c * F;
        for (int32_t j = 0; j < F; ++j) {
            T v;
            memcpy(&v, corner + (ptrdiff_t)j * faces->row_stride, sizeof v);
            out[j] = vertex((Wide)v, faces->base);
        }
    }
}

/* Every number of a face list of a known class, into dst. */
static void read_class(const FaceList *faces, int32_t F, int32_t *dst)
{
    // Each class widens to the 64-bit type of its own kind, which holds its values exactly, so
    // nothing changes before the range test.
    switch (faces->cls) {
    case FACE_DOUBLE: read_numbers<double, double, vertex_floating>(faces, F, dst); break;
    case FACE_SINGLE: read_numbers<float, double, vertex_floating>(faces, F, dst); break;
    case FACE_INT8: read_numbers<int8_t, int64_t, vertex_signed>(faces, F, dst); break;
    case FACE_UINT8: read_numbers<uint8_t, uint64_t, vertex_unsigned>(faces, F, dst); break;
    case FACE_INT16: read_numbers<int16_t, int64_t, vertex_signed>(faces, F, dst); break;
    case FACE_UINT16: read_numbers<uint16_t, uint64_t, vertex_unsigned>(faces, F, dst); break;
    case FACE_INT32: read_numbers<int32_t, int64_t, vertex_signed>(faces, F, dst); break;
    case FACE_UINT32: read_numbers<uint32_t, uint64_t, vertex_unsigned>(faces, F, dst); break;
    case FACE_INT64: read_numbers<int64_t, int64_t, vertex_signed>(faces, F, dst); break;
    case FACE_UINT64: read_numbers<uint64_t, uint64_t, vertex_unsigned>(faces, F, dst); break;
    default: break; /* refused by read_faces before */
    }
}

int32_t read_faces(const FaceList *faces, int32_t **face_array, int32_t *F)
{
    // Compared before narrowing: 2^32 + 1 rows would otherwise pass as 1.
    if (faces->rows > (uint64_t)MAX_FACES) return FACES_TOO_MANY;
    const int32_t f = (int32_t)faces->rows;
    const int64_t n = 3 * (int64_t)f;
    int32_t *dst = NULL;
    if (n > 0) {
        dst = (int32_t *)malloc((size_t)n * sizeof(int32_t));
        if (dst == NULL) return FACES_NO_MEMORY;
    }
    // Tested for an empty list as well, so a refused class is reported even with no rows; dst is
    // then null and free does nothing.
    if (face_class_bytes(faces->cls) == 0) {
        free(dst);
        return FACES_BAD_CLASS;
    }
    if (n > 0) read_class(faces, f, dst);
    *face_array = dst;
    *F = f;
    return FACES_OK;
}

/* The rows of the lists in nbhd's new arrays, and nbhd made a mesh of
 * them; frees both lists when the rows cannot be had. */
static int32_t finish_mesh(int32_t *offsets, int32_t *list, int32_t N, Neighbourhood *nbhd)
{
    int32_t *rows = NULL;
    if (N > 0) {
        rows = (int32_t *)malloc((size_t)MESH_ROW * (size_t)N * sizeof *rows);
        if (rows == NULL) {
            free(offsets);
            free(list);
            return 0;
        }
        fill_mesh_rows(offsets, list, N, rows);
    }
    // From here nbhd owns the lists. Its old pointers are overwritten, not freed, so a mesh it
    // already holds must go through free_mesh first.
    nbhd->is_mesh = 1;
    nbhd->adj_offsets = offsets;
    nbhd->adj_list = list;
    nbhd->mesh_rows = rows;
    return 1;
}

int32_t mesh_from_faces(const FaceList *faces, int32_t N, Neighbourhood *nbhd)
{
    int32_t *face_array = NULL;
    int32_t F = 0;
    const int32_t read = read_faces(faces, &face_array, &F);
    if (read != FACES_OK) return read;
    int32_t *offsets = NULL;
    int32_t *list = NULL;
    const int32_t result = build_adjacency(face_array, F, N, &offsets, &list);
    free(face_array);
    // The codes must be translated, as their values clash: ADJ_OK is 1, which as a FaceResult
    // means FACES_TOO_MANY.
    if (result == ADJ_NO_MEMORY) return FACES_NO_MEMORY;
    if (result != ADJ_OK) return FACES_BAD_VERTEX;
    return finish_mesh(offsets, list, N, nbhd) ? FACES_OK : FACES_NO_MEMORY;
}

int32_t mesh_from_graph(const GraphLists *graph, Neighbourhood *nbhd)
{
    int32_t *offsets = NULL;
    int32_t *list = NULL;
    const int32_t result = graph_adjacency(graph, &offsets, &list);
    if (result != GRAPH_OK) return result;
    return finish_mesh(offsets, list, graph->N, nbhd) ? GRAPH_OK : GRAPH_NO_MEMORY;
}

// Two steps are needed because # does not expand its argument: the outer macro turns
// VORN_MAX_FACES into 357913941 before the inner one quotes it.
#define VORN_TEXT(x) #x
#define VORN_NUMBER_TEXT(x) VORN_TEXT(x)

const char *faces_message(int32_t result)
{
    switch (result) {
    case FACES_TOO_MANY:
        return "faces must have at most " VORN_NUMBER_TEXT(VORN_MAX_FACES) " rows.";
    case FACES_NO_MEMORY: return "Memory allocation error.";
    case FACES_BAD_VERTEX: return "faces name a vertex that is not in the data.";
    default: return NULL;
    }
}

// Kept apart from faces_message because the two enums share values: 4 is GRAPH_NO_MEMORY here but
// FACES_BAD_VERTEX there.
const char *graph_message(int32_t result)
{
    switch (result) {
    case GRAPH_MALFORMED: return "The adjacency matrix is malformed.";
    case GRAPH_TOO_MANY: return "The adjacency matrix has more than 2147483647 entries.";
    case GRAPH_ASYMMETRIC: return "The adjacency matrix must be symmetric.";
    case GRAPH_NO_MEMORY: return "Memory allocation error.";
    default: return NULL;
    }
}

// Nulling makes a second call harmless, since free accepts null. is_mesh keeps its value, so it
// does not tell whether the arrays are still held.
void free_mesh(Neighbourhood *nbhd)
{
    free((void *)nbhd->adj_offsets);
    free((void *)nbhd->adj_list);
    free((void *)nbhd->mesh_rows);
    nbhd->adj_offsets = NULL;
    nbhd->adj_list = NULL;
    nbhd->mesh_rows = NULL;
}
