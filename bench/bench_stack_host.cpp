/* vornstack's own scaling with threads, through the MATLAB binary interface
 * (the stand-in host), where the module's output is handed back as it is.
 * Octave, by contrast, copies every output array into its own value on one
 * thread after the call, which for a brain-sized stack is a large serial
 * share of a threaded call; bench_modules.m measures that path.
 *
 *   vorn_bench_stack_host MODULE [MAPS [THREADS [SWEEP_FILE]]]
 *   vorn_bench_stack_host MODULE --surface [MAPS]
 *
 * MAPS columns (default 1000) are the benchmark map shifted circularly by a
 * different amount each; one thread runs the first min(MAPS, 24) of them.
 * The growth of the process's peak resident memory over the calls, once the
 * inputs are in place, is set against what the many-thread call may hold:
 * its output and, per worker, a Workspace of the size the engine gives
 * (ws_bytes).
 * With SWEEP_FILE, the speed-up is also taken on 2, 4 and 8 threads (on 16
 * maps per thread) and written there as "threads ms-per-map speed-up" lines,
 * the form of bench_modules.m's sweep in Octave, for the scaling plot.
 * --surface times instead one call, default workers, on MAPS maps (default
 * 10000) of two icospheres of 10,242 vertices, as bench_modules.m does in
 * Octave. Prints "key value" lines like bench_modules.m. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "engine.h"
#include "host.h"
#include "mex_api.h"
#include "smooth_map.h"

namespace
{

double now_s()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

/* Seconds for one vornstack call on T with exponent E and n threads (n < 1:
 * the module's default). */
double timed_call(const HostModule *m, const mxArray *T, const mxArray *geom, double e, int32_t n)
{
    mxArray *E = host_scalar(e);
    mxArray *H = host_scalar(2.0);
    mxArray *calc_neg = host_scalar(1.0);
    mxArray *threads = host_scalar((double)n);
    const mxArray *args[6] = {T, E, H, calc_neg, geom, threads};
    mxArray *out = NULL;
    char msg[256];
    const double t0 = now_s();
    const int ok = host_call(m, 1, &out, n < 1 ? 5 : 6, args, msg, sizeof msg);
    const double t = now_s() - t0;
    if (!ok) {
        fprintf(stderr, "vornstack failed: %s\n", msg);
        exit(1);
    }
    host_destroy(out);
    host_destroy(E);
    host_destroy(H);
    host_destroy(calc_neg);
    host_destroy(threads);
    return t;
}

double uniform_draw(uint64_t *state) { return (double)(smooth_map_next(state) >> 11) * 0x1p-53; }

/* Close enough to a standard normal: four uniforms, centred and scaled. */
double normal_draw(uint64_t *state)
{
    double sum = 0.0;
    for (int k = 0; k < 4; ++k) sum += uniform_draw(state);
    return (sum - 2.0) * sqrt(3.0);
}

/* Unit icosphere: an icosahedron whose faces are split in four `level`
 * times, new vertices pushed onto the sphere. Faces are 0-based. */
