/* vornstack's own scaling with threads, through the MATLAB binary interface
 * (the stand-in host), where the module's output is handed back as it is.
 * Octave, by contrast, copies every output array into its own value on one
 * thread after the call, which for a brain-sized stack is a large serial
 * share of a threaded call; bench_modules.m measures that path.
 *
 *   vorn_bench_stack_host MODULE [MAPS [THREADS]]
 *
 * MAPS columns (default 1000) are the benchmark map shifted circularly by a
 * different amount each; one thread runs the first min(MAPS, 24) of them.
 * The growth of the process's peak resident memory over the calls, once the
 * inputs are in place, is set against what the many-thread call may hold:
 * its output and, per worker, a Workspace of 73 bytes per element.
 * Prints "key value" lines like bench_modules.m. */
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

namespace
{

double now_s()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

/* Seconds for one vornstack call on T with n threads. */
double timed_call(const HostModule *m, const mxArray *T, const mxArray *geom, int32_t n)
{
    mxArray *E = host_scalar(0.5);
    mxArray *H = host_scalar(2.0);
    mxArray *calc_neg = host_scalar(1.0);
    mxArray *threads = host_scalar((double)n);
    const mxArray *args[6] = {T, E, H, calc_neg, geom, threads};
    mxArray *out = NULL;
    char msg[256];
    const double t0 = now_s();
    const int ok = host_call(m, 1, &out, 6, args, msg, sizeof msg);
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

/* Peak resident memory of the process so far, in bytes (Linux reports
 * kilobytes). */
double peak_resident_bytes()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return 1024.0 * (double)u.ru_maxrss;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s MODULE [MAPS [THREADS]]\n", argv[0]);
        return 2;
    }
    const int32_t B = argc > 2 ? atoi(argv[2]) : 1000;
    const int32_t cores = argc > 3 ? atoi(argv[3]) : (int32_t)std::thread::hardware_concurrency();
    const int32_t B1 = B < 24 ? B : 24;
    HostModule m;
    if (!host_load(&m, argv[1])) {
        fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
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
    const double one = timed_call(&m, T1, geom, 1) / B1;
    const double many = timed_call(&m, T, geom, cores) / B;
    const double growth = peak_resident_bytes() - base;
    const int32_t workers = cores < B ? cores : B;
    const double allowed = 4.0 * (double)N * B + 73.0 * (double)N * workers;
    printf("host_maps %d\n", B);
    printf("host_cores %d\n", cores);
    printf("host_ms_per_map_1_thread %.4f\n", 1e3 * one);
    printf("host_ms_per_map_cores %.4f\n", 1e3 * many);
    printf("host_speedup_cores %.4f\n", one / many);
    printf("host_peak_growth_mb %.1f\n", growth / 1048576.0);
    printf("host_peak_allowed_mb %.1f\n", allowed / 1048576.0);
    host_destroy(T);
    host_destroy(T1);
    host_destroy(geom);
    host_unload(&m);
    return 0;
}
