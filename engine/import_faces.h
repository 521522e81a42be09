/*
 * Face lists as the user passes them: an F x 3 host array of 1-based vertex
 * numbers in one of six numeric classes. Compiled into each module against
 * the host flavour's MEX declarations.
 */
#ifndef VORN_IMPORT_FACES_H
#define VORN_IMPORT_FACES_H

#include "engine.h"
#include "mex_api.h"

/* Checks the face list and converts it to a new malloc'd int32 array of 3F
 * entries, column-major and still 1-based. Returns NULL on success, with
 * the array in *face_array (the caller frees it) and its row count in *F;
 * otherwise returns the message to report, holding nothing. Floating
 * values with no int32 value become FACE_INVALID_VERTEX. */
const char *import_faces(const mxArray *faces, int32_t **face_array, int32_t *F);

/* import_faces, then build_adjacency for N vertices, then frees the face
 * array and lays the lists out as rows. On success fills the mesh fields of
 * nbhd (is_mesh = 1, the two adjacency arrays and the rows, which free_mesh
 * releases) and returns NULL; otherwise returns the message to report,
 * holding nothing. */
const char *mesh_from_faces(const mxArray *faces, int32_t N, Neighbourhood *nbhd);

/* Frees the adjacency arrays and rows of a mesh Neighbourhood (none for a
 * grid). */
void free_mesh(Neighbourhood *nbhd);

#endif
