/* vornperm on the volume study, through the MATLAB binary interface (the
 * stand-in host), against vornstack alone on the same t-maps.
 *
 *   vorn_bench_study_host VORNPERM VORNSTACK N [PERMS]
 *
 * N subjects of smooth maps on the 91 x 109 x 91 grid, zero outside an
 * ellipsoidal brain of about 228,000 voxels (vornperm's default mask), with
 * an effect in one blob; a one-sample design, so the rearrangements are sign
 * flips. vornperm runs PERMS rearrangements (default 1000) on all cores.
 * Then the t-maps of rearrangements 2, 3, ... are formed here from the
 * documented generator (bit i % 64 of draw i / 64 flips subject i) and
 * vornstack enhances them, all cores, so both see the very same maps. Each
 * time is the best of three calls.
 * The growth of the peak resident memory over the vornperm call (inputs
 * already in place) is set against its bound: the outputs and, per worker,
 * a Workspace and the worker's maps and counts. Prints "key value" lines. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <thread>
#include <vector>

#include "host.h"
#include "mex_api.h"
#include "smooth_map.h"
#include "study.h"

namespace
{

double now_s()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

double peak_resident_bytes()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return 1024.0 * (double)u.ru_maxrss;
}

mxArray *field_struct(int n, const char **names, mxArray **values)
{
    mxArray *s = standin_new_struct(1, 1, n, names);
    for (int i = 0; i < n; ++i) mxSetField_730(s, 0, names[i], values[i]);
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s VORNPERM VORNSTACK N [PERMS]\n", argv[0]);
        return 2;
    }
    const int32_t N = atoi(argv[3]);
    const int32_t perms = argc > 4 ? atoi(argv[4]) : 1000;
    const int32_t cores = (int32_t)std::thread::hardware_concurrency();
    HostModule perm, stack;
    if (!host_load(&perm, argv[1]) || !host_load(&stack, argv[2])) {
        fprintf(stderr, "cannot load the modules\n");
        return 1;
    }
    const int32_t nx = BENCH_NX, ny = BENCH_NY, nz = BENCH_NZ;
    const size_t V = (size_t)nx * ny * nz;

    /* ---- data: ten smooth maps, shifted differently for each subject ---- */
    std::vector<std::vector<float>> base;
    for (int b = 0; b < 10; ++b) base.push_back(smooth_map(nx, ny, nz, 1000 + (uint64_t)b, 2));
    std::vector<uint8_t> brain(V);
    size_t in_mask = 0;
    for (int32_t z = 0; z < nz; ++z)
        for (int32_t y = 0; y < ny; ++y)
            for (int32_t x = 0; x < nx; ++x) {
                const double f = 0.784;
                const double dx = (x - (nx - 1) / 2.0) / (f * nx / 2.0);
                const double dy = (y - (ny - 1) / 2.0) / (f * ny / 2.0);
                const double dz = (z - (nz - 1) / 2.0) / (f * nz / 2.0);
                const size_t v = (size_t)x + (size_t)nx * ((size_t)y + (size_t)ny * z);
                brain[v] = dx * dx + dy * dy + dz * dz <= 1.0;
                in_mask += brain[v];
            }
    mxArray *Y = host_matrix(mxSINGLE_CLASS, V, (mwSize)N);
    float *y = (float *)mxGetData(Y);
    for (int32_t j = 0; j < N; ++j) {
        const std::vector<float> &m = base[(size_t)j % 10];
        const size_t shift = ((size_t)j * 104729u) % V;
        for (size_t v = 0; v < V; ++v) {
            const int32_t x = (int32_t)(v % nx), yy = (int32_t)(v / nx % ny),
                          z = (int32_t)(v / ((size_t)nx * ny));
            const double blob =
                exp(-((x - 60) * (x - 60) + (yy - 45) * (yy - 45) + (z - 50) * (z - 50)) / 50.0);
            y[(size_t)j * V + v] = brain[v] ? (float)(m[(v + shift) % V] + 0.6 * blob) : 0.0f;
        }
    }
    std::vector<double> ones((size_t)N, 1.0);
    mxArray *X = host_matrix_from(mxDOUBLE_CLASS, (mwSize)N, 1, ones.data());
    mxArray *C = host_scalar(1.0);
    const double dims[3] = {(double)nx, (double)ny, (double)nz};
    mxArray *geom = host_matrix_from(mxDOUBLE_CLASS, 1, 3, dims);
    const char *names[2] = {"n_perm", "progress"};
    mxArray *vals[2] = {host_scalar((double)perms), host_logical(0)};
    mxArray *opts = field_struct(2, names, vals);

    /* ---- vornperm, and its peak memory ---- */
    const mxArray *args[5] = {Y, X, C, geom, opts};
    mxArray *res = NULL;
    char msg[256];
    const double base_rss = peak_resident_bytes();
    double t_perm = 1e30, growth = 0.0;
    for (int rep = 0; rep < 3; ++rep) {
        const double t0 = now_s();
        if (!host_call(&perm, 1, &res, 5, args, msg, sizeof msg)) {
            fprintf(stderr, "vornperm failed: %s\n", msg);
            return 1;
        }
        const double dt = now_s() - t0;
        if (dt < t_perm) t_perm = dt;
        if (rep == 0) growth = peak_resident_bytes() - base_rss;
        host_destroy(res);
    }
    const double K = 1, rows = perms;
    const double outputs = V * K * (4 + 4 + 8 * 4) + rows * K * 16 + V;
    /* per worker: a Workspace (65 bytes per element and its done bits),
     * one t-map and one TFCE map, the t-values of a claim of up to 32
     * rearrangements and the counts, both over the masked elements */
    const double per_worker = 74.0 * (double)V + (128.0 + 4.0 * K) * (double)in_mask;
    const double allowed = outputs + per_worker * cores;

    /* ---- the same t-maps, then vornstack on them ---- */
    const int32_t M = 4 * cores;
    mxArray *T = host_matrix(mxSINGLE_CLASS, V, (mwSize)M);
    float *t = (float *)mxGetData(T);
    std::vector<double> s((size_t)N);
    for (int32_t c = 0; c < M; ++c) {
        const int64_t k = c + 2;
        uint64_t bits = 0;
        for (int32_t i = 0; i < N; ++i) {
            if (i % 64 == 0) bits = study_draw(0, k, (uint64_t)(i / 64));
            s[i] = ((bits >> (i % 64)) & 1u) ? -1.0 : 1.0;
        }
        for (size_t v = 0; v < V; ++v) {
            if (!brain[v]) continue;
            double mean = 0.0;
            for (int32_t j = 0; j < N; ++j) mean += s[j] * y[(size_t)j * V + v];
            mean /= N;
            double ss = 0.0;
            for (int32_t j = 0; j < N; ++j) {
                const double d = s[j] * y[(size_t)j * V + v] - mean;
                ss += d * d;
            }
            t[(size_t)c * V + v] = (float)(mean / sqrt(ss / (N - 1) / N));
        }
    }
    mxArray *E = host_scalar(0.5), *H = host_scalar(2.0), *neg = host_scalar(1.0),
            *nt = host_scalar((double)cores);
    const mxArray *sargs[6] = {T, E, H, neg, geom, nt};
    mxArray *out = NULL;
    double t_stack = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        const double t1 = now_s();
        if (!host_call(&stack, 1, &out, 6, sargs, msg, sizeof msg)) {
            fprintf(stderr, "vornstack failed: %s\n", msg);
            return 1;
        }
        const double dt = now_s() - t1;
        if (dt < t_stack) t_stack = dt;
        host_destroy(out);
    }

    printf("study_n %d\n", N);
    printf("study_voxels %zu\n", in_mask);
    printf("study_cores %d\n", cores);
    printf("study_perms %d\n", perms);
    printf("study_ms_per_rearrangement %.4f\n", 1e3 * t_perm / perms);
    printf("study_vornstack_ms_per_map %.4f\n", 1e3 * t_stack / M);
    printf("study_peak_growth_mb %.1f\n", growth / 1048576.0);
    printf("study_peak_allowed_mb %.1f\n", allowed / 1048576.0);
    host_destroy(T);
    host_destroy(Y);
    host_destroy(X);
    host_destroy(C);
    host_destroy(geom);
    host_destroy(opts);
    host_destroy(E);
    host_destroy(H);
    host_destroy(neg);
    host_destroy(nt);
    host_unload(&perm);
    host_unload(&stack);
    return 0;
}
