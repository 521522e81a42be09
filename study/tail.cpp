/*
 * Family-wise p-values against a null of maxima: the exact count, or, with
 * accel 'tail', the tail of the null approximated by a generalised Pareto
 * distribution (Winkler, Ridgway, Douaud, Nichols, Smith 2016, "Faster
 * permutation inference in brain imaging", NeuroImage 141:502-516, after
 * Knijnenburg, Wessels, Reinders, Shmulevich 2009, "Fewer permutations,
 * more accurate P-values", Bioinformatics 25:i161-i168).
 *
 * The tail: for a threshold u between two order statistics of the n
 * maxima, the m maxima above it give the exceedances z = x - u, fitted by
 * maximum likelihood to
 *   P(Z > z) = (1 + shape z / scale)^(-1 / shape)   (exp(-z / scale) at shape 0),
 * and an observed x above u gets p = (m / n) P(Z > x - u), which goes on
 * below 1 / n beyond the largest maximum. The threshold is chosen by
 * goodness of fit, as the paper does: from the 0.75 quantile up through
 * the upper quantiles in steps of 0.01, the first at which the
 * Anderson-Darling test of the fit (Choulakian and Stephens 2001,
 * "Goodness-of-fit tests for the generalized Pareto distribution",
 * Technometrics 43:478-484) no longer rejects at 0.05. The test's points
 * are asymptotic, so no threshold leaves fewer than MIN_EXCEEDANCES
 * maxima above it; when none is accepted the p-values stay exact.
 */
#include <math.h>
#include <string.h>

#include <algorithm>

#include "study.h"

enum {
    MIN_EXCEEDANCES = 25, /* the least the test's asymptotic points serve */
    FIRST_PERCENT = 25,   /* the first threshold leaves 25 % of the maxima above it */
    LAST_PERCENT = 1,     /* ... the last one 1 % */
    GRID_POINTS = 101,    /* the profile likelihood's first look */
    GOLDEN_STEPS = 64     /* ... and its refinement */
};

/* The profile's parameter, s = log(1 + theta z_max) with theta = shape /
 * scale, covers shapes from about -1 (s low) to heavy tails (s high). */
static const double GRID_LO = -15.0, GRID_HI = 10.0;
static const double REJECT_AT = 0.05;

/* Upper points of the asymptotic null distribution of A^2 when both
 * parameters are estimated by maximum likelihood, per shape; computed
 * from the definition (the eigenvalues of the estimated-parameter
 * process's covariance, Imhof's inversion) by python/tests/gpd_ad.py,
 * which prints this table and tests it. */
static const double AD_ALPHA[] = {0.99, 0.95, 0.9,   0.75, 0.5,   0.25,
                                  0.1,  0.05, 0.025, 0.01, 0.005, 0.001};
