#include <stdlib.h>
#include <string.h>

#include "engine.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

/* A Workspace for a brain-sized map is tens of megabytes of fresh pages,
 * and every 4 KB page costs a fault on first touch: measured here, touching
 * 65 MB that way takes 60 ms, as long as a whole pass. Where the kernel
 * offers transparent huge pages on request, the 2 MB-aligned inside of each
 * large array asks for them, which cuts those faults about 500-fold. The
 * advice changes no byte and may be refused; elsewhere it is nothing. */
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

/* Requests one array of `bytes` bytes (n > 0) and advises huge pages on it.
 * A zero-size Workspace requests nothing: null is not a failure there even
 * where malloc would answer a zero-byte request with null. */
static void *ws_block(int32_t n, size_t bytes, int32_t *ok)
{
    if (n <= 0) return NULL;
    void *p = malloc(bytes);
    if (p == NULL)
        *ok = 0;
    else
        advise_huge_pages(p, bytes);
    return p;
}

/* n elements of `size` bytes, and `spare` more after them. The byte count
 * is formed in size_t so that no n up to 2^31 - 1 can overflow it. */
static void *ws_array(int32_t n, size_t size, int32_t *ok, size_t spare = 0)
{
    return ws_block(n, ((size_t)(n > 0 ? n : 0) + spare) * size, ok);
}

int32_t ws_alloc(Workspace *ws, int32_t n)
{
    memset(ws, 0, sizeof *ws);
    ws->n_elements = n;
    int32_t ok = 1;
    /* Every request is made even after one has failed, in a fixed order, so
     * that the record always says exactly what ws_free has to release. */
    ws->entries = (SortEntry *)ws_array(n, sizeof(SortEntry), &ok);
    ws->sort_scratch = (SortEntry *)ws_array(n, sizeof(SortEntry), &ok);
    ws->uf = (UfSlot *)ws_array(n, sizeof(UfSlot), &ok);
    ws->element_node = (int32_t *)ws_array(n, sizeof(int32_t), &ok);
    ws->node_parent = (int32_t *)ws_array(n, sizeof(int32_t), &ok);
    ws->node_area = (int32_t *)ws_array(n, sizeof(int32_t), &ok);
    ws->node_level = (float *)ws_array(n, sizeof(float), &ok);
    ws->node_value = (double *)ws_array(n, sizeof(double), &ok);
    ws->element_rank = (int32_t *)ws_array(n, sizeof(int32_t), &ok);
    ws->done = (uint8_t *)ws_block(n, done_map_bytes(n), &ok);
    ws->neg_values = (float *)ws_array(n, sizeof(float), &ok);
    ws->area_memo = (double *)ws_array(n, sizeof(double), &ok, 1);
    ws->memo_ready = 0;
    return ok;
}

void ws_free(Workspace *ws)
{
    free(ws->entries);
    free(ws->sort_scratch);
    free(ws->uf);
    free(ws->element_node);
    free(ws->node_parent);
    free(ws->node_area);
    free(ws->node_level);
    free(ws->node_value);
    free(ws->element_rank);
    free(ws->done);
    free(ws->neg_values);
    free(ws->area_memo);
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
