#include "literal_pass.h"

#include <math.h>

#include <algorithm>
#include <vector>

namespace
{

struct Entry {
    float value;
    int32_t index;
};

int32_t find(std::vector<int32_t> &uf_parent, int32_t x)
{
    while (uf_parent[x] != x) {
        uf_parent[x] = uf_parent[uf_parent[x]];
        x = uf_parent[x];
    }
    return x;
}

/* Grid neighbours: decompose p, clip the 3 x 3 x 3 box, walk z, y, x,
 * keeping the voxels within the connectivity's squared distance (1 for 6,
 * 2 for 18, 3 for 26, which a record's 0 means). */
std::vector<int32_t> neighbours_of(const Neighbourhood *nbhd, int32_t p)
{
    std::vector<int32_t> result;
    if (nbhd->is_mesh != 0) {
        for (int32_t i = nbhd->adj_offsets[p]; i < nbhd->adj_offsets[p + 1]; ++i)
            result.push_back(nbhd->adj_list[i]);
        return result;
    }
    const int32_t nx = nbhd->nx, ny = nbhd->ny, nz = nbhd->nz;
    const int32_t plane = nx * ny;
    const int32_t z = p / plane;
    const int32_t r = p - z * plane;
    const int32_t y = r / nx;
    const int32_t x = r - y * nx;
    const int32_t x_lo = std::max(x - 1, 0), x_hi = std::min(x + 1, nx - 1);
    const int32_t y_lo = std::max(y - 1, 0), y_hi = std::min(y + 1, ny - 1);
    const int32_t z_lo = std::max(z - 1, 0), z_hi = std::min(z + 1, nz - 1);
    const int32_t reach = nbhd->connectivity == 6 ? 1 : nbhd->connectivity == 18 ? 2 : 3;
    for (int32_t zz = z_lo; zz <= z_hi; ++zz)
        for (int32_t yy = y_lo; yy <= y_hi; ++yy)
            for (int32_t xx = x_lo; xx <= x_hi; ++xx) {
                const int32_t q = xx + nx * (yy + ny * zz);
                const int32_t d2 = (xx - x) * (xx - x) + (yy - y) * (yy - y) + (zz - z) * (zz - z);
                if (q != p && d2 <= reach) result.push_back(q);
            }
    return result;
}

} // namespace

void literal_pass(const float *values, float *out, int32_t N, const Neighbourhood *nbhd, double E,
                  double H, double sign)
{
    if (N < 1) return;
    const size_t n = (size_t)N;
    std::vector<int32_t> uf_parent(n), uf_size(n), pending_head(n), pending_tail(n),
        pending_next(n), element_node(n), root_stamp(n, -1), node_parent(n), node_area(n);
    std::vector<float> node_level(n), node_lower(n);
    std::vector<double> node_value(n);
    std::vector<uint8_t> active(n, 0);
    int32_t level_counter = 0;

    /* Collect the elements above zero: NaN, +-0 and negatives stay out. */
    std::vector<Entry> entries;
    for (int32_t j = 0; j < N; ++j)
        if (values[j] > 0.0f) entries.push_back(Entry{values[j], j});
    const int32_t K = (int32_t)entries.size();
    if (K == 0) return;

    /* Sort: descending value, equal values in descending index. */
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        if (a.value != b.value) return a.value > b.value;
        return a.index > b.index;
    });

    /* Levels: each run of equal values, highest first. */
    int32_t node_count = 0;
    int32_t start = 0;
    while (start < K) {
        /* The level is entries[start .. end - 1], all of value f. */
        const float f = entries[start].value;
        int32_t end = start + 1;
        while (end < K && entries[end].value == f) ++end;
        /* A stamp no earlier level has used. */
        level_counter = level_counter + 1;
        /* Activate: the whole level before any merge, so equal-valued
         * neighbours join at this level. */
        for (int32_t i = start; i < end; ++i) {
            const int32_t p = entries[i].index;
            active[p] = 1;
            uf_parent[p] = p;
            uf_size[p] = 1;
            pending_head[p] = -1;
            pending_tail[p] = -1;
        }
        /* Merge with every active neighbour, p's root looked up afresh each
         * time; union by size, p's root winning ties; the loser's pending
         * nodes go to the end of the winner's list. */
        for (int32_t i = start; i < end; ++i) {
            const int32_t p = entries[i].index;
            for (int32_t q : neighbours_of(nbhd, p)) {
                if (active[q] != 1) continue;
                const int32_t a = find(uf_parent, p);
                const int32_t b = find(uf_parent, q);
                if (a == b) continue;
                int32_t winner, loser;
                if (uf_size[a] < uf_size[b]) {
                    winner = b;
                    loser = a;
                } else {
                    winner = a;
                    loser = b;
                }
                uf_parent[loser] = winner;
                uf_size[winner] += uf_size[loser];
                if (pending_head[loser] >= 0) {
                    if (pending_head[winner] < 0)
                        pending_head[winner] = pending_head[loser];
                    else
                        pending_next[pending_tail[winner]] = pending_head[loser];
                    pending_tail[winner] = pending_tail[loser];
                    pending_head[loser] = -1;
                    pending_tail[loser] = -1;
                }
            }
        }
        /* Make nodes: one per root that gained elements at this level, with
         * its pending nodes as children. */
        for (int32_t i = start; i < end; ++i) {
            const int32_t p = entries[i].index;
            const int32_t r = find(uf_parent, p);
            if (root_stamp[r] != level_counter) {
                root_stamp[r] = level_counter;
                const int32_t k = node_count;
                node_parent[k] = -1;
                node_area[k] = uf_size[r];
                node_level[k] = f;
                node_lower[k] = 0.0f;
                for (int32_t j = pending_head[r]; j != -1; j = pending_next[j]) {
                    node_parent[j] = k;
                    node_lower[j] = f;
                }
                pending_head[r] = k;
                pending_tail[r] = k;
                pending_next[k] = -1;
                node_count = node_count + 1;
            }
        }
        /* Record each element's node: the one just made for its set. */
        for (int32_t i = start; i < end; ++i) {
            const int32_t p = entries[i].index;
            element_node[p] = pending_head[find(uf_parent, p)];
        }
        start = end;
    }

    /* Integrate area^E * h^H over each node's height range, from the
     * highest id down, so a parent's value is final before its children
     * read it. */
    const double H1 = H + 1.0;
    for (int32_t k = node_count - 1; k >= 0; --k) {
        const double P = node_parent[k] >= 0 ? node_value[node_parent[k]] : 0.0;
        node_value[k] = (pow((double)node_area[k], E) *
                         (pow((double)node_level[k], H1) - pow((double)node_lower[k], H1))) /
                            H1 +
                        P;
    }

    /* Output: sign times the node's value, added in single precision;
     * the element leaves the pass. */
    for (int32_t i = 0; i < K; ++i) {
        const int32_t p = entries[i].index;
        out[p] = out[p] + (float)(sign * node_value[element_node[p]]);
        active[p] = 0;
    }
}
