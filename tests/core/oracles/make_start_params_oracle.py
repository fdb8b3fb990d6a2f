"""Independent starting values for the start_params tests.

Recomputes, with NumPy only (numpy.linalg.lstsq on explicitly built lagged
designs), the starting vector of each case below on the real series in
data/, and writes them with their case descriptions to
tests/core/start_params_oracle.hpp, which test_start_params.cpp compares
against.

The procedure: difference the series d times (first differences), then D
times at lag s; remove the trend ("c": ones, "t": the position in the raw
series, "ct": both) and the regression on the equally differenced exogenous
columns by least squares; estimate the AR and MA coefficients by the
two-stage Hannan-Rissanen regression (a long autoregression of order
2*max(MA lag) for the innovations, then the series on its lags and the
lagged innovations from t0 = max(3*max(MA lag), max(AR lag))), once for the
lags 1..p, 1..q and once for s, 2s, ... on the same detrended series; zero a
block whose polynomial has an inverse root (numpy.roots of the monic
reversed polynomial) of modulus above 0.99; the variance from the first regression
that ran, else from the AR-filter residuals. The trend regression gives the
mean a + b*pos of the differenced series; the start carries it as the state
intercept that keeps this mean under the full AR polynomial
A(z) = phi(z)*Phi(z^s) (multiplied out with numpy.polymul): with the mean
written alpha + beta*(t - 1), t the position, c_t = A(1)*(alpha + beta*t) +
beta*sum(j*phi*_j), so "c" gets A(1)*a, "t" A(1)*b and "ct"
(A(1)*(a + b) + b*sum(j*phi*_j), A(1)*b).

Run from the repository root:  python3 tests/core/oracles/make_start_params_oracle.py
"""

import pathlib

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[3]
OUT = ROOT / "tests" / "core" / "start_params_oracle.hpp"

# name, series, take log, first values only (0: all), (p, d, q), (P, D, Q, s),
# trend, exogenous columns ("name" or "log:name"), concentrate_scale
CASES = [
    ("ar2_log_lynx_c", "lynx", True, 0, (2, 0, 0), (0, 0, 0, 0), "c", [], False),
    ("ar2_nile_c", "Nile", False, 0, (2, 0, 0), (0, 0, 0, 0), "c", [], False),
    ("arma22_log_lynx_d1", "lynx", True, 0, (2, 1, 2), (0, 0, 0, 0), "n", [], False),
    ("ar1_air_reset", "AirPassengers", False, 0, (1, 0, 0), (0, 0, 0, 0), "n", [], False),
    ("arma44_log_lynx_c_ma_reset", "lynx", True, 0, (4, 0, 4), (0, 0, 0, 0), "c", [], False),
    ("ar2_air_reset", "AirPassengers", False, 0, (2, 0, 0), (0, 0, 0, 0), "n", [], False),
    ("ma1_nile_d1", "Nile", False, 0, (0, 1, 1), (0, 0, 0, 0), "n", [], False),
    ("ma2_nile_c", "Nile", False, 0, (0, 0, 2), (0, 0, 0, 0), "c", [], False),
    ("arma11_nile_d1", "Nile", False, 0, (1, 1, 1), (0, 0, 0, 0), "n", [], False),
    ("arma11_nile_first50", "Nile", False, 50, (1, 0, 1), (0, 0, 0, 0), "c", [], False),
    ("arma21_log_lynx_concentrated", "lynx", True, 0, (2, 0, 1), (0, 0, 0, 0), "c", [], True),
    ("airline_log_air", "AirPassengers", True, 0, (0, 1, 1), (0, 1, 1, 12), "n", [], False),
    ("sarima211_111_log_air", "AirPassengers", True, 0, (2, 1, 1), (1, 1, 1, 12), "n", [], False),
    ("airline_usacc", "USAccDeaths", False, 0, (0, 1, 1), (0, 1, 1, 12), "n", [], False),
    ("sar2_usacc_c", "USAccDeaths", False, 0, (1, 0, 0), (2, 0, 0, 12), "c", [], False),
    ("trend_t_nile", "Nile", False, 0, (1, 0, 0), (0, 0, 0, 0), "t", [], False),
    ("trend_ct_log_lynx", "lynx", True, 0, (2, 0, 1), (0, 0, 0, 0), "ct", [], False),
    ("trend_ct_log_air_d1", "AirPassengers", True, 0, (1, 1, 0), (0, 0, 0, 0), "ct", [], False),
    ("trend_t_usacc_seasonal_d", "USAccDeaths", False, 0, (1, 0, 1), (0, 1, 0, 12), "t", [], False),
    ("exog_seatbelts", "Seatbelts_DriversKilled", False, 0, (1, 0, 1), (1, 0, 0, 12), "c",
     ["Seatbelts_front"], False),
    ("exog2_seatbelts_airline", "Seatbelts_DriversKilled", True, 0, (0, 1, 1), (0, 1, 1, 12), "n",
     ["Seatbelts_front", "log:Seatbelts_front"], False),
    ("white_noise_nile_c", "Nile", False, 0, (0, 0, 0), (0, 0, 0, 0), "c", [], False),
    ("ma4_nile_first15", "Nile", False, 15, (0, 0, 4), (0, 0, 0, 0), "c", [], False),
    ("arma24_nile_first15_fallback", "Nile", False, 15, (2, 0, 4), (0, 0, 0, 0), "n", [], False),
    ("ma20_sar_usacc_seasonal_variance", "USAccDeaths", False, 0, (0, 1, 20), (1, 1, 0, 12), "n", [],
     False),
    ("usacc_first30_filter_fallback", "USAccDeaths", False, 30, (1, 0, 12), (1, 0, 1, 12), "c", [],
     False),
]


