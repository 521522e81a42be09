/*
 * Allocation-failure suite: for every module and mode, the k-th allocation
 * a module makes fails, for k = 1, 2, ... until a call makes fewer than k
 * requests. Each failed call must report the right message ("Memory
 * allocation error." from an entry point, "Memory allocation error in
 * worker thread." once a vornstack worker ran), each successful one must
 * give the bits of the undisturbed call, and every call must end with no
 * module block held, no stand-in array left over and every thread joined.
 * The same is done for mxCreate* failing ("Out of memory." raised by the
 * host), combined with failed thread starts and a failed lock, and for every
 * call of the table of cases and the hostile arguments beyond it
 * (hostile.cpp).
 */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "fault_alloc.h"
#include "faults.h"
#include "messages.h"
#include "support.h"

namespace
{

long g_base_threads = 0;
long g_base_arrays = 0;
long g_held_arrays = 0; /* reference outputs the suite itself holds */
long g_last_starts = 0; /* thread starts the last call attempted */

typedef std::vector<mxArray *> (*MakeArgs)(void);

/* One mode: a module, the arguments of its call, and how thread starts
 * behave. */
struct Mode {
    ModuleId id;
    const char *name;
    mxClassID cls;      /* of t or T */
    mxClassID face_cls; /* mxUNKNOWN_CLASS: a volume or grid */
    double calc_neg;    /* NAN: not given */
    double n_threads;   /* NAN: not given */
    long fail_start;    /* -1 none, -2 every start, i >= 0 the i-th */
    MakeArgs make;      /* NULL: the arguments come from the fields above */
};

/* ---- argument sets ---- */

const int32_t NV = 30; /* mesh vertices */
const int32_t NF = 40; /* mesh faces */
const int32_t B = 6;   /* vornstack columns */

mxArray *faces(mxClassID cls) { return matrix_of(cls, NF, 3, test_faces(3, NV, NF)); }

/* vornmap runs both passes on the calling thread for small maps; its maps
 * here are large enough for the second thread, whose start is failed in
 * turn. */
const int32_t MAP_NV = 32700, MAP_NF = 32800; /* int16 faces hold them */

std::vector<mxArray *> tfce_args(const Mode &m)
{
    const bool mesh = m.face_cls != mxUNKNOWN_CLASS;
    std::vector<mxArray *> a;
    if (m.id == VORNMAP)
        a.push_back(mesh ? matrix_of(m.cls, 1, MAP_NV, test_map(2, MAP_NV))
                         : array_of(m.cls, {25, 24, 22}, test_map(1, 25 * 24 * 22)));
    else
        a.push_back(mesh ? matrix_of(m.cls, NV, B, test_map(5, NV * B))
                         : matrix_of(m.cls, 60, B, test_map(4, 60 * B)));
    a.push_back(num(mesh ? 1 : 0.5));
    a.push_back(num(2));
    if (!isnan(m.calc_neg)) a.push_back(num(m.calc_neg));
    if (mesh)
        a.push_back(m.id == VORNMAP
                        ? matrix_of(m.face_cls, MAP_NF, 3, test_faces(3, MAP_NV, MAP_NF))
                        : faces(m.face_cls));
    else if (m.id == VORNSTACK)
        a.push_back(matrix_of(mxDOUBLE_CLASS, 1, 3, {4, 3, 5}));
    if (!isnan(m.n_threads)) a.push_back(num(m.n_threads));
    return a;
}

std::vector<mxArray *> fit_args()
{
    const int32_t M = 4097, N = 3, P = 2;
    return {matrix_of(mxSINGLE_CLASS, M, N, test_map(6, (size_t)M * N)),
            matrix_of(mxSINGLE_CLASS, M, P, test_map(7, (size_t)M * P)),
            matrix_of(mxDOUBLE_CLASS, N, P, {1, 2, 0, -1, 0.5, 0})};
}

/* 300 one-voxel-deep maps: 256 workers, cheap enough to fail every start. */
std::vector<mxArray *> stack_256_threads()
{
    return {matrix_of(mxSINGLE_CLASS, 8, 300, test_map(8, 8 * 300)),
            num(0.5),
            num(2),
            num(1),
            matrix_of(mxDOUBLE_CLASS, 1, 3, {2, 2, 2}),
            num(256)};
}

/* vornperm: a grid of 60 voxels (8 maps, 40 sign flips, one nuisance
 * column) and a mesh (7 maps, two contrasts, all 128 flips); and two
 * chunks of the grid study, merged. */
mxArray *opts_of(std::vector<const char *> names, std::vector<mxArray *> values)
{
    mxArray *o = standin_new_struct(1, 1, (int)names.size(), names.data());
    for (size_t i = 0; i < names.size(); ++i) mxSetField_730(o, 0, names[i], values[i]);
    return o;
}
std::vector<mxArray *> perm_grid(double threads, double first = 1, double last = 40)
{
    std::vector<double> x;
    for (int j = 0; j < 8; ++j) x.push_back(1.0);
    for (int j = 0; j < 8; ++j) x.push_back(0.25 * j - 1.0);
    return {matrix_of(mxSINGLE_CLASS, 60, 8, test_map(9, 60 * 8)),
            matrix_of(mxDOUBLE_CLASS, 8, 2, x), matrix_of(mxDOUBLE_CLASS, 1, 2, {1, 0}),
            matrix_of(mxDOUBLE_CLASS, 1, 3, {4, 3, 5}),
            opts_of({"n_perm", "n_threads", "scheme", "perms"},
                    {num(40), num(threads), host_char("flip"),
                     matrix_of(mxDOUBLE_CLASS, 1, 2, {first, last})})};
}
std::vector<mxArray *> perm_grid_1() { return perm_grid(1); }
std::vector<mxArray *> perm_grid_4() { return perm_grid(4); }
std::vector<mxArray *> perm_mesh_3()
{
    return {matrix_of(mxDOUBLE_CLASS, NV, 7, test_map(10, NV * 7)),
            matrix_of(mxDOUBLE_CLASS, 7, 1, {1, 1, 1, 1, 1, 1, 1}),
            matrix_of(mxDOUBLE_CLASS, 2, 1, {1, -1}), faces(mxINT32_CLASS),
            opts_of({"n_threads", "progress"}, {num(3), host_logical(0)})};
}
std::vector<mxArray *> perm_merge()
{
    mxArray *parts = host_cell(1, 2);
    for (int i = 0; i < 2; ++i) {
        std::vector<mxArray *> args = perm_grid(2, i ? 16 : 1, i ? 40 : 15);
        Outcome o = call_module(VORNPERM, args);
        destroy_args(&args);
        standin_set_cell(parts, (mwIndex)i, o.out);
    }
    return {parts};
}

std::vector<mxArray *> make_args(const Mode &m) { return m.make ? m.make() : tfce_args(m); }

const mxClassID S = mxSINGLE_CLASS, D = mxDOUBLE_CLASS, NONE = mxUNKNOWN_CLASS;
const double ABSENT = NAN;

const Mode MODES[] = {
    {VORNMAP, "vornmap volume single calc_neg=1", S, NONE, 1, ABSENT, -1, NULL},
    {VORNMAP, "vornmap volume single calc_neg=0", S, NONE, 0, ABSENT, -1, NULL},
    {VORNMAP, "vornmap volume double calc_neg=1", D, NONE, ABSENT, ABSENT, -1, NULL},
    {VORNMAP, "vornmap volume double calc_neg=0", D, NONE, 0, ABSENT, -1, NULL},
    {VORNMAP, "vornmap mesh single calc_neg=1", S, D, 1, ABSENT, -1, NULL},
    {VORNMAP, "vornmap mesh double calc_neg=0", D, mxINT16_CLASS, 0, ABSENT, -1, NULL},
    {VORNMAP, "vornmap mesh double calc_neg=1", D, mxUINT32_CLASS, 1, ABSENT, -1, NULL},
    {VORNMAP, "vornmap mesh double, no second thread", D, mxUINT32_CLASS, 1, ABSENT, -2, NULL},
    {VORNSTACK, "vornstack volume single 1 thread", S, NONE, 1, 1, -1, NULL},
    {VORNSTACK, "vornstack volume single 6 threads calc_neg=0", S, NONE, 0, ABSENT, -1, NULL},
    {VORNSTACK, "vornstack volume double 4 threads", D, NONE, 1, 4, -1, NULL},
    {VORNSTACK, "vornstack volume double, start 2 fails", D, NONE, 1, 4, 2, NULL},
    {VORNSTACK, "vornstack volume double, no thread starts", D, NONE, 1, 4, -2, NULL},
    {VORNSTACK, "vornstack mesh single 1 thread", S, S, 0, 1, -1, NULL},
    {VORNSTACK, "vornstack mesh double 6 threads", D, D, 1, ABSENT, -1, NULL},
    {VORNSTACK, "vornstack mesh double, no thread starts", D, D, 1, ABSENT, -2, NULL},
    {VORNFIT, "vornfit", D, NONE, ABSENT, ABSENT, -1, fit_args},
    {VORNFIT, "vornfit, no thread starts", D, NONE, ABSENT, ABSENT, -2, fit_args},
    {VORNPERM, "vornperm grid 1 thread", S, NONE, ABSENT, ABSENT, -1, perm_grid_1},
    {VORNPERM, "vornperm grid 4 threads", S, NONE, ABSENT, ABSENT, -1, perm_grid_4},
    {VORNPERM, "vornperm grid, no thread starts", S, NONE, ABSENT, ABSENT, -2, perm_grid_4},
    {VORNPERM, "vornperm mesh 3 threads", D, NONE, ABSENT, ABSENT, -1, perm_mesh_3},
    {VORNPERM_MERGE, "vornperm_merge", D, NONE, ABSENT, ABSENT, -1, perm_merge},
};

void arm_threads(long fail_start)
{
    host_inject_reset();
    if (fail_start == -2)
        host_fail_all_thread_starts(1);
    else if (fail_start >= 0)
        host_fail_thread_start(fail_start);
}

std::string at(const Mode &m, const char *what, long k)
{
    char buf[256];
    snprintf(buf, sizeof buf, "%s: %s %ld", m.name, what, k);
    return buf;
}

/* One call with allocation failure k (0: none) and mxCreate failure c. */
Outcome run(const Mode &m, long k, long c, const std::string &name)
{
    std::vector<mxArray *> args = make_args(m);
    arm_threads(m.fail_start);
    standin_fail_create_at(c);
    watchdog(60, name.c_str());
    fault_arm(k);
    Outcome o = call_module(m.id, args);
    fault_disarm();
    watchdog(0, "");
    g_last_starts = host_thread_starts();
    standin_fail_create_at(0);
    host_inject_reset();
    destroy_args(&args);
    return o;
}

/* What every call must leave behind: nothing. */
void check_clean(const std::string &name)
{
    char detail[128];
    snprintf(detail, sizeof detail, "%ld blocks, %zu bytes", fault_live_blocks(),
             fault_live_bytes());
    check(fault_live_blocks() == 0, name + ": no module block leaked", detail);
    check(settled_thread_count(g_base_threads) == g_base_threads,
          name + ": no thread left running");
}

void check_arrays(const std::string &name)
{
    check(standin_live_arrays() == g_base_arrays + g_held_arrays,
          name + ": no stand-in array left");
}

const char *expected_message(const Mode &m)
{
    /* In vornstack, allocations after the lock is initialised belong to the
     * workers, whichever thread runs them. */
    if (m.id == VORNSTACK && host_mutex_inits_at_alloc_failure() > 0) return TEST_MSG_WORKER_MEMORY;
    /* In vornperm too, but for the calling thread's own share, which it
     * obtains before the lock. */
    if (m.id == VORNPERM && host_mutex_inits_at_alloc_failure() > 0) return TEST_MSG_WORKER_MEMORY;
    return TEST_MSG_NO_MEMORY;
}

void run_mode(const Mode &m)
{
    const std::string ref_name = at(m, "undisturbed", 0);
    Outcome ref = run(m, 0, 0, ref_name);
    const long requests = host_alloc_requests();
    check(ref.ok, ref_name, ref.message);
    check_clean(ref_name);
    if (!ref.ok) return;
    g_held_arrays = standin_live_arrays() - g_base_arrays; /* a struct holds its fields */
    printf("%-48s %3ld module allocations, each failed in turn\n", m.name, requests);

    for (long k = 1;; ++k) {
        const std::string name = at(m, "allocation", k);
        Outcome o = run(m, k, 0, name);
        if (!host_alloc_injected()) {
            /* Fewer than k requests: the undisturbed result, and the count
             * must not have changed. */
            check(o.ok && same_array(o.out, ref.out), name + " (none failed)",
                  o.ok ? "output differs" : o.message);
            check(k == requests + 1, name + ": request count is stable");
            check_clean(name);
            outcome_clear(&o);
            check_arrays(name);
            break;
        }
        const char *want = expected_message(m);
        check(!o.ok && o.message == want, name, o.ok ? "call succeeded" : o.message);
        check_clean(name);
        outcome_clear(&o);
        check_arrays(name);
        if (k > requests + 1) break; /* cannot happen; never loop for ever */
    }

    for (long c = 1;; ++c) {
        const std::string name = at(m, "mxCreate", c);
        Outcome o = run(m, 0, c, name);
        const bool failed = !o.ok && o.message == TEST_MSG_HOST_OUT_OF_MEMORY;
        if (!failed) {
            check(o.ok && same_array(o.out, ref.out), name + " (none failed)",
                  o.ok ? "output differs" : o.message);
            check_clean(name);
            outcome_clear(&o);
            check_arrays(name);
            break;
        }
        /* vornperm and vornperm_merge check their arguments once, with
         * memory they release, before they create the output. */
        check(m.id >= VORNPERM || host_alloc_requests() == 0,
              name + ": nothing allocated before the output");
        check_clean(name);
        outcome_clear(&o);
        check_arrays(name);
        /* vornperm's result: the struct and one array per field (about
         * 70 of them), with room for fields to come. */
        if (c > (m.id >= VORNPERM ? 128 : 8)) {
            check(false, name + ": more mxCreate calls than expected");
            break;
        }
    }
    outcome_clear(&ref);
    g_held_arrays = 0;
}

/* Thread start i fails, for every i until a call starts all its threads:
 * the calling thread takes over, the output is the same, nothing leaks. */
void run_thread_positions(Mode m)
{
    const std::string ref_name = at(m, "all threads start", 0);
    m.fail_start = -1;
    Outcome ref = run(m, 0, 0, ref_name);
    check(ref.ok, ref_name, ref.message);
    if (!ref.ok) return;
    g_held_arrays = standin_live_arrays() - g_base_arrays; /* a struct holds its fields */
    long positions = 0;
    for (long i = 0;; ++i) {
        const std::string name = at(m, "thread start fails at", i);
        m.fail_start = i;
        Outcome o = run(m, 0, 0, name);
        check(o.ok && same_array(o.out, ref.out), name, o.ok ? "output differs" : o.message);
        check_clean(name);
        outcome_clear(&o);
        check_arrays(name);
        if (g_last_starts <= i) break; /* no start was failed: all positions done */
        ++positions;
        if (i > 300) {
            check(false, name + ": more thread starts than workers");
            break;
        }
    }
    printf("%-48s %3ld thread-start positions, each failed in turn\n", m.name, positions);
    outcome_clear(&ref);
    g_held_arrays = 0;
}

/* A lock that cannot be initialised: vornstack, vornfit and vornperm stop
 * with the lock message holding nothing; vornmap uses no lock. */
void run_mutex(const Mode &m)
{
    const std::string name = at(m, "failed lock", 0);
    Outcome ref = run(m, 0, 0, name + " reference");
    g_held_arrays = standin_live_arrays() - g_base_arrays;
    std::vector<mxArray *> args = make_args(m);
    host_inject_reset();
    host_fail_mutex_init(1);
    watchdog(60, name.c_str());
    fault_arm(0);
    Outcome o = call_module(m.id, args);
    fault_disarm();
    watchdog(0, "");
    host_inject_reset();
    destroy_args(&args);
    if (m.id == VORNMAP)
        check(o.ok && same_array(o.out, ref.out), name, o.ok ? "output differs" : o.message);
    else
        check(!o.ok && o.message == TEST_MSG_MUTEX, name, o.ok ? "call succeeded" : o.message);
    check_clean(name);
    outcome_clear(&o);
    check_arrays(name);
    outcome_clear(&ref);
    g_held_arrays = 0;
}

} // namespace

