"""Numerical agreement of the exact SARIMAX log-likelihood with statsmodels.

statsmodels' ``SARIMAX.loglike`` is the independent oracle.  Its default
initialisation is the one velmora uses: with ``enforce_stationarity`` the
differencing states get the approximate-diffuse variance 1e6 and the ARMA block
its stationary (Lyapunov) covariance, and the first k_diff observations are
burnt; without it every state is approximate-diffuse and k_states observations
are burnt.  Trends live in the state intercept of the first ARMA state in both
libraries; ``trend_offset=0`` makes statsmodels count time from 0, as velmora
does.  Both take the parameter vector in the same block order (trend, exog, AR,
MA, seasonal AR, seasonal MA, sigma2) and in constrained space, so the vectors
below are passed to both unchanged.

Both start the stationary ARMA block at its mean (I - T_b)^-1 c_0, c_0 being
the state intercept of the first period, which a "c" or "ct" trend makes
non-zero: statsmodels runs with its own initialisation throughout.  Most of
the real series sit far from zero (the Nile near 900, USAccDeaths near 9,000),
where a start from any other mean would be plainly visible in the likelihood.

The parameter values are rounded maximum-likelihood estimates from statsmodels
fits of the same models on the same data (so they are realistic, stationary and
invertible), fixed here so the module needs no fitting.  Exceptions: two MA
coefficients fitted at -0.9975 and -0.9988 are pulled in to -0.9 and -0.95, the
weekly cases use their generating parameters, and two cases deliberately leave
the stationary or invertible region with the matching enforce flag off.

Regressors (deterministic):

- ``dam``: the Nile step dummy, 1 from index 28 (1899, after the Aswan dam
  construction began) on, 0 before.
- ``sincos``: sin(2*pi*t/12) and cos(2*pi*t/12), t = 0..n-1, a fixed annual
  harmonic pair.
- ``sincos_nile``: the same pair plus a shifted copy of a real series, the Nile
  flow from its index 5 on (Nile[5:5+n]).

The four real series (Nile, log lynx, log AirPassengers, USAccDeaths) carry
most cases.  Two seeded synthetic weekly series (period 52) are added because
none of the real series has a long seasonal period.
"""

from __future__ import annotations

import dataclasses
import warnings
from pathlib import Path

import numpy as np
import pytest

import velmora

sarimax_mod = pytest.importorskip("statsmodels.tsa.statespace.sarimax")
lfilter = pytest.importorskip("scipy.signal").lfilter

REL_TOL = 1e-7

DATA_DIR = Path(__file__).resolve().parents[2] / "data"


def _load(name: str) -> np.ndarray:
    return np.ascontiguousarray(np.loadtxt(DATA_DIR / f"{name}.csv", skiprows=1), dtype=np.float64)


def _weekly(ar_poly, ma_poly, integrate_poly, seed: int, n: int = 520) -> np.ndarray:
    """Ten years of seeded weekly data: ar(L) w = ma(L) e, e ~ N(0, 1), then w integrated by integrate_poly.

    Coefficient arrays are in powers of the lag operator; 2,000 leading values
    are discarded so the stationary part starts near its stationary law.
    """
    burn = 2000
    e = np.random.default_rng(seed).standard_normal(n + burn)
    w = lfilter(ma_poly, ar_poly, e)
    return np.ascontiguousarray(lfilter([1.0], integrate_poly, w)[burn:], dtype=np.float64)


def _lag(k: int, coef: float) -> np.ndarray:
    """1 + coef * L^k as a coefficient array."""
    poly = np.zeros(k + 1)
    poly[0], poly[k] = 1.0, coef
    return poly


SERIES = {
    "nile": _load("Nile"),
    "loglynx": np.log(_load("lynx")),
    "logair": np.log(_load("AirPassengers")),
    "usacc": _load("USAccDeaths"),
    # The monthly series above have no long seasonal period; these two supply
    # period 52.  (1 - 0.5L)(1 - 0.4L^52) y = (1 + 0.3L)(1 + 0.2L^52) e:
    "weekly_sarma": _weekly(
        np.polymul(_lag(1, -0.5), _lag(52, -0.4)), np.polymul(_lag(1, 0.3), _lag(52, 0.2)), [1.0], seed=52
    ),
    # (1 - L)(1 - L^52) y = (1 - 0.4L)(1 - 0.5L^52) e, an airline model with period 52:
    "weekly_airline": _weekly(
        [1.0], np.polymul(_lag(1, -0.4), _lag(52, -0.5)), np.polymul(_lag(1, -1.0), _lag(52, -1.0)), seed=5252
    ),
}


