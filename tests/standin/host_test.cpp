/*
 * Gives the host tests their module calls, leak check, random inputs and reference results.
 * Arguments go through call or call_n to outcome_call and stay the caller's to free. The
 * engine_grid and engine_mesh wrappers only describe the neighbourhood; both hand over to
 * engine_tfce, which runs the tree passes on one workspace. The fixture resets injection and
 * compares the count of live arrays around each test, so a test must free its arrays before it
 * ends.
 */
#include "host_test.h"

#include <stdlib.h>

#include "faces.h"

Outcome call_n(ModuleId id, const mxArray *const *args, int nrhs)
{
    return outcome_call(module(id)->mex_function, nrhs, args);
}

Outcome call(ModuleId id, std::initializer_list<const mxArray *> args)
{
    return call_n(id, args.begin(), (int)args.size());
}

void destroy_all(Args *args)
{
    for (mxArray *a : args->a) host_destroy(a);
    // Emptied so that a second call finds no stale pointers to destroy.
    args->a.clear();
}

void HostTest::SetUp()
{
    host_inject_reset();
    live_before_ = standin_live_arrays();
}

void HostTest::TearDown()
{
    host_inject_reset();
    EXPECT_EQ(standin_live_arrays(), live_before_) << "stand-in arrays leaked";
}

::testing::AssertionResult same_array(const mxArray *a, const mxArray *b)
{
    char why[128];
    if (host_same(a, b, why, sizeof why)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why;
}

::testing::AssertionResult same_bits(const mxArray *a, const void *p, size_t bytes)
{
    char why[128];
    if (host_same_bits(a, p, bytes, why, sizeof why)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why;
}

// The shift keeps 24 bits, which a double holds exactly, and the divisor is 2^24, so the largest
// result is 16777215/16777216, still below 1.
double unit_random(std::mt19937 *rng) { return (double)((*rng)() >> 8) / 16777216.0; }

std::vector<float> random_map(std::mt19937 *rng, size_t n, bool steps)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        // A zero uses one draw and any other value two, so changing this order changes the later
        // values for a given seed. With steps, a second draw of 0.5 gives (int)4.5 - 4 = 0 and one
        // of 0.9 gives 8 - 4 = 4, hence 3.0; the values run from -3 to 3 in steps of 0.75.
        const double u = unit_random(rng);
        if (u < 0.2)
            v[i] = 0.0f;
        else if (steps)
            v[i] = (float)((int)(unit_random(rng) * 9.0) - 4) * 0.75f;
        else
            v[i] = (float)(unit_random(rng) * 8.0 - 4.0);
    }
    return v;
}

std::vector<double> random_faces(std::mt19937 *rng, int32_t nv, int32_t F)
{
    std::vector<double> f(3 * (size_t)F);
    for (int32_t j = 0; j < F; ++j) {
        const int32_t a = 1 + (int32_t)(unit_random(rng) * nv);
        /* Mostly local triangles, so the mesh has sizeable components. */
        int32_t b = a + 1 + (int32_t)(unit_random(rng) * 3);
        int32_t c = a + 1 + (int32_t)(unit_random(rng) * 5);
        // Wraps past the last vertex: with nv = 10, b = 12 becomes 1 + 11 % 10 = 2. Corners of one
        // triangle may coincide.
        if (b > nv) b = 1 + (b - 1) % nv;
        if (c > nv) c = 1 + (c - 1) % nv;
        f[j] = a;
        f[F + j] = b;
        f[2 * (size_t)F + j] = c;
    }
    return f;
}

std::vector<float> engine_tfce(const float *values, int32_t n, const Neighbourhood *nbhd, double E,
                               double H, bool calc_neg)
{
    std::vector<float> out(n, 0.0f);
    Workspace ws;
    EXPECT_EQ(ws_alloc(&ws, n), 1);
    maxtree_pass(&ws, values, out.data(), nbhd, E, H, 1.0);
    if (calc_neg) {
        std::vector<float> neg(n);
        negate_map(values, neg.data(), n);
        maxtree_pass(&ws, neg.data(), out.data(), nbhd, E, H, -1.0);
    }
    ws_free(&ws);
    return out;
}

std::vector<float> engine_grid(const float *values, int32_t nx, int32_t ny, int32_t nz, double E,
                               double H, bool calc_neg)
{
    Neighbourhood nb;
    // Zeroing leaves is_mesh at 0 and the adjacency pointers null, unlike in engine_mesh.
    memset(&nb, 0, sizeof nb);
    nb.nx = nx;
    nb.ny = ny;
    nb.nz = nz;
    return engine_tfce(values, nx * ny * nz, &nb, E, H, calc_neg);
}

std::vector<float> engine_mesh(const float *values, int32_t n, const std::vector<double> &faces,
                               double E, double H, bool calc_neg)
{
    const int32_t F = (int32_t)(faces.size() / 3);
    std::vector<int32_t> f(faces.begin(), faces.end());
    int32_t *off = NULL;
    int32_t *list = NULL;
    EXPECT_EQ(build_adjacency(f.data(), F, n, &off, &list), (int32_t)ADJ_OK);
    Neighbourhood nb;
    memset(&nb, 0, sizeof nb);
    nb.is_mesh = 1;
    nb.adj_offsets = off;
    nb.adj_list = list;
    std::vector<float> out = engine_tfce(values, n, &nb, E, H, calc_neg);
    // nb only borrows these two arrays, so they are freed after the engine has run.
    free(off);
    free(list);
    return out;
}

// Stops the whole program on a size mismatch, before a copy could run past the end of the array.
static void check_count(const mxArray *a, size_t n)
{
    if (mxGetNumberOfElements(a) == n) return;
    fprintf(stderr, "%zu values for an array of %zu elements\n", n, mxGetNumberOfElements(a));
    abort();
}

mxArray *make_single(mwSize ndim, const mwSize *dims, const std::vector<float> &v)
{
    mxArray *a = host_array(mxSINGLE_CLASS, ndim, dims, 0, 0);
    check_count(a, v.size());
    // An empty array may have no data pointer, and memcpy must not be given a null one even for
    // zero bytes.
    if (!v.empty()) memcpy(mxGetData(a), v.data(), v.size() * sizeof(float));
    return a;
}

mxArray *make_double(mwSize ndim, const mwSize *dims, const std::vector<float> &v)
{
    mxArray *a = host_array(mxDOUBLE_CLASS, ndim, dims, 0, 0);
    check_count(a, v.size());
    for (size_t i = 0; i < v.size(); ++i) mxGetPr(a)[i] = v[i];
    return a;
}

mxArray *make_faces(mxClassID cls, const std::vector<double> &faces)
{
    return host_matrix_from(cls, faces.size() / 3, 3, faces.data());
}

mxArray *make_matrix(mxClassID cls, mwSize m, mwSize n, const std::vector<double> &v)
{
    return host_matrix_from(cls, m, n, v.data());
}

std::vector<unsigned char> read_file(const char *path)
{
    std::vector<unsigned char> data;
    FILE *f = fopen(path, "rb");
    if (f == NULL) return data;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}
