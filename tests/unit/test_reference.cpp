/*
 * Checks the engine's enhanced maps against a slow reference computed from explicit lists of
 * links, on random grids and triangle meshes. Each test draws a neighbourhood and a map from a
 * generator with a fixed seed and passes them to one shared comparison, which runs the engine once
 * per exponent pair and the reference twice, on the map and on its negation. Grids first go
 * through a loop over the connectivities.
 */
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "engine.h"
#include "helpers.h"
#include "maps.h"
#include "reference.h"

namespace
{

struct Exponents {
    double E, H;
};
const Exponents kExponents[] = {{0.5, 2.0}, {1.0, 1.0}, {2.0 / 3.0, 2.0}, {2.0, 0.5}};

/* Both signs against the brute force: positive elements get the TFCE of
 * the map, negative ones minus that of the flipped map, the rest 0. The
 * tolerance is far below what one element of area or one level changes. */
void expect_matches_reference(const std::vector<float> &values, const Neighbourhood *nbhd,
                              const std::vector<std::vector<int32_t>> &links, const char *what,
                              int trial)
{
    std::vector<float> flipped(values.size());
    negate_map(values.data(), flipped.data(), (int32_t)values.size());
    for (const Exponents &x : kExponents) {
        const std::vector<float> got = engine_both(values, nbhd, x.E, x.H);
        const std::vector<double> pos = reference_tfce(values, links, x.E, x.H);
        const std::vector<double> neg = reference_tfce(flipped, links, x.E, x.H);
        // The size is checked first because got is indexed by p below. A failed ASSERT returns
        // from this function only, so the caller goes on to its next connectivity or trial.
        ASSERT_EQ(got.size(), values.size());
        for (size_t p = 0; p < values.size(); ++p) {
            const double want = pos[p] - neg[p];
            // Two negated comparisons let NaN in here along with +0 and -0. The result must have
            // the bits of +0, so -0 fails.
            if (!(values[p] > 0.0f) && !(values[p] < 0.0f)) {
                ASSERT_EQ(float_bits(got[p]), 0u) << what << " trial " << trial << " p " << p;
                continue;
            }
            // The tolerance is relative: an expected 200 allows 0.002, an expected 0 allows
            // nothing.
            ASSERT_NEAR((double)got[p], want, 1e-5 * fabs(want))
                << what << " trial " << trial << " p " << p << " value " << values[p] << " E "
                << x.E << " H " << x.H;
        }
    }
}

/* Grid g at each connectivity against the brute force on the same map. */
void expect_grid_matches(const std::vector<float> &values, Neighbourhood g, const char *what,
                         int trial)
{
    for (int32_t conn : kConnectivities) {
        // g is a copy, so the caller's grid is untouched.
        g.connectivity = conn;
        SCOPED_TRACE(conn);
        expect_matches_reference(values, &g, reference_grid_links(g.nx, g.ny, g.nz, conn), what,
                                 trial);
    }
}

TEST(MaxtreeReference, RandomGrids)
{
    Rng r{1};
    for (int trial = 0; trial < 400; ++trial) {
        int32_t n;
        const Neighbourhood g = random_grid(&r, 200, &n);
        const std::vector<float> values = random_values(&r, n, trial % VALUES_SPECIAL);
        expect_grid_matches(values, g, "grid", trial);
    }
}

/* Deeper trees and larger components than the small grids reach. */
TEST(MaxtreeReference, LargerGrids)
{
    Rng r{11};
    const int32_t shapes[][3] = {{12, 10, 8}, {30, 30, 1}, {1, 40, 20}, {9, 9, 9}};
    for (const auto &s : shapes) {
        for (int mode = 0; mode < VALUES_SPECIAL; ++mode) {
            const std::vector<float> values = random_values(&r, s[0] * s[1] * s[2], mode);
            // The mode doubles as the trial number in failure messages.
            expect_grid_matches(values, grid_neighbourhood(s[0], s[1], s[2]), "larger grid", mode);
        }
    }
}

TEST(MaxtreeReference, RandomMeshes)
{
    Rng r{3};
    for (int trial = 0; trial < 400; ++trial) {
        const int32_t N = 1 + rng_below(&r, 80);
        const int32_t F = rng_below(&r, 2 * N + 1);
        const std::vector<Face> faces = random_faces(&r, N, F);
        MeshAdj m;
        ASSERT_EQ(adjacency_from_faces(faces, N, &m), ADJ_OK);
        const Neighbourhood mesh = mesh_nbhd(&m);
        const std::vector<float> values = random_values(&r, N, trial % VALUES_SPECIAL);
        expect_matches_reference(values, &mesh, reference_mesh_links(faces, N), "mesh", trial);
    }
}

} // namespace
