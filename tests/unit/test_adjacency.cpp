#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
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

/* ---- the face reader ---- */

/* A face list of any class, given face by face (three numbers a face), in
 * whichever of reals, ints or uints suits the class; want holds what each
 * number reads as, in the same order. */
struct ReadCase {
    const char *name;
    int32_t cls;
    int32_t base;
    std::vector<double> reals;
    std::vector<int64_t> ints;
    std::vector<uint64_t> uints;
    std::vector<int32_t> want;
};

const int32_t BAD = FACE_INVALID_VERTEX;
const double TWO31 = 2147483648.0;

const ReadCase kReadCases[] = {
    {"double, 1-based: truncated, below 1 none",
     FACE_DOUBLE,
     1,
     {2.9, 0.5, -2.5, 1.0, 3.0, 7.99},
     {},
     {},
     {2, BAD, BAD, 1, 3, 7}},
    {"double, 1-based: NaN, infinities, the int32 edge",
     FACE_DOUBLE,
     1,
     {NAN, INFINITY, -INFINITY, TWO31 - 0.1, TWO31, -TWO31},
     {},
     {},
     {BAD, BAD, BAD, INT32_MAX, BAD, BAD}},
    {"double, 0-based: shifted, then truncated",
     FACE_DOUBLE,
     0,
     {1.9, -0.5, -0.0, -1.0, TWO31 - 1.5, TWO31 - 1.0},
     {},
     {},
     {2, BAD, 1, BAD, INT32_MAX, BAD}},
    {"single, both bases", FACE_SINGLE, 1, {2.9, NAN, 3e9}, {}, {}, {2, BAD, BAD}},
    {"single, 0-based", FACE_SINGLE, 0, {0.0, 6.5, -1.0}, {}, {}, {1, 7, BAD}},
    {"int8, 0-based", FACE_INT8, 0, {}, {-1, 0, 127, -128, 5, 6}, {}, {BAD, 1, 128, BAD, 6, 7}},
    {"uint8, 0-based", FACE_UINT8, 0, {}, {}, {0, 255, 7}, {1, 256, 8}},
    {"int16, 1-based", FACE_INT16, 1, {}, {-1, INT16_MAX, INT16_MIN}, {}, {BAD, INT16_MAX, BAD}},
    {"uint16, 1-based", FACE_UINT16, 1, {}, {}, {1, UINT16_MAX, 0}, {1, UINT16_MAX, BAD}},
    {"int32, 1-based", FACE_INT32, 1, {}, {INT32_MIN, -1, INT32_MAX}, {}, {BAD, BAD, INT32_MAX}},
    {"int32, 0-based: the last number has no successor",
     FACE_INT32,
     0,
     {},
     {INT32_MAX, INT32_MAX - 1, -1},
     {},
     {BAD, INT32_MAX, BAD}},
    {"uint32, 1-based: 2^31 and above none",
     FACE_UINT32,
     1,
     {},
     {},
     {0x80000000u, UINT32_MAX, 5},
     {BAD, BAD, 5}},
    {"int64 beyond int32, 1-based: no wrap-around",
     FACE_INT64,
     1,
     {},
     {4294967297LL, 2147483648LL, INT64_MAX, INT64_MIN, -4294967295LL, 2147483647LL},
     {},
     {BAD, BAD, BAD, BAD, BAD, INT32_MAX}},
    {"int64, 0-based", FACE_INT64, 0, {}, {2147483646LL, 2147483647LL, 0}, {}, {INT32_MAX, BAD, 1}},
    {"uint64, 0-based", FACE_UINT64, 0, {}, {}, {1ULL << 63, 1ULL << 32, 0}, {BAD, BAD, 1}},
    {"uint64, 1-based", FACE_UINT64, 1, {}, {}, {UINT64_MAX, 4294967297ULL, 3}, {BAD, BAD, 3}},
};