/* Shared with hostile.cpp. */
void hostile_check_clean(const std::string &name)
{
    check_clean(name);
    check_arrays(name);
}

int main()
{
    load_modules();
    for (int i = 0; i < MODULE_COUNT; ++i) {
        const void *fn;
        HostMexFunction f = module((ModuleId)i)->mex_function;
        memcpy(&fn, &f, sizeof fn);
        fault_watch_module(fn);
    }
    if (!host_inject_supported()) {
        fprintf(stderr, "faults: thread and lock injection is not available here\n");
        return 1;
    }
    g_base_threads = thread_count();
    g_base_arrays = standin_live_arrays();

    /* The allocator must see the modules' requests at all. */
    {
        Outcome o = run(MODES[2], 0, 0, "probe");
        check(o.ok && host_alloc_requests() > 0, "the fault allocator sees module allocations");
        outcome_clear(&o);
    }
    for (const Mode &m : MODES) run_mode(m);
    for (const Mode &m : MODES)
        if (m.fail_start == -1) run_thread_positions(m);
    run_thread_positions(
        {VORNSTACK, "vornstack 256 threads", S, NONE, 1, 256, -1, stack_256_threads});
    run_mutex(MODES[6]);
    run_mutex(MODES[15]);
    run_mutex(MODES[16]);
    run_mutex(MODES[19]);
    run_hostile();
    return finish("faults");
}
