#include "mex_tfce.h"

#include <stdlib.h>
#include <string.h>

static const char MSG_NOT_NUMERIC[] = "faces must be a real numeric F x 3 array.";
static const char MSG_BAD_CLASS[] = "faces must be double, single, int16/uint16 or int32/uint32.";

/* The modules' face lists come in six classes, which their message names;
 * int8, uint8, int64 and uint64, which the engine would read, are refused
 * with it. */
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

static const char *face_message(int32_t result)
{
    return result == FACES_BAD_CLASS ? MSG_BAD_CLASS : faces_message(result);
}

/* The host's face list as the engine reads it, or the message when it is
 * no real full numeric array. A sparse list would pass the numeric test
 * while its data is not a full F x 3 layout. */
static const char *face_list(const mxArray *faces, FaceList *list)
{
    if (mxIsComplex(faces) || !mxIsNumeric(faces) || mxIsSparse(faces)) return MSG_NOT_NUMERIC;
    const uint64_t rows = (uint64_t)mxGetM(faces);
    const void *data = rows > 0 && rows <= (uint64_t)MAX_FACES ? mxGetData(faces) : NULL;
    *list = column_major_faces(face_class(mxGetClassID(faces)), data, rows, 1);
    return NULL;
}

const char *import_faces(const mxArray *faces, int32_t **face_array, int32_t *F)
{
    FaceList list;
    const char *msg = face_list(faces, &list);
    return msg != NULL ? msg : face_message(read_faces(&list, face_array, F));
}

const char *mesh_from_faces(const mxArray *faces, int32_t N, Neighbourhood *nbhd)
{
    FaceList list;
    const char *msg = face_list(faces, &list);
    return msg != NULL ? msg : face_message(mesh_from_faces(&list, N, nbhd));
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
