/*
 * Shared pieces of the host tests: a call helper, a fixture that checks no stand-in array outlives
 * a test, and the engine run directly as the reference for the TFCE modules.
 */
#ifndef VORN_HOST_TEST_H
#define VORN_HOST_TEST_H

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "engine.h"
#include "host.h"
#include "modules.h"
#include "outcome.h"

/* Calls the module with the given arguments (not consumed). */
Outcome call(ModuleId id, std::initializer_list<const mxArray *> args);
Outcome call_n(ModuleId id, const mxArray *const *args, int nrhs);

/* The arguments of one call; destroy_all releases every one of them. */
struct Args {
    std::vector<mxArray *> a;
};
void destroy_all(Args *args);

/* Every test starts and ends with the same number of live stand-in arrays,
 * and with injection disarmed. */
class HostTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    long live_before_ = 0;
};

/* Bitwise equality of two arrays' class, shape and real data. */
::testing::AssertionResult same_array(const mxArray *a, const mxArray *b);
/* The real data of a equals the bytes of n values at p. */
::testing::AssertionResult same_bits(const mxArray *a, const void *p, size_t bytes);

/* ---- random inputs, identical on every platform ---- */

/* Uniform in [0, 1) from the high bits, so no library distribution is
 * involved. */
double unit_random(std::mt19937 *rng);
/* A map of n values: with tie-prone steps when `steps`, otherwise
 * continuous; roughly a fifth of the values are exactly zero. */
std::vector<float> random_map(std::mt19937 *rng, size_t n, bool steps);
/* F random triangles over vertices 1 .. nv, column-major F x 3, 1-based. */
std::vector<double> random_faces(std::mt19937 *rng, int32_t nv, int32_t F);

/* ---- the engine run directly ---- */

/* TFCE of one map as the modules define it: a zeroed output, the positive
 * pass, then (calc_neg) the pass on the negated map with sign -1. */
std::vector<float> engine_tfce(const float *values, int32_t n, const Neighbourhood *nbhd, double E,
                               double H, bool calc_neg);
std::vector<float> engine_grid(const float *values, int32_t nx, int32_t ny, int32_t nz, double E,
                               double H, bool calc_neg);
/* faces: F x 3 column-major, 1-based, every vertex number in 1 .. n. */
std::vector<float> engine_mesh(const float *values, int32_t n, const std::vector<double> &faces,
                               double E, double H, bool calc_neg);

/* Arrays from vectors. */
mxArray *make_single(mwSize ndim, const mwSize *dims, const std::vector<float> &v);
mxArray *make_double(mwSize ndim, const mwSize *dims, const std::vector<float> &v);
mxArray *make_faces(mxClassID cls, const std::vector<double> &faces);
/* m x n of class cls from column-major values. */
mxArray *make_matrix(mxClassID cls, mwSize m, mwSize n, const std::vector<double> &v);

/* The whole file as bytes; empty when it cannot be read. */
std::vector<unsigned char> read_file(const char *path);

#endif