/* Number i of a case in its class's bytes. */
void put_number(const ReadCase &c, size_t i, unsigned char *dst)
{
    switch (c.cls) {
#define PUT(CLS, T, SRC)                                                                           \
    case CLS: {                                                                                    \
        const T v = (T)c.SRC[i];                                                                   \
        memcpy(dst, &v, sizeof v);                                                                 \
        break;                                                                                     \
    }
        PUT(FACE_DOUBLE, double, reals)
        PUT(FACE_SINGLE, float, reals)
        PUT(FACE_INT8, int8_t, ints)
        PUT(FACE_UINT8, uint8_t, uints)
        PUT(FACE_INT16, int16_t, ints)
        PUT(FACE_UINT16, uint16_t, uints)
        PUT(FACE_INT32, int32_t, ints)
        PUT(FACE_UINT32, uint32_t, uints)
        PUT(FACE_INT64, int64_t, ints)
        PUT(FACE_UINT64, uint64_t, uints)
#undef PUT
    default: break;
    }
}

size_t case_count(const ReadCase &c) { return c.reals.size() + c.ints.size() + c.uints.size(); }

/* The layouts a host may hand over. */
enum Layout { COLUMN_MAJOR, ROW_MAJOR, REVERSED_AND_SPACED };
const char *const kLayoutNames[] = {"column-major", "row-major",
                                    "reversed rows, spaced, unaligned"};

/* The case's numbers laid out in buf as `layout` says, and the FaceList
 * that describes them. */
FaceList lay_out(const ReadCase &c, Layout layout, std::vector<unsigned char> *buf)
{
    const int64_t b = face_class_bytes(c.cls);
    const int64_t F = (int64_t)case_count(c) / 3;
    FaceList f = column_major_faces(c.cls, nullptr, (uint64_t)F, c.base);
    /* A place for number (j, k) and the strides that reach it. */
    int64_t first = 0;
    if (layout == COLUMN_MAJOR) {
        buf->assign((size_t)(3 * F * b), 0);
    } else if (layout == ROW_MAJOR) {
        buf->assign((size_t)(3 * F * b), 0);
        f.row_stride = 3 * b;
        f.corner_stride = b;
    } else {
        /* Face j at the place of face F - 1 - j, every number two places
         * apart, one byte in: negative row strides and no alignment. */
        buf->assign((size_t)(6 * F * b + 1), 0);
        f.row_stride = -6 * b;
        f.corner_stride = 2 * b;
        first = 1 + (F - 1) * 6 * b;
    }
    for (int64_t j = 0; j < F; ++j)
        for (int64_t k = 0; k < 3; ++k)
            put_number(c, (size_t)(3 * j + k),
                       buf->data() + first + j * f.row_stride + k * f.corner_stride);
    f.data = buf->data() + first;
    return f;
}

/* Every class, both bases, every layout: the number each reads as. */
TEST(FaceReader, RulePerClassBaseAndLayout)
{
    for (const ReadCase &c : kReadCases)
        for (Layout layout : {COLUMN_MAJOR, ROW_MAJOR, REVERSED_AND_SPACED}) {
            SCOPED_TRACE(std::string(c.name) + ", " + kLayoutNames[layout]);
            std::vector<unsigned char> buf;
            const FaceList f = lay_out(c, layout, &buf);
            int32_t *out = nullptr;
            int32_t F = -1;
            ASSERT_EQ(read_faces(&f, &out, &F), FACES_OK);
            ASSERT_EQ((size_t)F * 3, c.want.size());
            std::vector<int32_t> got;
            for (int32_t j = 0; j < F; ++j)
                for (int32_t k = 0; k < 3; ++k) got.push_back(out[(size_t)k * F + j]);
            free(out);
            EXPECT_EQ(got, c.want);
        }
}

/* No rows give no array and read nothing; more rows than the offsets can
 * count are refused before anything is read or obtained; a class no host
 * offers is refused with rows or without. */
TEST(FaceReader, RowsAndClassesRefused)
{
    int32_t sentinel = 0;
    struct {
        const char *name;
        int32_t cls;
        uint64_t rows;
        int32_t result;
    } cases[] = {
        {"no rows", FACE_INT64, 0, FACES_OK},
        {"too many rows", FACE_DOUBLE, (uint64_t)MAX_FACES + 1, FACES_TOO_MANY},
        {"other class", FACE_OTHER, 1, FACES_BAD_CLASS},
        {"other class, no rows", FACE_OTHER, 0, FACES_BAD_CLASS},
    };
    const int32_t one_face[3] = {1, 2, 3};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const FaceList f = column_major_faces(c.cls, c.rows == 1 ? one_face : nullptr, c.rows, 1);
        int32_t *out = &sentinel;
        int32_t F = -1;
        ASSERT_EQ(read_faces(&f, &out, &F), c.result);
        if (c.result == FACES_OK) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(F, 0);
        } else {
            EXPECT_EQ(out, &sentinel);
            EXPECT_EQ(F, -1);
        }
    }
}

