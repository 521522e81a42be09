"""The asymptotic null distribution of the Anderson-Darling statistic of a
generalised Pareto fit by maximum likelihood, from its definition
(Choulakian and Stephens 2001, "Goodness-of-fit tests for the generalized
Pareto distribution", Technometrics 43:478-484).

With both parameters estimated, the empirical process of F(z_i) tends to a
Gaussian process of covariance min(s, t) - s t - g(s)' I^-1 g(t) (Durbin
1973), g the gradient of F in (shape, log scale) at the s-quantile and I
the Fisher information per observation; A^2 tends to sum_j lambda_j
chi2_1, the lambda_j the eigenvalues of that covariance weighted by
1 / sqrt(s (1 - s) t (1 - t)). The eigenvalues come from a Gauss-Legendre
discretisation, the tail probability from Imhof's (1961) inversion.

Run as a script, it prints the table study/tail.cpp holds.
"""
from __future__ import annotations

import numpy as np
from numpy.typing import NDArray
from scipy import integrate, optimize, special

ALPHAS = (0.99, 0.95, 0.9, 0.75, 0.5, 0.25, 0.1, 0.05, 0.025, 0.01, 0.005, 0.001)
SHAPES = tuple(round(-0.45 + 0.05 * i, 2) for i in range(30))


def gradient(s: NDArray[np.float64], xi: float) -> NDArray[np.float64]:
    """dF/dxi and sigma dF/dsigma of F(z) = 1 - (1 + xi z / sigma)^(-1/xi)
    at z = F^-1(s)."""
    S = 1.0 - s
    lS = np.log(S)
    if abs(xi) < 1e-8:
        return np.vstack([-S * lS * lS / 2.0, S * lS])
    Sx = np.exp(xi * lS)
    return np.vstack([S * (lS / xi + (1.0 - Sx) / xi**2), -S * (1.0 - Sx) / xi])


def information(xi: float) -> NDArray[np.float64]:
    """Fisher information per observation in (xi, log sigma)."""
    a = 1.0 / ((1.0 + xi) * (1.0 + 2.0 * xi))
    return np.array([[2.0 * a, a], [a, 1.0 / (1.0 + 2.0 * xi)]])


def eigenvalues(xi: float, *, m: int = 600, estimated: bool = True) -> NDArray[np.float64]:
    x, w = special.roots_legendre(m)
    s, w = (x + 1.0) / 2.0, w / 2.0
    K = np.minimum.outer(s, s) - np.outer(s, s)
    if estimated:
        g = gradient(s, xi)
        K -= g.T @ np.linalg.solve(information(xi), g)
    d = np.sqrt(s * (1.0 - s))
    lam = np.linalg.eigvalsh(np.sqrt(np.outer(w, w)) * K / np.outer(d, d))[::-1]
    return lam[lam > 1e-12]


def survival(x: float, lam: NDArray[np.float64]) -> float:
    """P(sum_j lam_j chi2_1 > x), Imhof's formula."""

    def f(u: float) -> float:
        th = 0.5 * np.sum(np.arctan(lam * u)) - 0.5 * x * u
        rho = np.exp(0.25 * np.sum(np.log1p((lam * u) ** 2)))
        return float(np.sin(th) / (u * rho))

    v, _ = integrate.quad(f, 0.0, np.inf, limit=2000, epsabs=1e-10)
    return 0.5 + v / np.pi


def critical(alpha: float, lam: NDArray[np.float64]) -> float:
    return float(optimize.brentq(lambda x: survival(x, lam) - alpha, 1e-4, 50.0, xtol=1e-10))


def main() -> None:
    print("/* shape", " ".join(f"{a:g}" for a in ALPHAS), "*/")
    for xi in SHAPES:
        lam = eigenvalues(xi)
        row = ", ".join(f"{critical(a, lam):.4f}" for a in ALPHAS)
        print(f"    {{{row}}}, /* {xi:+.2f} */")


if __name__ == "__main__":
    main()
