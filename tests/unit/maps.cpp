/*
 * Draws random maps, grids and meshes from the caller's Rng, so one seed replays a whole series
 * and an added or reordered draw changes everything after it.
 */
#include "maps.h"

#include <limits>

std::vector<float> random_values(Rng *r, int32_t n, int mode)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                             -0.0f,
                             0.0f,
                             inf,
                             -inf,
                             std::numeric_limits<float>::denorm_min(),
                             3 * std::numeric_limits<float>::denorm_min(),
                             1e38f,
                             -1e38f,
                             std::numeric_limits<float>::max()};
    std::vector<float> v((size_t)n);
    for (float &x : v) {
        switch (mode) {
        case VALUES_TIES: x = (float)(rng_below(r, 10) - 4) * 0.5f; break;
        case VALUES_CONTINUOUS: x = (float)(rng_unit(r) * 5.0 - 2.0); break;
        case VALUES_PLATEAUS: x = (float)(rng_below(r, 8) < 6 ? rng_below(r, 3) : -1); break;
        default:
            // One element in five is special, the rest as in VALUES_TIES: a draw of 9 gives (9 -
            // 4) * 0.5 = 2.5.
            x = rng_below(r, 5) == 0 ? special[rng_below(r, 10)]
                                     : (float)(rng_below(r, 10) - 4) * 0.5f;
        }
    }
    return v;
}

Neighbourhood random_grid(Rng *r, int32_t max_n, int32_t *n)
{
    int32_t s[3];
    // Redraws all three sizes until the product fits; max_n must be at least 1, or this never
    // ends.
    for (;;) {
        for (int d = 0; d < 3; ++d) s[d] = rng_below(r, 4) == 0 ? 1 : 1 + rng_below(r, 9);
        *n = s[0] * s[1] * s[2];
        if (*n <= max_n) return grid_neighbourhood(s[0], s[1], s[2]);
    }
}

void random_runs(Rng *r, int32_t N, MeshAdj *m)
{
    m->offsets.assign(1, 0);
    m->list.clear();
    for (int32_t p = 0; p < N; ++p) {
        // Lengths reach MESH_ROW + 2, while a row holds MESH_ROW - 1 neighbours, so some runs
        // spill.
        const int32_t len = rng_below(r, 4) == 0 ? 0 : rng_below(r, MESH_ROW + 3);
        for (int32_t i = 0; i < len; ++i)
            m->list.push_back(rng_below(r, 5) == 0 ? p : rng_below(r, N));
        m->offsets.push_back((int32_t)m->list.size());
    }
    // If every run came out empty, data() could be null; reserving gives the list storage without
    // adding an entry.
    m->list.reserve(1);
}

int32_t random_mesh(Rng *r, int32_t N, bool runs, MeshAdj *m)
{
    if (runs) {
        random_runs(r, N, m);
        return ADJ_OK;
    }
    return adjacency_from_faces(random_faces(r, N, rng_below(r, 3 * N + 1)), N, m);
}