def _exog(kind: str | None, n: int) -> np.ndarray | None:
    if kind is None:
        return None
    t = np.arange(n, dtype=np.float64)
    if kind == "dam":
        cols = [(t >= 28).astype(np.float64)]
    elif kind == "sincos":
        cols = [np.sin(2 * np.pi * t / 12), np.cos(2 * np.pi * t / 12)]
    elif kind == "sincos_nile":
        cols = [np.sin(2 * np.pi * t / 12), np.cos(2 * np.pi * t / 12), SERIES["nile"][5 : 5 + n]]
    else:  # pragma: no cover - table typo
        raise KeyError(kind)
    return np.ascontiguousarray(np.column_stack(cols), dtype=np.float64)


@dataclasses.dataclass(frozen=True)
class Case:
    id: str
    series: str
    order: tuple
    seasonal: tuple
    trend: str
    params: tuple  # full vector, sigma2 last
    exog: str | None = None
    concentrate_scale: bool = False
    enforce_stationarity: bool = True
    enforce_invertibility: bool = True
    simple_differencing: bool = False

    def vector(self) -> np.ndarray:
        # The concentrated likelihood has no sigma2 entry.
        p = self.params[:-1] if self.concentrate_scale else self.params
        return np.asarray(p, dtype=np.float64)

    def flags(self) -> dict:
        return dict(
            concentrate_scale=self.concentrate_scale,
            enforce_stationarity=self.enforce_stationarity,
            enforce_invertibility=self.enforce_invertibility,
            trend=self.trend,
            simple_differencing=self.simple_differencing,
        )

    def variant(self, suffix: str, **changes) -> "Case":
        return dataclasses.replace(self, id=f"{self.id}-{suffix}", **changes)


NO_SEAS = (0, 0, 0, 0)

# Base models: one per structure the filter has to get right.
AR1_NILE = Case("ar1-nile-c", "nile", (1, 0, 0), NO_SEAS, "c", (452.8, 0.5076, 21030.0))
AR2_LYNX = Case("ar2-loglynx-c", "loglynx", (2, 0, 0), NO_SEAS, "c", (2.422, 1.378, -0.7399, 0.2708))
MA1_NILE = Case("ma1-nile-c", "nile", (0, 0, 1), NO_SEAS, "c", (919.3, 0.3782, 23270.0))
MA3_LYNX = Case("ma3-loglynx-c", "loglynx", (0, 0, 3), NO_SEAS, "c", (6.688, 1.392, 0.97, 0.4262, 0.3326))
ARMA11_NILE = Case("arma11-nile-c", "nile", (1, 0, 1), NO_SEAS, "c", (314.8, 0.6588, -0.248, 20480.0))
ARMA22_LYNX = Case(
    "arma22-loglynx-c", "loglynx", (2, 0, 2), NO_SEAS, "c", (2.183, 1.477, -0.8033, -0.1661, -0.1099, 0.2626)
)
ARIMA011_NILE = Case("arima011-nile", "nile", (0, 1, 1), NO_SEAS, "n", (-0.7334, 20600.0))
ARIMA111_AIR = Case("arima111-logair-c", "logair", (1, 1, 1), NO_SEAS, "c", (0.01551, -0.5826, 0.8502, 0.0102))
# The MA coefficient is pulled in from the fitted boundary value -0.9988.
ARIMA121_AIR = Case("arima121-logair", "logair", (1, 2, 1), NO_SEAS, "n", (0.2036, -0.95, 0.01089))
ARIMA022_NILE = Case("arima022-nile", "nile", (0, 2, 2), NO_SEAS, "n", (-1.706, 0.7066, 20750.0))
AIRLINE = Case("airline-logair", "logair", (0, 1, 1), (0, 1, 1, 12), "n", (-0.4019, -0.5571, 0.001348))
SARIMA211_111 = Case(
    "sarima211x111-logair",
    "logair",
    (2, 1, 1),
    (1, 1, 1, 12),
    "n",
    (0.416, 0.1721, -0.8235, -0.07343, -0.5231, 0.001319),
)
AIRLINE_USACC = Case("airline-usacc", "usacc", (0, 1, 1), (0, 1, 1, 12), "n", (-0.3924, -0.5475, 93950.0))
SAR_USACC = Case("ar1x011-usacc-c", "usacc", (1, 0, 0), (0, 1, 1, 12), "c", (6.724, 0.3379, -0.7693, 85680.0))
# Stationary seasonal AR without differencing: a 13-state stationary block.
SAR_AIR_CT = Case(
    "ar1x100-logair-ct", "logair", (1, 0, 0), (1, 0, 0, 12), "ct", (1.102, 0.002264, 0.4284, 0.6125, 0.003145)
)
# Seasonal differencing at a period other than 12 (the lynx ten-year cycle).
SEAS10_LYNX = Case("ar1x011s10-loglynx", "loglynx", (1, 0, 0), (0, 1, 1, 10), "n", (0.8247, -0.3569, 0.3136))

