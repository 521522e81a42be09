#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <vector>

#include "clusters.h"
#include "engine.h"
#include "packed.h"

namespace
{

/* A mask and a map of a grid, zero outside the mask, with runs of equal
 * values (levels of several voxels) and both signs. */
struct MaskedMap {
    int32_t nx, ny, nz;
    std::vector<uint8_t> mask;
    std::vector<float> values;
};

enum MaskKind { SPECKLED, FULL, BALL_WITH_HOLES, ONE_VOXEL, SLAB_ON_FACES, EMPTY };

MaskedMap make_map(int32_t nx, int32_t ny, int32_t nz, MaskKind kind, uint32_t seed)
{
    MaskedMap m{nx, ny, nz, {}, {}};
    const size_t V = (size_t)nx * ny * nz;
    m.mask.assign(V, 0);
    m.values.assign(V, 0.0f);
    std::mt19937 rng(seed);
    for (int32_t z = 0; z < nz; ++z)
        for (int32_t y = 0; y < ny; ++y)
            for (int32_t x = 0; x < nx; ++x) {
                const size_t p = (size_t)x + (size_t)nx * ((size_t)y + (size_t)ny * z);
                const double cx = (x + 0.5) / nx - 0.5, cy = (y + 0.5) / ny - 0.5,
                             cz = (z + 0.5) / nz - 0.5;
                const double d = cx * cx + cy * cy + cz * cz;
                bool in = false;
                switch (kind) {
                case SPECKLED: in = rng() % 3 != 0; break;
                case FULL: in = true; break;
                case BALL_WITH_HOLES: in = d < 0.2 && rng() % 7 != 0 && (x + y) % 5 != 0; break;
                case ONE_VOXEL: in = p == V / 2; break;
                case SLAB_ON_FACES:
                    in = x == 0 || y == ny - 1 || z == 0 || (x + y + z) % 4 == 0;
                    break;
                case EMPTY: in = false; break;
                }
                m.mask[p] = in;
                /* a few values only, so that levels hold many voxels */
                if (in) m.values[p] = (float)((int32_t)(rng() % 9) - 3) * 0.75f;
            }
    return m;
}

/* The pass on the whole grid and on the packed grid of the mask give each
 * masked voxel the same bits, and so does the cluster labeller; the packed
 * grid holds every masked voxel once, in order. */
void expect_same_pass(const MaskedMap &m, int32_t conn, double E, double H)
{
    Neighbourhood grid = grid_neighbourhood(m.nx, m.ny, m.nz);
    grid.connectivity = conn;
    const int32_t V = m.nx * m.ny * m.nz;
    std::vector<int32_t> window(packed_window_words(m.ny, m.nz) + 1);
    const int64_t P = packed_grid_plan(m.nx, m.ny, m.nz, m.mask.data(), window.data());
    ASSERT_GE(P, 0);
    int32_t M = 0;
    for (uint8_t b : m.mask) M += b != 0;
    ASSERT_GE(P, M);
    std::vector<int32_t> start((size_t)m.ny * m.nz + 1), shift((size_t)m.ny * m.nz + 1);
    std::vector<int32_t> row((size_t)P + 1), pos((size_t)M + 1);
    packed_grid_fill(m.nx, m.ny, m.nz, m.mask.data(), window.data(), start.data(), shift.data(),
                     row.data(), pos.data());
    const Neighbourhood packed =
        packed_neighbourhood(&grid, start.data(), shift.data(), row.data());
    ASSERT_EQ(packed_elements(&packed), P);
    std::vector<float> pv((size_t)P + 1, 0.0f);
    for (int32_t v = 0, i = 0; v < V; ++v)
        if (m.mask[v]) {
            if (i > 0) {
                ASSERT_GT(pos[i], pos[i - 1]);
            }
            pv[pos[i++]] = m.values[v];
        }
    /* the clusters beyond thresholds of zero and more: the same
     * components, numbered alike, of the same extents and masses */
    for (double threshold : {0.0, 0.7}) {
        ClusterWorkspace cg, cp;
        ASSERT_TRUE(cluster_ws_alloc(&cg, V));
        ASSERT_TRUE(cluster_ws_alloc(&cp, (int32_t)P));
        const ClusterSummary sg = label_clusters(&cg, m.values.data(), &grid, threshold);
        const ClusterSummary sp = label_clusters(&cp, pv.data(), &packed, threshold);
        EXPECT_EQ(sg.count, sp.count);
        EXPECT_EQ(sg.max_extent, sp.max_extent);
        EXPECT_EQ(sg.max_mass, sp.max_mass);
        for (int32_t v = 0, i = 0; v < V; ++v)
            if (m.mask[v]) {
                ASSERT_EQ(cg.label[v], cp.label[pos[i++]]) << "voxel " << v;
            }
        cluster_ws_free(&cg);
        cluster_ws_free(&cp);
    }
    for (double sign : {1.0, -1.0}) {
        std::vector<float> in_grid(m.values), in_packed(pv.begin(), pv.begin() + P);
        if (sign < 0) {
            negate_map(in_grid.data(), in_grid.data(), V);
            negate_map(in_packed.data(), in_packed.data(), (int32_t)P);
        }
        Workspace wg, wp;
        ASSERT_TRUE(ws_alloc(&wg, V));
        ASSERT_TRUE(ws_alloc(&wp, (int32_t)P));
        std::vector<float> out_grid(V, 0.0f), out_packed((size_t)P + 1, 0.0f);
        maxtree_pass(&wg, in_grid.data(), out_grid.data(), &grid, E, H, sign);
        maxtree_pass(&wp, in_packed.data(), out_packed.data(), &packed, E, H, sign);
        for (int32_t v = 0, i = 0; v < V; ++v) {
            if (!m.mask[v]) continue;
            uint32_t a, b;
            memcpy(&a, &out_grid[v], 4);
            memcpy(&b, &out_packed[pos[i++]], 4);
            ASSERT_EQ(a, b) << "voxel " << v << " conn " << conn << " E " << E << " sign " << sign;
        }
        ws_free(&wg);
        ws_free(&wp);
    }
}

struct PackedCase {
    const char *name;
    int32_t nx, ny, nz;
    MaskKind kind;
};

TEST(PackedGrid, PassesAsTheWholeGrid)
{
    const PackedCase cases[] = {
        {"speckled", 17, 13, 11, SPECKLED},
        {"full", 9, 8, 7, FULL},
        {"ball with holes", 24, 20, 18, BALL_WITH_HOLES},
        {"one voxel", 7, 7, 7, ONE_VOXEL},
        {"on every face", 12, 9, 10, SLAB_ON_FACES},
        {"row of one voxel", 1, 9, 8, SPECKLED},
        {"one row", 40, 1, 1, SPECKLED},
        {"one plane", 15, 14, 1, SPECKLED},
        {"thin in y", 16, 2, 9, SPECKLED},
        {"empty", 6, 5, 4, EMPTY},
    };
    for (const PackedCase &c : cases)
        for (int32_t conn : {6, 18, 26})
            for (double E : {0.5, 2.0 / 3.0}) {
                SCOPED_TRACE(c.name);
                expect_same_pass(make_map(c.nx, c.ny, c.nz, c.kind, 11u + (uint32_t)conn), conn, E,
                                 2.0);
            }
}

TEST(PackedGrid, HoldsAboutTheMask)
{
    /* a ball: its windows hold its rows' voxels and a few more a row (the
     * holes inside a row, one voxel at each end, the neighbouring rows'
     * wider reach), far fewer than the grid */
    std::vector<uint8_t> ball(60 * 60 * 60, 0);
    int64_t M = 0, rows = 0;
    for (int32_t z = 0; z < 60; ++z)
        for (int32_t y = 0; y < 60; ++y) {
            int32_t in_row = 0;
            for (int32_t x = 0; x < 60; ++x) {
                const double d =
                    (x - 29.5) * (x - 29.5) + (y - 29.5) * (y - 29.5) + (z - 29.5) * (z - 29.5);
                in_row += ball[(size_t)x + 60 * ((size_t)y + 60 * z)] = d < 27.0 * 27.0;
            }
            M += in_row;
            rows += in_row > 0;
        }
    std::vector<int32_t> window(packed_window_words(60, 60));
    const int64_t P = packed_grid_plan(60, 60, 60, ball.data(), window.data());
    EXPECT_LE(P, M + 8 * rows);
    EXPECT_LT(P, (int64_t)ball.size() / 2);
}

} // namespace
