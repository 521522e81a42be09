#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine.h"

#include "carve.h"

/* Points ws's arrays into the block at base for n > 0 elements, or with a
 * null base only measures it. Returns the block's size, 0 if too large.
 * One block for all of them (carve.h). */
static size_t ws_layout(Workspace *ws, uint8_t *base, int32_t n)
{
    Carve c = {base, 0, 1};
    const size_t N = (size_t)n;
    ws->entries = (SortEntry *)carve(&c, N, sizeof(SortEntry));
    ws->sort_scratch = (SortEntry *)carve(&c, N, sizeof(SortEntry));
    ws->uf = (UfSlot *)carve(&c, N, sizeof(UfSlot));
    ws->element_node = (int32_t *)carve(&c, N, sizeof(int32_t));
    ws->node_parent = (int32_t *)carve(&c, N, sizeof(int32_t));
    ws->node_area = (int32_t *)carve(&c, N, sizeof(int32_t));
    ws->node_level = (float *)carve(&c, N, sizeof(float));
    ws->node_value = (double *)carve(&c, N, sizeof(double));
    ws->root_hint = (int32_t *)carve(&c, N, sizeof(int32_t));
    ws->neg_values = (float *)carve(&c, N, sizeof(float));
    ws->area_memo = (double *)carve(&c, N + 1, sizeof(double));
    return c.ok ? c.offset : 0;
}

size_t ws_bytes(int32_t n) { return carve_bytes(n, ws_layout); }

int32_t ws_alloc(Workspace *ws, int32_t n)
{
    memset(ws, 0, sizeof *ws);
    ws->n_elements = n;
    /* A zero-size Workspace requests nothing: null is not a failure there
     * even where malloc would answer a zero-byte request with null. */
    if (n <= 0) return 1;
    ws->block = carve_alloc(ws, n, ws_layout);
    if (ws->block == NULL) return 0;
    /* A grid pass reads hints ahead of their writing, for prefetches only:
     * they are numbers from the start, whatever they hold. */
    memset(ws->root_hint, 0, (size_t)n * sizeof *ws->root_hint);
    return 1;
}

void ws_free(Workspace *ws)
{
    free(ws->block);
    memset(ws, 0, sizeof *ws);
}

void negate_map(const float *src, float *dst, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        uint32_t bits;
        memcpy(&bits, &src[i], sizeof bits);
        bits ^= 0x80000000u;
        memcpy(&dst[i], &bits, sizeof bits);
    }
}

void narrow_to_float(const double *src, float *dst, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) dst[i] = (float)src[i];
}
