/*
 * The MEX side of the two TFCE gateways (vornmap, vornstack): the face
 * list read from the host's array, and what a call holds, released in one
 * place before any error is raised.
 */
#ifndef VORN_MEX_TFCE_H
#define VORN_MEX_TFCE_H

#include <stdint.h>

#include "engine.h"
#include "faces.h"
#include "mex_api.h"

/* Checks the host's face list and converts it (read_faces) to a new
 * malloc'd int32 array of 3F entries, column-major and still 1-based.
 * Returns NULL on success, with the array in *face_array (the caller frees
 * it) and its row count in *F; otherwise returns the message to report,
 * holding nothing. */
const char *import_faces(const mxArray *faces, int32_t **face_array, int32_t *F);

/* The host's face list checked as import_faces checks it, then the mesh of
 * N vertices (the engine's mesh_from_faces). On success fills the mesh fields of nbhd and
 * returns NULL; otherwise returns the message to report, holding nothing. */
const char *mesh_from_faces(const mxArray *faces, int32_t N, Neighbourhood *nbhd);

/* Everything a TFCE call obtains: the mesh arrays of its Neighbourhood and
 * up to two Workspaces. Zero it first; release_call frees what is there. */
struct CallHold {
    Neighbourhood nbhd;
    Workspace ws[2];
};

/* Makes the mesh of the host's face list for N vertices into h's
 * Neighbourhood (mesh_from_faces); on failure releases h and raises the
 * message. */
void hold_mesh(CallHold *h, const mxArray *faces, int32_t N);

/* Frees what h holds and zero-fills it. */
void release_call(CallHold *h);

/* Frees what h holds, then raises message; does not return. */
void fail_call(CallHold *h, const char *message);

#endif
