#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

/* A Workspace for a brain-sized map is tens of megabytes of fresh pages,
 * and every 4 KB page costs a fault on first touch, which on a fresh
 * Workspace adds up to the time of a whole pass. Where the kernel offers
 * transparent huge pages on request, the 2 MB-aligned inside of each large
 * array asks for them, a fault per 2 MB instead. The advice changes no
 * byte and may be refused; elsewhere it is nothing. */
enum { HUGE_PAGE_BYTES = 2 << 20 };

static void advise_huge_pages(void *p, size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t begin =
        ((uintptr_t)p + HUGE_PAGE_BYTES - 1) & ~(uintptr_t)(HUGE_PAGE_BYTES - 1);
    const uintptr_t end = ((uintptr_t)p + bytes) & ~(uintptr_t)(HUGE_PAGE_BYTES - 1);
    if (end > begin) (void)madvise((void *)begin, end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

/* The arrays of a Workspace are carved from one block, each on a 64-byte
 * boundary: one request per Workspace, and one huge-page advice that
 * covers nearly all of it (advice on each array alone would miss up to 4 MB
 * of each, its unaligned ends). */
enum { WS_ALIGN = 64 };

/* A running layout of the block from `base`; with a null base it only
 * measures. ok turns 0 once the block would pass what size_t can count. */
struct WsCarve {
    uint8_t *base;
    size_t offset;
    int32_t ok;
};

/* Reserves `count` items of `size` bytes on the next boundary and returns
 * where they start (null while measuring or once the layout has failed). */
static void *ws_carve(WsCarve *c, size_t count, size_t size)
{
    const size_t limit = SIZE_MAX - WS_ALIGN;
    const size_t at = (c->offset + (WS_ALIGN - 1)) & ~(size_t)(WS_ALIGN - 1);
    if (!c->ok || at > limit || count > (limit - at) / size) {
        c->ok = 0;
        return NULL;
    }
    c->offset = at + count * size;
    return c->base != NULL ? c->base + at : NULL;
}

/* Points ws's arrays into the block at base for n > 0 elements, or with a
 * null base only measures it. Returns the block's size, 0 if too large. */
static size_t ws_layout(Workspace *ws, uint8_t *base, int32_t n)
{
    WsCarve c = {base, 0, 1};
    const size_t N = (size_t)n;
    ws->entries = (SortEntry *)ws_carve(&c, N, sizeof(SortEntry));
    ws->sort_scratch = (SortEntry *)ws_carve(&c, N, sizeof(SortEntry));
    ws->uf = (UfSlot *)ws_carve(&c, N, sizeof(UfSlot));
    ws->element_node = (int32_t *)ws_carve(&c, N, sizeof(int32_t));
    ws->node_parent = (int32_t *)ws_carve(&c, N, sizeof(int32_t));
    ws->node_area = (int32_t *)ws_carve(&c, N, sizeof(int32_t));
    ws->node_level = (float *)ws_carve(&c, N, sizeof(float));
    ws->node_value = (double *)ws_carve(&c, N, sizeof(double));
    ws->root_hint = (int32_t *)ws_carve(&c, N, sizeof(int32_t));
    ws->neg_values = (float *)ws_carve(&c, N, sizeof(float));
    ws->area_memo = (double *)ws_carve(&c, N + 1, sizeof(double));
    return c.ok ? c.offset : 0;
}

size_t ws_bytes(int32_t n)
{
    if (n <= 0) return 0;
    Workspace probe;
    const size_t bytes = ws_layout(&probe, NULL, n);
    return bytes == 0 ? 0 : bytes + WS_ALIGN;
}

int32_t ws_alloc(Workspace *ws, int32_t n)
{
    memset(ws, 0, sizeof *ws);
    ws->n_elements = n;
    /* A zero-size Workspace requests nothing: null is not a failure there
     * even where malloc would answer a zero-byte request with null. */
    if (n <= 0) return 1;
    const size_t bytes = ws_layout(ws, NULL, n);
    if (bytes == 0) return 0;
    /* malloc aligns to 16 bytes; the spare lets the arrays start on 64. */
    void *block = malloc(bytes + WS_ALIGN);
    if (block == NULL) return 0;
    advise_huge_pages(block, bytes + WS_ALIGN);
    ws->block = block;
    ws_layout(ws, (uint8_t *)(((uintptr_t)block + (WS_ALIGN - 1)) & ~(uintptr_t)(WS_ALIGN - 1)), n);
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