# Every trend kind, on a stationary and on an integrated model.
TREND_CASES = [
    Case("arma11-loglynx-n", "loglynx", (1, 0, 1), NO_SEAS, "n", (0.9874, 0.6655, 0.4315)),
    Case("arma11-loglynx-c", "loglynx", (1, 0, 1), NO_SEAS, "c", (2.211, 0.6696, 0.7153, 0.3642)),
    Case("arma11-loglynx-t", "loglynx", (1, 0, 1), NO_SEAS, "t", (0.003126, 0.9687, 0.6684, 0.428)),
    Case("arma11-loglynx-ct", "loglynx", (1, 0, 1), NO_SEAS, "ct", (2.138, 0.001593, 0.6678, 0.7151, 0.3632)),
    Case("arima110-logair-n", "logair", (1, 1, 0), NO_SEAS, "n", (0.2054, 0.01088)),
    Case("arima110-logair-c", "logair", (1, 1, 0), NO_SEAS, "c", (0.00774, 0.1997, 0.01082)),
    Case("arima110-logair-t", "logair", (1, 1, 0), NO_SEAS, "t", (6.421e-05, 0.2041, 0.01091)),
    Case("arima110-logair-ct", "logair", (1, 1, 0), NO_SEAS, "ct", (0.01115, -5.344e-05, 0.1999, 0.01088)),
]

# Period 52 on seeded synthetic weekly data, at the generating parameters.
# The non-seasonal part of the gain settles long before the first seasonal lag
# carries information, which is where a premature steady-state switch would show.
WEEKLY_SARMA = Case(
    "sarma101x101s52-weekly", "weekly_sarma", (1, 0, 1), (1, 0, 1, 52), "n", (0.5, 0.3, 0.4, 0.2, 1.0)
)
WEEKLY_AIRLINE = Case("airline-s52-weekly", "weekly_airline", (0, 1, 1), (0, 1, 1, 52), "n", (-0.4, -0.5, 1.0))

EXOG1_AR1 = Case("ar1-nile-c-dam", "nile", (1, 0, 0), NO_SEAS, "c", (937.0, -261.4, 0.1494, 17290.0), exog="dam")
# A constant and a slope with a regressor on the stationary and on the
# integrated side; a slow seasonal AR with a constant at a level near 9,000.
EXOG1_AR2_CT = Case(
    "ar2-nile-ct-dam", "nile", (2, 0, 0), NO_SEAS, "ct", (447.7, 0.6238, -323.9, 0.3936, 0.1886, 17430.0), exog="dam"
)
EXOG2_AIR_CT = Case(
    "arima110-logair-ct-sincos",
    "logair",
    (1, 1, 0),
    NO_SEAS,
    "ct",
    (0.009838, -2e-06, 0.02538, -0.1482, -0.049, 0.008262),
    exog="sincos",
)
SAR_USACC_C = Case("ar1x100-usacc-c", "usacc", (1, 0, 0), (1, 0, 0, 12), "c", (1330.0, 0.6578, 0.5494, 265000.0))
# MA coefficient pulled in from the fitted boundary value -0.9975.
EXOG1_ARIMA011 = Case("arima011-nile-dam", "nile", (0, 1, 1), NO_SEAS, "n", (-247.2, -0.9, 16170.0), exog="dam")
EXOG2_AIR = Case(
    "arima210-logair-c-sincos",
    "logair",
    (2, 1, 0),
    NO_SEAS,
    "c",
    (0.01302, 0.02472, -0.1479, -0.06183, -0.3544, 0.007172),
    exog="sincos",
)
EXOG3_USACC = Case(
    "ar1x011-usacc-c-sincos-nile",
    "usacc",
    (1, 0, 0),
    (0, 1, 1, 12),
    "c",
    (-0.8784, -1.05, -0.025, -0.2184, 0.346, -0.7483, 84360.0),
    exog="sincos_nile",
)