/* The mesh from a face list: its lists and rows, the same from 0-based
 * int64 numbers as from 1-based int32 ones, or the vertex failure holding
 * nothing. */
TEST(FaceReader, MeshFromFaces)
{
    const int32_t one[3] = {1, 2, 3};
    const int64_t zero_based[3] = {0, 1, 2};
    Neighbourhood nb;
    memset(&nb, 0, sizeof nb);
    const FaceList f1 = column_major_faces(FACE_INT32, one, 1, 1);
    EXPECT_EQ(mesh_from_faces(&f1, 2, &nb), FACES_BAD_VERTEX);
    EXPECT_EQ(nb.is_mesh, 0);
    EXPECT_EQ(nb.adj_offsets, nullptr);
    const FaceList f0 = column_major_faces(FACE_INT64, zero_based, 1, 0);
    for (const FaceList *f : {&f1, &f0}) {
        ASSERT_EQ(mesh_from_faces(f, 3, &nb), FACES_OK);
        EXPECT_EQ(nb.is_mesh, 1);
        EXPECT_EQ(std::vector<int32_t>(nb.adj_offsets, nb.adj_offsets + 4), kOneFaceOff);
        EXPECT_EQ(std::vector<int32_t>(nb.adj_list, nb.adj_list + 6), kOneFaceList);
        ASSERT_NE(nb.mesh_rows, nullptr);
        EXPECT_EQ(nb.mesh_rows[MESH_ROW], 2);
        free_mesh(&nb);
        EXPECT_EQ(nb.mesh_rows, nullptr);
    }
    EXPECT_STREQ(faces_message(FACES_BAD_VERTEX), "faces name a vertex that is not in the data.");
    EXPECT_STREQ(faces_message(FACES_TOO_MANY), "faces must have at most 357913941 rows.");
    EXPECT_EQ(faces_message(FACES_BAD_CLASS), nullptr);
}

/* ---- the graph reader ---- */

struct GraphCase {
    const char *name;
    int32_t N;
    std::vector<int64_t> indptr;
    std::vector<int64_t> indices;
    int32_t result;
    std::vector<int32_t> offsets; /* expected on GRAPH_OK */
    std::vector<int32_t> list;
};

const GraphCase kGraphCases[] = {
    {"sorted, repeats removed",
     3,
     {0, 3, 5, 8},
     {2, 1, 1, 2, 0, 1, 0, 0},
     GRAPH_OK,
     kOneFaceOff,
     kOneFaceList},
    {"diagonal dropped", 2, {0, 2, 5}, {0, 1, 1, 0, 1}, GRAPH_OK, {0, 1, 2}, {1, 0}},
    {"only the diagonal", 2, {0, 1, 2}, {0, 1}, GRAPH_OK, {0, 0, 0}, {}},
    {"an isolated element", 3, {0, 0, 1, 2}, {2, 1}, GRAPH_OK, {0, 0, 1, 2}, {2, 1}},
    {"no elements", 0, {0}, {}, GRAPH_OK, {0}, {}},
    {"asymmetric", 3, {0, 1, 1, 1}, {1}, GRAPH_ASYMMETRIC, {}, {}},
    {"asymmetric once repeats go", 2, {0, 2, 2}, {1, 1}, GRAPH_ASYMMETRIC, {}, {}},
    {"indptr not from 0", 1, {1, 1}, {0}, GRAPH_MALFORMED, {}, {}},
    {"indptr decreasing", 2, {0, 2, 1}, {1, 0}, GRAPH_MALFORMED, {}, {}},
    {"indptr beyond the indices", 2, {0, 1, 3}, {1, 0}, GRAPH_MALFORMED, {}, {}},
    {"negative index", 2, {0, 1, 2}, {-1, 0}, GRAPH_MALFORMED, {}, {}},
    {"index N", 2, {0, 1, 2}, {2, 0}, GRAPH_MALFORMED, {}, {}},
};