enum { AD_LEVELS = sizeof AD_ALPHA / sizeof AD_ALPHA[0], AD_SHAPES = 30 };
static const double AD_SHAPE_FIRST = -0.45, AD_SHAPE_STEP = 0.05;
static const double AD_POINTS[AD_SHAPES][AD_LEVELS] = {
    {0.1564, 0.2094, 0.2477, 0.3346, 0.4812, 0.7105, 1.0212, 1.2680, 1.5242, 1.8742, 2.1456,
     2.7908}, /* -0.45 */
    {0.1539, 0.2055, 0.2426, 0.3267, 0.4680, 0.6880, 0.9853, 1.2209, 1.4653, 1.7993, 2.0582,
     2.6739}, /* -0.40 */
    {0.1515, 0.2019, 0.2380, 0.3195, 0.4561, 0.6678, 0.9529, 1.1786, 1.4125, 1.7321, 1.9799,
     2.5690}, /* -0.35 */
    {0.1494, 0.1985, 0.2338, 0.3130, 0.4452, 0.6494, 0.9236, 1.1404, 1.3649, 1.6716, 1.9093,
     2.4747}, /* -0.30 */
    {0.1474, 0.1955, 0.2298, 0.3070, 0.4352, 0.6327, 0.8971, 1.1058, 1.3219, 1.6169, 1.8456,
     2.3894}, /* -0.25 */
    {0.1456, 0.1927, 0.2263, 0.3015, 0.4262, 0.6175, 0.8730, 1.0744, 1.2828, 1.5673, 1.7878,
     2.3121}, /* -0.20 */
    {0.1439, 0.1901, 0.2230, 0.2965, 0.4179, 0.6036, 0.8511, 1.0458, 1.2473, 1.5221, 1.7352,
     2.2418}, /* -0.15 */
    {0.1424, 0.1877, 0.2200, 0.2919, 0.4103, 0.5910, 0.8310, 1.0197, 1.2148, 1.4809, 1.6872,
     2.1777}, /* -0.10 */
    {0.1410, 0.1856, 0.2172, 0.2877, 0.4034, 0.5794, 0.8127, 0.9959, 1.1851, 1.4432, 1.6433,
     2.1190}, /* -0.05 */
    {0.1397, 0.1836, 0.2147, 0.2838, 0.3970, 0.5687, 0.7959, 0.9740, 1.1579, 1.4087, 1.6030,
     2.0651}, /* +0.00 */
    {0.1385, 0.1818, 0.2124, 0.2802, 0.3912, 0.5590, 0.7804, 0.9539, 1.1329, 1.3769, 1.5660,
     2.0156}, /* +0.05 */
    {0.1374, 0.1801, 0.2102, 0.2770, 0.3858, 0.5500, 0.7662, 0.9354, 1.1099, 1.3477, 1.5319,
     1.9700}, /* +0.10 */
    {0.1364, 0.1786, 0.2083, 0.2740, 0.3809, 0.5417, 0.7531, 0.9184, 1.0887, 1.3207, 1.5004,
     1.9279}, /* +0.15 */
    {0.1355, 0.1772, 0.2065, 0.2712, 0.3763, 0.5341, 0.7411, 0.9026, 1.0691, 1.2957, 1.4713,
     1.8890}, /* +0.20 */
    {0.1347, 0.1759, 0.2048, 0.2687, 0.3721, 0.5270, 0.7299, 0.8881, 1.0509, 1.2727, 1.4444,
     1.8529}, /* +0.25 */
    {0.1339, 0.1747, 0.2033, 0.2663, 0.3682, 0.5205, 0.7196, 0.8746, 1.0341, 1.2513, 1.4194,
     1.8194}, /* +0.30 */
    {0.1332, 0.1736, 0.2019, 0.2642, 0.3647, 0.5145, 0.7100, 0.8621, 1.0185, 1.2314, 1.3963,
     1.7883}, /* +0.35 */
    {0.1326, 0.1726, 0.2007, 0.2622, 0.3614, 0.5090, 0.7011, 0.8505, 1.0041, 1.2130, 1.3747,
     1.7594}, /* +0.40 */
    {0.1320, 0.1717, 0.1995, 0.2604, 0.3583, 0.5038, 0.6929, 0.8397, 0.9906, 1.1958, 1.3547,
     1.7325}, /* +0.45 */
    {0.1314, 0.1709, 0.1984, 0.2587, 0.3555, 0.4991, 0.6853, 0.8298, 0.9781, 1.1799, 1.3360,
     1.7074}, /* +0.50 */
    {0.1310, 0.1701, 0.1974, 0.2572, 0.3529, 0.4946, 0.6782, 0.8205, 0.9665, 1.1650, 1.3186,
     1.6839}, /* +0.55 */
    {0.1305, 0.1694, 0.1965, 0.2557, 0.3505, 0.4905, 0.6716, 0.8118, 0.9557, 1.1511, 1.3024,
     1.6621}, /* +0.60 */
    {0.1301, 0.1687, 0.1957, 0.2544, 0.3483, 0.4867, 0.6655, 0.8038, 0.9456, 1.1382, 1.2873,
     1.6417}, /* +0.65 */
    {0.1297, 0.1681, 0.1949, 0.2532, 0.3462, 0.4832, 0.6598, 0.7963, 0.9362, 1.1262, 1.2732,
     1.6226}, /* +0.70 */
    {0.1294, 0.1676, 0.1942, 0.2521, 0.3443, 0.4800, 0.6545, 0.7893, 0.9275, 1.1150, 1.2600,
     1.6048}, /* +0.75 */
    {0.1291, 0.1671, 0.1935, 0.2511, 0.3426, 0.4769, 0.6496, 0.7829, 0.9193, 1.1045, 1.2477,
     1.5882}, /* +0.80 */
    {0.1288, 0.1666, 0.1929, 0.2501, 0.3410, 0.4741, 0.6451, 0.7768, 0.9117, 1.0947, 1.2362,
     1.5727}, /* +0.85 */
    {0.1285, 0.1662, 0.1924, 0.2492, 0.3395, 0.4715, 0.6408, 0.7712, 0.9046, 1.0856, 1.2255,
     1.5581}, /* +0.90 */
    {0.1283, 0.1658, 0.1919, 0.2484, 0.3381, 0.4691, 0.6369, 0.7660, 0.8980, 1.0771, 1.2155,
     1.5446}, /* +0.95 */
    {0.1280, 0.1655, 0.1914, 0.2477, 0.3368, 0.4668, 0.6332, 0.7611, 0.8919, 1.0692, 1.2062,
     1.5319}, /* +1.00 */
};