CASES = [
    AR1_NILE,
    AR2_LYNX,
    MA1_NILE,
    MA3_LYNX,
    ARMA11_NILE,
    ARMA22_LYNX,
    ARIMA011_NILE,
    ARIMA111_AIR,
    ARIMA121_AIR,
    ARIMA022_NILE,
    AIRLINE,
    SARIMA211_111,
    AIRLINE_USACC,
    SAR_USACC,
    SAR_AIR_CT,
    SEAS10_LYNX,
    WEEKLY_SARMA,
    WEEKLY_AIRLINE,
    *TREND_CASES,
    EXOG1_AR1,
    EXOG1_ARIMA011,
    EXOG2_AIR,
    EXOG3_USACC,
    EXOG1_AR2_CT,
    EXOG2_AIR_CT,
    SAR_USACC_C,
    # Concentrated scale.
    AIRLINE.variant("conc", concentrate_scale=True),
    ARMA11_NILE.variant("conc", concentrate_scale=True),
    SARIMA211_111.variant("conc", concentrate_scale=True),
    EXOG2_AIR.variant("conc", concentrate_scale=True),
    TREND_CASES[3].variant("conc", concentrate_scale=True),
    AR1_NILE.variant("conc", concentrate_scale=True),
    SAR_USACC_C.variant("conc", concentrate_scale=True),
    EXOG1_AR2_CT.variant("conc", concentrate_scale=True),
    # Simple differencing: data (and regressors) differenced before filtering,
    # trend time counted from the first differenced observation.
    AIRLINE.variant("sdiff", simple_differencing=True),
    SARIMA211_111.variant("sdiff", simple_differencing=True),
    ARIMA111_AIR.variant("sdiff", simple_differencing=True),
    ARIMA022_NILE.variant("sdiff", simple_differencing=True),
    TREND_CASES[7].variant("sdiff", simple_differencing=True),
    EXOG1_ARIMA011.variant("sdiff", simple_differencing=True),
    EXOG3_USACC.variant("sdiff", simple_differencing=True),
    EXOG2_AIR.variant("sdiff", simple_differencing=True),
    EXOG2_AIR_CT.variant("sdiff", simple_differencing=True),
    SAR_USACC.variant("sdiff", simple_differencing=True),
    TREND_CASES[5].variant("sdiff", simple_differencing=True),
    AIRLINE.variant("sdiff-conc", simple_differencing=True, concentrate_scale=True),
    # Fully approximate-diffuse initial state, k_states observations burnt.
    AIRLINE.variant("diffuse", enforce_stationarity=False),
    SARIMA211_111.variant("diffuse", enforce_stationarity=False, enforce_invertibility=False),
    AR2_LYNX.variant("diffuse", enforce_stationarity=False),
    ARMA22_LYNX.variant("diffuse", enforce_stationarity=False),
    EXOG1_AR1.variant("diffuse", enforce_stationarity=False),
    EXOG3_USACC.variant("diffuse", enforce_stationarity=False),
    AIRLINE.variant("diffuse-conc", enforce_stationarity=False, concentrate_scale=True),
    AIRLINE.variant("diffuse-sdiff", enforce_stationarity=False, simple_differencing=True),
    WEEKLY_AIRLINE.variant("diffuse", enforce_stationarity=False),
    # Outside the stationary region, only meaningful with the diffuse start.
    AR1_NILE.variant("explosive-diffuse", params=(-18.0, 1.02, 21030.0), enforce_stationarity=False),
    # A non-invertible MA(1) (theta > 1).  Its stationary covariance still
    # exists, so the stationary start is kept.
    MA1_NILE.variant("noninvertible", params=(919.3, 2.5, 3700.0), enforce_invertibility=False),
]


