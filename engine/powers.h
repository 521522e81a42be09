/*
 * Shortcuts for the powers the integration takes with the usual exponents,
 * giving the bits of the system pow without calling it.
 *
 * A tree node costs a level power, level^(H + 1), and an area power,
 * area^E; with exact pow they are a large share of a pass. For H = 2 and
 * E = 0.5 or 1 the exact value is cheap to approach: a float's cube is one
 * rounding away from exact in double, an integer's square root is correctly
 * rounded by IEEE sqrt, and area^1 is the area; for H = 1, a float's square
 * is exact in double, and so what pow returns. Correct rounding is what a
 * faithful pow returns unless the exact value lies near the midpoint
 * between two doubles. So each shortcut measures how far the exact value is
 * from its rounded result, and only when it is within 29/64 of a unit in the
 * last place (ulp) of it is that result used; nearer a midpoint, and at
 * powers of two, where the spacing of doubles changes, pow itself is called.
 * glibc's pow is documented to err by at most 0.54 ulp, below the 0.546875 ulp
 * that the margin tolerates, and the unit tests compare every float level
 * and every int32 area with pow. Other maths libraries make no such
 * promise, so elsewhere pow is always called.
 */
#ifndef VORN_POWERS_H
#define VORN_POWERS_H

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "cpu.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__GLIBC__)
#define VORN_POW_SHORTCUTS 1
#else
#define VORN_POW_SHORTCUTS 0
#endif

/* The batch candidates also come in an AVX2 form, four lanes at a time,
 * where the engine has such forms (cpu.h) and the shortcuts are used at
 * all. */
#if VORN_POW_SHORTCUTS && VORN_AVX2_FORMS
#define VORN_POW_WIDE 1
#define VORN_POW_WIDE_TARGET VORN_AVX2_TARGET
#else
#define VORN_POW_WIDE 0
#endif

/* Which way a power is taken for one pass; chosen once per exponent. */
enum PowerKind { POWER_LIBM = 0, POWER_CUBE, POWER_SQUARE, POWER_SQRT, POWER_IDENTITY };

/* The spacing of doubles above t (t positive and finite), and whether t is a
 * power of two, where the spacing below is half of it. */
inline double ulp_above(double t, int32_t *power_of_two)
{
    uint64_t bits;
    memcpy(&bits, &t, sizeof bits);
    *power_of_two = (bits & 0x000FFFFFFFFFFFFFull) == 0;
    const uint64_t next_bits = bits + 1;
    double next;
    memcpy(&next, &next_bits, sizeof next);
    return next - t;
}

/* Whether a correctly rounded t, off the exact value by about r, is what
 * pow returns: far enough from a midpoint, and not at a power of two unless
 * exact. */
inline int32_t rounded_is_pow(double t, double r)
{
    if (r == 0.0) return 1;
    int32_t power_of_two;
    const double u = ulp_above(t, &power_of_two);
    return !power_of_two && fabs(r) <= 0.453125 * u;
}

/* The value a shortcut gives where it cannot vouch for pow's bits, and the
 * caller must call pow itself (no power here is negative). */
#define VORN_NOT_VOUCHED (-1.0)

/* x^3 for a float x > 0 widened to double (+Inf included), as pow(x, 3.0)
 * would give it, or VORN_NOT_VOUCHED. x * x is exact (48 bits), so the
 * product with x is the cube rounded once. Splitting x * x into a high part
 * of 29 bits and a low part makes both partial products with x exact, which
 * gives the residual. */
inline double cube_candidate(double x)
{
    const double p = x * x;
    const double t = p * x;
    if (!(t < INFINITY)) return VORN_NOT_VOUCHED;
    const double c = p * 16777217.0; /* 2^24 + 1 */
    const double hi = c - (c - p);
    const double lo = p - hi;
    const double r = (hi * x - t) + lo * x;
    return rounded_is_pow(t, r) ? t : VORN_NOT_VOUCHED;
}

inline double cube_of_float(double x)
{
    const double t = cube_candidate(x);
    return t < 0.0 ? pow(x, 3.0) : t;
}

/* a^0.5 for an integer 1 <= a < 2^31, as pow(a, 0.5) would give it, or
 * VORN_NOT_VOUCHED. sqrt is correctly rounded; a - s^2 comes from the exact
 * square of s (Dekker's product), and over 2s it is how far s lies from the
 * true root. */
