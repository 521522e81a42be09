#include <gtest/gtest.h>

#include <vector>

#include "engine.h"
#include "helpers.h"
#include "literal_pass.h"
#include "maps.h"

namespace
{

const double kE[] = {0.0, 0.5, 2.0 / 3.0, 1.0, 1.5, 2.0};
const double kH[] = {-1.5, -1.0, 0.0, 0.5, 1.0, 2.0, 3.0};

/* Runs one Workspace through a sequence of passes (the map, its flipped
 * copy, a second map, the map again) and compares every output, bit for
 * bit, with the literal pass on the same starting out; each pass runs in
 * its float-output and its double-output form. */
void expect_literal(Workspace *ws, const std::vector<float> &a, const std::vector<float> &b,
                    const Neighbourhood *nbhd, double E, double H, Rng *r, const char *what,
                    int trial)
{
    const int32_t n = (int32_t)a.size();
    std::vector<float> flipped((size_t)n);
    negate_map(a.data(), flipped.data(), n);
    const std::vector<float> *maps[4] = {&a, &flipped, &b, &a};
    const double signs[4] = {1.0, -1.0, 1.0, -1.0};
    for (int step = 0; step < 4; ++step) {
        std::vector<float> out((size_t)n);
        for (float &x : out) x = rng_below(r, 3) == 0 ? 0.0f : (float)(rng_unit(r) * 4.0 - 2.0);
        const std::vector<float> start = out;
        std::vector<float> want = out;
        maxtree_pass(ws, maps[step]->data(), out.data(), nbhd, E, H, signs[step]);
        literal_pass(maps[step]->data(), want.data(), n, nbhd, E, H, signs[step]);
        const int64_t at = first_bit_difference(out, want);
        ASSERT_EQ(at, -1) << what << " trial " << trial << " step " << step << " E " << E << " H "
                          << H << " element " << at << ": " << out[(size_t)at]
                          << " != " << want[(size_t)at];
        /* The double-output form must give the same values, widened. */
        std::vector<double> wide(start.begin(), start.end());
        maxtree_pass_widened(ws, maps[step]->data(), wide.data(), nbhd, E, H, signs[step]);
        const std::vector<float> narrowed(wide.begin(), wide.end());
        ASSERT_EQ(first_bit_difference(narrowed, want), -1)
            << what << " widened, trial " << trial << " step " << step;
    }
}

/* One trial on grid g of n voxels: a fresh Workspace, two maps of random
 * kinds, random exponents, the grid at its own connectivity (26) and, on
 * the same Workspace and maps, at 6 and 18. */
void grid_trial(Rng *r, const Neighbourhood *g, int32_t n, const char *what, int trial)
{
    Workspace ws;
    ASSERT_EQ(ws_alloc(&ws, n), 1);
    const std::vector<float> a = random_values(r, n, trial % VALUES_MODES);
    const std::vector<float> b = random_values(r, n, rng_below(r, VALUES_MODES));
    const double E = kE[rng_below(r, 6)], H = kH[rng_below(r, 7)];
    for (int32_t conn : {0, 6, 18}) {
        Neighbourhood at = *g;
        at.connectivity = conn;
        SCOPED_TRACE(conn);
        expect_literal(&ws, a, b, &at, E, H, r, what, trial);
    }
    ws_free(&ws);
}

TEST(MaxtreeLiteral, RandomGrids)
{
    Rng r{17};
    for (int trial = 0; trial < 1500; ++trial) {
        int32_t n;
        const Neighbourhood g = random_grid(&r, 400, &n);
        grid_trial(&r, &g, n, "grid", trial);
    }
}

/* Rows long enough for the vector forms of a grid pass, eight and four
 * voxels wide, and the single voxels left at their ends, with every kind of
 * value in them. */
TEST(MaxtreeLiteral, LongRows)
{
    Rng r{29};
    for (int trial = 0; trial < 400; ++trial) {
        const int32_t nx = 10 + rng_below(&r, 28), ny = 1 + rng_below(&r, 4),
                      nz = 1 + rng_below(&r, 4);
        const Neighbourhood g = grid_neighbourhood(nx, ny, nz);
        grid_trial(&r, &g, nx * ny * nz, "long rows", trial);
    }
}

TEST(MaxtreeLiteral, RandomMeshes)
{
    Rng r{19};
    for (int trial = 0; trial < 1500; ++trial) {
        const int32_t N = 1 + rng_below(&r, 150);
        MeshAdj m;
        ASSERT_EQ(random_mesh(&r, N, trial % 2 != 0, &m), ADJ_OK);
        /* A trial in three reads only the lists, one rows, one rows
         * ordered around their vertices. */
        if (trial % 3 != 0) mesh_add_rows(&m, trial % 3 == 2);
        const Neighbourhood mesh = mesh_nbhd(&m);
        Workspace ws;
        ASSERT_EQ(ws_alloc(&ws, N), 1);
        const std::vector<float> a = random_values(&r, N, trial % VALUES_MODES);
        const std::vector<float> b = random_values(&r, N, rng_below(&r, VALUES_MODES));
        expect_literal(&ws, a, b, &mesh, kE[rng_below(&r, 6)], kH[rng_below(&r, 7)], &r,
                       trial % 2 == 0 ? "mesh" : "raw runs", trial);
        ws_free(&ws);
    }
}

/* Surfaces, whose rows ordered around their vertices link whole rings of
 * neighbours, so that a vertex merges with one of each run of active ones;
 * some trials read only the lists or unordered rows, for the same bits. */
TEST(MaxtreeLiteral, Surfaces)
{
    Rng r{31};
    for (int trial = 0; trial < 600; ++trial) {
        const int32_t w = 2 + rng_below(&r, 14), h = 2 + rng_below(&r, 14), N = w * h;
        MeshAdj m;
        ASSERT_EQ(adjacency_from_faces(random_surface(&r, w, h), N, &m), ADJ_OK);
        if (trial % 4 != 0) mesh_add_rows(&m, trial % 4 != 1);
        const Neighbourhood mesh = mesh_nbhd(&m);
        Workspace ws;
        ASSERT_EQ(ws_alloc(&ws, N), 1);
        const std::vector<float> a = random_values(&r, N, trial % VALUES_MODES);
        const std::vector<float> b = random_values(&r, N, rng_below(&r, VALUES_MODES));
        expect_literal(&ws, a, b, &mesh, kE[rng_below(&r, 6)], kH[rng_below(&r, 7)], &r, "surface",
                       trial);
        ws_free(&ws);
    }
}

/* A random walk along the map's elements (x fastest), each step keeping
 * `keep` of the last and adding a uniform draw less `centre`: smooth-ish,
 * with large components; rounded to eighths, plateaus, where asked. */
std::vector<float> walk_map(Rng *r, int32_t n, double keep, double centre, bool plateaus)
{
    std::vector<float> map((size_t)n);
    double walk = 0.0;
    for (int32_t p = 0; p < n; ++p) {
        walk = keep * walk + (rng_unit(r) - centre);
        map[(size_t)p] = plateaus ? (float)(int)(walk * 8.0) / 8.0f : (float)walk;
    }
    return map;
}

/* Large components, deep trees and long pending lists: smooth-ish maps
 * (a random walk along x, rounded to make plateaus) on bigger grids, every
 * exponent pair, one Workspace for all of them; on the second grid the
 * maps drift up, to more entries than the sort takes in cache (2^18), so
 * the pass runs on the sort's large form too. */
TEST(MaxtreeLiteral, LargerSmoothGrids)
{
    struct Size {
        uint64_t seed;
        int32_t nx, ny, nz;
        double keep, centre;
        int reps;
        bool many; /* more entries than 2^18 */
    };
    const Size sizes[] = {{23, 40, 30, 20, 0.9, 0.5, 3, false},
                          {37, 90, 80, 50, 0.95, 0.45, 1, true}};
    for (const Size &z : sizes) {
        Rng r{z.seed};
        const int32_t n = z.nx * z.ny * z.nz;
        Neighbourhood g = grid_neighbourhood(z.nx, z.ny, z.nz);
        Workspace ws;
        ASSERT_EQ(ws_alloc(&ws, n), 1);
        for (int trial = 0; trial < 6; ++trial) {
            /* Trials 4 and 5 at 6- and 18-connectivity. */
            g.connectivity = trial == 4 ? 6 : trial == 5 ? 18 : 0;
            std::vector<float> maps[2];
            for (std::vector<float> &map : maps)
                map = walk_map(&r, n, z.keep, z.centre, trial % 2 != 0);
            if (z.many) {
                int32_t entries = 0;
                for (float v : maps[0]) entries += v > 0.0f;
                ASSERT_GT(entries, 1 << 18);
            }
            for (int k = 0; k < z.reps; ++k)
                expect_literal(&ws, maps[0], maps[1], &g, kE[rng_below(&r, 6)],
                               kH[2 + rng_below(&r, 5)], &r, "larger grid", trial);
        }
        ws_free(&ws);
    }
}

} // namespace