def _ar_is_stationary(case: Case) -> bool:
    """All roots of the full AR polynomial outside the unit circle."""
    p, _, q = case.order
    P, _, Q, s = case.seasonal
    n_trend = {"n": 0, "c": 1, "t": 1, "ct": 2}[case.trend]
    n_exog = 0 if case.exog is None else _exog(case.exog, 1).shape[1]
    off = n_trend + n_exog
    ar = np.asarray(case.params[off : off + p])
    sar = np.asarray(case.params[off + p + q : off + p + q + P])
    poly = np.r_[1.0, -ar]
    if P:
        seas = np.zeros(s * P + 1)
        seas[0] = 1.0
        seas[s::s] = -sar
        poly = np.polymul(poly, seas)
    # np.roots wants the highest power first; roots of the lag polynomial.
    roots = np.roots(poly[::-1]) if len(poly) > 1 else np.array([])
    return bool(np.all(np.abs(roots) > 1.0))


def _statsmodels_loglike(case: Case, y: np.ndarray, exog: np.ndarray | None) -> float:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = sarimax_mod.SARIMAX(
            y,
            order=case.order,
            seasonal_order=case.seasonal,
            exog=exog,
            trend=case.trend,
            trend_offset=0,
            enforce_stationarity=case.enforce_stationarity,
            enforce_invertibility=case.enforce_invertibility,
            concentrate_scale=case.concentrate_scale,
            simple_differencing=case.simple_differencing,
        )
        return float(model.loglike(case.vector()))


def _velmora_loglike(case: Case, y: np.ndarray, exog: np.ndarray | None) -> float:
    return velmora.sarimax_loglike(y, case.order, case.seasonal, case.vector(), exog=exog, **case.flags())


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_loglike_matches_statsmodels(case: Case):
    if case.enforce_stationarity:
        # Otherwise the two libraries would be compared on their fall-backs
        # for a non-stationary block rather than on the likelihood.
        assert _ar_is_stationary(case), f"case {case.id} has a non-stationary AR side"
    y = SERIES[case.series]
    exog = _exog(case.exog, len(y))

    expected = _statsmodels_loglike(case, y, exog)
    got = _velmora_loglike(case, y, exog)

    assert isinstance(got, float)
    assert np.isfinite(expected)
    rel = abs(got - expected) / abs(expected)
    assert rel <= REL_TOL, f"{case.id}: velmora {got!r} vs statsmodels {expected!r} (rel diff {rel:.3e})"


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_batch_loglike_equals_single(case: Case):
    """Every batch item is the single-series likelihood of that item, in input order."""
    y = SERIES[case.series]
    n = len(y)
    # Three different series of one length: the data and two deterministic
    # ripples on it (distinct values catch mixed-up result slots; a plain
    # reversal would not do, the exact likelihood of a stationary ARMA being
    # invariant under time reversal).
    t = np.arange(n)
    scale = 0.01 * np.std(y)
    series = [
        y,
        np.ascontiguousarray(y + scale * np.sin(0.7 * t)),
        np.ascontiguousarray(y + scale * np.cos(1.3 * t)),
    ]
    exog = _exog(case.exog, n)
    exog_list = None if exog is None else [exog, np.ascontiguousarray(exog[::-1]), exog]

    items = velmora.sarimax_batch_loglike(
        series, case.order, case.seasonal, case.vector(), exog_list=exog_list, **case.flags()
    )

    assert isinstance(items, list) and len(items) == len(series)
    singles = [
        _velmora_loglike(case, s, None if exog_list is None else exog_list[i]) for i, s in enumerate(series)
    ]
    assert len(set(singles)) == len(singles), "test series should give distinct log-likelihoods"
    for i, (item, single) in enumerate(zip(items, singles)):
        assert item == {"loglike": single}, f"{case.id}: batch item {i} {item!r} vs single {single!r}"


def test_batch_default_flags_select_diffuse_start():
    """The batch function's enforce flags default to False, i.e. the diffuse start.

    With the stationary start the airline model burns only its 13 differencing
    observations; the diffuse start burns all 27 states (13 differencing plus
    max(0, 1 + 12 + 1) ARMA), so the values differ.
    """
    case = AIRLINE
    y = SERIES[case.series]
    (item,) = velmora.sarimax_batch_loglike([y], case.order, case.seasonal, case.vector())
    diffuse = velmora.sarimax_loglike(
        y, case.order, case.seasonal, case.vector(), enforce_stationarity=False, enforce_invertibility=False
    )
    stationary = velmora.sarimax_loglike(y, case.order, case.seasonal, case.vector())
    assert item == {"loglike": diffuse}
    assert diffuse != stationary
    oracle = _statsmodels_loglike(case.variant("diffuse", enforce_stationarity=False), y, None)
    assert abs(item["loglike"] - oracle) <= REL_TOL * abs(oracle)