inline double sqrt_candidate(double a)
{
    const double s = sqrt(a);
    const double c = s * 134217729.0; /* 2^27 + 1 */
    const double hi = c - (c - s);
    const double lo = s - hi;
    const double p = s * s;
    const double e = ((hi * hi - p) + 2.0 * hi * lo) + lo * lo;
    const double r = (a - p) - e;
    return rounded_is_pow(s, r / (2.0 * s)) ? s : VORN_NOT_VOUCHED;
}

inline double sqrt_of_area(double a)
{
    const double s = sqrt_candidate(a);
    return s < 0.0 ? pow(a, 0.5) : s;
}

/* The candidates for many values at once, for a vector loop. With SSE2 two
 * lanes run at a time, with AVX2 four, with the same operations in the same
 * order as the scalar candidates above, so every decision and every bit is
 * theirs; the scalar form takes the rest. */
#if defined(__SSE2__)
/* rounded_is_pow for two lanes, as a mask of all-ones lanes. */
inline __m128d rounded_is_pow_2(__m128d t, __m128d r)
{
    const __m128i bits = _mm_castpd_si128(t);
    const __m128d u = _mm_sub_pd(_mm_castsi128_pd(_mm_add_epi64(bits, _mm_set1_epi64x(1))), t);
    /* 64-bit "mantissa is zero" from two 32-bit compares. */
    const __m128i mant = _mm_and_si128(bits, _mm_set1_epi64x(0x000FFFFFFFFFFFFFll));
    const __m128i zero32 = _mm_cmpeq_epi32(mant, _mm_setzero_si128());
    const __m128i zero64 =
        _mm_and_si128(zero32, _mm_shuffle_epi32(zero32, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m128d abs_r = _mm_andnot_pd(_mm_set1_pd(-0.0), r);
    const __m128d near = _mm_cmple_pd(abs_r, _mm_mul_pd(_mm_set1_pd(0.453125), u));
    const __m128d exact = _mm_cmpeq_pd(r, _mm_setzero_pd());
    return _mm_or_pd(exact, _mm_andnot_pd(_mm_castsi128_pd(zero64), near));
}

inline __m128d vouched_or_mark(__m128d value, __m128d ok)
{
    return _mm_or_pd(_mm_and_pd(ok, value), _mm_andnot_pd(ok, _mm_set1_pd(VORN_NOT_VOUCHED)));
}
#endif

/* Writes k at left[count] and returns the count moved on only if marked:
 * the list grows without a branch, since about one value in ten is marked
 * and a branch on it would mispredict. */
inline int32_t list_if(int32_t *left, int32_t count, int32_t k, int32_t marked)
{
    left[count] = k;
    return count + marked;
}

/* out[k] = cube_candidate(level[k]) for k < n; the k whose candidate is
 * marked are listed in left (room for n) in ascending order. Returns how
 * many are listed. */
inline int32_t cube_candidates(const float *level, double *out, int32_t n, int32_t *left)
{
    int32_t k = 0;
    int32_t count = 0;
#if defined(__SSE2__)
    for (; k + 2 <= n; k += 2) {
        const __m128d x = _mm_cvtps_pd(
            _mm_castsi128_ps(_mm_loadl_epi64((const __m128i *)(const void *)(level + k))));
        const __m128d p = _mm_mul_pd(x, x);
        const __m128d t = _mm_mul_pd(p, x);
        const __m128d c = _mm_mul_pd(p, _mm_set1_pd(16777217.0));
        const __m128d hi = _mm_sub_pd(c, _mm_sub_pd(c, p));
        const __m128d lo = _mm_sub_pd(p, hi);
        const __m128d r = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(hi, x), t), _mm_mul_pd(lo, x));
        const __m128d finite = _mm_cmplt_pd(t, _mm_set1_pd(INFINITY));
        const __m128d ok = _mm_and_pd(finite, rounded_is_pow_2(t, r));
        _mm_storeu_pd(out + k, vouched_or_mark(t, ok));
        const int32_t vouched = _mm_movemask_pd(ok);
        count = list_if(left, count, k, (vouched & 1) == 0);
        count = list_if(left, count, k + 1, (vouched & 2) == 0);
    }
#endif
    for (; k < n; ++k) {
        out[k] = cube_candidate((double)level[k]);
        count = list_if(left, count, k, out[k] < 0.0);
    }
    return count;
}