TEST(GraphReader, LiteralCases)
{
    for (const GraphCase &c : kGraphCases) {
        SCOPED_TRACE(c.name);
        /* exactly the arrays' sizes, so a read beyond them shows under the
         * sanitizers */
        const GraphLists g = {c.indptr.data(), c.indices.empty() ? nullptr : c.indices.data(),
                              (int64_t)c.indices.size(), c.N};
        int32_t sentinel[1] = {0};
        int32_t *off = sentinel;
        int32_t *list = sentinel;
        ASSERT_EQ(graph_adjacency(&g, &off, &list), c.result);
        if (c.result != GRAPH_OK) {
            EXPECT_EQ(off, sentinel);
            EXPECT_EQ(list, sentinel);
            continue;
        }
        EXPECT_EQ(std::vector<int32_t>(off, off + c.N + 1), c.offsets);
        EXPECT_EQ(std::vector<int32_t>(list, list + off[c.N]), c.list);
        free(off);
        free(list);
    }
}

/* Pointers and counts are checked before any index is read: a count
 * beyond int32 is refused without touching the one index there is, and
 * missing arrays are malformed. */
TEST(GraphReader, CountsCheckedBeforeIndices)
{
    const int64_t huge[2] = {0, (int64_t)INT32_MAX + 1};
    const int64_t one_index[1] = {0};
    const int64_t two[3] = {0, 1, 2};
    struct {
        const char *name;
        GraphLists g;
        int32_t result;
    } cases[] = {
        {"more than int32 entries", {huge, one_index, (int64_t)INT32_MAX + 1, 1}, GRAPH_TOO_MANY},
        {"no indptr", {nullptr, one_index, 1, 1}, GRAPH_MALFORMED},
        {"no indices with entries", {two, nullptr, 2, 2}, GRAPH_MALFORMED},
        {"negative N", {two, one_index, 1, -1}, GRAPH_MALFORMED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Neighbourhood nb;
        memset(&nb, 0, sizeof nb);
        EXPECT_EQ(mesh_from_graph(&c.g, &nb), c.result);
        EXPECT_EQ(nb.adj_offsets, nullptr);
    }
    EXPECT_STREQ(graph_message(GRAPH_ASYMMETRIC), "The adjacency matrix must be symmetric.");
}

/* The graph of a face list's edges, given as every corner pair in any
 * order with repeats, is the face list's mesh without its self-entries. */
TEST(GraphReader, EdgesOfRandomFacesGiveTheirMesh)
{
    Rng r{11};
    for (int trial = 0; trial < 100; ++trial) {
        const int32_t N = 1 + rng_below(&r, 30);
        const std::vector<Face> faces = random_faces(&r, N, rng_below(&r, 3 * N));
        std::vector<std::vector<int64_t>> rows((size_t)N);
        for (const Face &f : faces)
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                    if (a != b) rows[(size_t)f[a] - 1].push_back(f[b] - 1);
        std::vector<int64_t> indptr{0}, indices;
        for (std::vector<int64_t> &row : rows) {
            for (size_t i = row.size(); i > 1; --i)
                std::swap(row[i - 1], row[(size_t)rng_below(&r, (int32_t)i)]);
            indices.insert(indices.end(), row.begin(), row.end());
            indptr.push_back((int64_t)indices.size());
        }
        const GraphLists g = {indptr.data(), indices.data(), (int64_t)indices.size(), N};
        Neighbourhood nb;
        memset(&nb, 0, sizeof nb);
        ASSERT_EQ(mesh_from_graph(&g, &nb), GRAPH_OK);
        const std::vector<std::vector<int32_t>> links = reference_mesh_links(faces, N);
        for (int32_t v = 0; v < N; ++v) {
            std::vector<int32_t> want = links[(size_t)v];
            want.erase(std::remove(want.begin(), want.end(), v), want.end());
            ASSERT_EQ(std::vector<int32_t>(nb.adj_list + nb.adj_offsets[v],
                                           nb.adj_list + nb.adj_offsets[v + 1]),
                      want)
                << "trial " << trial << " vertex " << v;
        }
        free_mesh(&nb);
    }
}

} // namespace