void icosphere(int level, std::vector<double> *v, std::vector<int32_t> *f)
{
    const double p = (1.0 + sqrt(5.0)) / 2.0;
    const double base[12][3] = {{-1, p, 0}, {1, p, 0}, {-1, -p, 0}, {1, -p, 0},
                                {0, -1, p}, {0, 1, p}, {0, -1, -p}, {0, 1, -p},
                                {p, 0, -1}, {p, 0, 1}, {-p, 0, -1}, {-p, 0, 1}};
    const int32_t faces[20][3] = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                  {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                  {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                  {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    v->clear();
    f->clear();
    for (const double *q : base) {
        const double r = sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        for (int k = 0; k < 3; ++k) v->push_back(q[k] / r);
    }
    for (const int32_t *q : faces) f->insert(f->end(), q, q + 3);
    for (int l = 0; l < level; ++l) {
        std::map<std::pair<int32_t, int32_t>, int32_t> mid;
        auto midpoint = [&](int32_t a, int32_t b) {
            const std::pair<int32_t, int32_t> key(a < b ? a : b, a < b ? b : a);
            const auto found = mid.find(key);
            if (found != mid.end()) return found->second;
            double c[3];
            double r = 0.0;
            for (int k = 0; k < 3; ++k) {
                c[k] = ((*v)[3 * (size_t)a + k] + (*v)[3 * (size_t)b + k]) / 2.0;
                r += c[k] * c[k];
            }
            r = sqrt(r);
            const int32_t id = (int32_t)(v->size() / 3);
            for (int k = 0; k < 3; ++k) v->push_back(c[k] / r);
            mid[key] = id;
            return id;
        };
        std::vector<int32_t> next;
        for (size_t j = 0; j < f->size(); j += 3) {
            const int32_t a = (*f)[j], b = (*f)[j + 1], c = (*f)[j + 2];
            const int32_t ab = midpoint(a, b), bc = midpoint(b, c), ca = midpoint(c, a);
            const int32_t split[12] = {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca};
            next.insert(next.end(), split, split + 12);
        }
        f->swap(next);
    }
}

/* One call on MAPS maps of two icospheres (20,484 vertices): a smooth wave
 * plus noise, as bench_modules.m makes them. */
int surface(const HostModule *m, int32_t B)
{
    std::vector<double> v;
    std::vector<int32_t> f;
    icosphere(5, &v, &f);
    const int32_t nv = (int32_t)(v.size() / 3);
    const int32_t F = (int32_t)(f.size() / 3);
    const size_t N = 2 * (size_t)nv;
    /* Both hemispheres, column-major 2F x 3, 1-based. */
    std::vector<double> faces(6 * (size_t)F);
    for (int32_t h = 0; h < 2; ++h)
        for (int32_t j = 0; j < F; ++j)
            for (int k = 0; k < 3; ++k)
                faces[(size_t)k * 2 * F + (size_t)h * F + j] =
                    (double)(f[3 * (size_t)j + k] + 1 + h * nv);
    mxArray *geom = host_matrix_from(mxDOUBLE_CLASS, 2 * (mwSize)F, 3, faces.data());
    mxArray *S = host_matrix(mxSINGLE_CLASS, N, (mwSize)B);
    if (geom == NULL || S == NULL) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    float *s = (float *)mxGetData(S);
    uint64_t state = 7;
    for (int32_t b = 0; b < B; ++b) {
        double w[3];
        for (double &x : w) x = normal_draw(&state);
        const double phase = uniform_draw(&state) * 6.0;
        for (size_t i = 0; i < N; ++i) {
            const double *q = &v[3 * (i % (size_t)nv)];
            const double wave = sin(3.0 * (q[0] * w[0] + q[1] * w[1] + q[2] * w[2]) + phase);
            s[(size_t)b * N + i] = (float)(wave + 0.3 * normal_draw(&state));
        }
    }
    timed_call(m, S, geom, 2.0 / 3.0, 0); /* warm-up */
    const double t = timed_call(m, S, geom, 2.0 / 3.0, 0);
    printf("host_surface_vertices %zu\n", N);
    printf("host_surface_maps %d\n", B);
    printf("host_surface_ms_per_map %.4f\n", 1e3 * t / B);
    host_destroy(S);
    host_destroy(geom);
    return 0;
}

/* Peak resident memory of the process so far, in bytes (Linux reports
 * kilobytes). */
double peak_resident_bytes()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return 1024.0 * (double)u.ru_maxrss;
}

/* The volume stack: one thread on the first maps, then `cores` threads on
 * all B, and the peak memory of the calls; the thread sweep into `sweep`
 * when it is not null. */
int volume(const HostModule *m, int32_t B, int32_t cores, const char *sweep)
{
    const int32_t B1 = B < 24 ? B : 24;
    const std::vector<float> map = bench_map();
    const size_t N = map.size();
    mxArray *T = host_matrix(mxSINGLE_CLASS, N, (mwSize)B);
    mxArray *T1 = host_matrix(mxSINGLE_CLASS, N, (mwSize)B1);
    if (T == NULL || T1 == NULL) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    float *t = (float *)mxGetData(T);
    for (int32_t b = 0; b < B; ++b) {
        const size_t shift = ((size_t)b * 7919u) % N;
        for (size_t i = 0; i < N; ++i) t[(size_t)b * N + i] = map[(i + shift) % N];
    }
    memcpy(mxGetData(T1), t, N * (size_t)B1 * sizeof(float));
    const double dims[3] = {BENCH_NX, BENCH_NY, BENCH_NZ};
    mxArray *geom = host_matrix_from(mxDOUBLE_CLASS, 1, 3, dims);

    const double base = peak_resident_bytes();
    const double one = timed_call(m, T1, geom, 0.5, 1) / B1;
    const double many = timed_call(m, T, geom, 0.5, cores) / B;
    const double growth = peak_resident_bytes() - base;
    if (sweep != NULL) {
        FILE *f = fopen(sweep, "w");
        if (f == NULL) {
            fprintf(stderr, "cannot write %s\n", sweep);
            return 1;
        }
        fprintf(f, "1 %.6f 1.0000\n", 1e3 * one);
        for (int32_t n = 2; n < cores && n <= 8; n *= 2) {
            const int32_t Bn = B < 16 * n ? B : 16 * n;
            mxArray *Tn = host_matrix(mxSINGLE_CLASS, N, (mwSize)Bn);
            if (Tn == NULL) {
                fclose(f);
                return 1;
            }
            memcpy(mxGetData(Tn), t, N * (size_t)Bn * sizeof(float));
            const double tn = timed_call(m, Tn, geom, 0.5, n) / Bn;
            host_destroy(Tn);
            fprintf(f, "%d %.6f %.4f\n", n, 1e3 * tn, one / tn);
        }
        fprintf(f, "%d %.6f %.4f\n", cores, 1e3 * many, one / many);
        fclose(f);
    }
    const int32_t workers = cores < B ? cores : B;
    const double allowed = 4.0 * (double)N * B + (double)ws_bytes((int32_t)N) * workers;
    printf("host_maps %d\n", B);
    printf("host_cores %d\n", cores);
    printf("host_ms_per_map_1_thread %.4f\n", 1e3 * one);
    printf("host_ms_per_map_cores %.4f\n", 1e3 * many);
    printf("host_speedup_cores %.4f\n", one / many);
    printf("host_peak_growth_mb %.1f\n", growth / 1048576.0);
    printf("host_peak_allowed_mb %.1f\n", allowed / 1048576.0);
    printf("host_ws_bytes_per_element %.2f\n", (double)ws_bytes((int32_t)N) / (double)N);
    host_destroy(T);
    host_destroy(T1);
    host_destroy(geom);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr,
                "usage: %s MODULE [MAPS [THREADS [SWEEP_FILE]]] | MODULE --surface [MAPS]\n",
                argv[0]);
        return 2;
    }
    HostModule m;
    if (!host_load(&m, argv[1])) {
        fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    int rc;
    if (argc > 2 && strcmp(argv[2], "--surface") == 0) {
        rc = surface(&m, argc > 3 ? atoi(argv[3]) : 10000);
    } else {
        const int32_t B = argc > 2 ? atoi(argv[2]) : 1000;
        const int32_t cores =
            argc > 3 ? atoi(argv[3]) : (int32_t)std::thread::hardware_concurrency();
        rc = volume(&m, B, cores, argc > 4 ? argv[4] : NULL);
    }
    host_unload(&m);
    return rc;
}
