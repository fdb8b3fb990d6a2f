"""The exact Gaussian log-likelihood of a stationary seasonal ARMA model with a
constant, at 60 significant digits (mpmath), as the arbiter where velmora and
statsmodels disagree in double precision.

Next to the unit circle the stationary covariance of the state is huge and
ill-conditioned (an AR root at 1 − 3e-6 gives variances 1e5 times the
innovation variance and a correlation next to 1 between every pair of
states), and a double-precision Lyapunov solve loses the digits that decide
the log-likelihood: statsmodels' value on ldeaths (1,0,0)(1,0,1,12) with
Φ = 0.999997 is 0.002 off, for example.  Computed here with 60 digits, the
rounding is far below anything that matters.

The model is the one velmora and statsmodels filter (Harvey's form, the
constant as the state intercept of the first state):

    α_(t+1) = T·α_t + c·e_1 + R·ε_t,   y_t = α_t[0],   ε_t ~ N(0, σ²),

with T's first column the full AR coefficients φ*_j (non-seasonal times
seasonal), ones on its superdiagonal, R = (1, θ*_1, …); the start is the
stationary law, mean (I − T)⁻¹·c·e_1 and covariance P = T·P·T' + σ²·R·R',
solved by doubling (Smith 1968), which converges for any spectral radius
below one.  Only d = D = 0, no regressors and trend "n", "c" or "ct".
"""

from __future__ import annotations

import mpmath as mp
import numpy as np

DIGITS = 60


def _polymul(a: list, b: list) -> list:
    out = [mp.mpf(0)] * (len(a) + len(b) - 1)
    for i, x in enumerate(a):
        for j, z in enumerate(b):
            out[i + j] += x * z
    return out


def _seasonal(coefs, s: int, sign: int) -> list:
    poly = [mp.mpf(1)]
    for v in coefs:
        poly += [mp.mpf(0)] * (s - 1) + [sign * mp.mpf(float(v))]
    return poly


def applicable(order, seasonal, trend: str, exog) -> bool:
    return order[1] == 0 and seasonal[1] == 0 and exog is None and trend in ("n", "c", "ct")


def exact_loglike(y: np.ndarray, order, seasonal, trend: str, params: np.ndarray) -> float:
    """velmora's parameter layout: [c0, [c1]], AR, MA, seasonal AR, seasonal MA, sigma2.
    The intercept added when α_(t+1) is predicted from α_t is c0 + c1·t; the
    stationary start has the mean of the constant c0 alone."""
    p, _, q = order
    P, _, Q, s = seasonal
    params = [float(v) for v in params]
    k = {"n": 0, "c": 1, "ct": 2}[trend]
    c = params[0] if k else 0.0
    slope = params[1] if k == 2 else 0.0
    ar = params[k:k + p]
    ma = params[k + p:k + p + q]
    sar = params[k + p + q:k + p + q + P]
    sma = params[k + p + q + P:k + p + q + P + Q]
    sigma2 = params[-1]
    with mp.workdps(DIGITS):
        A = _polymul([mp.mpf(1)] + [-mp.mpf(v) for v in ar], _seasonal(sar, s, -1))
        M = _polymul([mp.mpf(1)] + [mp.mpf(v) for v in ma], _seasonal(sma, s, +1))
        pa, qa = len(A) - 1, len(M) - 1
        r = max(pa, qa + 1)
        T = mp.zeros(r, r)
        for i in range(pa):
            T[i, 0] = -A[i + 1]
        for i in range(r - 1):
            T[i, i + 1] = 1
        R = mp.matrix([1] + [M[i] for i in range(1, qa + 1)] + [0] * (r - 1 - qa))
        Q_ = R * R.T * mp.mpf(sigma2)
        # Doubling: X_(k+1) = X_k + A_k·X_k·A_k', A_(k+1) = A_k².
        X, Ak = Q_.copy(), T.copy()
        tol = mp.mpf(10) ** (-(DIGITS - 5))
        for _ in range(200):
            X_new = X + Ak * X * Ak.T
            Ak = Ak * Ak
            done = mp.mnorm(X_new - X, 1) <= tol * mp.mnorm(X_new, 1)
            X = X_new
            if done:
                break
        else:
            raise ArithmeticError("the doubling did not converge: not stationary")
        cvec = mp.zeros(r, 1)
        cvec[0] = mp.mpf(c)
        a = mp.lu_solve(mp.eye(r) - T, cvec)
        Pt = X
        ll = mp.mpf(0)
        two_pi = 2 * mp.pi
        for t, value in enumerate(y):
            v = mp.mpf(float(value)) - a[0]
            F = Pt[0, 0]
            ll -= (mp.log(two_pi) + mp.log(F) + v * v / F) / 2
            gain = Pt[:, 0] / F
            a = a + gain * v
            Pt = Pt - gain * Pt[0, :]
            a = T * a + cvec
            a[0] += mp.mpf(slope) * t
            Pt = T * Pt * T.T + Q_
        return float(ll)
