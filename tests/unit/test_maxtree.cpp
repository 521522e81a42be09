#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <limits>
#include <vector>

#include "engine.h"
#include "helpers.h"

namespace
{

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

/* A Workspace that frees itself at the end of a test. */
struct WsFixture : ::testing::Test {
    Workspace ws;
    void alloc(int32_t n) { ASSERT_EQ(ws_alloc(&ws, n), 1); }
    void SetUp() override { memset(&ws, 0, sizeof ws); }
    void TearDown() override { ws_free(&ws); }
};

const std::vector<float> kWorked = {1, 3, 2, 3, 1};
const std::vector<float> kWorkedResult = {2.5f, 9.5f, 7.0f, 9.5f, 2.5f};

std::vector<float> negated(const std::vector<float> &v)
{
    std::vector<float> n(v.size());
    negate_map(v.data(), n.data(), (int32_t)v.size());
    return n;
}

typedef WsFixture MaxtreePass;

TEST_F(MaxtreePass, WorkedExample)
{
    alloc(5);
    const Neighbourhood g = grid_neighbourhood(5, 1, 1);
    std::vector<float> out(5, 0.0f);
    maxtree_pass(&ws, kWorked.data(), out.data(), &g, 1.0, 1.0, 1.0);
    EXPECT_EQ(out, kWorkedResult);

    std::vector<float> neg_out(5, 0.0f);
    maxtree_pass(&ws, kWorked.data(), neg_out.data(), &g, 1.0, 1.0, -1.0);
    EXPECT_EQ(neg_out, (std::vector<float>{-2.5f, -9.5f, -7.0f, -9.5f, -2.5f}));

    /* As the single-map module does it: the negative map, sign-flipped. */
    const std::vector<float> flipped = negated(negated(kWorked));
    const std::vector<float> minus = negated(kWorked);
    std::vector<float> both(5, 0.0f);
    maxtree_pass(&ws, minus.data(), both.data(), &g, 1.0, 1.0, 1.0);
    EXPECT_EQ(both, std::vector<float>(5, 0.0f));
    maxtree_pass(&ws, flipped.data(), both.data(), &g, 1.0, 1.0, -1.0);
    EXPECT_EQ(both, (std::vector<float>{-2.5f, -9.5f, -7.0f, -9.5f, -2.5f}));
}

/* Values that do not enter leave their out element exactly as given. */
TEST_F(MaxtreePass, NonPositiveValuesNeverEnter)
{
    const std::vector<float> values = {kNaN, 0.0f, -0.0f, -2.0f, -kInf, 2.0f, 0.0f, -kNaN};
    const std::vector<float> init = {7.25f, -1.5f, kNaN, -0.0f, 3.0f, 0.5f, 1e30f, -kInf};
    alloc((int32_t)values.size());
    const Neighbourhood g = grid_neighbourhood((int32_t)values.size(), 1, 1);
    std::vector<float> out = init;
    maxtree_pass(&ws, values.data(), out.data(), &g, 0.5, 2.0, 1.0);
    for (size_t i = 0; i < values.size(); ++i) {
        if (i == 5) continue;
        EXPECT_EQ(float_bits(out[i]), float_bits(init[i])) << "element " << i;
    }
    EXPECT_EQ(out[5], 0.5f + (float)(8.0 / 3.0));
}

TEST_F(MaxtreePass, InfinityEntersAsHighestLevel)
{
    alloc(4);
    const Neighbourhood g = grid_neighbourhood(4, 1, 1);
    const std::vector<float> values = {1.0f, kInf, 1.0f, kInf};
    std::vector<float> out(4, 0.0f);
    maxtree_pass(&ws, values.data(), out.data(), &g, 1.0, 1.0, 1.0);
    EXPECT_EQ(out[0], 2.0f); /* area 4 over (0, 1], H = 1: 4 * 1 / 2 */
    EXPECT_EQ(out[2], 2.0f);
    EXPECT_EQ(out[1], kInf);
    EXPECT_EQ(out[3], kInf);
    std::vector<float> neg(4, 0.0f);
    maxtree_pass(&ws, values.data(), neg.data(), &g, 1.0, 1.0, -1.0);
    EXPECT_EQ(neg[1], -kInf);
    EXPECT_EQ(neg[0], -2.0f);
}

/* An element with no neighbour above zero gains v^(H+1)/(H+1), whatever
 * makes it isolated: zeros around it, an empty mesh run, a negative grid
 * size. */
TEST(MaxtreePassIsolated, SingleElement)
{
    struct Case {
        float v;
        double E, H;
    };
    const Case cases[] = {{2.0f, 0.5, 2.0},   {3.0f, 1.0, 1.0},  {0.75f, 2.0 / 3.0, 2.0},
                          {1e-20f, 0.5, 0.0}, {1e20f, 1.0, 0.5}, {5.0f, 3.0, 4.0}};
    MeshAdj empty_runs;
    empty_runs.offsets.assign(6, 0);
    empty_runs.list.reserve(1);
    const Neighbourhood geometries[] = {grid_neighbourhood(5, 1, 1), grid_neighbourhood(1, 5, 1),
                                        mesh_nbhd(&empty_runs), grid_neighbourhood(-1, -5, 1)};
    for (const Case &c : cases) {
        const float expected = (float)(pow((double)c.v, c.H + 1.0) / (c.H + 1.0));
        for (const Neighbourhood &g : geometries) {
            /* Element 2 alone (the others are zero) or every other element
             * (isolated only where there are no links). */
            const std::vector<float> values = {0.0f, 0.0f, c.v, 0.0f, 0.0f};
            const std::vector<float> out =
                engine_pass(values, &g, c.E, c.H, 1.0, std::vector<float>(5, 0.0f));
            EXPECT_EQ(out[2], expected) << c.v << " " << c.E << " " << c.H;
            EXPECT_EQ(out[1], 0.0f);
        }
        const std::vector<float> all(5, c.v);
        for (size_t gi = 2; gi < 4; ++gi) {
            const std::vector<float> out =
                engine_pass(all, &geometries[gi], c.E, c.H, -1.0, std::vector<float>(5, 0.0f));
            for (float x : out) EXPECT_EQ(x, -expected) << "geometry " << gi;
        }
    }
}

TEST(MaxtreePassExponents, HeightMinusOneGivesNaN)
{
    const Neighbourhood g = grid_neighbourhood(3, 2, 1);
    const std::vector<float> values = {1.0f, 0.0f, 2.0f, -1.0f, 2.0f, kInf};
    const std::vector<float> out =
        engine_pass(values, &g, 0.5, -1.0, 1.0, std::vector<float>(6, 0.0f));
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] > 0.0f)
            EXPECT_TRUE(isnan(out[i])) << i;
        else
            EXPECT_EQ(float_bits(out[i]), 0u) << i;
    }
}

