#include "mex_tfce.h"

#include <stdlib.h>
#include <string.h>

#include "mex_args.h"

static const char MSG_NOT_NUMERIC[] = "faces must be a real numeric F x 3 array.";
static const char MSG_BAD_CLASS[] = "faces must be double, single, int16/uint16 or int32/uint32.";
static const char MSG_TOO_MANY[] = "faces must have at most 357913941 rows.";
static const char MSG_BAD_VERTEX[] = "faces name a vertex that is not in the data.";

static const char *face_message(int32_t result)
{
    switch (result) {
    case FACES_OK: return NULL;
    case FACES_TOO_MANY: return MSG_TOO_MANY;
    case FACES_NO_MEMORY: return MSG_NO_MEMORY;
    case FACES_BAD_CLASS: return MSG_BAD_CLASS;
    default: return MSG_BAD_VERTEX;
    }
}

static int32_t face_class(mxClassID cls)
{
    switch (cls) {
    case mxDOUBLE_CLASS: return FACE_DOUBLE;
    case mxSINGLE_CLASS: return FACE_SINGLE;
    case mxINT16_CLASS: return FACE_INT16;
    case mxUINT16_CLASS: return FACE_UINT16;
    case mxINT32_CLASS: return FACE_INT32;
    case mxUINT32_CLASS: return FACE_UINT32;
    default: return FACE_OTHER;
    }
}

const char *import_faces(const mxArray *faces, int32_t **face_array, int32_t *F)
{
    /* A sparse list would pass the numeric test while its data is not a
     * full F x 3 layout. */
    if (mxIsComplex(faces) || !mxIsNumeric(faces) || mxIsSparse(faces)) return MSG_NOT_NUMERIC;
    const uint64_t rows = (uint64_t)mxGetM(faces);
    const void *data = rows > 0 && rows <= (uint64_t)MAX_FACES ? mxGetData(faces) : NULL;
    return face_message(faces_to_i32(face_class(mxGetClassID(faces)), data, rows, face_array, F));
}

const char *mesh_from_faces(const mxArray *faces, int32_t N, Neighbourhood *nbhd)
{
    int32_t *face_array = NULL;
    int32_t F = 0;
    const char *msg = import_faces(faces, &face_array, &F);
    if (msg != NULL) return msg;
    const int32_t result = mesh_from_face_array(face_array, F, N, nbhd);
    free(face_array);
    return face_message(result);
}

void release_call(CallHold *h)
{
    free_mesh(&h->nbhd);
    ws_free(&h->ws[0]);
    ws_free(&h->ws[1]);
    memset(h, 0, sizeof *h);
}

void fail_call(CallHold *h, const char *message)
{
    release_call(h);
    mexErrMsgTxt(message);
}

void hold_mesh(CallHold *h, const mxArray *faces, int32_t N)
{
    const char *msg = mesh_from_faces(faces, N, &h->nbhd);
    if (msg != NULL) fail_call(h, msg);
}
