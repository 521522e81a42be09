/*
 * The parametric distributions a cluster-forming threshold given as a p
 * (say 'p=0.001') is read against: the upper quantiles of Student's t and
 * of Fisher's F, through the regularised incomplete beta function,
 *   P(T > t) = I_{d/(d + t^2)}(d/2, 1/2) / 2,
 *   P(F > f) = I_{d2/(d2 + d1 f)}(d2/2, d1/2),
 * the function by its continued fraction (evaluated by the modified Lentz
 * method; Press, Teukolsky, Vetterling, Flannery, "Numerical Recipes",
 * 3rd ed., 6.4) and each quantile by bisection of the survival function,
 * which falls as the value grows, to the last bit a double resolves.
 */
#include <math.h>

#include "study_internal.h"

/* The continued fraction of I_x(a, b), good for x < (a + 1) / (a + b + 2). */
static double beta_fraction(double a, double b, double x)
{
    const double tiny = 1e-300;
    double c = 1.0, d = 1.0 - (a + b) * x / (a + 1.0);
    if (fabs(d) < tiny) d = tiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= 1000; ++m) {
        const double m2 = 2.0 * m;
        double aa = m * (b - m) * x / ((a - 1.0 + m2) * (a + m2));
        d = 1.0 + aa * d;
        if (fabs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + m) * (a + b + m) * x / ((a + m2) * (a + 1.0 + m2));
        d = 1.0 + aa * d;
        if (fabs(d) < tiny) d = tiny;
        c = 1.0 + aa / c;
        if (fabs(c) < tiny) c = tiny;
        d = 1.0 / d;
        const double step = d * c;
        h *= step;
        if (fabs(step - 1.0) < 1e-16) break;
    }
    return h;
}

/* The regularised incomplete beta function I_x(a, b), 0 <= x <= 1. */
static double beta_regularised(double a, double b, double x)
{
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    const double front = exp(lgamma(a + b) - lgamma(a) - lgamma(b) + a * log(x) + b * log1p(-x));
    if (x < (a + 1.0) / (a + b + 2.0)) return front * beta_fraction(a, b, x) / a;
    return 1.0 - front * beta_fraction(b, a, 1.0 - x) / b;
}

static double t_survival(double t, double dof)
{
    return 0.5 * beta_regularised(0.5 * dof, 0.5, dof / (dof + t * t));
}

static double f_survival(double f, double d1, double d2)
{
    return beta_regularised(0.5 * d2, 0.5 * d1, d2 / (d2 + d1 * f));
}

/* The x >= 0 at which a falling survival function sf(x) equals p. */
template <typename Sf> static double upper_quantile(Sf sf, double p)
{
    double lo = 0.0, hi = 1.0;
    while (sf(hi) > p && hi < 1e300) hi *= 2.0;
    for (int i = 0; i < 2100; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (mid <= lo || mid >= hi) break;
        if (sf(mid) > p)
            lo = mid;
        else
            hi = mid;
    }
    return hi;
}

double study_t_upper(double p, double dof)
{
    return upper_quantile([dof](double t) { return t_survival(t, dof); }, p);
}

double study_f_upper(double p, double d1, double d2)
{
    return upper_quantile([d1, d2](double f) { return f_survival(f, d1, d2); }, p);
}
