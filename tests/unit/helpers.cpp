/*
 * Supplies tests with repeatable random numbers and triangle meshes, turns face lists into
 * adjacency, runs the max-tree engine on a map and compares float results bit for bit. Random
 * values come from the caller's Rng, so the same starting state and the same order of calls give
 * the same data. A mesh goes from faces to a MeshAdj, then optionally gets its row table, and is
 * lent to the engine as a Neighbourhood.
 */
#include "helpers.h"

#include <stdlib.h>
#include <string.h>

uint64_t rng_next(Rng *r)
{
    uint64_t z = (r->state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// n must be positive: zero would divide by zero.
int32_t rng_below(Rng *r, int32_t n) { return (int32_t)(rng_next(r) % (uint64_t)n); }

// Keeps the top 53 bits, which a double holds exactly, and scales by 2^-53, so the result is at
// least 0 and below 1.
double rng_unit(Rng *r) { return (double)(rng_next(r) >> 11) * (1.0 / 9007199254740992.0); }

// The result borrows m's buffers, so m must outlive it and its vectors must not be resized
// meanwhile.
Neighbourhood mesh_nbhd(const MeshAdj *m)
{
    Neighbourhood n;
    memset(&n, 0, sizeof n);
    n.is_mesh = 1;
    n.adj_offsets = m->offsets.data();
    n.adj_list = m->list.data();
    n.mesh_rows = m->rows.empty() ? nullptr : m->rows.data();
    return n;
}

void mesh_add_rows(MeshAdj *m, bool ring)
{
    // offsets holds N + 1 entries, so it must be filled before this call.
    const int32_t N = (int32_t)m->offsets.size() - 1;
    m->rows.assign((size_t)MESH_ROW * (size_t)N, 0);
    fill_mesh_rows(m->offsets.data(), m->list.data(), N, m->rows.data());
    if (ring) ring_mesh_rows(m->offsets.data(), m->list.data(), N, m->rows.data());
}

std::vector<int32_t> faces_column_major(const std::vector<Face> &faces)
{
    const size_t F = faces.size();
    std::vector<int32_t> a(3 * F);
    // Corner c of face j lands at c * F + j: faces {1,2,3} and {1,3,4} become 1,1,2,3,3,4.
    for (size_t j = 0; j < F; ++j)
        for (size_t c = 0; c < 3; ++c) a[c * F + j] = faces[j][c];
    return a;
}

int32_t adjacency_from_faces(const std::vector<Face> &faces, int32_t N, MeshAdj *m)
{
    const std::vector<int32_t> a = faces_column_major(faces);
    int32_t *off = nullptr;
    int32_t *list = nullptr;
    const int32_t rc = build_adjacency(a.data(), (int32_t)faces.size(), N, &off, &list);
    // On failure m keeps its earlier contents.
    if (rc != ADJ_OK) return rc;
    m->offsets.assign(off, off + N + 1);
    m->list.assign(list, list + off[N]);
    /* A pass may index adj_list even for an empty mesh; keep data() valid. */
    if (m->list.empty()) m->list.reserve(1);
    free(off);
    free(list);
    return rc;
}

std::vector<Face> random_faces(Rng *r, int32_t N, int32_t F)
{
    std::vector<Face> faces((size_t)F);
    /* Leave the top few vertices out of every face now and then. */
    const int32_t used = N > 3 && rng_below(r, 3) == 0 ? N - 1 - rng_below(r, N / 3) : N;
    // With N = 10, used is 10, or 7 to 9 when vertices are left out. One face in eight has a
    // corner repeated on purpose.
    for (Face &f : faces) {
        for (int32_t &c : f) c = 1 + rng_below(r, used);
        if (rng_below(r, 8) == 0) f[2] = f[rng_below(r, 2)];
    }
    return faces;
}

std::vector<Face> random_surface(Rng *r, int32_t w, int32_t h)
{
    std::vector<int32_t> name((size_t)(w * h));
    for (int32_t v = 0; v < w * h; ++v) name[(size_t)v] = v + 1;
    // Shuffles the vertex numbers so that they don't follow grid position.
    for (int32_t v = w * h - 1; v > 0; --v)
        std::swap(name[(size_t)v], name[(size_t)rng_below(r, v + 1)]);
    std::vector<Face> faces;
    for (int32_t y = 0; y + 1 < h; ++y)
        for (int32_t x = 0; x + 1 < w; ++x) {
            const int32_t a = name[(size_t)(y * w + x)], b = name[(size_t)(y * w + x + 1)],
                          c = name[(size_t)((y + 1) * w + x)],
                          d = name[(size_t)((y + 1) * w + x + 1)];
            // Picks either diagonal, a-d or b-c; both splits wind the same way round.
            if (rng_below(r, 2) == 0) {
                faces.push_back({a, b, d});
                faces.push_back({a, d, c});
            } else {
                faces.push_back({a, b, c});
                faces.push_back({b, d, c});
            }
        }
    return faces;
}

// out starts as a copy of init; an empty result for non-empty init means allocation failed.
std::vector<float> engine_pass(const std::vector<float> &values, const Neighbourhood *nbhd,
                               double E, double H, double sign, const std::vector<float> &init)
{
    Workspace ws;
    std::vector<float> out = init;
    if (!ws_alloc(&ws, (int32_t)values.size()))
        out.clear();
    else
        maxtree_pass(&ws, values.data(), out.data(), nbhd, E, H, sign);
    ws_free(&ws);
    return out;
}

std::vector<float> engine_both(const std::vector<float> &values, const Neighbourhood *nbhd,
                               double E, double H)
{
    const int32_t n = (int32_t)values.size();
    std::vector<float> out((size_t)n, 0.0f);
    Workspace pos;
    Workspace neg;
    // Both allocations are tried before either is checked, so each workspace has been through
    // ws_alloc when ws_free gets it.
    const int32_t ok_pos = ws_alloc(&pos, n);
    const int32_t ok_neg = ws_alloc(&neg, n);
    if (!ok_pos || !ok_neg) {
        out.clear();
    } else {
        negate_map(values.data(), neg.neg_values, n);
        maxtree_pass(&pos, values.data(), out.data(), nbhd, E, H, 1.0);
        // Shares out with the positive pass and reads the negated copy held in neg, so negate_map
        // must run first.
        maxtree_pass(&neg, neg.neg_values, out.data(), nbhd, E, H, -1.0);
    }
    ws_free(&pos);
    ws_free(&neg);
    return out;
}

uint32_t float_bits(float f)
{
    uint32_t b;
    memcpy(&b, &f, sizeof b);
    return b;
}

// Returns -1 when equal. Comparing bits tells 0.0 from -0.0 and lets identical NaNs match; a size
// mismatch gives 0, like a difference at the first element.
int64_t first_bit_difference(const std::vector<float> &a, const std::vector<float> &b)
{
    if (a.size() != b.size()) return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (float_bits(a[i]) != float_bits(b[i])) return (int64_t)i;
    return -1;
}
