/*
 * vornstack's macOS arm64 thread-pool behaviours, run on this host: the
 * module built with VORN_APPLE_ARM64=1 is loaded beside the Linux-rule
 * module through the stand-in host, whose pthread_create and
 * pthread_mutex_init interposers count thread starts and fail them or the
 * lock on request.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "host.h"

namespace
{

struct ArrayDeleter {
    void operator()(mxArray *a) const { host_destroy(a); }
};
typedef std::unique_ptr<mxArray, ArrayDeleter> Array;

const char MSG_WORKER[] = "Memory allocation error in worker thread.";
const char MSG_MUTEX[] = "Mutex init failed.";

/* How n_threads is passed. */
enum Threads { ABSENT, EMPTY, VALUE };

struct Result {
    int ok;
    std::string message;
    Array out;
    long starts;
    long inits;
};

/* A deterministic map of N x B values in [-3, 3], in steps of 0.25 so that
 * ties occur, with zeros among them. */
Array make_maps(mxClassID cls, mwSize N, mwSize B, uint32_t seed)
{
    std::vector<double> v(N * B);
    uint32_t s = seed;
    for (double &x : v) {
        s = s * 1664525u + 1013904223u;
        x = (double)((int)(s >> 24) % 25 - 12) * 0.25;
    }
    return Array(host_matrix_from(cls, N, B, v.data()));
}

Array grid_2x2x2()
{
    const double g[3] = {2, 2, 2};
    return Array(host_matrix_from(mxDOUBLE_CLASS, 1, 3, g));
}

/* Two triangles per cell of a 6 x 4 vertex lattice: 24 vertices, 30 faces. */
Array strip_faces()
{
    const int cols = 6, rows = 4;
    std::vector<int> f;
    for (int j = 0; j + 1 < rows; ++j)
        for (int i = 0; i + 1 < cols; ++i) {
            const int a = 1 + i + cols * j, b = a + 1, c = a + cols, d = c + 1;
            f.insert(f.end(), {a, b, c, b, d, c});
        }
    const mwSize F = f.size() / 3;
    std::vector<double> colmajor(f.size());
    for (mwSize k = 0; k < F; ++k)
        for (int e = 0; e < 3; ++e) colmajor[k + F * e] = f[3 * k + e];
    return Array(host_matrix_from(mxDOUBLE_CLASS, F, 3, colmajor.data()));
}

Result call(const HostModule &m, const mxArray *T, const mxArray *geom, Threads how,
            double n_threads, double calc_neg = 1)
{
    Array E(host_scalar(0.5)), H(host_scalar(2.0)), neg(host_scalar(calc_neg));
    Array n(how == EMPTY ? host_empty() : host_scalar(n_threads));
    const mxArray *args[6] = {T, E.get(), H.get(), neg.get(), geom, n.get()};
    const long starts0 = host_thread_starts(), inits0 = host_mutex_inits();
    mxArray *out = NULL;
    char msg[256];
    Result r;
    r.ok = host_call(&m, 1, &out, how == ABSENT ? 5 : 6, args, msg, sizeof msg);
    r.message = msg;
    r.out.reset(out);
    r.starts = host_thread_starts() - starts0;
    r.inits = host_mutex_inits() - inits0;
    return r;
}

bool same_bytes(const mxArray *a, const mxArray *b)
{
    if (mxGetClassID(a) != mxGetClassID(b) || mxGetM(a) != mxGetM(b) || mxGetN(a) != mxGetN(b))
        return false;
    const size_t n = host_bytes(a);
    return n == 0 || memcmp(mxGetData(a), mxGetData(b), n) == 0;
}

