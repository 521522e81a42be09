/* The study's statistic kernel in each of its forms on a study's sizes,
 * through the study core, in pairs in one process.
 *
 *   vorn_bench_kernel V N PERMS [RANK [THREADS [ROUNDS]]]
 *
 * V elements on a line (a grid of V x 1 x 1, so that the passes are
 * short), N subjects of random single-precision data, a design of RANK
 * columns (an intercept, then covariates; the contrast tests the
 * intercept, the others its nuisance), PERMS rearrangements on THREADS
 * workers (0: every core). Each round runs the study once in every form
 * the processor has, the widest last, and takes each form's statistic
 * time (the workers' thread seconds over their number) per
 * rearrangement; the figures are each form's best and median over the
 * rounds and, per round, each form's time over the baseline's or AVX2's
 * (the form the wider one replaces), their median. The forms' nulls must
 * agree bit for bit, or the run fails. Prints "key value" lines. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "cpu.h"
#include "study.h"

namespace
{

struct Arrays {
    std::vector<std::vector<unsigned char>> parts;
    StudyResult res;
};

/* Every array field of a study of these settings, zeroed and bound. */
void bind_all(Arrays *a, const StudySettings *set)
{
    memset(&a->res, 0, sizeof a->res);
    a->parts.clear();
    for (int32_t k = 0; k < STUDY_FIELD_COUNT; ++k) {
        const int32_t cls = STUDY_FIELDS[k].cls;
        if (!study_field_is_array(k) || cls == STUDY_CLASS_TABLE || cls == STUDY_CLASS_TEXT)
            continue;
        size_t m, n;
        study_field_size(k, set, &m, &n);
        const size_t bytes = cls == STUDY_CLASS_DOUBLE ? 8 : cls == STUDY_CLASS_SINGLE ? 4 : 1;
        a->parts.emplace_back(m * n * bytes + 8, 0);
        if (m * n > 0) study_result_bind(&a->res, k, a->parts.back().data());
    }
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: vorn_bench_kernel V N PERMS [RANK [THREADS [ROUNDS]]]\n");
        return 2;
    }
    const int32_t V = atoi(argv[1]), N = atoi(argv[2]);
    const int64_t perms = atoll(argv[3]);
    const int32_t rank = argc > 4 ? atoi(argv[4]) : 1, threads = argc > 5 ? atoi(argv[5]) : 0;
    const int32_t rounds = argc > 6 ? atoi(argv[6]) : 5;
    if (V < 1 || N <= rank || rank < 1 || perms < 2 || rounds < 1) {
        fprintf(stderr, "vorn_bench_kernel: V, N > RANK >= 1, PERMS >= 2 and ROUNDS >= 1.\n");
        return 2;
    }
    std::vector<float> y((size_t)V * N);
    uint64_t x = 88172645463325252ull;
    for (float &v : y) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        v = (float)((double)(x >> 11) * 0x1p-53 - 0.45);
    }
    std::vector<double> X((size_t)N * rank, 1.0), C((size_t)rank, 0.0);
    for (int32_t q = 1; q < rank; ++q)
        for (int32_t i = 0; i < N; ++i) X[i + (size_t)N * q] = sin(0.37 * (q + 1) * i);
    C[0] = 1.0;
    StudyInput in;
    memset(&in, 0, sizeof in);
    in.y_single = y.data();
    in.V = V;
    in.M = V;
    in.N = N;
    in.X = X.data();
    in.P = rank;
    in.C = C.data();
    in.K = 1;
    in.geom_kind = STUDY_GRID;
    in.nx = V;
    in.ny = 1;
    in.nz = 1;
    StudyOptions o;
    study_options_default(&o);
    o.n_perm = perms;
    o.n_threads = threads;
    StudyTimes times;
    o.times = &times;
    const int32_t forms = wide_level() + 1;
    static const char *names[3] = {"baseline", "avx2", "avx512"};
    std::vector<std::vector<double>> per((size_t)forms), ratio((size_t)forms);
    std::vector<double> first_null;
    char msg[STUDY_MESSAGE_BYTES];
    for (int32_t round = 0; round < rounds; ++round) {
        std::vector<double> stat((size_t)forms);
        for (int32_t f = 0; f < forms; ++f) {
            StudyPlan plan;
            if (study_plan(&in, &o, &plan, msg) != STUDY_OK) {
                fprintf(stderr, "vorn_bench_kernel: %s\n", msg);
                study_plan_free(&plan);
                return 1;
            }
            plan.widest = f;
            Arrays a;
            bind_all(&a, &plan.set);
            memset(&times, 0, sizeof times);
            if (study_run(&plan, &a.res, msg) != STUDY_OK) {
                fprintf(stderr, "vorn_bench_kernel: %s\n", msg);
                study_plan_free(&plan);
                return 1;
            }
            const std::vector<double> null(a.res.null_t, a.res.null_t + plan.set.rows);
            if (first_null.empty()) first_null = null;
            if (null != first_null) {
                fprintf(stderr, "vorn_bench_kernel: the %s form's null differs.\n", names[f]);
                return 1;
            }
            stat[f] =
                times.statistic / (times.workers > 0 ? times.workers : 1) / (double)plan.set.rows;
            per[f].push_back(stat[f]);
            study_plan_free(&plan);
        }
        for (int32_t f = 1; f < forms; ++f) ratio[f].push_back(stat[f] / stat[f - 1]);
    }
    printf("elements %d\nsubjects %d\nrank %d\nrearrangements %lld\n", V, N, rank,
           (long long)perms);
    for (int32_t f = 0; f < forms; ++f) {
        printf("%s_ms_best %.4f\n", names[f],
               1e3 * *std::min_element(per[f].begin(), per[f].end()));
        printf("%s_ms_median %.4f\n", names[f], 1e3 * median(per[f]));
        if (f > 0) printf("%s_over_%s_median %.3f\n", names[f], names[f - 1], median(ratio[f]));
    }
    return 0;
}