def load(name):
    return np.loadtxt(ROOT / "data" / f"{name}.csv", skiprows=1)


def column(spec):
    if spec.startswith("log:"):
        return np.log(load(spec[4:]))
    return load(spec)


def differenced(x, d, D, s):
    x = np.array(x, dtype=float)
    for _ in range(d):
        if x.size < 2:
            return np.empty(0)
        x = np.diff(x)
    for _ in range(D):
        if x.size <= s:
            return np.empty(0)
        x = x[s:] - x[:-s]
    return x


def solve(X, z):
    """Least squares of z on the columns of X, None when underdetermined."""
    rows = min([z.size] + [c.size for c in X])
    if not X or rows == 0:
        return np.zeros(len(X))
    if rows < len(X):
        return None
    A = np.column_stack([c[:rows] for c in X])
    return np.linalg.lstsq(A, z[:rows], rcond=None)[0]


def lag(v, L):
    """v shifted L places: out[t] = v[t - L], zero before the start."""
    out = np.zeros_like(v)
    out[L:] = v[: v.size - L]
    return out


def two_stage(x, ar_lags, ma_lags):
    n = x.size
    top_ma = max(ma_lags, default=0)
    top_ar = max(ar_lags, default=0)
    order = 2 * top_ma
    innov = np.zeros(n)
    if ma_lags and order > 0:
        if n <= order + 2:
            return None
        design = [lag(x, j)[order:] for j in range(1, order + 1)]
        pi = solve(design, x[order:])
        if pi is None:
            return None
        innov[order:] = x[order:] - np.column_stack(design) @ pi
    t0 = max(3 * top_ma, top_ar)
    if n <= t0 + 2:
        return None
    design = [lag(x, L)[t0:] for L in ar_lags] + [lag(innov, L)[t0:] for L in ma_lags]
    beta = solve(design, x[t0:])
    if beta is None:
        return None
    resid = x[t0:] - np.column_stack(design) @ beta
    skip = len(ma_lags)
    if resid.size > skip:
        var = float(np.sum(resid[skip:] ** 2) / (resid.size - skip))
    else:
        var = float(np.var(resid))
    return beta[: len(ar_lags)], beta[len(ar_lags):], max(var, 1e-6)