class Arm64Rules : public ::testing::Test
{
  protected:
    static HostModule arm, lin;
    static void SetUpTestSuite()
    {
        host_load(&arm, VORN_ARM64_RULES_MODULE);
        host_load(&lin, VORN_LINUX_RULES_MODULE);
    }
    static void TearDownTestSuite()
    {
        host_unload(&arm);
        host_unload(&lin);
    }
    void SetUp() override
    {
        ASSERT_NE(arm.handle, nullptr) << VORN_ARM64_RULES_MODULE;
        ASSERT_NE(lin.handle, nullptr) << VORN_LINUX_RULES_MODULE;
        host_inject_reset();
    }
    void TearDown() override { host_inject_reset(); }
    static void need_injection()
    {
        if (!host_inject_supported()) GTEST_SKIP() << "thread interposers not active";
    }
};
HostModule Arm64Rules::arm;
HostModule Arm64Rules::lin;

/* Workers started per call: on arm64 a requested count below 1 means the
 * default (one per column up to 256) and B = 0 still starts one worker;
 * elsewhere such a count means one worker and B = 0 starts none. The
 * results agree in every case. */
TEST_F(Arm64Rules, WorkerCountRule)
{
    need_injection();
    struct Case {
        const char *label;
        mxClassID cls;
        mwSize B;
        Threads how;
        double n;
        long arm_starts, lin_starts;
    } cases[] = {
        {"default", mxSINGLE_CLASS, 5, ABSENT, 0, 5, 5},
        {"empty is default", mxSINGLE_CLASS, 5, EMPTY, 0, 5, 5},
        {"zero", mxSINGLE_CLASS, 5, VALUE, 0, 5, 1},
        {"negative", mxDOUBLE_CLASS, 5, VALUE, -3, 5, 1},
        {"half", mxSINGLE_CLASS, 5, VALUE, 0.5, 5, 1},
        {"2.9 truncates", mxSINGLE_CLASS, 5, VALUE, 2.9, 2, 2},
        {"above B", mxSINGLE_CLASS, 5, VALUE, 9, 5, 5},
        {"zero, B above the cap", mxSINGLE_CLASS, 300, VALUE, 0, 256, 1},
        {"above the cap", mxSINGLE_CLASS, 300, VALUE, 1000, 256, 256},
        {"B = 0", mxSINGLE_CLASS, 0, ABSENT, 0, 1, 0},
        {"B = 0, double", mxDOUBLE_CLASS, 0, ABSENT, 0, 1, 0},
        {"B = 0, zero", mxSINGLE_CLASS, 0, VALUE, 0, 1, 0},
        {"B = 0, four", mxDOUBLE_CLASS, 0, VALUE, 4, 1, 0},
    };
    Array geom = grid_2x2x2();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Array T = make_maps(c.cls, 8, c.B, 7);
        Result a = call(arm, T.get(), geom.get(), c.how, c.n);
        Result l = call(lin, T.get(), geom.get(), c.how, c.n);
        ASSERT_TRUE(a.ok) << a.message;
        ASSERT_TRUE(l.ok) << l.message;
        EXPECT_EQ(a.starts, c.arm_starts);
        EXPECT_EQ(l.starts, c.lin_starts);
        EXPECT_EQ(a.inits, 1);
        EXPECT_EQ(mxGetClassID(a.out.get()), c.cls);
        EXPECT_EQ(mxGetM(a.out.get()), 8u);
        EXPECT_EQ(mxGetN(a.out.get()), c.B);
        EXPECT_TRUE(same_bytes(a.out.get(), l.out.get()));
    }
}

/* Same maps, same bits: grid and mesh, single and double, with and
 * without the negative pass, for several requested worker counts. */
