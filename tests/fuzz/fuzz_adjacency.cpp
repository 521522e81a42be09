/*
 * libFuzzer target: import_faces and build_adjacency on a face list made
 * with the stand-in's standin_new, then one max-tree pass on the mesh.
 *
 *   input := kind flags F N E H values...
 *   kind:  byte % 16, the face list's class (see CLASSES)
 *   flags: byte; (b & 7) == 1 complex, == 2 sparse
 *   F:     byte % 41 rows (always 3 columns: both modules check that)
 *   N:     byte % 41 vertices
 *   E, H:  value bytes (decode.h); then 3F face values, then N map values
 *
 * The result is checked against the adjacency rule computed directly from
 * the face list: the message when the list is refused, and otherwise
 * offsets from 0, never decreasing, every list ascending without repeats,
 * and u in the list of v exactly when some face holds both in two corners.
 * The pass must leave zeros and NaNs at 0.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "decode.h"
#include "engine.h"
#include "host.h"
#include "messages.h"
#include "mex_tfce.h"

static const mxClassID CLASSES[16] = {
    mxDOUBLE_CLASS,  mxDOUBLE_CLASS, mxSINGLE_CLASS, mxINT16_CLASS, mxUINT16_CLASS, mxINT32_CLASS,
    mxUINT32_CLASS,  mxINT32_CLASS,  mxINT8_CLASS,   mxUINT8_CLASS, mxINT64_CLASS,  mxUINT64_CLASS,
    mxLOGICAL_CLASS, mxCHAR_CLASS,   mxCELL_CLASS,   mxDOUBLE_CLASS};

static void require(bool ok)
{
    if (!ok) __builtin_trap();
}

/* The vertex number a stored entry stands for, or 0 when it has none. */
static int64_t vertex_of(const mxArray *faces, size_t i)
{
    const mxClassID cls = mxGetClassID(faces);
    const double v = host_get(faces, i);
    if (cls == mxDOUBLE_CLASS || cls == mxSINGLE_CLASS) {
        if (!(v > -2147483649.0 && v < 2147483648.0)) return 0;
        return (int64_t)v; /* truncation toward zero */
    }
    if (!(v > -4294967296.0 && v < 4294967296.0)) return 0; /* int64, uint64 */
    if (cls == mxUINT32_CLASS) return (int32_t)(uint32_t)v; /* the bit pattern */
    return (int64_t)v;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader r = {data, size};
    const mxClassID cls = CLASSES[take(&r) % 16];
    const uint8_t flags = take(&r);
    const int complex = (flags & 7) == 1;
    const int sparse = (flags & 7) == 2;
    const int32_t F = take(&r) % 41;
    const int32_t N = take(&r) % 41;
    const double E = decode_value(take(&r));
    const double H = decode_value(take(&r));
    const mwSize dims[2] = {(mwSize)F, 3};
    mxArray *faces = filled_array(&r, cls, 2, dims, complex, sparse);
    if (faces == NULL) return 0;

    const bool numeric = mxIsNumeric(faces) && !complex && !sparse;
    const bool accepted_class = cls == mxDOUBLE_CLASS || cls == mxSINGLE_CLASS ||
                                cls == mxINT16_CLASS || cls == mxUINT16_CLASS ||
                                cls == mxINT32_CLASS || cls == mxUINT32_CLASS;
    bool in_range = true;
    for (size_t i = 0; i < (size_t)3 * F; ++i) {
        const int64_t v = vertex_of(faces, i);
        if (v < 1 || v > N) in_range = false;
    }

    Neighbourhood nbhd;
    memset(&nbhd, 0, sizeof nbhd);
    const char *msg = mesh_from_faces(faces, N, &nbhd);
    if (!numeric) {
        require(msg != NULL && strcmp(msg, TEST_MSG_FACES_NUMERIC) == 0);
    } else if (!accepted_class) {
        require(msg != NULL && strcmp(msg, TEST_MSG_FACES_CLASS) == 0);
    } else if (!in_range) {
        require(msg != NULL && strcmp(msg, TEST_MSG_FACES_VERTEX) == 0);
    } else {
        require(msg == NULL && nbhd.is_mesh == 1);
        /* The rule, directly. */
        std::vector<uint8_t> adj((size_t)N * N, 0);
        for (int32_t j = 0; j < F; ++j) {
            const int64_t c[3] = {vertex_of(faces, j) - 1, vertex_of(faces, F + j) - 1,
                                  vertex_of(faces, 2 * (size_t)F + j) - 1};
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                    if (a != b) adj[(size_t)c[a] * N + c[b]] = 1;
        }
        const int32_t *off = nbhd.adj_offsets;
        const int32_t *list = nbhd.adj_list;
        require(off != NULL && off[0] == 0);
        require(off[N] <= 6 * F);
        for (int32_t v = 0; v < N; ++v) {
            require(off[v + 1] >= off[v]);
            int32_t expected = 0;
            for (int32_t u = 0; u < N; ++u) expected += adj[(size_t)v * N + u];
            require(off[v + 1] - off[v] == expected);
            for (int32_t k = off[v]; k < off[v + 1]; ++k) {
                require(list[k] >= 0 && list[k] < N && adj[(size_t)v * N + list[k]]);
                if (k > off[v]) require(list[k] > list[k - 1]);
            }
        }

        /* One pass of each sign over the mesh. */
        std::vector<float> values((size_t)N), out((size_t)N, 0.0f);
        for (int32_t i = 0; i < N; ++i) values[i] = (float)decode_value(take(&r));
        Workspace ws;
        require(ws_alloc(&ws, N) == 1);
        maxtree_pass(&ws, values.data(), out.data(), &nbhd, E, H, 1.0);
        negate_map(values.data(), ws.neg_values, N);
        maxtree_pass(&ws, ws.neg_values, out.data(), &nbhd, E, H, -1.0);
        for (int32_t i = 0; i < N; ++i)
            if (values[i] == 0.0f || values[i] != values[i]) require(out[i] == 0.0f);
        ws_free(&ws);
    }
    free_mesh(&nbhd);
    standin_destroy(faces);
    return 0;
}
