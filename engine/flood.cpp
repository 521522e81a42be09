#include <string.h>

#include "engine.h"
#include "pass_stages.h"

/*
 * The max-tree of a grid map by flooding from the maxima, in place of the
 * union-find in value order. Both give the same tree: a node is a connected
 * component of the elements at or above some level that holds an element
 * of exactly that level, its area is the component's size and its parent
 * is the node of the next lower level that contains it. Only the node
 * numbering differs, and no result depends on it: a node's integral reads
 * its own level, its parent's level, its area and its parent's value, and
 * each element gains one term.
 *
 * The flood keeps the elements that it has reached but not taken in a
 * queue and always takes the highest, so it walks the map along its
 * surface: each element taken is a neighbour of one taken shortly before,
 * and the neighbours' data it reads are mostly in cache already. The queue
 * is a bitmap over the ranks the sort gives (rank order is value order), in
 * three levels of 64-bit words: a few kilobytes per 10^5 entries, and the
 * lowest rank is found by counting trailing zeros, one word per level.
 *
 * Components being flooded sit on a stack, lowest level at the bottom. An
 * element above the top's level opens a component of its own; one below
 * closes components until the top's level is no higher than it: a closed
 * component becomes a node, and its area passes to the component beneath,
 * or to a new one at the element's level when the one beneath is lower.
 * Nodes are numbered as they close, so a parent, which closes later, has a
 * larger id, as the integration requires. Each element taken is pushed on
 * a second stack; a component's own elements are those above its mark when
 * it closes, and they get its node.
 */