/* A connected plateau is one node, area = its size; equal values that do
 * not touch are a node each. 26-connectivity joins diagonals. */
TEST(MaxtreePassPlateaus, ConnectedAndUnconnected)
{
    struct Case {
        const char *name;
        int32_t nx, ny, nz;
        std::vector<float> values;
        std::vector<float> expected; /* E = 1, H = 1: area * h^2 / 2 */
    };
    const Case cases[] = {
        {"connected row", 5, 1, 1, {0, 2, 2, 2, 0}, {0, 6, 6, 6, 0}},
        {"unconnected row", 5, 1, 1, {2, 0, 2, 0, 2}, {2, 0, 2, 0, 2}},
        {"diagonal in a plane", 3, 3, 1, {2, 0, 0, 0, 2, 0, 0, 0, 2}, {6, 0, 0, 0, 6, 0, 0, 0, 6}},
        {"diagonal across planes", 2, 2, 2, {2, 0, 0, 0, 0, 0, 0, 2}, {4, 0, 0, 0, 0, 0, 0, 4}},
        {"two plateaus joined lower", 5, 1, 1, {2, 2, 1, 2, 2}, {5.5, 5.5, 2.5, 5.5, 5.5}},
        {"plateau on a plateau", 4, 1, 1, {1, 2, 2, 1}, {2, 5, 5, 2}},
    };
    for (const Case &c : cases) {
        Workspace ws;
        ASSERT_EQ(ws_alloc(&ws, (int32_t)c.values.size()), 1);
        const Neighbourhood g = grid_neighbourhood(c.nx, c.ny, c.nz);
        std::vector<float> out(c.values.size(), 0.0f);
        maxtree_pass(&ws, c.values.data(), out.data(), &g, 1.0, 1.0, 1.0);
        EXPECT_EQ(out, c.expected) << c.name;
        ws_free(&ws);
    }
}

/* Nothing to do: out stays as it was, also after a pass that did work. */
TEST_F(MaxtreePass, NothingAboveZeroChangesNothing)
{
    alloc(6);
    const Neighbourhood g = grid_neighbourhood(3, 2, 1);
    const std::vector<float> earlier = {1, 3, 2, 3, 1, 0};
    std::vector<float> out(6, 0.0f);
    maxtree_pass(&ws, earlier.data(), out.data(), &g, 1.0, 1.0, 1.0);
    const std::vector<float> values = {0.0f, -0.0f, kNaN, -1.0f, -kInf, 0.0f};
    const std::vector<float> init = {1.0f, -2.0f, kNaN, 4.0f, 0.0f, -0.0f};
    out = init;
    maxtree_pass(&ws, values.data(), out.data(), &g, 1.0, 1.0, 1.0);
    EXPECT_EQ(first_bit_difference(out, init), -1);
}

