"""The exact diffuse start of the differencing states, ``diffuse="exact"``.

statsmodels is the oracle for the likelihood, the forecasts and the
residuals: its exact initial Kalman filter with the differencing states
diffuse and the ARMA block stationary (``Initialization.set``), with
``trend_offset=0`` so that both count time from 0 and with its steady-state
shortcut off (``ssm.tolerance = 0``), which otherwise moves its own value by
a few 1e-8 relative on a seasonal MA.

R's ``arima(method="ML")``, whose estimates do not depend on the units or the
level, is the oracle for the estimates; its values are stored in
``data/r_arima_ml.csv``, made by ``data/make_r_arima_ml.R`` (R 4.2.2).
"""

from __future__ import annotations

import csv
import dataclasses
import math
import re
import warnings
from pathlib import Path

import numpy as np
import pytest

import velmora

sarimax_mod = pytest.importorskip("statsmodels.tsa.statespace.sarimax")
initialization = pytest.importorskip("statsmodels.tsa.statespace.initialization")

ROOT = Path(__file__).resolve().parents[2]
DATA_DIR = ROOT / "data"
R_TABLE = Path(__file__).resolve().parent / "data" / "r_arima_ml.csv"


def _load(name: str) -> np.ndarray:
    return np.ascontiguousarray(np.loadtxt(DATA_DIR / f"{name}.csv", skiprows=1), dtype=np.float64)


def _harmonics(n: int) -> np.ndarray:
    t = np.arange(n)
    return np.column_stack([np.sin(2 * np.pi * t / 12), np.cos(2 * np.pi * t / 12)])


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    series: str
    order: tuple[int, int, int]
    seasonal: tuple[int, int, int, int]
    params: tuple[float, ...]
    trend: str | None = None
    exog: bool = False
    concentrate_scale: bool = False
    simple_differencing: bool = False
    log: bool = False

    def y(self) -> np.ndarray:
        y = _load(self.series)
        return np.log(y) if self.log else y

    def x(self) -> np.ndarray | None:
        return _harmonics(len(self.y())) if self.exog else None

    def flags(self) -> dict[str, bool]:
        return {"concentrate_scale": self.concentrate_scale, "simple_differencing": self.simple_differencing}


CASES = [
    Case("airline_log_air", "AirPassengers", (0, 1, 1), (0, 1, 1, 12), (-0.4, -0.55, 0.0013), log=True),
    Case("sarima111_011_12_usaccdeaths", "USAccDeaths", (1, 1, 1), (0, 1, 1, 12), (0.3, -0.6, -0.5, 1e5)),
    Case("arima111_nile", "Nile", (1, 1, 1), (0, 0, 0, 0), (0.2, -0.8, 2e4)),
    Case("arima021_lakehuron", "LakeHuron", (0, 2, 1), (0, 0, 0, 0), (-0.9, 0.6)),
    Case("drift_arima111_nile", "Nile", (1, 1, 1), (0, 0, 0, 0), (-3.0, 0.2, -0.8, 2e4), trend="c"),
    Case("trend_t_arima110_nile", "Nile", (1, 1, 0), (0, 0, 0, 0), (0.1, 0.2, 2e4), trend="t"),
    Case("trend_t_sarima210_011_12_usaccdeaths", "USAccDeaths", (2, 1, 0), (0, 1, 1, 12),
         (2.0, 0.5, 0.2, -0.5, 1e5), trend="t"),
    Case("trend_ct_sarima100_011_12_usaccdeaths", "USAccDeaths", (1, 0, 0), (0, 1, 1, 12),
         (2.0, 0.5, 0.5, -0.5, 1e5), trend="ct"),
    Case("quarterly_sarima100_011_4_log_ukgas", "UKgas", (1, 0, 0), (0, 1, 1, 4), (0.6, -0.5, 0.01), log=True),
    Case("quarterly_sarima011_110_4_ukgas", "UKgas", (0, 1, 1), (1, 1, 0, 4), (-0.6, -0.3, 900.0)),
    Case("exog_arima110_usaccdeaths", "USAccDeaths", (1, 1, 0), (0, 0, 0, 0), (100.0, 200.0, 0.3, 1e5), exog=True),
    Case("exog_sarima100_011_12_usaccdeaths", "USAccDeaths", (1, 0, 0), (0, 1, 1, 12),
         (100.0, 200.0, 0.4, -0.5, 1e5), exog=True),
    Case("concentrated_sarima210_110_12_log_air", "AirPassengers", (2, 1, 0), (1, 1, 0, 12), (-0.3, 0.1, -0.4),
         concentrate_scale=True, log=True),
    Case("simple_differencing_airline_usaccdeaths", "USAccDeaths", (0, 1, 1), (0, 1, 1, 12), (-0.4, -0.5, 1e5),
         simple_differencing=True),
]