namespace
{

/* The queue of ranks: bit r of level 0 is set while rank r waits; a bit
 * of level 1 or 2 is set while its word of the level below is not zero.
 * `lowest` is a word of level 2 below which every word is zero. */
struct RankQueue {
    uint64_t *bits[3];
    int32_t words2;
    int32_t lowest;
};

/* Words of each level of a queue over `count` ranks. */
inline int32_t queue_words(int32_t count, int level)
{
    const int32_t shift = 6 * (level + 1);
    return (int32_t)(((int64_t)count + ((int64_t)1 << shift) - 1) >> shift);
}

inline void queue_push(RankQueue *q, int32_t r)
{
    q->bits[0][r >> 6] |= (uint64_t)1 << (r & 63);
    q->bits[1][r >> 12] |= (uint64_t)1 << ((r >> 6) & 63);
    q->bits[2][r >> 18] |= (uint64_t)1 << ((r >> 12) & 63);
    if ((r >> 18) < q->lowest) q->lowest = r >> 18;
}

/* Takes the lowest rank out of the queue; -1 when it is empty. */
inline int32_t queue_pop(RankQueue *q)
{
    int32_t w2 = q->lowest;
    while (w2 < q->words2 && q->bits[2][w2] == 0) ++w2;
    q->lowest = w2;
    if (w2 == q->words2) return -1;
    const int32_t w1 = (w2 << 6) + __builtin_ctzll(q->bits[2][w2]);
    const int32_t w0 = (w1 << 6) + __builtin_ctzll(q->bits[1][w1]);
    uint64_t *word = &q->bits[0][w0];
    const int32_t r = (w0 << 6) + __builtin_ctzll(*word);
    *word &= *word - 1;
    if (*word == 0) {
        q->bits[1][w1] &= q->bits[1][w1] - 1;
        if (q->bits[1][w1] == 0) q->bits[2][w2] &= q->bits[2][w2] - 1;
    }
    return r;
}

/* A component being flooded: its level, the elements it holds so far
 * (its own and its closed children's), the first of its closed children
 * (they are linked through node_parent until it closes), and the height of
 * the element stack when it opened. */
struct Open {
    float level;
    int32_t area;
};
struct OpenLinks {
    int32_t children;
    int32_t mark;
};

struct Flood {
    Workspace *ws;
    Open *open;
    OpenLinks *links;
    int32_t depth;
    int32_t *taken; /* the element stack: ranks */
    int32_t height;
    int32_t node_count;
};

inline void open_component(Flood *f, float level, int32_t area, int32_t children)
{
    f->open[f->depth].level = level;
    f->open[f->depth].area = area;
    f->links[f->depth].children = children;
    f->links[f->depth].mark = f->height;
    ++f->depth;
}

/* Closes the top component into a node and returns its id; the node's
 * own parent is left for the component that takes it in. */
inline int32_t close_component(Flood *f)
{
    Workspace *ws = f->ws;
    const int32_t d = --f->depth;
    const int32_t k = f->node_count++;
    ws->node_area[k] = f->open[d].area;
    ws->node_level[k] = f->open[d].level;
    for (int32_t j = f->links[d].children; j >= 0;) {
        const int32_t next = ws->node_parent[j];
        ws->node_parent[j] = k;
        j = next;
    }
    for (const int32_t mark = f->links[d].mark; f->height > mark;)
        ws->element_node[f->taken[--f->height]] = k;
    return k;
}

/* Closes components until the top's level is at most `level`, so that an
 * element of that level can join the top. */
inline void descend_to(Flood *f, float level)
{
    while (f->depth > 0 && f->open[f->depth - 1].level > level) {
        const int32_t area = f->open[f->depth - 1].area;
        const int32_t k = close_component(f);
        if (f->depth > 0 && f->open[f->depth - 1].level >= level) {
            f->open[f->depth - 1].area += area;
            f->ws->node_parent[k] = f->links[f->depth - 1].children;
            f->links[f->depth - 1].children = k;
        } else {
            f->ws->node_parent[k] = -1;
            open_component(f, level, area, k);
            return;
        }
    }
}

/* Closes every component left: the last is a root of the tree. */
inline void close_all(Flood *f)
{
    while (f->depth > 0) {
        const int32_t area = f->open[f->depth - 1].area;
        const int32_t k = close_component(f);
        if (f->depth > 0) {
            f->open[f->depth - 1].area += area;
            f->ws->node_parent[k] = f->links[f->depth - 1].children;
            f->links[f->depth - 1].children = k;
        } else {
            f->ws->node_parent[k] = -1;
        }
    }
}

/* Steps from an interior voxel to its 26 neighbours' rows: the box's nine
 * rows of three start at p + row_step[i] - 1. */
struct Box {
    int32_t row_step[9];
};

inline bool bit_of(const uint8_t *map, int32_t p) { return (map[p >> 3] >> (p & 7)) & 1u; }
inline void clear_bit(uint8_t *map, int32_t p)
{
    map[p >> 3] = (uint8_t)(map[p >> 3] & ~(1u << (p & 7)));
}

/* The box of interior voxel p in the map of elements not yet reached:
 * bit 3 * row + dx + 1. p itself is reached already, so its bit is clear. */
inline uint32_t unreached_box(const uint8_t *map, const Box *b, int32_t p)
{
    uint32_t mask = 0;
    for (int32_t row = 0; row < 9; ++row) {
        const int32_t q = p + b->row_step[row] - 1;
        uint64_t word;
        memcpy(&word, map + (q >> 3), sizeof word);
        mask |= (uint32_t)((word >> (q & 7)) & 7u) << (3 * row);
    }
    return mask;
}

/* Marks every neighbour of p not reached yet as reached and queues it,
 * until one above `level` is found: that one is returned (reached, not
 * queued) and the rest are left for later; -1 when there is none. */
inline int32_t reach_neighbours(Workspace *ws, RankQueue *q, uint8_t *unreached,
                                const float *values, const Box *box, const Neighbourhood *nbhd,
                                int32_t p, int32_t rank, float level)
{
    const int32_t nx = nbhd->nx, ny = nbhd->ny, nz = nbhd->nz;
    const int32_t plane = nx * ny;
    const int32_t z = p / plane;
    const int32_t rem = p - z * plane;
    const int32_t y = rem / nx;
    const int32_t x = rem - y * nx;
    int32_t buf[GRID_MAX_NEIGHBOURS];
    int32_t count = 0;
    if (x > 0 && x < nx - 1 && y > 0 && y < ny - 1 && z > 0 && z < nz - 1) {
        for (uint32_t m = unreached_box(unreached, box, p); m != 0; m &= m - 1) {
            const int32_t b = __builtin_ctz(m);
            buf[count++] = p + box->row_step[b / 3] + b % 3 - 1;
        }
    } else {
        const int32_t all = grid_neighbours(nbhd, p, buf);
        for (int32_t j = 0; j < all; ++j)
            if (bit_of(unreached, buf[j])) buf[count++] = buf[j];
    }
    for (int32_t j = 0; j < count; ++j) {
        const int32_t n = buf[j];
        clear_bit(unreached, n);
        /* A rank above p's is a value no higher than p's. */
        const int32_t r = ws->element_rank[n];
        if (r < rank && values[n] > level) return n;
        __builtin_prefetch(ws->entries + r);
        queue_push(q, r);
    }
    return -1;
}

} // namespace

