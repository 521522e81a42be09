/*
 * Thread driver: vornmap (two passes on two threads), vornstack, vornfit
 * and vornperm at 1, 2, 15 and 256 threads, with thread starts failing at chosen
 * positions and with the lock failing to initialise. Every output must equal
 * the one-thread output bit for bit, every thread must be joined when the
 * call returns, and no call may hang. Built plainly for the fault suite and
 * with ThreadSanitizer by scripts/sanitize.
 */
#include <stdio.h>

#include <string>
#include <vector>

#include "messages.h"
#include "support.h"

namespace
{

long g_base_threads = 0;

/* Arguments of one call, built afresh for each call so that nothing is
 * shared between calls. */
typedef std::vector<mxArray *> (*MakeArgs)(double n_threads);

std::string name_of(const char *what, double n_threads, long fail_at)
{
    char buf[160];
    snprintf(buf, sizeof buf, "%s threads=%g fail_start=%ld", what, n_threads, fail_at);
    return buf;
}

/* fail_at: -1 none, -2 every start fails, i >= 0 the i-th start fails. */
Outcome run(ModuleId id, MakeArgs make, double n_threads, long fail_at, const std::string &name)
{
    std::vector<mxArray *> args = make(n_threads);
    host_inject_reset();
    if (fail_at == -2)
        host_fail_all_thread_starts(1);
    else if (fail_at >= 0)
        host_fail_thread_start(fail_at);
    watchdog(120, name.c_str());
    Outcome o = call_module(id, args);
    watchdog(0, "");
    host_inject_reset();
    destroy_args(&args);
    check(settled_thread_count(g_base_threads) == g_base_threads,
          name + ": no thread left running");
    return o;
}

/* Runs make at every thread count and start-failure position and compares
 * with the one-thread result. */
void compare_counts(ModuleId id, const char *what, MakeArgs make, const std::vector<double> &counts,
                    const std::vector<long> &fail_positions)
{
    Outcome ref = run(id, make, 1, -1, name_of(what, 1, -1));
    check(ref.ok, name_of(what, 1, -1), ref.message);
    if (!ref.ok) return;
    for (double n : counts)
        for (long f : fail_positions) {
            if (n == 1 && f == -1) continue;
            const std::string name = name_of(what, n, f);
            Outcome o = run(id, make, n, f, name);
            check(o.ok && same_array(o.out, ref.out), name, o.ok ? "output differs" : o.message);
            outcome_clear(&o);
        }
    outcome_clear(&ref);
}

/* ---- vornmap: the negative pass on a second thread ---- */

/* Large enough for vornmap to start its second thread. */
std::vector<mxArray *> vornmap_volume(double)
{
    return {array_of(mxSINGLE_CLASS, {25, 24, 22}, test_map(11, 25 * 24 * 22)), num(0.5), num(2),
            num(1)};
}

std::vector<mxArray *> vornmap_mesh(double)
{
    return {matrix_of(mxDOUBLE_CLASS, 33000, 1, test_map(12, 33000)), num(1), num(2), num(1),
            matrix_of(mxDOUBLE_CLASS, 49500, 3, test_faces(13, 33000, 49500))};
}

/* ---- vornstack: a pool of workers over the columns ---- */

const int32_t GRID[3] = {5, 4, 3};
const int32_t STACK_B = 300; /* more columns than the 256-thread cap */

std::vector<mxArray *> stack_grid(double n, mxClassID cls)
{
    const int32_t N = GRID[0] * GRID[1] * GRID[2];
    return {matrix_of(cls, N, STACK_B, test_map(21, (size_t)N * STACK_B)),
            num(0.5),
            num(2),
            num(1),
            matrix_of(mxDOUBLE_CLASS, 1, 3, {(double)GRID[0], (double)GRID[1], (double)GRID[2]}),
            num(n)};
}
std::vector<mxArray *> stack_grid_single(double n) { return stack_grid(n, mxSINGLE_CLASS); }
std::vector<mxArray *> stack_grid_double(double n) { return stack_grid(n, mxDOUBLE_CLASS); }

std::vector<mxArray *> stack_mesh(double n)
{
    const int32_t N = 40;
    return {matrix_of(mxSINGLE_CLASS, N, STACK_B, test_map(22, (size_t)N * STACK_B)),
            num(1),
            num(2),
            num(1),
            matrix_of(mxINT32_CLASS, 60, 3, test_faces(23, N, 60)),
            num(n)};
}

/* ---- vornfit: a pool of workers over blocks of 4096 rows ---- */

const int32_t FIT_M = 256 * 4096 + 5; /* 257 blocks, more than the cap */
const int32_t FIT_N = 3;
const int32_t FIT_P = 2;

std::vector<mxArray *> fit_args(double n)
{
    return {matrix_of(mxSINGLE_CLASS, FIT_M, FIT_N, test_map(31, (size_t)FIT_M * FIT_N)),
            matrix_of(mxSINGLE_CLASS, FIT_M, FIT_P, test_map(32, (size_t)FIT_M * FIT_P)),
            matrix_of(mxDOUBLE_CLASS, FIT_N, FIT_P, {1, 0.5, -2, 0, 0.25, 3}), num(n)};
}

void mutex_failure(ModuleId id, MakeArgs make, const char *what)
{
    std::vector<mxArray *> args = make(4);
    host_inject_reset();
    host_fail_mutex_init(1);
    watchdog(60, what);
    Outcome o = call_module(id, args);
    watchdog(0, "");
    host_inject_reset();
    destroy_args(&args);
    check(!o.ok && o.message == TEST_MSG_MUTEX, std::string(what) + " with a failed lock",
          o.ok ? "call succeeded" : o.message);
    check(settled_thread_count(g_base_threads) == g_base_threads,
          std::string(what) + " with a failed lock: no thread");
    outcome_clear(&o);
}

/* vornperm: 300 random rearrangements of a 6 x 5 x 4 study of 10 maps
 * with a nuisance column, permutations and flips together. */
std::vector<mxArray *> perm_grid(double n_threads)
{
    std::vector<double> x;
    for (int j = 0; j < 10; ++j) x.push_back(1.0);
    for (int j = 0; j < 10; ++j) x.push_back(0.2 * j - 1.0);
    const char *names[4] = {"n_perm", "n_threads", "scheme", "progress"};
    mxArray *o = standin_new_struct(1, 1, 4, names);
    mxSetField_730(o, 0, "n_perm", num(300));
    mxSetField_730(o, 0, "n_threads", num(n_threads));
    mxSetField_730(o, 0, "scheme", host_char("both"));
    mxSetField_730(o, 0, "progress", host_logical(0));
    return {matrix_of(mxSINGLE_CLASS, 120, 10, test_map(11, 1200)),
            matrix_of(mxDOUBLE_CLASS, 10, 2, x), matrix_of(mxDOUBLE_CLASS, 1, 2, {0, 1}),
            matrix_of(mxDOUBLE_CLASS, 1, 3, {6, 5, 4}), o};
}

} // namespace