def _statsmodels_exact(case: Case, params: np.ndarray | None = None):
    """statsmodels' model of the case with exact diffuse differencing states."""
    model = sarimax_mod.SARIMAX(case.y(), exog=case.x(), order=case.order, seasonal_order=case.seasonal,
                                trend=case.trend or "n", trend_offset=0, **case.flags())
    k, k_diff = model.k_states, model._k_states_diff
    init = initialization.Initialization(k)
    if k_diff > 0:
        init.set((0, k_diff), "diffuse")
    init.set((k_diff, k), "stationary")
    model.ssm.initialization = init
    model.ssm.tolerance = 0
    return model


def _kwargs(case: Case) -> dict:
    return dict(exog=case.x(), trend=case.trend, diffuse="exact", **case.flags())


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_loglike_equals_statsmodels_exact_diffuse(case):
    params = np.array(case.params)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = _statsmodels_exact(case).loglike(params)
    got = velmora.sarimax_loglike(case.y(), case.order, case.seasonal, params, **_kwargs(case))
    assert got == pytest.approx(expected, rel=1e-8)


@pytest.mark.parametrize("case", [c for c in CASES if not c.simple_differencing and not c.concentrate_scale],
                         ids=lambda c: c.name)
def test_forecasts_and_residuals_equal_statsmodels_exact_diffuse(case):
    params = np.array(case.params)
    y, x = case.y(), case.x()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = _statsmodels_exact(case).filter(params)
        future_x = _harmonics(len(y) + 12)[len(y):] if case.exog else None
        expected = res.get_forecast(12, exog=future_x)
    got = velmora.sarimax_forecast(y, case.order, case.seasonal, params, steps=12,
                                   future_exog=future_x, **_kwargs(case))
    np.testing.assert_allclose(got["mean"], expected.predicted_mean, rtol=1e-9)
    np.testing.assert_allclose(got["variance"], expected.var_pred_mean, rtol=1e-7)

    k = case.order[1] + case.seasonal[1] * case.seasonal[3]
    r = velmora.sarimax_residuals(y, case.order, case.seasonal, params, **_kwargs(case))
    resid = np.asarray(r["residuals"])
    assert resid.shape == y.shape
    # The observations spent on the diffuse states have no prediction.
    assert np.isnan(resid[:k]).all()
    np.testing.assert_allclose(resid[k:], res.forecasts_error[0, k:], rtol=1e-8, atol=1e-8 * np.std(y))
    np.testing.assert_allclose(np.asarray(r["prediction_variances"])[k:], res.forecasts_error_cov[0, 0, k:],
                               rtol=1e-8)


@pytest.mark.parametrize("case", [CASES[1], CASES[4], CASES[6], CASES[10]], ids=lambda c: c.name)
def test_batch_likelihood_and_rolling_forecast_describe_the_same_model(case):
    params = np.array(case.params)
    y, x = case.y(), case.x()
    kwargs = _kwargs(case)
    single = velmora.sarimax_loglike(y, case.order, case.seasonal, params, **kwargs)
    exog_list = None if x is None else [x, x]
    batch = velmora.sarimax_batch_loglike([y, y], case.order, case.seasonal, params, exog_list=exog_list,
                                          enforce_stationarity=True, enforce_invertibility=True,
                                          trend=case.trend, diffuse="exact")
    assert [item["loglike"] for item in batch] == [single, single]

    # The last origin of a rolling forecast is the forecast from the first
    # n - 3 observations.
    n = len(y)
    roll = velmora.sarimax_rolling_forecast(y, case.order, case.seasonal, params, start=n - 3, step=1,
                                            horizon=3, **kwargs)
    first = velmora.sarimax_forecast(y[: n - 3], case.order, case.seasonal, params, steps=3,
                                     exog=None if x is None else x[: n - 3],
                                     future_exog=None if x is None else x[n - 3:],
                                     trend=case.trend, diffuse="exact")
    np.testing.assert_allclose(np.asarray(roll["mean"])[0], first["mean"], rtol=1e-10)
    np.testing.assert_allclose(np.asarray(roll["variance"])[0], first["variance"], rtol=1e-9)


