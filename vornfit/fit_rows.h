/* The residual-sum-of-squares kernel of vornfit, apart from the module so
 * that the unit tests can run each of its builds. */
#ifndef VORN_FIT_ROWS_H
#define VORN_FIT_ROWS_H

#include <stdint.h>

/* Y (M x N) and Beta (M x P) single, X (N x P) double, all column-major;
 * res_ss has M entries. */
struct FitProblem {
    const float *y;
    const float *beta;
    const double *x;
    double *res_ss;
    int32_t n_rows;
    int32_t n_cols;
    int32_t n_coefs;
};

enum { FIT_BLOCK_ROWS = 4096 };

/* The most rows of Y a fit takes: the largest M for which the block count
 * (M + FIT_BLOCK_ROWS - 1) / FIT_BLOCK_ROWS still fits int32 arithmetic;
 * and the refusal of a larger Y (or of more than INT32_MAX columns), which
 * every host words alike. */
enum { FIT_MAX_ROWS = INT32_MAX - (FIT_BLOCK_ROWS - 1) };
static_assert(FIT_MAX_ROWS == 2147479552, "FIT_MSG_TOO_LARGE says FIT_MAX_ROWS");
inline constexpr char FIT_MSG_TOO_LARGE[] =
    "Y must have at most 2147479552 rows and 2147483647 columns.";

/* Writes res_ss[r0 .. r0 + n - 1] (n <= FIT_BLOCK_ROWS):
 *   ResSS(i) = sum_j (Y(i,j) - sum_k Beta(i,k) * X(j,k))^2
 * in double, every row's operations in one fixed order: j ascending; for
 * each j the fit starts at 0 and adds Beta(i,k) * X(j,k), k ascending,
 * skipping the k where X(j,k) is 0, so NaN or Inf in Beta never reaches a
 * row whose design has no weight on it; then the squared residual is
 * added. Each operation is rounded on its own. wide = 1 runs the AVX2 build
 * of the same loops and wide = 2 the AVX-512 one, which give the same bits;
 * ask fit_wide_available first. */
void fit_rows(const FitProblem *f, int32_t r0, int32_t n, int32_t wide);

/* The widest build this build and this processor can run: 2 for AVX-512,
 * 1 for AVX2, 0 for neither. */
int32_t fit_wide_available(void);

#endif
