/* The engine on one brain-sized smooth map: a whole single-map TFCE as the
 * single-map module computes it (output cleared, map negated, positive and
 * negative pass, one thread), the same on fresh Workspaces, and the
 * positive pass alone. Then what a study's worker passes per rearrangement,
 * both signs on one reused Workspace: the map inside an ellipsoid of about
 * 228,000 voxels on the packed grid of that mask, and a smooth map on a
 * surface of 20,480 vertices (a closed triangulated torus, six neighbours
 * a vertex as on an icosphere, its rows ordered around their vertices).
 *
 * `vorn_bench_engine --write-map FILE` writes the map as raw little-endian
 * float32 (x fastest) and exits, so other tools can time the same map. */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "engine.h"
#include "faces.h"
#include "packed.h"
#include "smooth_map.h"

namespace
{

double fraction_above_zero(const std::vector<float> &map)
{
    size_t k = 0;
    for (float v : map) k += v > 0.0f;
    return (double)k / (double)map.size();
}

/* What every benchmark here starts from: the map, its grid and a cleared
 * output. */
struct Setup {
    std::vector<float> map;
    int32_t n;
    Neighbourhood g;
    std::vector<float> out;
};

Setup setup()
{
    Setup s;
    s.map = bench_map();
    s.n = (int32_t)s.map.size();
    s.g = grid_neighbourhood(BENCH_NX, BENCH_NY, BENCH_NZ);
    s.out.assign((size_t)s.n, 0.0f);
    return s;
}

/* Keeps the iteration's output from being optimised away. */
void keep(std::vector<float> *out)
{
    benchmark::DoNotOptimize(out->data());
    benchmark::ClobberMemory();
}

/* One single-map TFCE on one thread, as the module computes it, on the
 * Workspaces pos and neg (allocated here when fresh is set, and freed
 * after). Returns 0 when fresh Workspaces cannot be had. */
int32_t both_signs(Workspace *pos, Workspace *neg, Setup *s, int32_t fresh)
{
    const int32_t n = s->n;
    int32_t ok = 1;
    if (fresh) ok = ws_alloc(pos, n) & ws_alloc(neg, n);
    if (ok) {
        memset(s->out.data(), 0, s->out.size() * sizeof(float));
        negate_map(s->map.data(), neg->neg_values, n);
        maxtree_pass(pos, s->map.data(), s->out.data(), &s->g, 0.5, 2.0, 1.0);
        maxtree_pass(neg, neg->neg_values, s->out.data(), &s->g, 0.5, 2.0, -1.0);
    }
    if (fresh) {
        ws_free(pos);
        ws_free(neg);
    }
    return ok;
}

void BM_tfce_both_signs(benchmark::State &state)
{
    Setup s = setup();
    Workspace pos;
    Workspace neg;
    const int32_t ok = ws_alloc(&pos, s.n) & ws_alloc(&neg, s.n);
    if (!ok) state.SkipWithError("out of memory");
    for (auto _ : state) {
        if (!ok) break;
        both_signs(&pos, &neg, &s, 0);
        keep(&s.out);
    }
    state.counters["voxels"] = (double)s.n;
    state.counters["above_zero"] = fraction_above_zero(s.map);
    state.SetItemsProcessed((int64_t)state.iterations() * s.n);
    ws_free(&pos);
    ws_free(&neg);
}
BENCHMARK(BM_tfce_both_signs)->Unit(benchmark::kMillisecond)->UseRealTime();

/* The same on the Workspaces above and on two fresh ones, as each vornmap
 * call has, in turn in one loop so that both see the same state of a
 * shared machine: the difference is what the first touches of the fresh
 * pages cost. */
void BM_tfce_both_signs_fresh_workspaces(benchmark::State &state)
{
    Setup s = setup();
    Workspace warm_pos;
    Workspace warm_neg;
    int32_t ok = ws_alloc(&warm_pos, s.n) & ws_alloc(&warm_neg, s.n);
    double warm_s = 0.0, fresh_s = 0.0;
    for (auto _ : state) {
        if (!ok) break;
        const auto t0 = std::chrono::steady_clock::now();
        both_signs(&warm_pos, &warm_neg, &s, 0);
        const auto t1 = std::chrono::steady_clock::now();
        Workspace pos;
        Workspace neg;
        ok = both_signs(&pos, &neg, &s, 1);
        const auto t2 = std::chrono::steady_clock::now();
        warm_s += std::chrono::duration<double>(t1 - t0).count();
        fresh_s += std::chrono::duration<double>(t2 - t1).count();
        keep(&s.out);
    }
    if (!ok) state.SkipWithError("out of memory");
    state.counters["warm_ms"] = 1e3 * warm_s / (double)state.iterations();
    state.counters["fresh_ms"] = 1e3 * fresh_s / (double)state.iterations();
    ws_free(&warm_pos);
    ws_free(&warm_neg);
}
BENCHMARK(BM_tfce_both_signs_fresh_workspaces)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_positive_pass(benchmark::State &state)
{
    Setup s = setup();
    Workspace ws;
    const int32_t ok = ws_alloc(&ws, s.n);
    if (!ok) state.SkipWithError("out of memory");
    for (auto _ : state) {
        if (!ok) break;
        maxtree_pass(&ws, s.map.data(), s.out.data(), &s.g, 0.5, 2.0, 1.0);
        keep(&s.out);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * s.n);
    ws_free(&ws);
}
BENCHMARK(BM_positive_pass)->Unit(benchmark::kMillisecond)->UseRealTime();

/* Both signs of one map on one Workspace, as a study's worker passes each
 * rearrangement's map (E 0.5, H 2 on a grid; E 2/3, H 2 on a surface). */
void study_map(Workspace *ws, const float *map, float *out, int32_t n, const Neighbourhood *nbhd,
               double E)
{
    memset(out, 0, (size_t)n * sizeof *out);
    maxtree_pass(ws, map, out, nbhd, E, 2.0, 1.0);
    negate_map(map, ws->neg_values, n);
    maxtree_pass(ws, ws->neg_values, out, nbhd, E, 2.0, -1.0);
}

void BM_packed_both_signs(benchmark::State &state)
{
    const std::vector<float> full = bench_map();
    std::vector<uint8_t> mask(full.size(), 0);
    for (int32_t z = 0; z < BENCH_NZ; ++z)
        for (int32_t y = 0; y < BENCH_NY; ++y)
            for (int32_t x = 0; x < BENCH_NX; ++x) {
                const double u = (x - 45.0) / 37.4, v = (y - 54.0) / 45.8, w = (z - 45.0) / 31.8;
                mask[(size_t)x + BENCH_NX * ((size_t)y + BENCH_NY * (size_t)z)] =
                    u * u + v * v + w * w <= 1.0;
            }
    std::vector<int32_t> window(packed_window_words(BENCH_NY, BENCH_NZ) + 1);
    const int64_t P = packed_grid_plan(BENCH_NX, BENCH_NY, BENCH_NZ, mask.data(), window.data());
    int32_t M = 0;
    for (uint8_t b : mask) M += b;
    const size_t rows = (size_t)BENCH_NY * BENCH_NZ;
    std::vector<int32_t> start(rows + 1), shift(rows + 1), row((size_t)P + 1), pos((size_t)M + 1);
    packed_grid_fill(BENCH_NX, BENCH_NY, BENCH_NZ, mask.data(), window.data(), start.data(),
                     shift.data(), row.data(), pos.data());
    const Neighbourhood grid = grid_neighbourhood(BENCH_NX, BENCH_NY, BENCH_NZ);
    const Neighbourhood packed =
        packed_neighbourhood(&grid, start.data(), shift.data(), row.data());
    std::vector<float> map((size_t)P, 0.0f), out((size_t)P);
    for (size_t v = 0, i = 0; v < full.size(); ++v)
        if (mask[v]) map[(size_t)pos[i++]] = full[v];
    Workspace ws;
    const int32_t ok = P >= 0 && ws_alloc(&ws, (int32_t)P);
    if (!ok) state.SkipWithError("out of memory");
    for (auto _ : state) {
        if (!ok) break;
        study_map(&ws, map.data(), out.data(), (int32_t)P, &packed, 0.5);
        keep(&out);
    }
    state.counters["masked"] = (double)M;
    state.counters["elements"] = (double)P;
    if (ok) ws_free(&ws);
}
BENCHMARK(BM_packed_both_signs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_surface_both_signs(benchmark::State &state)
{
    enum { W = 160, H = 128 };
    std::vector<int32_t> faces;
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            const int32_t a = x + W * y, b = (x + 1) % W + W * y, c = x + W * ((y + 1) % H),
                          d = (x + 1) % W + W * ((y + 1) % H);
            faces.insert(faces.end(), {a, b, d, a, d, c});
        }
    const std::vector<float> map = smooth_map(W, H, 1, 777, 2);
    const FaceList list = {FACE_INT32,     0, faces.data(), faces.size() / 3, 3 * sizeof(int32_t),
                           sizeof(int32_t)};
    Neighbourhood mesh;
    const int32_t made = mesh_from_faces(&list, W * H, &mesh) == FACES_OK;
    if (made)
        ring_mesh_rows(mesh.adj_offsets, mesh.adj_list, W * H, (int32_t *)(void *)mesh.mesh_rows);
    std::vector<float> out((size_t)W * H);
    Workspace ws;
    const int32_t ok = made && ws_alloc(&ws, W * H);
    if (!ok) state.SkipWithError("out of memory");
    for (auto _ : state) {
        if (!ok) break;
        study_map(&ws, map.data(), out.data(), W * H, &mesh, 2.0 / 3.0);
        keep(&out);
    }
    if (ok) ws_free(&ws);
    if (made) free_mesh(&mesh);
}
BENCHMARK(BM_surface_both_signs)->Unit(benchmark::kMicrosecond)->UseRealTime();

int write_map(const char *path)
{
    const std::vector<float> map = bench_map();
    FILE *f = fopen(path, "wb");
    if (f == NULL) {
        fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }
    const size_t written = fwrite(map.data(), sizeof(float), map.size(), f);
    const int closed = fclose(f);
    if (written != map.size() || closed != 0) {
        fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    printf("%d %d %d %.4f\n", BENCH_NX, BENCH_NY, BENCH_NZ, fraction_above_zero(map));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--write-map") == 0) return write_map(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
