#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "faces.h"
#include "helpers.h"
#include "reference.h"

namespace
{

struct AdjCase {
    const char *name;
    int32_t N;
    std::vector<Face> faces;
    int32_t result;
    std::vector<int32_t> offsets; /* expected on ADJ_OK */
    std::vector<int32_t> list;
};

const std::vector<int32_t> kOneFaceOff = {0, 2, 4, 6};
const std::vector<int32_t> kOneFaceList = {1, 2, 0, 2, 0, 1};

const AdjCase kCases[] = {
    {"single face", 3, {{1, 2, 3}}, ADJ_OK, kOneFaceOff, kOneFaceList},
    {"shared edge",
     4,
     {{1, 2, 3}, {2, 3, 4}},
     ADJ_OK,
     {0, 2, 5, 8, 10},
     {1, 2, 0, 2, 3, 0, 1, 3, 1, 2}},
    {"repeated face", 3, {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}, ADJ_OK, kOneFaceOff, kOneFaceList},
    {"reordered corners",
     3,
     {{3, 1, 2}, {2, 3, 1}, {3, 2, 1}, {2, 1, 3}},
     ADJ_OK,
     kOneFaceOff,
     kOneFaceList},
    {"self neighbour", 2, {{1, 1, 2}}, ADJ_OK, {0, 2, 3}, {0, 1, 0}},
    {"one vertex thrice", 1, {{1, 1, 1}}, ADJ_OK, {0, 1}, {0}},
    {"isolated last vertices", 5, {{1, 2, 3}}, ADJ_OK, {0, 2, 4, 6, 6, 6}, kOneFaceList},
    {"isolated middle vertex", 4, {{1, 3, 4}}, ADJ_OK, {0, 2, 2, 4, 6}, {2, 3, 0, 3, 0, 2}},
    {"no faces", 3, {}, ADJ_OK, {0, 0, 0, 0}, {}},
    {"no faces, no vertices", 0, {}, ADJ_OK, {0}, {}},
    {"vertex 0", 3, {{0, 1, 2}}, ADJ_BAD_VERTEX, {}, {}},
    {"negative vertex", 3, {{1, -1, 2}}, ADJ_BAD_VERTEX, {}, {}},
    {"vertex N+1", 3, {{1, 2, 4}}, ADJ_BAD_VERTEX, {}, {}},
    {"bad vertex in the last entry", 3, {{1, 2, 3}, {2, 3, 1}, {1, 2, 4}}, ADJ_BAD_VERTEX, {}, {}},
    {"uint32 2^31 seen as int32", 3, {{1, 2, INT32_MIN}}, ADJ_BAD_VERTEX, {}, {}},
    {"int32 max", 3, {{INT32_MAX, 1, 2}}, ADJ_BAD_VERTEX, {}, {}},
    {"no vertices, one face", 0, {{1, 1, 1}}, ADJ_BAD_VERTEX, {}, {}},
};

TEST(BuildAdjacency, LiteralCases)
{
    for (const AdjCase &c : kCases) {
        const std::vector<int32_t> faces = faces_column_major(c.faces);
        int32_t sentinel[1] = {0};
        int32_t *off = sentinel;
        int32_t *list = sentinel;
        const int32_t rc = build_adjacency(faces.data(), (int32_t)c.faces.size(), c.N, &off, &list);
        ASSERT_EQ(rc, c.result) << c.name;
        if (rc != ADJ_OK) {
            EXPECT_EQ(off, sentinel) << c.name << ": outputs must stay untouched";
            EXPECT_EQ(list, sentinel) << c.name;
            continue;
        }
        ASSERT_NE(off, sentinel) << c.name;
        EXPECT_EQ(std::vector<int32_t>(off, off + c.N + 1), c.offsets) << c.name;
        EXPECT_EQ(std::vector<int32_t>(list, list + off[c.N]), c.list) << c.name;
        free(off);
        if (list != sentinel) free(list);
    }
}

/* A vertex in very many faces has a segment of 2k entries: 200,000 copies
 * of one face (corners rotated, so the segments alternate values) must give
 * the lists of one copy, which a quadratic per-vertex sort never finishes. */
TEST(BuildAdjacency, ManyRepeatedFacesEqualOne)
{
    std::vector<Face> faces;
    const Face rotations[3] = {{1, 2, 3}, {2, 3, 1}, {3, 1, 2}};
    for (int32_t j = 0; j < 200000; ++j) faces.push_back(rotations[j % 3]);
    MeshAdj m;
    ASSERT_EQ(adjacency_from_faces(faces, 3, &m), ADJ_OK);
    EXPECT_EQ(m.offsets, kOneFaceOff);
    EXPECT_EQ(m.list, kOneFaceList);
}

/* A fan whose hub meets its rim vertices in descending order: a long
 * segment of distinct values arriving reversed. */
TEST(BuildAdjacency, LargeReversedFan)
{
    const int32_t rim = 60000;
    std::vector<Face> faces;
    for (int32_t k = rim; k >= 2; --k) faces.push_back(Face{1, k, k + 1});
    MeshAdj m;
    ASSERT_EQ(adjacency_from_faces(faces, rim + 1, &m), ADJ_OK);
    ASSERT_EQ(m.offsets[1], rim);
    for (int32_t i = 0; i < rim; ++i) ASSERT_EQ(m.list[(size_t)i], i + 1);
    EXPECT_EQ(m.offsets[2] - m.offsets[1], 2); /* vertex 1: hub and vertex 2 */
}

/* Rows hold a list of up to MESH_ROW - 1 neighbours after its count, zeros
 * after it; a longer list spills. */
TEST(MeshRows, CountsListsAndSpills)
{
    MeshAdj m;
    m.offsets = {0, 0, 1, 8, 16};
    for (int32_t k = 0; k < 16; ++k) m.list.push_back(k % 4);
    mesh_add_rows(&m);
    const std::vector<std::vector<int32_t>> want = {
        {0, 0, 0, 0, 0, 0, 0, 0},
        {1, 0, 0, 0, 0, 0, 0, 0},
        {7, 1, 2, 3, 0, 1, 2, 3},
        {MESH_ROW_SPILL, 0, 0, 0, 0, 0, 0, 0},
    };
    for (size_t v = 0; v < want.size(); ++v)
        EXPECT_EQ(std::vector<int32_t>(m.rows.begin() + (long)(MESH_ROW * v),
                                       m.rows.begin() + (long)(MESH_ROW * (v + 1))),
                  want[v])
            << "vertex " << v;
}

/* Whether b is in a's list. */
static bool listed(const MeshAdj &m, int32_t a, int32_t b)
{
    for (int32_t x = m.offsets[(size_t)a]; x < m.offsets[(size_t)a + 1]; ++x)
        if (m.list[(size_t)x] == b) return true;
    return false;
}

/* Ordered rows keep their entries; every link they record joins two
 * entries listed both ways, neither the vertex itself; and on a surface
 * every vertex inside it has its whole ring linked. Random face lists with
 * some list entries overwritten (one-way links, repeats, the vertex
 * itself) too. */
TEST(MeshRows, RingsLinkOnlyWhatTheListsLink)
{
    Rng r{41};
    for (int trial = 0; trial < 300; ++trial) {
        MeshAdj m;
        const int32_t w = 3 + rng_below(&r, 8), h = 3 + rng_below(&r, 8);
        int32_t N = w * h;
        if (trial % 2 == 0) {
            ASSERT_EQ(adjacency_from_faces(random_surface(&r, w, h), N, &m), ADJ_OK);
        } else {
            N = 1 + rng_below(&r, 60);
            ASSERT_EQ(adjacency_from_faces(random_faces(&r, N, rng_below(&r, 3 * N + 1)), N, &m),
                      ADJ_OK);
            for (size_t x = 0; x < m.list.size(); x += 3)
                m.list[x] = rng_below(&r, N); /* one-way links, repeats, itself */
        }
        mesh_add_rows(&m);
        const std::vector<int32_t> plain = m.rows;
        mesh_add_rows(&m, true);
        int32_t full_rings = 0;
        for (int32_t p = 0; p < N; ++p) {
            const int32_t *was = &plain[(size_t)MESH_ROW * (size_t)p];
            const int32_t *row = &m.rows[(size_t)MESH_ROW * (size_t)p];
            if (was[0] == MESH_ROW_SPILL) {
                EXPECT_EQ(std::vector<int32_t>(row, row + MESH_ROW),
                          std::vector<int32_t>(was, was + MESH_ROW));
                continue;
            }
            const int32_t k = row[0] & MESH_ROW_COUNT;
            ASSERT_EQ(k, was[0]);
            EXPECT_TRUE(std::is_permutation(row + 1, row + 1 + k, was + 1)) << "vertex " << p;
            const uint32_t links = (uint32_t)row[0] >> MESH_ROW_LINK_SHIFT;
            EXPECT_EQ(links >> (k > 1 ? k : 0), 0u) << "vertex " << p;
            for (int32_t j = 0; k > 1 && j < k; ++j) {
                if (!((links >> j) & 1u)) continue;
                const int32_t u = row[1 + j], v = row[1 + (j + 1) % k];
                EXPECT_TRUE(u != p && v != p && listed(m, u, v) && listed(m, v, u))
                    << "vertex " << p << " link " << j;
            }
            /* Inside a surface the neighbours form one cycle, each linked
             * to two others: the walk goes round it and closes it. */
            if (trial % 2 != 0 || k < 3) continue;
            bool cycle = true;
            for (int32_t i = 0; i < k; ++i) {
                int32_t partners = 0;
                for (int32_t j = 0; j < k; ++j)
                    partners += j != i && listed(m, row[1 + i], row[1 + j]) &&
                                listed(m, row[1 + j], row[1 + i]);
                cycle = cycle && partners == 2;
            }
            if (!cycle) continue;
            ++full_rings;
            EXPECT_EQ(links, (1u << k) - 1u) << "vertex " << p;
        }
        if (trial % 2 == 0) {
            EXPECT_GT(full_rings, 0);
        }
    }
}

/* Random face lists against the pairwise rule. */
TEST(BuildAdjacency, MatchesPairwiseRuleOnRandomFaces)
{
    Rng r{7};
    for (int trial = 0; trial < 300; ++trial) {
        const int32_t N = 1 + rng_below(&r, 40);
        const int32_t F = rng_below(&r, 3 * N);
        const std::vector<Face> faces = random_faces(&r, N, F);
        MeshAdj m;
        ASSERT_EQ(adjacency_from_faces(faces, N, &m), ADJ_OK);
        const std::vector<std::vector<int32_t>> links = reference_mesh_links(faces, N);
        ASSERT_EQ(m.offsets[0], 0);
        for (int32_t v = 0; v < N; ++v) {
            const std::vector<int32_t> got(m.list.begin() + m.offsets[(size_t)v],
                                           m.list.begin() + m.offsets[(size_t)v + 1]);
            ASSERT_EQ(got, links[(size_t)v]) << "trial " << trial << " vertex " << v;
        }
    }
}

/* One row of vertex numbers of class cls through the face import: the
 * converted entries, or empty with the result in *rc. */
template <typename T> std::vector<int32_t> imported(int32_t cls, std::vector<T> v, int32_t *rc)
{
    while (v.size() % 3 != 0) v.push_back(v.back());
    int32_t *out = nullptr;
    int32_t F = -1;
    *rc = faces_to_i32(cls, v.data(), v.size() / 3, &out, &F);
    if (*rc != FACES_OK) return {};
    EXPECT_EQ((size_t)F, v.size() / 3);
    std::vector<int32_t> got(out, out + v.size());
    free(out);
    return got;
}

/* Each class's rule: floating values truncate toward zero and those with
 * no int32 value (NaN, infinities, out of range) become the invalid vertex;
 * integers widen, uint32 keeping its bit pattern. */
TEST(FaceImport, RulePerClass)
{
    int32_t rc;
    const double big = 4294967296.0;
    EXPECT_EQ(imported<double>(FACE_DOUBLE, {2.9, 0.5, -2.5, NAN, INFINITY, big}, &rc),
              (std::vector<int32_t>{2, 0, -2, 0, 0, 0}));
    EXPECT_EQ(imported<double>(FACE_DOUBLE, {2147483647.9, -2147483648.9, 2147483648.0}, &rc),
              (std::vector<int32_t>{INT32_MAX, INT32_MIN, FACE_INVALID_VERTEX}));
    EXPECT_EQ(imported<float>(FACE_SINGLE, {2.9f, -0.5f, NAN, -INFINITY, 3e9f, 7.0f}, &rc),
              (std::vector<int32_t>{2, 0, 0, 0, 0, 7}));
    EXPECT_EQ(imported<int16_t>(FACE_INT16, {-1, INT16_MAX, INT16_MIN}, &rc),
              (std::vector<int32_t>{-1, INT16_MAX, INT16_MIN}));
    EXPECT_EQ(imported<uint16_t>(FACE_UINT16, {1, UINT16_MAX, 0}, &rc),
              (std::vector<int32_t>{1, UINT16_MAX, 0}));
    EXPECT_EQ(imported<int32_t>(FACE_INT32, {INT32_MIN, -1, INT32_MAX}, &rc),
              (std::vector<int32_t>{INT32_MIN, -1, INT32_MAX}));
    EXPECT_EQ(imported<uint32_t>(FACE_UINT32, {0x80000000u, UINT32_MAX, 5}, &rc),
              (std::vector<int32_t>{INT32_MIN, -1, 5}));
    EXPECT_TRUE(imported<int32_t>(FACE_OTHER, {1, 2, 3}, &rc).empty());
    EXPECT_EQ(rc, FACES_BAD_CLASS);
}

/* No rows give no array; more rows than the offsets can count are refused
 * before anything is read or obtained. */
TEST(FaceImport, RowLimits)
{
    int32_t sentinel = 0;
    int32_t *out = &sentinel;
    int32_t F = -1;
    EXPECT_EQ(faces_to_i32(FACE_INT32, nullptr, 0, &out, &F), FACES_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(F, 0);
    out = &sentinel;
    EXPECT_EQ(faces_to_i32(FACE_DOUBLE, nullptr, (uint64_t)MAX_FACES + 1, &out, &F),
              FACES_TOO_MANY);
    EXPECT_EQ(out, &sentinel);
}

/* The mesh from an int32 face array: its lists and rows, or the vertex
 * failure holding nothing. */
TEST(FaceImport, MeshFromFaceArray)
{
    const std::vector<int32_t> one = faces_column_major({{1, 2, 3}});
    Neighbourhood nb;
    memset(&nb, 0, sizeof nb);
    EXPECT_EQ(mesh_from_face_array(one.data(), 1, 2, &nb), FACES_BAD_VERTEX);
    EXPECT_EQ(nb.is_mesh, 0);
    EXPECT_EQ(nb.adj_offsets, nullptr);
    ASSERT_EQ(mesh_from_face_array(one.data(), 1, 3, &nb), FACES_OK);
    EXPECT_EQ(nb.is_mesh, 1);
    EXPECT_EQ(std::vector<int32_t>(nb.adj_offsets, nb.adj_offsets + 4), kOneFaceOff);
    EXPECT_EQ(std::vector<int32_t>(nb.adj_list, nb.adj_list + 6), kOneFaceList);
    ASSERT_NE(nb.mesh_rows, nullptr);
    EXPECT_EQ(nb.mesh_rows[MESH_ROW], 2);
    free_mesh(&nb);
    EXPECT_EQ(nb.mesh_rows, nullptr);
}

} // namespace
