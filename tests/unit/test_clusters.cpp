#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "clusters.h"
#include "engine.h"
#include "helpers.h"
#include "maps.h"
#include "packed.h"
#include "reference.h"

namespace
{

/* The labelling from the definition, sharing nothing with the labeller: a
 * breadth-first search from every element beyond the threshold not yet
 * reached, taken in index order, over links read both ways; each
 * component's mass summed afterwards in ascending element order. */
struct Components {
    std::vector<int32_t> label;
    std::vector<int32_t> extent;
    std::vector<double> mass;
};

Components reference_components(const std::vector<float> &values,
                                const std::vector<std::vector<int32_t>> &links, double threshold)
{
    const size_t n = values.size();
    std::vector<std::vector<int32_t>> both(n);
    for (size_t p = 0; p < n; ++p)
        for (int32_t q : links[p]) {
            both[p].push_back(q);
            both[(size_t)q].push_back((int32_t)p);
        }
    Components c;
    c.label.assign(n, 0);
    for (size_t s = 0; s < n; ++s) {
        if (!((double)values[s] > threshold) || c.label[s] != 0) continue;
        const int32_t id = (int32_t)c.extent.size() + 1;
        std::vector<int32_t> queue(1, (int32_t)s);
        c.label[s] = id;
        for (size_t head = 0; head < queue.size(); ++head)
            for (int32_t q : both[(size_t)queue[head]])
                if ((double)values[(size_t)q] > threshold && c.label[(size_t)q] == 0) {
                    c.label[(size_t)q] = id;
                    queue.push_back(q);
                }
        c.extent.push_back((int32_t)queue.size());
    }
    c.mass.assign(c.extent.size(), 0.0);
    for (size_t p = 0; p < n; ++p)
        if (c.label[p] != 0) c.mass[(size_t)c.label[p] - 1] += (double)values[p];
    return c;
}

/* Thresholds that catch the faults: zero, a value of the map itself (not
 * beyond: strictly above), a double just either side of it that no float
 * equals, both infinities and NaN. */
std::vector<double> thresholds_for(const std::vector<float> &values, Rng *r)
{
    const double v =
        values.empty() ? 1.0 : (double)values[(size_t)rng_below(r, (int32_t)values.size())];
    return {0.0, -0.75, v, v - 1e-12, v + 1e-12, -INFINITY, INFINITY, NAN};
}

/* The labeller on cw against the reference, field by field, bits of the
 * masses included. */
void expect_components(ClusterWorkspace *cw, const std::vector<float> &values,
                       const Neighbourhood *nbhd, const std::vector<std::vector<int32_t>> &links,
                       double threshold, const char *what, int trial)
{
    const ClusterSummary s = label_clusters(cw, values.data(), nbhd, threshold);
    const Components want = reference_components(values, links, threshold);
    const int32_t count = (int32_t)want.extent.size();
    ASSERT_EQ(s.count, count) << what << " trial " << trial << " threshold " << threshold;
    for (size_t p = 0; p < values.size(); ++p)
        ASSERT_EQ(cw->label[p], want.label[p])
            << what << " trial " << trial << " threshold " << threshold << " p " << p;
    int32_t max_extent = 0;
    double max_mass = 0.0;
    for (int32_t c = 0; c < count; ++c) {
        ASSERT_EQ(cw->extent[c], want.extent[(size_t)c]) << what << " trial " << trial;
        ASSERT_EQ(memcmp(&cw->mass[c], &want.mass[(size_t)c], sizeof(double)), 0)
            << what << " trial " << trial << " component " << c << ": " << cw->mass[c]
            << " != " << want.mass[(size_t)c];
        if (want.extent[(size_t)c] > max_extent) max_extent = want.extent[(size_t)c];
        if (c == 0 || want.mass[(size_t)c] > max_mass) max_mass = want.mass[(size_t)c];
    }
    EXPECT_EQ(s.max_extent, max_extent) << what << " trial " << trial;
    EXPECT_EQ(memcmp(&s.max_mass, &max_mass, sizeof(double)), 0)
        << what << " trial " << trial << ": " << s.max_mass << " != " << max_mass;
}

/* Random grids at every connectivity; one ClusterWorkspace per grid, for
 * all of its maps and thresholds, so nothing may carry over. */
TEST(Clusters, RandomGrids)
{
    Rng r{41};
    for (int trial = 0; trial < 300; ++trial) {
        int32_t n;
        Neighbourhood g = random_grid(&r, 300, &n);
        ClusterWorkspace cw;
        ASSERT_EQ(cluster_ws_alloc(&cw, n), 1);
        const std::vector<float> values = random_values(&r, n, trial % VALUES_MODES);
        for (int32_t conn : kConnectivities) {
            g.connectivity = conn;
            const std::vector<std::vector<int32_t>> links =
                reference_grid_links(g.nx, g.ny, g.nz, conn);
            for (double t : thresholds_for(values, &r))
                expect_components(&cw, values, &g, links, t, "grid", trial);
        }
        cluster_ws_free(&cw);
    }
}

/* Larger grids, where components wind across rows and planes and roots
 * are joined late. */
TEST(Clusters, LargerGrids)
{
    Rng r{43};
    const int32_t shapes[][3] = {{17, 13, 9}, {40, 30, 1}, {1, 25, 30}};
    for (const auto &s : shapes) {
        const int32_t n = s[0] * s[1] * s[2];
        Neighbourhood g = grid_neighbourhood(s[0], s[1], s[2]);
        ClusterWorkspace cw;
        ASSERT_EQ(cluster_ws_alloc(&cw, n), 1);
        for (int mode = 0; mode < VALUES_MODES; ++mode) {
            const std::vector<float> values = random_values(&r, n, mode);
            for (int32_t conn : kConnectivities) {
                g.connectivity = conn;
                expect_components(&cw, values, &g, reference_grid_links(s[0], s[1], s[2], conn),
                                  0.5, "larger grid", mode);
            }
        }
        cluster_ws_free(&cw);
    }
}

/* Meshes from faces and raw adjacency runs (links one way only, repeats,
 * self-links), with and without rows, which the labeller ignores. */
TEST(Clusters, MeshesAndGraphs)
{
    Rng r{47};
    for (int trial = 0; trial < 400; ++trial) {
        const int32_t N = 1 + rng_below(&r, 120);
        MeshAdj m;
        ASSERT_EQ(random_mesh(&r, N, trial % 2 != 0, &m), ADJ_OK);
        if (trial % 3 == 0) mesh_add_rows(&m);
        const Neighbourhood mesh = mesh_nbhd(&m);
        std::vector<std::vector<int32_t>> links((size_t)N);
        for (int32_t p = 0; p < N; ++p)
            for (int32_t j = m.offsets[(size_t)p]; j < m.offsets[(size_t)p + 1]; ++j)
                links[(size_t)p].push_back(m.list[(size_t)j]);
        ClusterWorkspace cw;
        ASSERT_EQ(cluster_ws_alloc(&cw, N), 1);
        const std::vector<float> values = random_values(&r, N, trial % VALUES_MODES);
        for (double t : thresholds_for(values, &r))
            expect_components(&cw, values, &mesh, links, t, trial % 2 ? "runs" : "mesh", trial);
        cluster_ws_free(&cw);
    }
}

/* The maps of the maxima's table, beside random values of every mode:
 * one element beyond on each side, every element beyond (one component
 * per part of the geometry), and holes (every third element zero or NaN,
 * the rest beyond). */
std::vector<std::vector<float>> maxima_maps(Rng *r, int32_t n)
{
    std::vector<std::vector<float>> maps;
    for (int mode = 0; mode < VALUES_MODES; ++mode) maps.push_back(random_values(r, n, mode));
    std::vector<float> one((size_t)n, 0.0f);
    one[(size_t)rng_below(r, n)] = 2.0f;
    one[(size_t)rng_below(r, n)] = -3.0f;
    maps.push_back(one);
    maps.push_back(std::vector<float>((size_t)n, 1.5f));
    maps.push_back(std::vector<float>((size_t)n, -1.5f));
    std::vector<float> holes((size_t)n);
    for (int32_t p = 0; p < n; ++p)
        holes[(size_t)p] = p % 3 == 0 ? (p % 2 ? NAN : 0.0f) : (rng_below(r, 2) ? 2.5f : -1.25f);
    maps.push_back(holes);
    return maps;
}

/* The summaries cluster_maxima gives of one map at one threshold, for
 * each sign, against label_clusters on the map and on its negation: the
 * same counts, largest extents and, bit for bit, largest masses; both
 * signs at once as the two together (the largest mass over all the
 * components of either sign). `fast` is the geometry's one workspace for
 * every map, threshold and sign, as a study's worker keeps it, so nothing
 * may carry over from one call to the next. */
void expect_maxima(ClusterWorkspace *full, ClusterWorkspace *fast, const std::vector<float> &values,
                   const Neighbourhood *nbhd, double threshold, const char *what, int trial)
{
    std::vector<float> neg(values.size());
    negate_map(values.data(), neg.data(), (int32_t)values.size());
    ClusterSummary side[2];
    std::vector<double> masses;
    for (int k = 0; k < 2; ++k) {
        side[k] = label_clusters(full, k == 0 ? values.data() : neg.data(), nbhd, threshold);
        masses.insert(masses.end(), full->mass, full->mass + side[k].count);
    }
    ClusterSummary both = {side[0].count + side[1].count, 0, 0.0};
    for (size_t c = 0; c < masses.size(); ++c)
        if (c == 0 || masses[c] > both.max_mass) both.max_mass = masses[c];
    both.max_extent = std::max(side[0].max_extent, side[1].max_extent);
    const struct {
        int32_t sign;
        ClusterSummary want;
    } cases[] = {{1, side[0]}, {-1, side[1]}, {0, both}};
    for (const auto &c : cases) {
        const ClusterSummary got = cluster_maxima(fast, values.data(), nbhd, threshold, c.sign);
        ASSERT_EQ(got.count, c.want.count)
            << what << " trial " << trial << " threshold " << threshold << " sign " << c.sign;
        ASSERT_EQ(got.max_extent, c.want.max_extent)
            << what << " trial " << trial << " threshold " << threshold << " sign " << c.sign;
        ASSERT_EQ(memcmp(&got.max_mass, &c.want.max_mass, sizeof(double)), 0)
            << what << " trial " << trial << " threshold " << threshold << " sign " << c.sign
            << ": " << got.max_mass << " != " << c.want.max_mass;
    }
}

/* Every map of the table at every threshold on one geometry of n
 * elements. */
void expect_maxima_on(Rng *r, const Neighbourhood *nbhd, int32_t n, const char *what, int trial)
{
    ClusterWorkspace full, fast;
    ASSERT_EQ(cluster_ws_alloc(&full, n), 1);
    ASSERT_EQ(cluster_ws_alloc(&fast, n), 1);
    for (const std::vector<float> &values : maxima_maps(r, n))
        for (double t : thresholds_for(values, r))
            expect_maxima(&full, &fast, values, nbhd, t, what, trial);
    cluster_ws_free(&full);
    cluster_ws_free(&fast);
}

/* The maxima alone, as a permutation's null takes them, equal the full
 * labeller's: on grids at each connectivity (one voxel, lines, planes and
 * boxes), on packed grids of random masks (their held elements not in the
 * mask given values too), on meshes and on raw graphs. */
TEST(Clusters, MaximaEqualTheLabellers)
{
    Rng r{53};
    for (int trial = 0; trial < 60; ++trial) {
        int32_t n;
        Neighbourhood g = random_grid(&r, 300, &n);
        for (int32_t conn : kConnectivities) {
            g.connectivity = conn;
            expect_maxima_on(&r, &g, n, "grid", trial);
        }
    }
    for (int trial = 0; trial < 60; ++trial) {
        int32_t n;
        Neighbourhood g = random_grid(&r, 400, &n);
        std::vector<uint8_t> mask((size_t)n);
        const int32_t keep = 1 + rng_below(&r, 4);
        for (uint8_t &m : mask) m = rng_below(&r, 5) < keep;
        std::vector<int32_t> window(packed_window_words(g.ny, g.nz) + 1);
        const int64_t P = packed_grid_plan(g.nx, g.ny, g.nz, mask.data(), window.data());
        ASSERT_GE(P, 0);
        if (P == 0) continue;
        std::vector<int32_t> start((size_t)g.ny * g.nz + 1), shift((size_t)g.ny * g.nz + 1);
        std::vector<int32_t> row((size_t)P + 1), pos((size_t)n + 1);
        packed_grid_fill(g.nx, g.ny, g.nz, mask.data(), window.data(), start.data(), shift.data(),
                         row.data(), pos.data());
        for (int32_t conn : kConnectivities) {
            g.connectivity = conn;
            const Neighbourhood packed =
                packed_neighbourhood(&g, start.data(), shift.data(), row.data());
            expect_maxima_on(&r, &packed, (int32_t)P, "packed grid", trial);
        }
    }
    for (int trial = 0; trial < 120; ++trial) {
        const int32_t N = 1 + rng_below(&r, 120);
        MeshAdj m;
        ASSERT_EQ(random_mesh(&r, N, trial % 2 != 0, &m), ADJ_OK);
        const Neighbourhood mesh = mesh_nbhd(&m);
        expect_maxima_on(&r, &mesh, N, trial % 2 ? "graph" : "mesh", trial);
    }
}

/* Three voxels of a 3 x 3 x 3 grid, each meeting the centre through a
 * face, an edge or a corner: what joins them is the connectivity alone. */
TEST(Clusters, ConnectivityDecides)
{
    std::vector<float> values(27, 0.0f);
    values[13] = 2.0f; /* centre */
    values[12] = 1.0f; /* face */
    values[1] = 1.0f;  /* edge: (1, 0, 0) */
    values[0] = 3.0f;  /* corner: (0, 0, 0), which also meets the edge voxel's face */
    values[26] = 4.0f; /* the far corner: meets the centre's corner only */
    const struct {
        int32_t conn, count, max_extent;
        double max_mass;
        int32_t label_of_26;
    } cases[] = {{6, 3, 2, 4.0, 3}, {18, 2, 4, 7.0, 2}, {26, 1, 5, 11.0, 1}};
    ClusterWorkspace cw;
    ASSERT_EQ(cluster_ws_alloc(&cw, 27), 1);
    for (const auto &c : cases) {
        Neighbourhood g = grid_neighbourhood(3, 3, 3);
        g.connectivity = c.conn;
        const ClusterSummary s = label_clusters(&cw, values.data(), &g, 0.0);
        EXPECT_EQ(s.count, c.count) << c.conn;
        EXPECT_EQ(s.max_extent, c.max_extent) << c.conn;
        EXPECT_EQ(s.max_mass, c.max_mass) << c.conn;
        EXPECT_EQ(cw.label[26], c.label_of_26) << c.conn;
        EXPECT_EQ(cw.label[5], 0) << c.conn;
    }
    cluster_ws_free(&cw);
}

/* No element: a zero-size record, and maps in which nothing is beyond. */
TEST(Clusters, NothingBeyond)
{
    ClusterWorkspace cw;
    ASSERT_EQ(cluster_ws_alloc(&cw, 0), 1);
    EXPECT_EQ(cluster_ws_bytes(0), 0u);
    const Neighbourhood none = grid_neighbourhood(0, 4, 4);
    const ClusterSummary e = label_clusters(&cw, NULL, &none, 0.0);
    EXPECT_EQ(e.count, 0);
    cluster_ws_free(&cw);
    const std::vector<float> values = {1.0f, NAN, -INFINITY, 1.0f};
    ASSERT_EQ(cluster_ws_alloc(&cw, 4), 1);
    EXPECT_GT(cluster_ws_bytes(4), 0u);
    const Neighbourhood g = grid_neighbourhood(4, 1, 1);
    const ClusterSummary s = label_clusters(&cw, values.data(), &g, 1.0);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.max_extent, 0);
    EXPECT_EQ(s.max_mass, 0.0);
    for (int32_t p = 0; p < 4; ++p) EXPECT_EQ(cw.label[p], 0);
    cluster_ws_free(&cw);
    EXPECT_EQ(cw.block, nullptr);
}

} // namespace