/* The profile log-likelihood of the exceedances z (ascending, m of them)
 * at s; the shape and scale it implies in *shape, *scale. Shapes below -1,
 * where the likelihood has no maximum, count as -inf. */
static double profile(const double *z, int64_t m, double s, double *shape, double *scale)
{
    const double zmax = z[m - 1];
    const double tau = expm1(s);
    if (fabs(tau) < 1e-9) {
        double sum = 0.0;
        for (int64_t i = 0; i < m; ++i) sum += z[i];
        *shape = 0.0;
        *scale = sum / (double)m;
        return -(double)m * (log(*scale) + 1.0);
    }
    const double theta = tau / zmax;
    double sum = 0.0;
    for (int64_t i = 0; i < m; ++i) sum += log1p(theta * z[i]);
    const double xi = sum / (double)m;
    *shape = xi;
    *scale = xi / theta;
    if (!(xi >= -1.0) || !(*scale > 0.0) || !isfinite(*scale)) return -INFINITY;
    return -(double)m * (log(*scale) + 1.0 + xi);
}

/* Maximum likelihood by the profile in one parameter (Grimshaw 1993, "Computing
 * maximum likelihood estimates for the generalized Pareto distribution",
 * Technometrics 35:185-191): the best point of a grid, then golden-section
 * search between its neighbours. 0 when no point of the grid is finite. */
static int32_t gpd_fit(const double *z, int64_t m, double *shape, double *scale)
{
    const double step = (GRID_HI - GRID_LO) / (GRID_POINTS - 1);
    double best = -INFINITY, best_s = 0.0;
    for (int32_t g = 0; g < GRID_POINTS; ++g) {
        const double s = GRID_LO + step * g;
        double xi, sc;
        const double l = profile(z, m, s, &xi, &sc);
        if (l > best) best = l, best_s = s;
    }
    if (!(best > -INFINITY)) return 0;
    const double phi = 0.6180339887498949;
    double a = best_s - step, b = best_s + step;
    double c = b - phi * (b - a), d = a + phi * (b - a);
    double xi, sc;
    double lc = profile(z, m, c, &xi, &sc), ld = profile(z, m, d, &xi, &sc);
    for (int32_t i = 0; i < GOLDEN_STEPS; ++i) {
        if (lc >= ld) {
            b = d, d = c, ld = lc;
            c = b - phi * (b - a);
            lc = profile(z, m, c, &xi, &sc);
        } else {
            a = c, c = d, lc = ld;
            d = a + phi * (b - a);
            ld = profile(z, m, d, &xi, &sc);
        }
    }
    /* the best of the refinement's last point and the grid's */
    const double s = lc >= ld ? c : d;
    const double l = profile(z, m, s, shape, scale);
    if (!(l >= best)) profile(z, m, best_s, shape, scale);
    return 1;
}

/* log P(Z > z) */
static double log_survival(double z, double shape, double scale)
{
    if (shape == 0.0) return -z / scale;
    const double w = shape * z / scale;
    if (w <= -1.0) return -INFINITY; /* beyond the upper end of a bounded tail */
    return -log1p(w) / shape;
}

/* Anderson-Darling's A^2 of the fitted distribution on the exceedances
 * (ascending). */
static double ad_statistic(const double *z, int64_t m, double shape, double scale)
{
    double sum = 0.0;
    for (int64_t i = 0; i < m; ++i) {
        const double lo = log_survival(z[i], shape, scale);         /* log(1 - F(z_i)) */
        const double hi = log_survival(z[m - 1 - i], shape, scale); /* log(1 - F(z_m+1-i)) */
        const double log_f = log(-expm1(lo));                       /* log F(z_i) */
        sum += (double)(2 * i + 1) * (log_f + hi);
    }
    return -(double)m - sum / (double)m;
}

/* The test's p of A^2 at a shape: the table's points interpolated linearly
 * in the shape (clamped to its range), the p linearly in log p between
 * them, and clamped to the table's levels. */
