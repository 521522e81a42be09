#include "fit_rows.h"

#include <string.h>

#include "cpu.h"

/*
 * Rows are the vector lanes: each lane runs one row's operations in their
 * fixed order, so vectorising over rows changes no bit. For a design of up
 * to FUSED_MAX coefficients (the usual case) a block is taken in runs of
 * SPAN_ROWS rows: the run's coefficients of Beta are widened to double
 * once, then the columns of Y are taken in turn, each column's nonzero
 * coefficients applied in one sweep over the run with the fit kept in a
 * register. Widening a float is exact, so widening once per run gives the
 * operands that widening per column gave. A larger design reads Beta per
 * column, and a column of more nonzero coefficients goes through a
 * block-long array, one coefficient at a time. Multiplies and adds stay
 * separate: the build never contracts them, and the vector builds ask for
 * no FMA.
 */
/* A run of 512 rows keeps its widened Beta, its sums and its column of Y
 * in the first-level cache, and the next column's run is few enough lines
 * for all its prefetches to be taken up. */
enum { FUSED_MAX = 8, SPAN_ROWS = 512 };

#if defined(__GNUC__) || defined(__clang__)
#define VORN_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define VORN_ALWAYS_INLINE inline
#endif

/* One column j for n rows, its NK nonzero coefficients fused; beta holds
 * the coefficients' rows as floats or already widened. */
template <int NK, typename B>
static VORN_ALWAYS_INLINE void fit_column_fused(const B *const *beta, const double *xk,
                                                const float *y, double *ss, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        double fitted = 0.0;
        for (int m = 0; m < NK; ++m) fitted = fitted + (double)beta[m][i] * xk[m];
        const double d = (double)y[i] - fitted;
        ss[i] = ss[i] + d * d;
    }
}

/* Applies column j's nk <= FUSED_MAX nonzero coefficients in one sweep. */
template <typename B>
static VORN_ALWAYS_INLINE void fit_column(int32_t nk, const B *const *beta, const double *xk,
                                          const float *y, double *ss, int32_t n)
{
    switch (nk) {
    case 0: fit_column_fused<0>(beta, xk, y, ss, n); break;
    case 1: fit_column_fused<1>(beta, xk, y, ss, n); break;
    case 2: fit_column_fused<2>(beta, xk, y, ss, n); break;
    case 3: fit_column_fused<3>(beta, xk, y, ss, n); break;
    case 4: fit_column_fused<4>(beta, xk, y, ss, n); break;
    case 5: fit_column_fused<5>(beta, xk, y, ss, n); break;
    case 6: fit_column_fused<6>(beta, xk, y, ss, n); break;
    case 7: fit_column_fused<7>(beta, xk, y, ss, n); break;
    default: fit_column_fused<8>(beta, xk, y, ss, n); break;
    }
}

/* A design of more than FUSED_MAX coefficients, whose columns may still
 * have few nonzero ones: Beta is read as floats, and a column of more
 * goes through an array, one coefficient at a time. */
static VORN_ALWAYS_INLINE void fit_rows_many(const FitProblem *f, int32_t r0, int32_t n)
{
    double fitted[FIT_BLOCK_ROWS];
    double ss[FIT_BLOCK_ROWS];
    const int64_t M = f->n_rows;
    const int64_t N = f->n_cols;
    const int64_t P = f->n_coefs;
    for (int32_t i = 0; i < n; ++i) ss[i] = 0.0;
    for (int64_t j = 0; j < N; ++j) {
        const float *y = f->y + r0 + j * M;
        const float *beta[FUSED_MAX];
        double xk[FUSED_MAX];
        int32_t nk = 0;
        for (int64_t k = 0; k < P && nk <= FUSED_MAX; ++k) {
            const double xjk = f->x[j + k * N];
            if (xjk == 0.0) continue;
            if (nk < FUSED_MAX) {
                beta[nk] = f->beta + r0 + k * M;
                xk[nk] = xjk;
            }
            ++nk;
        }
        if (nk <= FUSED_MAX) {
            fit_column(nk, beta, xk, y, ss, n);
            continue;
        }
        for (int32_t i = 0; i < n; ++i) fitted[i] = 0.0;
        for (int64_t k = 0; k < P; ++k) {
            const double xjk = f->x[j + k * N];
            if (xjk == 0.0) continue;
            const float *b = f->beta + r0 + k * M;
            for (int32_t i = 0; i < n; ++i) fitted[i] = fitted[i] + (double)b[i] * xjk;
        }
        for (int32_t i = 0; i < n; ++i) {
            const double d = (double)y[i] - fitted[i];
            ss[i] = ss[i] + d * d;
        }
    }
    memcpy(f->res_ss + r0, ss, (size_t)n * sizeof(double));
}

static VORN_ALWAYS_INLINE void fit_rows_body(const FitProblem *f, int32_t r0, int32_t n)
{
    const int64_t M = f->n_rows;
    const int64_t N = f->n_cols;
    const int64_t P = f->n_coefs;
    if (P > FUSED_MAX) {
        fit_rows_many(f, r0, n);
        return;
    }
    double wide_beta[FUSED_MAX][SPAN_ROWS];
    double ss[SPAN_ROWS];
    for (int32_t s0 = 0; s0 < n; s0 += SPAN_ROWS) {
        const int32_t sn = n - s0 < SPAN_ROWS ? n - s0 : SPAN_ROWS;
        for (int64_t k = 0; k < P; ++k) {
            const float *b = f->beta + r0 + s0 + k * M;
            for (int32_t i = 0; i < sn; ++i) wide_beta[k][i] = (double)b[i];
        }
        for (int32_t i = 0; i < sn; ++i) ss[i] = 0.0;
        for (int64_t j = 0; j < N; ++j) {
            const float *y = f->y + r0 + s0 + j * M;
            /* The next column's run lies a column away, where the hardware
             * finds no stream until it has missed a few times: it is
             * requested while this column is computed. */
            if (j + 1 < N)
                for (int32_t i = 0; i < sn; i += 16) __builtin_prefetch(y + M + i);
            const double *beta[FUSED_MAX];
            double xk[FUSED_MAX];
            int32_t nk = 0;
            for (int64_t k = 0; k < P; ++k) {
                const double xjk = f->x[j + k * N];
                if (xjk == 0.0) continue;
                beta[nk] = wide_beta[k];
                xk[nk] = xjk;
                ++nk;
            }
            fit_column(nk, beta, xk, y, ss, sn);
        }
        memcpy(f->res_ss + r0 + s0, ss, (size_t)sn * sizeof(double));
    }
}

static void fit_rows_narrow(const FitProblem *f, int32_t r0, int32_t n) { fit_rows_body(f, r0, n); }

#if VORN_AVX2_FORMS
VORN_AVX2_TARGET static void fit_rows_wide(const FitProblem *f, int32_t r0, int32_t n)
{
    fit_rows_body(f, r0, n);
}
#endif

#if VORN_AVX2_FORMS
VORN_AVX512_TARGET static void fit_rows_wider(const FitProblem *f, int32_t r0, int32_t n)
{
    fit_rows_body(f, r0, n);
}
#endif

int32_t fit_wide_available(void) { return wide_level(); }

void fit_rows(const FitProblem *f, int32_t r0, int32_t n, int32_t wide)
{
#if VORN_AVX2_FORMS
    if (wide >= 2) {
        fit_rows_wider(f, r0, n);
        return;
    }
    if (wide >= 1) {
        fit_rows_wide(f, r0, n);
        return;
    }
#else
    (void)wide;
#endif
    fit_rows_narrow(f, r0, n);
}