/* out[k] = sqrt_candidate(area[k]) for k < n, the marked ones listed in
 * left as cube_candidates does. */
inline int32_t sqrt_candidates(const int32_t *area, double *out, int32_t n, int32_t *left)
{
    int32_t k = 0;
    int32_t count = 0;
#if defined(__SSE2__)
    for (; k + 2 <= n; k += 2) {
        const __m128d a =
            _mm_cvtepi32_pd(_mm_loadl_epi64((const __m128i *)(const void *)(area + k)));
        const __m128d s = _mm_sqrt_pd(a);
        const __m128d c = _mm_mul_pd(s, _mm_set1_pd(134217729.0));
        const __m128d hi = _mm_sub_pd(c, _mm_sub_pd(c, s));
        const __m128d lo = _mm_sub_pd(s, hi);
        const __m128d p = _mm_mul_pd(s, s);
        const __m128d e = _mm_add_pd(_mm_add_pd(_mm_sub_pd(_mm_mul_pd(hi, hi), p),
                                                _mm_mul_pd(_mm_mul_pd(_mm_set1_pd(2.0), hi), lo)),
                                     _mm_mul_pd(lo, lo));
        const __m128d r = _mm_sub_pd(_mm_sub_pd(a, p), e);
        const __m128d rr = _mm_div_pd(r, _mm_mul_pd(_mm_set1_pd(2.0), s));
        const __m128d ok = rounded_is_pow_2(s, rr);
        _mm_storeu_pd(out + k, vouched_or_mark(s, ok));
        const int32_t vouched = _mm_movemask_pd(ok);
        count = list_if(left, count, k, (vouched & 1) == 0);
        count = list_if(left, count, k + 1, (vouched & 2) == 0);
    }
#endif
    for (; k < n; ++k) {
        out[k] = sqrt_candidate((double)area[k]);
        count = list_if(left, count, k, out[k] < 0.0);
    }
    return count;
}

#if VORN_POW_WIDE
/* rounded_is_pow for four lanes, as a mask of all-ones lanes. */
VORN_POW_WIDE_TARGET inline __m256d rounded_is_pow_4(__m256d t, __m256d r)
{
    const __m256i bits = _mm256_castpd_si256(t);
    const __m256d u =
        _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(bits, _mm256_set1_epi64x(1))), t);
    const __m256i mant = _mm256_and_si256(bits, _mm256_set1_epi64x(0x000FFFFFFFFFFFFFll));
    const __m256i zero64 = _mm256_cmpeq_epi64(mant, _mm256_setzero_si256());
    const __m256d abs_r = _mm256_andnot_pd(_mm256_set1_pd(-0.0), r);
    const __m256d near =
        _mm256_cmp_pd(abs_r, _mm256_mul_pd(_mm256_set1_pd(0.453125), u), _CMP_LE_OS);
    const __m256d exact = _mm256_cmp_pd(r, _mm256_setzero_pd(), _CMP_EQ_OQ);
    return _mm256_or_pd(exact, _mm256_andnot_pd(_mm256_castsi256_pd(zero64), near));
}

VORN_POW_WIDE_TARGET inline __m256d vouched_or_mark_4(__m256d value, __m256d ok)
{
    return _mm256_or_pd(_mm256_and_pd(ok, value),
                        _mm256_andnot_pd(ok, _mm256_set1_pd(VORN_NOT_VOUCHED)));
}

/* Lists the lanes of a four-lane mask that are not vouched for. */
inline int32_t list_unvouched_4(int32_t *left, int32_t count, int32_t k, int32_t vouched)
{
    for (int32_t lane = 0; lane < 4; ++lane)
        count = list_if(left, count, k + lane, ((vouched >> lane) & 1) == 0);
    return count;
}