int32_t flood_grid_tree(Workspace *ws, int32_t K, const float *values, const Neighbourhood *nbhd)
{
    const int32_t N = ws->n_elements;
    const SortEntry *e = ws->entries;

    /* One bit per element of the pass not reached yet. */
    uint8_t *unreached = ws->done;
    memset(unreached, 0, done_map_bytes(N));
    for (int32_t j = 0; j < N; ++j)
        unreached[j >> 3] = (uint8_t)(unreached[j >> 3] | ((values[j] > 0.0f) << (j & 7)));

    /* Scratch: the component stack in the union-find slots and the sort
     * scratch (K entries each at most), the element stack and the queue in
     * node_value, which the integration fills only afterwards. */
    Flood f;
    f.ws = ws;
    f.open = (Open *)(void *)ws->uf;
    f.links = (OpenLinks *)(void *)ws->sort_scratch;
    f.depth = 0;
    f.taken = (int32_t *)(void *)ws->node_value;
    f.height = 0;
    f.node_count = 0;
    RankQueue q;
    uint64_t *words = (uint64_t *)(void *)(f.taken + K + (K & 1));
    for (int level = 0; level < 3; ++level) {
        q.bits[level] = words;
        words += queue_words(K, level);
    }
    memset(q.bits[0], 0, (size_t)(words - q.bits[0]) * sizeof *words);
    q.words2 = queue_words(K, 2);
    q.lowest = q.words2;

    const int32_t nx = nbhd->nx;
    const int32_t plane = nx * nbhd->ny;
    Box box;
    for (int32_t dz = -1, i = 0; dz <= 1; ++dz)
        for (int32_t dy = -1; dy <= 1; ++dy) box.row_step[i++] = dy * nx + dz * plane;

    /* Each connected part of the pass is flooded from its highest element
     * (the first rank not reached yet). */
    for (int32_t next_start = 0;;) {
        int32_t r = queue_pop(&q);
        int32_t p;
        float level;
        if (r < 0) {
            close_all(&f);
            while (next_start < K && !bit_of(unreached, e[next_start].index)) ++next_start;
            if (next_start == K) break;
            r = next_start;
            p = e[r].index;
            level = e[r].value;
            clear_bit(unreached, p);
            open_component(&f, level, 0, -1);
        } else {
            p = e[r].index;
            level = e[r].value;
            if (level < f.open[f.depth - 1].level) descend_to(&f, level);
        }
        /* Reach p's neighbours. A higher one is climbed at once, and p
         * waits in the queue to reach the rest later: so the queue never
         * holds an element above the top's level, and one of the top's
         * level in the queue was reached from the top's component. */
        for (;;) {
            const int32_t higher =
                reach_neighbours(ws, &q, unreached, values, &box, nbhd, p, r, level);
            if (higher < 0) break;
            queue_push(&q, r);
            p = higher;
            r = ws->element_rank[p];
            level = values[p];
            open_component(&f, level, 0, -1);
        }
        f.open[f.depth - 1].area += 1;
        f.taken[f.height++] = r;
    }
    return f.node_count;
}
