#include "faces.h"

#include <stdlib.h>

template <typename T> static void convert_integers(const void *data, int32_t *dst, int64_t n)
{
    const T *src = (const T *)data;
    for (int64_t i = 0; i < n; ++i) dst[i] = (int32_t)src[i];
}

template <typename T> static void convert_floating(const void *data, int32_t *dst, int64_t n)
{
    const T *src = (const T *)data;
    for (int64_t i = 0; i < n; ++i) dst[i] = double_to_i32_or((double)src[i], FACE_INVALID_VERTEX);
}

int32_t faces_to_i32(int32_t cls, const void *data, uint64_t rows, int32_t **face_array, int32_t *F)
{
    if (rows > (uint64_t)MAX_FACES) return FACES_TOO_MANY;
    const int32_t f = (int32_t)rows;
    const int64_t n = 3 * (int64_t)f;
    int32_t *dst = NULL;
    if (n > 0) {
        dst = (int32_t *)malloc((size_t)n * sizeof(int32_t));
        if (dst == NULL) return FACES_NO_MEMORY;
    }
    switch (cls) {
    case FACE_DOUBLE: convert_floating<double>(data, dst, n); break;
    case FACE_SINGLE: convert_floating<float>(data, dst, n); break;
    case FACE_INT16: convert_integers<int16_t>(data, dst, n); break;
    case FACE_UINT16: convert_integers<uint16_t>(data, dst, n); break;
    case FACE_INT32: convert_integers<int32_t>(data, dst, n); break;
    /* The 32-bit pattern is kept: 2^31 and above turn negative and are
     * rejected as vertex numbers. */
    case FACE_UINT32: convert_integers<uint32_t>(data, dst, n); break;
    default: free(dst); return FACES_BAD_CLASS;
    }
    *face_array = dst;
    *F = f;
    return FACES_OK;
}

int32_t mesh_from_face_array(const int32_t *faces, int32_t F, int32_t N, Neighbourhood *nbhd)
{
    int32_t *offsets = NULL;
    int32_t *list = NULL;
    const int32_t result = build_adjacency(faces, F, N, &offsets, &list);
    if (result == ADJ_NO_MEMORY) return FACES_NO_MEMORY;
    if (result != ADJ_OK) return FACES_BAD_VERTEX;
    int32_t *rows = NULL;
    if (N > 0) {
        rows = (int32_t *)malloc((size_t)MESH_ROW * (size_t)N * sizeof *rows);
        if (rows == NULL) {
            free(offsets);
            free(list);
            return FACES_NO_MEMORY;
        }
        fill_mesh_rows(offsets, list, N, rows);
    }
    nbhd->is_mesh = 1;
    nbhd->adj_offsets = offsets;
    nbhd->adj_list = list;
    nbhd->mesh_rows = rows;
    return FACES_OK;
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