TEST(MaxtreeWorkspace, EmptyWorkspaceIsUsable)
{
    Workspace ws;
    memset(&ws, 0xAB, sizeof ws);
    ASSERT_EQ(ws_alloc(&ws, 0), 1);
    EXPECT_EQ(ws.n_elements, 0);
    const Neighbourhood g = grid_neighbourhood(1, 1, 1);
    float out = 3.0f;
    const float value = 5.0f;
    maxtree_pass(&ws, &value, &out, &g, 1.0, 1.0, 1.0);
    EXPECT_EQ(out, 3.0f);
    ws_free(&ws);
}

TEST(MaxtreeWorkspace, FreeZeroFillsTheRecord)
{
    Workspace zero;
    memset(&zero, 0, sizeof zero);
    const int32_t sizes[] = {0, 1, 1000};
    for (int32_t n : sizes) {
        Workspace ws;
        ASSERT_EQ(ws_alloc(&ws, n), 1);
        if (n > 0) {
            EXPECT_NE(ws.neg_values, nullptr);
        }
        ws_free(&ws);
        EXPECT_EQ(memcmp(&ws, &zero, sizeof ws), 0) << n;
        ws_free(&ws); /* a zeroed record frees nothing */
        EXPECT_EQ(memcmp(&ws, &zero, sizeof ws), 0) << n;
    }
}

/* One Workspace through many passes (different maps, a map then its
 * sign-flipped copy, a map with nothing above zero) gives what fresh
 * Workspaces give, bit for bit. */
TEST_F(MaxtreePass, ReusedWorkspaceEqualsFresh)
{
    const int32_t nx = 9, ny = 7, nz = 5, n = nx * ny * nz;
    alloc(n);
    const Neighbourhood g = grid_neighbourhood(nx, ny, nz);
    Rng r{99};
    for (int round = 0; round < 12; ++round) {
        std::vector<float> map((size_t)n);
        for (float &v : map) v = round % 4 == 3 ? -1.0f : (float)(rng_below(&r, 9) - 4) * 0.5f;
        const std::vector<float> flipped = negated(map);
        const std::vector<float> *maps[2] = {&map, &flipped};
        for (int s = 0; s < 2; ++s) {
            const double sign = s == 0 ? 1.0 : -1.0;
            std::vector<float> out((size_t)n, 0.25f);
            maxtree_pass(&ws, maps[s]->data(), out.data(), &g, 2.0 / 3.0, 2.0, sign);
            const std::vector<float> fresh = engine_pass(*maps[s], &g, 2.0 / 3.0, 2.0, sign,
                                                         std::vector<float>((size_t)n, 0.25f));
            ASSERT_EQ(first_bit_difference(out, fresh), -1) << "round " << round << " sign " << s;
        }
    }
}

/* The Workspace remembers area powers between passes: a pass with another
 * exponent, or with a larger tree than any before, must still give what a
 * fresh Workspace gives. The exponents alternate between ones with and
 * without a shortcut, and include a NaN. */
TEST_F(MaxtreePass, ReusedWorkspaceAcrossExponents)
{
    const int32_t nx = 8, ny = 7, nz = 6, n = nx * ny * nz;
    alloc(n);
    const Neighbourhood g = grid_neighbourhood(nx, ny, nz);
    Rng r{31};
    const double exponents[] = {2.0 / 3.0, 0.7, 0.5, 0.7, std::nan(""), 2.0 / 3.0, 1.0, 0.7};
    int32_t round = 0;
    for (double E : exponents) {
        /* More of the map enters round by round, so the trees grow. */
        const double above = 0.1 + 0.1 * round++;
        std::vector<float> map((size_t)n);
        for (float &v : map) v = (float)(rng_unit(&r) - (1.0 - above));
        std::vector<float> out((size_t)n, 0.0f);
        maxtree_pass(&ws, map.data(), out.data(), &g, E, 2.0, 1.0);
        const std::vector<float> fresh =
            engine_pass(map, &g, E, 2.0, 1.0, std::vector<float>((size_t)n, 0.0f));
        ASSERT_EQ(first_bit_difference(out, fresh), -1) << "E " << E << " round " << round;
    }
}

/* Two runs of the engine on the same input give the same bits. */
TEST(MaxtreeDeterminism, TwoRunsBitIdentical)
{
    const int32_t nx = 31, ny = 29, nz = 23, n = nx * ny * nz;
    const Neighbourhood g = grid_neighbourhood(nx, ny, nz);
    Rng r{2024};
    std::vector<float> map((size_t)n);
    for (float &v : map) v = (float)(rng_unit(&r) * 6.0 - 3.0);
    const std::vector<float> a = engine_both(map, &g, 0.5, 2.0);
    const std::vector<float> b = engine_both(map, &g, 0.5, 2.0);
    ASSERT_EQ(a.size(), (size_t)n);
    EXPECT_EQ(first_bit_difference(a, b), -1);
}

} // namespace