/* cube_candidates in four lanes; needs AVX2 (powers_wide_available). */
VORN_POW_WIDE_TARGET inline int32_t cube_candidates_wide(const float *level, double *out, int32_t n,
                                                         int32_t *left)
{
    int32_t k = 0;
    int32_t count = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(level + k));
        const __m256d p = _mm256_mul_pd(x, x);
        const __m256d t = _mm256_mul_pd(p, x);
        const __m256d c = _mm256_mul_pd(p, _mm256_set1_pd(16777217.0));
        const __m256d hi = _mm256_sub_pd(c, _mm256_sub_pd(c, p));
        const __m256d lo = _mm256_sub_pd(p, hi);
        const __m256d r =
            _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(hi, x), t), _mm256_mul_pd(lo, x));
        const __m256d finite = _mm256_cmp_pd(t, _mm256_set1_pd(INFINITY), _CMP_LT_OS);
        const __m256d ok = _mm256_and_pd(finite, rounded_is_pow_4(t, r));
        _mm256_storeu_pd(out + k, vouched_or_mark_4(t, ok));
        count = list_unvouched_4(left, count, k, _mm256_movemask_pd(ok));
    }
    for (; k < n; ++k) {
        out[k] = cube_candidate((double)level[k]);
        count = list_if(left, count, k, out[k] < 0.0);
    }
    return count;
}

/* sqrt_candidates in four lanes; needs AVX2 (powers_wide_available). */
VORN_POW_WIDE_TARGET inline int32_t sqrt_candidates_wide(const int32_t *area, double *out,
                                                         int32_t n, int32_t *left)
{
    int32_t k = 0;
    int32_t count = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d a =
            _mm256_cvtepi32_pd(_mm_loadu_si128((const __m128i *)(const void *)(area + k)));
        const __m256d s = _mm256_sqrt_pd(a);
        const __m256d c = _mm256_mul_pd(s, _mm256_set1_pd(134217729.0));
        const __m256d hi = _mm256_sub_pd(c, _mm256_sub_pd(c, s));
        const __m256d lo = _mm256_sub_pd(s, hi);
        const __m256d p = _mm256_mul_pd(s, s);
        const __m256d e =
            _mm256_add_pd(_mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(hi, hi), p),
                                        _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), hi), lo)),
                          _mm256_mul_pd(lo, lo));
        const __m256d r = _mm256_sub_pd(_mm256_sub_pd(a, p), e);
        const __m256d rr = _mm256_div_pd(r, _mm256_mul_pd(_mm256_set1_pd(2.0), s));
        const __m256d ok = rounded_is_pow_4(s, rr);
        _mm256_storeu_pd(out + k, vouched_or_mark_4(s, ok));
        count = list_unvouched_4(left, count, k, _mm256_movemask_pd(ok));
    }
    for (; k < n; ++k) {
        out[k] = sqrt_candidate((double)area[k]);
        count = list_if(left, count, k, out[k] < 0.0);
    }
    return count;
}
#else
/* Without the AVX2 forms the baseline stands in for them, so callers need
 * no switch of their own; powers_wide_available is then always 0. */
inline int32_t cube_candidates_wide(const float *level, double *out, int32_t n, int32_t *left)
{
    return cube_candidates(level, out, n, left);
}

inline int32_t sqrt_candidates_wide(const int32_t *area, double *out, int32_t n, int32_t *left)
{
    return sqrt_candidates(area, out, n, left);
}
#endif

/* Whether this processor runs the AVX2 forms of the candidates. */
inline int32_t powers_wide_available(void) { return VORN_POW_WIDE ? avx2_available() : 0; }

inline int32_t level_power_kind(double H1)
{
    if (!VORN_POW_SHORTCUTS) return POWER_LIBM;
    if (H1 == 3.0) return POWER_CUBE;
    if (H1 == 2.0) return POWER_SQUARE;
    return POWER_LIBM;
}

inline int32_t area_power_kind(double E)
{
    if (!VORN_POW_SHORTCUTS) return POWER_LIBM;
    if (E == 0.5) return POWER_SQRT;
    if (E == 1.0) return POWER_IDENTITY;
    return POWER_LIBM;
}

/* pow(level, H1) for a float level > 0. A float's square is exact in
 * double (48 bits, far inside the exponent range), so pow returns it. */
inline double level_power(float level, double H1, int32_t kind)
{
    if (kind == POWER_CUBE) return cube_of_float((double)level);
    if (kind == POWER_SQUARE) return (double)level * (double)level;
    return pow((double)level, H1);
}

/* pow(area, E) for an area >= 1. area^1 is exact, so pow returns it. */
inline double area_power(int32_t area, double E, int32_t kind)
{
    if (kind == POWER_SQRT) return sqrt_of_area((double)area);
    if (kind == POWER_IDENTITY) return (double)area;
    return pow((double)area, E);
}

#endif