TEST_F(Arm64Rules, ResultsBitIdenticalToLinuxRule)
{
    const double g[3] = {4, 3, 2};
    Array grid(host_matrix_from(mxDOUBLE_CLASS, 1, 3, g));
    Array mesh = strip_faces();
    const mxArray *geoms[2] = {grid.get(), mesh.get()};
    const mxClassID classes[2] = {mxSINGLE_CLASS, mxDOUBLE_CLASS};
    const struct {
        Threads how;
        double n;
    } counts[] = {{ABSENT, 0}, {VALUE, 1}, {VALUE, 3}, {VALUE, 0}, {VALUE, -1}};
    for (const mxArray *geom : geoms)
        for (mxClassID cls : classes)
            for (double calc_neg : {0.0, 1.0}) {
                Array T = make_maps(cls, 24, 7, 11);
                Result ref = call(lin, T.get(), geom, ABSENT, 0, calc_neg);
                ASSERT_TRUE(ref.ok) << ref.message;
                for (const auto &n : counts) {
                    SCOPED_TRACE(testing::Message()
                                 << (geom == mesh.get() ? "mesh" : "grid") << " cls " << cls
                                 << " calc_neg " << calc_neg << " n_threads " << n.n);
                    Result a = call(arm, T.get(), geom, n.how, n.n, calc_neg);
                    ASSERT_TRUE(a.ok) << a.message;
                    EXPECT_TRUE(same_bytes(a.out.get(), ref.out.get()));
                }
            }
}

/* A lock that cannot be initialised: on arm64 no worker runs and the call
 * reports a worker failure; elsewhere it reports the lock. Either way no
 * thread starts, nothing is left behind and the next call works. */
TEST_F(Arm64Rules, FailedLockIsReportedWithoutCrash)
{
    need_injection();
    Array grid = grid_2x2x2();
    Array mesh(host_matrix_from(mxDOUBLE_CLASS, 0, 3, NULL));
    struct Case {
        const char *label;
        bool arm64;
        mxClassID cls;
        bool on_mesh;
        mwSize B;
        const char *message;
    } cases[] = {
        {"arm64 single grid", true, mxSINGLE_CLASS, false, 3, MSG_WORKER},
        {"arm64 double grid", true, mxDOUBLE_CLASS, false, 3, MSG_WORKER},
        {"arm64 double mesh", true, mxDOUBLE_CLASS, true, 3, MSG_WORKER},
        {"arm64 B = 0", true, mxSINGLE_CLASS, false, 0, MSG_WORKER},
        {"linux single grid", false, mxSINGLE_CLASS, false, 3, MSG_MUTEX},
        {"linux double mesh", false, mxDOUBLE_CLASS, true, 3, MSG_MUTEX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const HostModule &m = c.arm64 ? arm : lin;
        Array T = make_maps(c.cls, 8, c.B, 3);
        const mxArray *geom = c.on_mesh ? mesh.get() : grid.get();
        const long live = standin_live_arrays();
        host_fail_mutex_init(1);
        Result r = call(m, T.get(), geom, ABSENT, 0);
        host_fail_mutex_init(0);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.starts, 0);
        EXPECT_EQ(r.inits, 1);
        EXPECT_EQ(standin_live_arrays(), live) << "the failed call's output was not released";
        Result again = call(m, T.get(), geom, ABSENT, 0);
        EXPECT_TRUE(again.ok) << again.message;
    }
}

/* Threads that cannot be started leave the calling thread to do their
 * share, also under the arm64 rule where B = 0 still asks for a worker. */
TEST_F(Arm64Rules, ThreadStartFailuresKeepTheResult)
{
    need_injection();
    Array geom = grid_2x2x2();
    struct Case {
        const char *label;
        long fail_at; /* -1: every start fails */
        mwSize B;
    } cases[] = {
        {"no thread starts", -1, 5},
        {"first start fails", 0, 5},
        {"third start fails", 2, 5},
        {"no thread starts, B = 0", -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Array T = make_maps(mxSINGLE_CLASS, 8, c.B, 5);
        Result ref = call(lin, T.get(), geom.get(), ABSENT, 0);
        ASSERT_TRUE(ref.ok) << ref.message;
        if (c.fail_at < 0)
            host_fail_all_thread_starts(1);
        else
            host_fail_thread_start(c.fail_at);
        Result a = call(arm, T.get(), geom.get(), VALUE, 0);
        host_inject_reset();
        ASSERT_TRUE(a.ok) << a.message;
        EXPECT_TRUE(same_bytes(a.out.get(), ref.out.get()));
    }
}

} // namespace