def test_rolling_forecast_refuses_origins_inside_the_diffuse_observations():
    y = _load("USAccDeaths")
    with pytest.raises(ValueError, match=r"^invalid input: start must be >= 13 \(the observations an exact diffuse start spends "
                                         r"on the differencing states\), got 5$"):
        velmora.sarimax_rolling_forecast(y, (0, 1, 1), (0, 1, 1, 12), np.array([-0.4, -0.5, 1e5]), start=5,
                                         diffuse="exact")


@pytest.mark.parametrize("value", ["Exact", "kappa", ""])
def test_unknown_start_is_refused(value):
    with pytest.raises(ValueError, match=f"^diffuse must be 'approximate' or 'exact', got '{value}'$"):
        velmora.sarimax_loglike(_load("Nile"), (0, 1, 1), (0, 0, 0, 0), np.array([-0.7, 2e4]), diffuse=value)


def test_without_differencing_both_starts_are_one():
    y = _load("LakeHuron")
    p = np.array([570.0, 0.8, 0.5])
    kw = dict(trend="c")
    assert velmora.sarimax_loglike(y, (1, 0, 0), (0, 0, 0, 0), p, diffuse="exact", **kw) == \
        velmora.sarimax_loglike(y, (1, 0, 0), (0, 0, 0, 0), p, **kw)


# ---- estimates that do not depend on the units or the level -----------------

def _r_rows():
    with open(R_TABLE, newline="") as f:
        for row in csv.DictReader(f):
            order = tuple(int(v) for v in row["order"].split())
            s = int(row["period"])
            seasonal = tuple(int(v) for v in row["seasonal"].split()) + (s,) if s > 1 else (0, 0, 0, 0)
            coef = np.array([float(v) for v in row["coef"].split()])
            yield pytest.param(row["series"], order, seasonal, coef, float(row["loglik"]), id=row["series"])


@pytest.mark.parametrize("series, order, seasonal, r_coef, r_loglik", list(_r_rows()))
def test_estimates_do_not_depend_on_units_or_level_and_agree_with_r(series, order, seasonal, r_coef, r_loglik):
    y = _load(series)
    fits = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for data in (y, 1000.0 * y, 1000.0 * y + 1e5):
            fits.append(velmora.sarimax_fit(data, order, seasonal, diffuse="exact"))
    coef = [np.array(f["params"][:-1]) for f in fits]
    np.testing.assert_allclose(coef[1], coef[0], rtol=0, atol=1e-5)
    np.testing.assert_allclose(coef[2], coef[0], rtol=0, atol=1e-5)
    n_eff = len(y) - order[1] - seasonal[1] * seasonal[3]
    ll = [f["loglike"] for f in fits]
    assert ll[1] - ll[0] == pytest.approx(-n_eff * math.log(1000.0), abs=1e-6)
    assert ll[2] == pytest.approx(ll[1], abs=1e-6)
    assert fits[1]["params"][-1] == pytest.approx(1e6 * fits[0]["params"][-1], rel=1e-5)
    assert all(f["n_obs"] == len(y) for f in fits)
    # R's maximum, reached to 1e-3 in the coefficients (R's own optimizer
    # stops within that of it) and never bettered by R's likelihood.
    np.testing.assert_allclose(coef[0], r_coef, rtol=0, atol=1e-3)
    assert ll[0] >= r_loglik - 2e-3


def test_approximate_start_moves_with_the_units_the_exact_does_not():
    y = _load("AirPassengers")
    approx = [velmora.sarimax_fit(d, (0, 1, 1), (0, 1, 1, 12))["params"][0] for d in (y, 1000.0 * y + 1e5)]
    exact = [velmora.sarimax_fit(d, (0, 1, 1), (0, 1, 1, 12), diffuse="exact")["params"][0]
             for d in (y, 1000.0 * y + 1e5)]
    assert abs(approx[1] - approx[0]) > 0.1
    assert exact[1] == pytest.approx(exact[0], abs=1e-5)
    assert exact[0] == pytest.approx(-0.3087, abs=1e-4)


