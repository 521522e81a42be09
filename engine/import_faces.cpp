/*
 * Builds the mesh fields of a Neighbourhood from a MATLAB faces array. import_faces checks the
 * array and copies it to int32 by class, and mesh_from_faces hands that copy to build_adjacency
 * and lays the resulting lists out as rows. Errors travel as pointers to static messages, null
 * meaning success, so they are never freed.
 */
#include "import_faces.h"

#include <stdlib.h>

static const char MSG_NOT_NUMERIC[] = "faces must be a real numeric F x 3 array.";
static const char MSG_BAD_CLASS[] = "faces must be double, single, int16/uint16 or int32/uint32.";
static const char MSG_NO_MEMORY[] = "Memory allocation error.";
// The limit is spelled out here, so it has to change together with MAX_FACES.
static const char MSG_TOO_MANY[] = "faces must have at most 357913941 rows.";
static const char MSG_BAD_VERTEX[] = "faces name a vertex that is not in the data.";

// No range test is made here: zero and negative numbers are copied as they are and left for
// build_adjacency to reject.
template <typename T> static void convert_integers(const void *data, int32_t *dst, int64_t n)
{
    const T *src = (const T *)data;
    for (int64_t i = 0; i < n; ++i) dst[i] = (int32_t)src[i];
}

// A single widens to double exactly, so one conversion serves both classes. The fallback is 0, a
// number that no 1-based vertex has.
template <typename T> static void convert_floating(const void *data, int32_t *dst, int64_t n)
{
    const T *src = (const T *)data;
    for (int64_t i = 0; i < n; ++i) dst[i] = double_to_i32_or((double)src[i], FACE_INVALID_VERTEX);
}

const char *import_faces(const mxArray *faces, int32_t **face_array, int32_t *F)
{
    /* A sparse list would pass the numeric test while its data is not a
     * full F x 3 layout. */
    if (mxIsComplex(faces) || !mxIsNumeric(faces) || mxIsSparse(faces)) return MSG_NOT_NUMERIC;
    const uint64_t rows = (uint64_t)mxGetM(faces);
    // At the limit, 6 * 357913941 is 2147483646, just within int32. The test precedes the cast so
    // that a larger count cannot wrap.
    if (rows > (uint64_t)MAX_FACES) return MSG_TOO_MANY;
    const int32_t f = (int32_t)rows;
    const int64_t n = 3 * (int64_t)f;
    int32_t *dst = NULL;
    if (n > 0) {
        dst = (int32_t *)malloc((size_t)n * sizeof(int32_t));
        if (dst == NULL) return MSG_NO_MEMORY;
    }
    // With no rows the pointer stays null and the loops never run, yet the switch still refuses an
    // unsupported class.
    const void *data = n > 0 ? mxGetData(faces) : NULL;
    switch (mxGetClassID(faces)) {
    case mxDOUBLE_CLASS: convert_floating<double>(data, dst, n); break;
    case mxSINGLE_CLASS: convert_floating<float>(data, dst, n); break;
    case mxINT16_CLASS: convert_integers<int16_t>(data, dst, n); break;
    case mxUINT16_CLASS: convert_integers<uint16_t>(data, dst, n); break;
    case mxINT32_CLASS: convert_integers<int32_t>(data, dst, n); break;
    /* The 32-bit pattern is kept: 2^31 and above turn negative and are
     * rejected as vertex numbers. */
    case mxUINT32_CLASS: convert_integers<uint32_t>(data, dst, n); break;
    // Numeric classes without a case, such as int8 and int64, pass the first test and end here
    // with dst already obtained.
    default: free(dst); return MSG_BAD_CLASS;
    }
    *face_array = dst;
    *F = f;
    return NULL;
}

const char *mesh_from_faces(const mxArray *faces, int32_t N, Neighbourhood *nbhd)
{
    int32_t *face_array = NULL;
    int32_t F = 0;
    const char *msg = import_faces(faces, &face_array, &F);
    if (msg != NULL) return msg;
    int32_t *offsets = NULL;
    int32_t *list = NULL;
    const int32_t result = build_adjacency(face_array, F, N, &offsets, &list);
    // Only the build needs the copy, so freeing it before looking at the result covers every
    // return below.
    free(face_array);
    if (result == ADJ_NO_MEMORY) return MSG_NO_MEMORY;
    if (result != ADJ_OK) return MSG_BAD_VERTEX;
    int32_t *rows = NULL;
    if (N > 0) {
        rows = (int32_t *)malloc((size_t)MESH_ROW * (size_t)N * sizeof *rows);
        if (rows == NULL) {
            free(offsets);
            free(list);
            return MSG_NO_MEMORY;
        }
        fill_mesh_rows(offsets, list, N, rows);
    }
    // Reached only when every allocation has succeeded; nbhd now owns the three arrays until
    // free_mesh.
    nbhd->is_mesh = 1;
    nbhd->adj_offsets = offsets;
    nbhd->adj_list = list;
    nbhd->mesh_rows = rows;
    return NULL;
}

void free_mesh(Neighbourhood *nbhd)
{
    free((void *)nbhd->adj_offsets);
    free((void *)nbhd->adj_list);
    free((void *)nbhd->mesh_rows);
    nbhd->adj_offsets = NULL;
    nbhd->adj_list = NULL;
    nbhd->mesh_rows = NULL;
}
