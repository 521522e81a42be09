/* The power shortcuts against the system pow over their whole domains:
 * every positive float level (+Inf included) for the cube, every int32 area
 * for the square root and the identity. Bits must match everywhere; the
 * work is spread over the machine's cores. */
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "powers.h"

namespace
{

uint64_t double_bits(double x)
{
    uint64_t b;
    memcpy(&b, &x, sizeof b);
    return b;
}

/* Runs check(first, last) over [begin, end) in chunks on every core and
 * returns the number of mismatches; the first one is kept in *example. */
template <typename Check>
uint64_t sweep(uint64_t begin, uint64_t end, Check check, uint64_t *example)
{
    const uint64_t chunk = 1u << 22;
    std::atomic<uint64_t> next(begin);
    std::atomic<uint64_t> bad(0);
    std::atomic<uint64_t> first_bad(UINT64_MAX);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < cores; ++t)
        pool.emplace_back([&] {
            for (;;) {
                const uint64_t lo = next.fetch_add(chunk);
                if (lo >= end) return;
                const uint64_t hi = std::min(end, lo + chunk);
                uint64_t where = UINT64_MAX;
                const uint64_t n = check(lo, hi, &where);
                if (n == 0) continue;
                bad += n;
                uint64_t seen = first_bad.load();
                while (where < seen && !first_bad.compare_exchange_weak(seen, where)) {
                }
            }
        });
    for (std::thread &t : pool) t.join();
    *example = first_bad.load();
    return bad.load();
}

TEST(PowerShortcuts, UsedWhereThePlatformPromisesFaithfulPow)
{
    EXPECT_EQ(level_power_kind(3.0), VORN_POW_SHORTCUTS ? POWER_CUBE : POWER_LIBM);
    EXPECT_EQ(level_power_kind(2.0), VORN_POW_SHORTCUTS ? POWER_SQUARE : POWER_LIBM);
    EXPECT_EQ(area_power_kind(0.5), VORN_POW_SHORTCUTS ? POWER_SQRT : POWER_LIBM);
    EXPECT_EQ(area_power_kind(1.0), VORN_POW_SHORTCUTS ? POWER_IDENTITY : POWER_LIBM);
    const double others[] = {2.0, 2.5, 3.0000000000000004, 2.0 / 3.0, 0.0, -1.0, NAN};
    for (double y : others) {
        if (y != 2.0) {
            EXPECT_EQ(level_power_kind(y), POWER_LIBM) << y;
        }
        EXPECT_EQ(area_power_kind(y), POWER_LIBM) << y;
    }
    EXPECT_EQ(level_power_kind(1.9999999999999998), POWER_LIBM);
}

TEST(PowerShortcuts, CubeAndSquareOfEveryPositiveFloat)
{
    /* Bit patterns 1 (the least subnormal) to 0x7F800000 (+Inf). */
    uint64_t example;
    const uint64_t bad = sweep(
        1, 0x7F800001u,
        [](uint64_t lo, uint64_t hi, uint64_t *where) {
            uint64_t n = 0;
            for (uint64_t b = lo; b < hi; ++b) {
                const uint32_t bits = (uint32_t)b;
                float f;
                memcpy(&f, &bits, sizeof f);
                const double x = (double)f;
                const int ok_cube = double_bits(cube_of_float(x)) == double_bits(pow(x, 3.0));
                const int ok_square =
                    double_bits(level_power(f, 2.0, POWER_SQUARE)) == double_bits(pow(x, 2.0));
                if (!ok_cube || !ok_square) {
                    if (n == 0) *where = b;
                    ++n;
                }
            }
            return n;
        },
        &example);
    EXPECT_EQ(bad, 0u) << "first float bits 0x" << std::hex << example;
}

TEST(PowerShortcuts, SqrtAndIdentityOfEveryArea)
{
    uint64_t example;
    const uint64_t bad = sweep(
        1, (uint64_t)INT32_MAX + 1,
        [](uint64_t lo, uint64_t hi, uint64_t *where) {
            uint64_t n = 0;
            for (uint64_t a = lo; a < hi; ++a) {
                const int32_t area = (int32_t)a;
                const int ok_sqrt = double_bits(area_power(area, 0.5, POWER_SQRT)) ==
                                    double_bits(pow((double)area, 0.5));
                const int ok_one = double_bits(area_power(area, 1.0, POWER_IDENTITY)) ==
                                   double_bits(pow((double)area, 1.0));
                if (!ok_sqrt || !ok_one) {
                    if (n == 0) *where = a;
                    ++n;
                }
            }
            return n;
        },
        &example);
    EXPECT_EQ(bad, 0u) << "first area " << example;
}