def start(y, order, seasonal, trend, exog, concentrate):
    p, d, q = order
    P, D, Q, s = seasonal
    n_trend = {"n": 0, "c": 1, "t": 1, "ct": 2}[trend]
    k = n_trend + len(exog) + p + q + P + Q + (0 if concentrate else 1)
    w = differenced(y, d, D, s)
    if w.size <= 2:
        return np.zeros(k)

    trend_coef = np.zeros(0)
    if n_trend:
        pos = np.arange(y.size - w.size, y.size, dtype=float)
        cols = {"c": [np.ones(w.size)], "t": [pos], "ct": [np.ones(w.size), pos]}[trend]
        b = solve(cols, w)
        if b is None:
            trend_coef = np.zeros(n_trend)
            trend_coef[0] = w.mean()
        else:
            trend_coef = b
            w = w - np.column_stack(cols) @ b

    exog_coef = np.zeros(0)
    if exog:
        xd = [differenced(c, d, D, s) for c in exog]
        m = min([w.size] + [c.size for c in xd])
        b = solve(xd, w) if m > 0 else None
        exog_coef = np.zeros(len(xd)) if b is None else b
        w = w.copy()
        w[:m] -= np.column_stack([c[:m] for c in xd]) @ exog_coef

    ar, ma, sar, sma = np.zeros(p), np.zeros(q), np.zeros(P), np.zeros(Q)
    variance = None
    if p + q > 0:
        hr = two_stage(w, list(range(1, p + 1)), list(range(1, q + 1)))
        if hr is not None:
            ar, ma, variance = hr
    if P + Q > 0 and s > 0:
        hr = two_stage(w, [s * j for j in range(1, P + 1)], [s * j for j in range(1, Q + 1)])
        if hr is not None:
            sar, sma = hr[0], hr[1]
            if variance is None:
                variance = hr[2]
    def implausible(block, sign):
        if block.size == 0:
            return False
        return bool(np.any(np.abs(np.roots(np.concatenate(([1.0], sign * block)))) > 0.99))

    ar, sar = [np.zeros_like(b) if implausible(b, -1.0) else b for b in (ar, sar)]
    ma, sma = [np.zeros_like(b) if implausible(b, 1.0) else b for b in (ma, sma)]

    if n_trend:
        # Coefficients in ascending powers of z; polymul wants descending.
        a_nonseasonal = np.concatenate(([1.0], -ar))
        a_seasonal = np.zeros(P * s + 1)
        a_seasonal[0] = 1.0
        for j in range(1, P + 1):
            a_seasonal[j * s] = -sar[j - 1]
        full = np.polymul(a_nonseasonal[::-1], a_seasonal[::-1])[::-1]
        a1 = full.sum()
        k_sum = -sum(j * full[j] for j in range(full.size))
        if trend == "ct":
            trend_coef = np.array([a1 * (trend_coef[0] + trend_coef[1]) + k_sum * trend_coef[1],
                                   a1 * trend_coef[1]])
        else:
            trend_coef = a1 * trend_coef

    out = list(trend_coef) + list(exog_coef) + list(ar) + list(ma) + list(sar) + list(sma)
    if not concentrate:
        if variance is None:
            e = np.array([w[t] - sum(ar[j - 1] * w[t - j] for j in range(1, p + 1)) for t in range(p, w.size)])
            if P > 0 and s > 0:
                e = np.array([e[t] - sum(sar[j - 1] * e[t - j * s] for j in range(1, P + 1))
                              for t in range(P * s, e.size)])
            variance = max(float(np.var(e)), 1e-6) if e.size else 1e-6
        out.append(variance)
    assert len(out) == k
    return np.array(out, dtype=float)


def main():
    lines = [
        "// Generated by tests/core/oracles/make_start_params_oracle.py (NumPy "
        + np.__version__ + ", numpy.linalg.lstsq",
        "// on the lagged designs, written independently of the library); do not edit.",
        "#pragma once",
        "",
        "#include <cstddef>",
        "#include <vector>",
        "",
        "struct StartParamsOracle {",
        "    const char* name;",
        "    const char* series;  // file in data/",
        "    bool log;            // model the logarithm of the series",
        "    std::size_t head;    // first values only; 0 for all",
        "    unsigned p, d, q, P, D, Q, s;",
        "    const char* trend;             // n, c, t, ct",
        "    std::vector<const char*> exog;  // columns: file name, or log:file name",
        "    bool concentrate_scale;",
        "    std::vector<double> expected;",
        "};",
        "",
        "inline const std::vector<StartParamsOracle>& start_params_oracle() {",
        "    static const std::vector<StartParamsOracle> cases = {",
    ]
    for name, series, take_log, head, order, seasonal, trend, exog, conc in CASES:
        y = load(series)
        cols = [column(c) for c in exog]
        if head:
            y = y[:head]
            cols = [c[:head] for c in cols]
        if take_log:
            y = np.log(y)
        values = start(y, order, seasonal, trend, cols, conc)
        exog_text = "{" + ", ".join(f'"{c}"' for c in exog) + "}"
        vals = ", ".join(repr(float(v)) for v in values)
        lines.append(
            f'        {{"{name}", "{series}", {str(take_log).lower()}, {head}, '
            f"{order[0]}, {order[1]}, {order[2]}, {seasonal[0]}, {seasonal[1]}, {seasonal[2]}, {seasonal[3]}, "
            f'"{trend}", {exog_text}, {str(conc).lower()},'
        )
        lines.append(f"         {{{vals}}}}},")
    lines += ["    };", "    return cases;", "}", ""]
    OUT.write_text("\n".join(lines))


if __name__ == "__main__":
    main()
