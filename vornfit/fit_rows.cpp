#include "fit_rows.h"

#include <string.h>

/*
 * Rows are the vector lanes: each lane runs one row's operations in their
 * fixed order, so vectorising over rows changes no bit. Within a block the
 * columns of Y are taken in turn, and for a column the design's nonzero
 * coefficients (up to FUSED_MAX of them, the usual case) are applied in one
 * sweep over the rows, the fit kept in a register; with more, the fit goes
 * through a block-long array, one coefficient at a time. Multiplies and adds
 * stay separate: the build never contracts them, and the AVX2 build asks for
 * no FMA.
 */
enum { FUSED_MAX = 8 };

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define VORN_FIT_WIDE 1
#define VORN_WIDE_TARGET __attribute__((target("avx2")))
#else
#define VORN_FIT_WIDE 0
#endif

#if defined(__GNUC__) || defined(__clang__)
#define VORN_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define VORN_ALWAYS_INLINE inline
#endif

/* One column j for n rows, its NK nonzero coefficients fused. */
template <int NK>
static VORN_ALWAYS_INLINE void fit_column_fused(const float *const *beta, const double *xk,
                                                const float *y, double *ss, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        double fitted = 0.0;
        for (int m = 0; m < NK; ++m) fitted = fitted + (double)beta[m][i] * xk[m];
        const double d = (double)y[i] - fitted;
        ss[i] = ss[i] + d * d;
    }
}

static VORN_ALWAYS_INLINE void fit_rows_body(const FitProblem *f, int32_t r0, int32_t n)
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
        switch (nk) {
        case 0: fit_column_fused<0>(beta, xk, y, ss, n); continue;
        case 1: fit_column_fused<1>(beta, xk, y, ss, n); continue;
        case 2: fit_column_fused<2>(beta, xk, y, ss, n); continue;
        case 3: fit_column_fused<3>(beta, xk, y, ss, n); continue;
        case 4: fit_column_fused<4>(beta, xk, y, ss, n); continue;
        case 5: fit_column_fused<5>(beta, xk, y, ss, n); continue;
        case 6: fit_column_fused<6>(beta, xk, y, ss, n); continue;
        case 7: fit_column_fused<7>(beta, xk, y, ss, n); continue;
        case 8: fit_column_fused<8>(beta, xk, y, ss, n); continue;
        default: break;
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

static void fit_rows_narrow(const FitProblem *f, int32_t r0, int32_t n) { fit_rows_body(f, r0, n); }

#if VORN_FIT_WIDE
VORN_WIDE_TARGET static void fit_rows_wide(const FitProblem *f, int32_t r0, int32_t n)
{
    fit_rows_body(f, r0, n);
}
#endif

int32_t fit_wide_available(void)
{
#if VORN_FIT_WIDE
    /* The check covers the operating system's support for the wide
     * registers too. */
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? 1 : 0;
#else
    return 0;
#endif
}

void fit_rows(const FitProblem *f, int32_t r0, int32_t n, int32_t wide)
{
#if VORN_FIT_WIDE
    if (wide) {
        fit_rows_wide(f, r0, n);
        return;
    }
#else
    (void)wide;
#endif
    fit_rows_narrow(f, r0, n);
}