static double ad_pvalue(double a2, double shape)
{
    double pos = (shape - AD_SHAPE_FIRST) / AD_SHAPE_STEP;
    if (!(pos >= 0.0)) pos = 0.0;
    if (pos > AD_SHAPES - 1) pos = AD_SHAPES - 1;
    const int32_t r = pos >= AD_SHAPES - 1 ? AD_SHAPES - 2 : (int32_t)pos;
    const double f = pos - r;
    double point[AD_LEVELS];
    for (int32_t j = 0; j < AD_LEVELS; ++j)
        point[j] = AD_POINTS[r][j] * (1.0 - f) + AD_POINTS[r + 1][j] * f;
    if (!(a2 > point[0])) return AD_ALPHA[0];
    for (int32_t j = 1; j < AD_LEVELS; ++j)
        if (a2 <= point[j]) {
            const double g = (a2 - point[j - 1]) / (point[j] - point[j - 1]);
            return exp(log(AD_ALPHA[j - 1]) * (1.0 - g) + log(AD_ALPHA[j]) * g);
        }
    return AD_ALPHA[AD_LEVELS - 1];
}

/* All 0 (not NaN, so that equal results compare equal in every host). */
static void fit_none(StudyTailFit *fit) { memset(fit, 0, sizeof *fit); }

/* Tries the thresholds in turn; the exceedances are the top of sorted
 * less the threshold, written into z (room for rows). */
static int32_t tail_fit(const double *sorted, int64_t n, double *z, StudyTailFit *fit)
{
    for (int64_t i = 0; i < n; ++i)
        if (!isfinite(sorted[i])) return 0;
    int64_t tried = -1;
    for (int32_t pc = FIRST_PERCENT; pc >= LAST_PERCENT; --pc) {
        const int64_t want = (n * pc + 50) / 100;
        if (want < MIN_EXCEEDANCES) break;
        if (want == tried || want >= n) continue;
        tried = want;
        /* between the order statistics n - want and n - want + 1 */
        const double u = sorted[n - want - 1] / 2.0 + sorted[n - want] / 2.0;
        const double *above = std::upper_bound(sorted, sorted + n, u);
        const int64_t m = sorted + n - above;
        if (m < MIN_EXCEEDANCES) continue;
        for (int64_t i = 0; i < m; ++i) z[i] = above[i] - u;
        if (!(z[0] > 0.0)) continue;
        double shape, scale;
        if (!gpd_fit(z, m, &shape, &scale)) continue;
        const double a2 = ad_statistic(z, m, shape, scale);
        const double p = ad_pvalue(a2, shape);
        if (!(isfinite(a2) && p > REJECT_AT)) continue;
        fit->threshold = u, fit->shape = shape, fit->scale = scale;
        fit->exceedances = (double)m, fit->ad = a2, fit->ad_p = p;
        return 1;
    }
    return 0;
}

void study_null_prepare(StudyNull *nl, const double *null, int64_t rows, int32_t accel,
                        double *sorted, double *scratch)
{
    /* A maximum that is not a number is at least no x, so it counts as
     * below every one; as -Inf it also leaves the sort a strict order (NaN
     * breaks std::sort's, which may then read beyond the array, as a
     * damaged chunk's null could make it). */
    for (int64_t i = 0; i < rows; ++i) sorted[i] = isnan(null[i]) ? -INFINITY : null[i];
    std::sort(sorted, sorted + rows);
    nl->sorted = sorted;
    nl->rows = rows;
    fit_none(&nl->fit);
    nl->fitted = accel == STUDY_ACCEL_TAIL && tail_fit(sorted, rows, scratch, &nl->fit);
}

double study_null_p(const StudyNull *nl, double x, uint8_t *from_tail)
{
    const double n = (double)nl->rows;
    if (nl->fitted && x > nl->fit.threshold) {
        *from_tail = 1;
        const double ls = log_survival(x - nl->fit.threshold, nl->fit.shape, nl->fit.scale);
        return nl->fit.exceedances / n * exp(ls);
    }
    *from_tail = 0;
    /* rows whose maximum is at least x */
    const double *at = std::lower_bound(nl->sorted, nl->sorted + nl->rows, x);
    return (double)(nl->sorted + nl->rows - at) / n;
}

void study_tail_fit_row(const StudyTailFit *fit, double *out)
{
    out[0] = fit->threshold, out[1] = fit->shape, out[2] = fit->scale;
    out[3] = fit->exceedances, out[4] = fit->ad, out[5] = fit->ad_p;
}