def test_automatic_search_is_independent_of_units_and_level():
    y = _load("USAccDeaths")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fits = [velmora.sarimax_auto_fit(d, season_length=12) for d in (y, 1000.0 * y + 1e5)]
    assert [(f["order"], f["seasonal_order"]) for f in fits] == [(fits[0]["order"], fits[0]["seasonal_order"])] * 2
    n_eff = len(y) - fits[0]["order"][1] - 12 * fits[0]["seasonal_order"][1]
    assert fits[1]["loglike"] - fits[0]["loglike"] == pytest.approx(-n_eff * math.log(1000.0), abs=1e-5)


INFORMATIVE = ("the approximate diffuse start of the differencing states (mean 0, variance 1e6) is informative "
               "for data at this level or scale, so the estimates depend on the units and the level of y; "
               "diffuse=\"exact\" gives estimates that do not")


@pytest.mark.parametrize("series, transform, order, seasonal, fires", [
    # The demo's data and log-scale series: the prior is wide against them.
    ("AirPassengers", np.log, (0, 1, 1), (0, 1, 1, 12), False),
    ("UKgas", np.log, (0, 1, 1), (0, 1, 1, 4), False),
    ("AirPassengers", None, (0, 1, 1), (0, 1, 1, 12), False),
    # Levels of 9,000 and 15,000 in the first values: the estimates move
    # with the units by 0.04 and more.
    ("USAccDeaths", None, (0, 1, 1), (0, 1, 1, 12), True),
    ("AirPassengers", lambda y: 100.0 * y, (0, 1, 1), (0, 1, 1, 12), True),
    # No differencing states: nothing to warn about whatever the level.
    ("LakeHuron", lambda y: 1000.0 * y, (1, 0, 0), (0, 0, 0, 0), False),
], ids=["log_air", "log_ukgas", "air", "usaccdeaths", "air_x100", "lakehuron_x1000_no_differencing"])
def test_approximate_start_warns_when_its_prior_is_informative(series, transform, order, seasonal, fires):
    y = _load(series)
    y = transform(y) if transform is not None else y
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fit = velmora.sarimax_fit(y, order, seasonal)
    assert (INFORMATIVE in fit["warnings"]) == fires
    assert (INFORMATIVE in [str(w.message) for w in caught]) == fires
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        exact = velmora.sarimax_fit(y, order, seasonal, diffuse="exact")
    assert INFORMATIVE not in exact["warnings"]


@pytest.mark.parametrize("diffuse, shown", [("exact", "exact diffuse"), ("approximate", "approx. (var 1e6)")])
def test_model_layer_defaults_to_the_exact_start_and_names_it(diffuse, shown):
    y = _load("USAccDeaths")
    kwargs = {} if diffuse == "exact" else {"diffuse": diffuse}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = velmora.SARIMAX(y, (0, 1, 1), (0, 1, 1, 12), **kwargs).fit()
        ref = velmora.sarimax_fit(y, (0, 1, 1), (0, 1, 1, 12), diffuse=diffuse)
        text = res.summary().as_text()
    assert list(res.params) == ref["params"]
    assert re.search(r"Diffuse Start: +{}".format(re.escape(shown)), text)
    assert re.search(r"Diffuse Obs\.: +13", text)


def test_model_layer_estimates_do_not_depend_on_units_or_level():
    y = _load("USAccDeaths")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fits = [velmora.SARIMAX(d, (1, 1, 1), (0, 1, 1, 12)).fit() for d in (y, 1000.0 * y + 1e5)]
        auto = velmora.auto_arima(1000.0 * y + 1e5, season_length=12)
    np.testing.assert_allclose(np.asarray(fits[1].params)[:-1], np.asarray(fits[0].params)[:-1], atol=1e-6)
    assert auto.model.flags["diffuse"] == "exact"


def test_model_layer_refuses_an_unknown_start():
    with pytest.raises(ValueError, match=r"^diffuse must be 'approximate' or 'exact', got 'kappa'$"):
        velmora.SARIMAX(_load("Nile"), (0, 1, 1), diffuse="kappa")