/* The batch forms, as the integration uses them: where they vouch, their
 * value must be pow's; where they do not, pow is called for the values they
 * list, so every one of those must be listed, in order, and nothing else.
 * Chunks of odd length leave a scalar tail after the vector lanes. A batch
 * that vouched for nothing would pass that check, so each sweep also counts
 * the values left to pow: about a tenth lie too near a midpoint, never a
 * quarter. */
enum { BATCH = 4095 };

/* Mismatches in the low 32 bits, values left to pow above them (each
 * count is below 2^31, so neither spills). */
const uint64_t LEFT_UNIT = 1ull << 32;

/* Sweeps the inputs begin .. end - 1 through a batch form: input(v)
 * makes the input of value v, run(inputs, out, count, listed) is the batch
 * form (returning how many it listed), exact(input) is pow. Returns
 * mismatches and values left to pow packed as above. */
template <typename In, typename Input, typename Run, typename Exact>
uint64_t sweep_batch(uint64_t begin, uint64_t end, Input input, Run run, Exact exact,
                     uint64_t *example)
{
    return sweep(
        begin, end,
        [&](uint64_t lo, uint64_t hi, uint64_t *where) {
            uint64_t n = 0;
            std::vector<In> in(BATCH);
            std::vector<double> out(BATCH);
            std::vector<int32_t> listed(BATCH);
            for (uint64_t v0 = lo; v0 < hi; v0 += BATCH) {
                const int32_t count = (int32_t)std::min<uint64_t>(BATCH, hi - v0);
                for (int32_t k = 0; k < count; ++k) in[(size_t)k] = input(v0 + (uint64_t)k);
                const int32_t listed_count = run(in.data(), out.data(), count, listed.data());
                int32_t next_listed = 0;
                for (int32_t k = 0; k < count; ++k) {
                    const double want = exact(in[(size_t)k]);
                    const bool left = out[(size_t)k] < 0.0;
                    bool listed_right = true;
                    if (left) {
                        n += LEFT_UNIT;
                        listed_right =
                            next_listed < listed_count && listed[(size_t)next_listed] == k;
                        ++next_listed;
                    }
                    if (!listed_right ||
                        double_bits(left ? want : out[(size_t)k]) != double_bits(want)) {
                        if (n % LEFT_UNIT == 0) *where = v0 + (uint64_t)k;
                        ++n;
                    }
                }
                if (next_listed != listed_count) {
                    if (n % LEFT_UNIT == 0) *where = v0;
                    ++n;
                }
            }
            return n;
        },
        example);
}

/* Every batch form this build has and this processor runs: the baseline
 * one and the AVX2 one. */
template <typename In> struct BatchForm {
    const char *name;
    int32_t (*run)(const In *, double *, int32_t, int32_t *);
};

template <typename In>
std::vector<BatchForm<In>> forms_of(int32_t (*baseline)(const In *, double *, int32_t, int32_t *),
                                    int32_t (*wide)(const In *, double *, int32_t, int32_t *))
{
    std::vector<BatchForm<In>> forms = {{"baseline", baseline}};
    if (powers_wide_available()) forms.push_back({"avx2", wide});
    return forms;
}

std::vector<BatchForm<float>> cube_forms()
{
    return forms_of<float>(cube_candidates, cube_candidates_wide);
}

std::vector<BatchForm<int32_t>> sqrt_forms()
{
    return forms_of<int32_t>(sqrt_candidates, sqrt_candidates_wide);
}

TEST(PowerShortcuts, CubeCandidatesOfEveryPositiveFloat)
{
    for (const BatchForm<float> &form : cube_forms()) {
        uint64_t example;
        const uint64_t bad = sweep_batch<float>(
            1, 0x7F800001u,
            [](uint64_t v) {
                const uint32_t bits = (uint32_t)v;
                float f;
                memcpy(&f, &bits, sizeof f);
                return f;
            },
            form.run, [](float f) { return pow((double)f, 3.0); }, &example);
        EXPECT_EQ(bad % LEFT_UNIT, 0u)
            << form.name << ": first float bits 0x" << std::hex << example;
        EXPECT_LT(bad / LEFT_UNIT, 0x7F800000u / 4) << form.name << ": values left to pow";
    }
}

TEST(PowerShortcuts, SqrtCandidatesOfEveryArea)
{
    for (const BatchForm<int32_t> &form : sqrt_forms()) {
        uint64_t example;
        const uint64_t bad = sweep_batch<int32_t>(
            1, (uint64_t)INT32_MAX + 1, [](uint64_t v) { return (int32_t)v; }, form.run,
            [](int32_t a) { return pow((double)a, 0.5); }, &example);
        EXPECT_EQ(bad % LEFT_UNIT, 0u) << form.name << ": first area " << example;
        EXPECT_LT(bad / LEFT_UNIT, (uint64_t)INT32_MAX / 4) << form.name << ": values left to pow";
    }
}

} // namespace