int main()
{
    load_modules();
    if (!host_inject_supported()) {
        fprintf(stderr, "threads: thread-start injection is not available here\n");
        return 1;
    }
    /* A sanitizer runtime may start a helper thread of its own with the
     * first thread a module starts: count the threads after one call. */
    {
        std::vector<mxArray *> args = stack_grid_single(4);
        Outcome o = call_module(VORNSTACK, args);
        outcome_clear(&o);
        destroy_args(&args);
    }
    g_base_threads = thread_count();
    const std::vector<double> counts = {1, 2, 15, 256};

    /* vornmap: the second thread may or may not start. */
    compare_counts(VORNMAP, "vornmap volume", vornmap_volume, {1}, {-1, 0, -2});
    compare_counts(VORNMAP, "vornmap mesh", vornmap_mesh, {1}, {-1, 0, -2});

    /* vornstack: failures at the first, second, a middle and the last start. */
    const std::vector<long> stack_fails = {-1, 0, 1, 7, 14, 255, -2};
    compare_counts(VORNSTACK, "vornstack grid single", stack_grid_single, counts, stack_fails);
    compare_counts(VORNSTACK, "vornstack grid double", stack_grid_double, counts, {-1, 1, -2});
    compare_counts(VORNSTACK, "vornstack mesh", stack_mesh, counts, {-1, 0, 14});
    mutex_failure(VORNSTACK, stack_grid_single, "vornstack");

    compare_counts(VORNFIT, "vornfit", fit_args, counts, {-1, 0, 1, 14, 255, -2});
    mutex_failure(VORNFIT, fit_args, "vornfit");

    /* vornperm: the digest's thread, then the workers. */
    compare_counts(VORNPERM, "vornperm grid", perm_grid, counts, {-1, 0, 1, 7, 14, 255, -2});
    mutex_failure(VORNPERM, perm_grid, "vornperm");

    return finish("threads");
}
