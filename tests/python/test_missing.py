"""Missing observations: NaN in y under ``missing="skip"``.

statsmodels is the oracle: its Kalman filter treats NaN as a missing
observation (prediction without update, no likelihood term), with the
approximate diffuse start of the differencing states that is the module
functions' default.  Under an exact start (and simple differencing) the
likelihood is that of the differences, a difference that touches a missing
value being missing: statsmodels' ``simple_differencing=True``, which
differences the NaN along, is the oracle there; the residuals and forecasts
of an exact start come from the filter of the levels, whose oracle is
statsmodels' exact diffuse initialisation of the differencing states.
"""

from __future__ import annotations

import dataclasses
import math
import warnings
from pathlib import Path

import numpy as np
import pytest

import velmora

sarimax_mod = pytest.importorskip("statsmodels.tsa.statespace.sarimax")
initialization = pytest.importorskip("statsmodels.tsa.statespace.initialization")
pd = pytest.importorskip("pandas")
from velmora import panel  # noqa: E402  (needs pandas)

DATA_DIR = Path(__file__).resolve().parents[2] / "data"


def _load(name: str) -> np.ndarray:
    return np.ascontiguousarray(np.loadtxt(DATA_DIR / f"{name}.csv", skiprows=1), dtype=np.float64)


def _simulated_arma11(n: int = 200) -> np.ndarray:
    rng = np.random.default_rng(36)
    e = rng.standard_normal(n + 100)
    x = np.zeros(n + 100)
    for t in range(1, n + 100):
        x[t] = 0.6 * x[t - 1] + e[t] + 0.3 * e[t - 1]
    return x[100:] + 5.0


# Where the values are missing: (name, positions for a series of n with period s).
PATTERNS = [
    ("isolated", lambda n, s: [15, 40, n // 2, n - 10]),
    ("run_longer_than_s", lambda n, s: list(range(30, 30 + 2 * max(s, 3) + 1))),
    ("at_start", lambda n, s: [0, 1, 2]),
    ("at_end", lambda n, s: [n - 3, n - 2, n - 1]),
]


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    y: object  # () -> array
    order: tuple[int, int, int]
    seasonal: tuple[int, int, int, int]
    params: tuple[float, ...]
    trend: str | None = None
    exog: bool = False
    concentrate_scale: bool = False

    def x(self, n: int) -> np.ndarray | None:
        if not self.exog:
            return None
        t = np.arange(n)
        return np.column_stack([np.sin(2 * np.pi * t / 12), np.cos(2 * np.pi * t / 12)])


CASES = [
    Case("arma11", _simulated_arma11, (1, 0, 1), (0, 0, 0, 0), (0.6, 0.3, 1.1)),
    Case("trend_c_exog2_ar1", _simulated_arma11, (1, 0, 0), (0, 0, 0, 0), (2.0, 0.3, -0.2, 0.6, 1.3), trend="c",
         exog=True),
    # With d and D: the differencing states under the approximate start.
    Case("airline_log_air", lambda: np.log(_load("AirPassengers")), (0, 1, 1), (0, 1, 1, 12),
         (-0.4, -0.55, 0.0013)),
    Case("sarima111_011_12_usaccdeaths", lambda: _load("USAccDeaths"), (1, 1, 1), (0, 1, 1, 12),
         (0.3, -0.6, -0.5, 1e5)),
    Case("concentrated_sarima210_110_12_log_air", lambda: np.log(_load("AirPassengers")), (2, 1, 0),
         (1, 1, 0, 12), (-0.3, 0.1, -0.4), concentrate_scale=True),
]


def _holes(case: Case, pattern) -> np.ndarray:
    y = np.array(case.y(), dtype=np.float64)
    y[pattern[1](y.size, case.seasonal[3])] = np.nan
    return y


def _statsmodels(case: Case, y: np.ndarray, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return sarimax_mod.SARIMAX(y, exog=case.x(y.size), order=case.order, seasonal_order=case.seasonal,
                                   trend=case.trend or "n", concentrate_scale=case.concentrate_scale, **kw)


def _kw(case: Case, y: np.ndarray, **extra) -> dict:
    return dict(exog=case.x(y.size), trend=case.trend, concentrate_scale=case.concentrate_scale,
                missing="skip", **extra)


@pytest.mark.parametrize("pattern", PATTERNS, ids=[p[0] for p in PATTERNS])
@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_loglike_equals_statsmodels_with_nan(case, pattern):
    y = _holes(case, pattern)
    params = np.array(case.params)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = _statsmodels(case, y).loglike(params)
    got = velmora.sarimax_loglike(y, case.order, case.seasonal, params, **_kw(case, y))
    assert got == pytest.approx(expected, rel=1e-8)


DIFFERENCED = [c for c in CASES if c.order[1] + c.seasonal[1] > 0 and c.trend is None]


@pytest.mark.parametrize("pattern", PATTERNS, ids=[p[0] for p in PATTERNS])
@pytest.mark.parametrize("case", DIFFERENCED, ids=lambda c: c.name)
def test_differenced_likelihoods_miss_every_difference_that_touches_a_missing_value(case, pattern):
    """simple_differencing=True and the exact start: the likelihood of the
    observed differences, which statsmodels' simple differencing gives."""
    y = _holes(case, pattern)
    params = np.array(case.params)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = _statsmodels(case, y, simple_differencing=True).loglike(params)
    for extra in ({"simple_differencing": True}, {"diffuse": "exact"}):
        got = velmora.sarimax_loglike(y, case.order, case.seasonal, params, **_kw(case, y, **extra))
        assert got == pytest.approx(expected, rel=1e-8), extra


@pytest.mark.parametrize("pattern", PATTERNS[:2] + PATTERNS[3:], ids=[p[0] for p in PATTERNS[:2] + PATTERNS[3:]])
@pytest.mark.parametrize("case", [c for c in CASES if not c.concentrate_scale], ids=lambda c: c.name)
def test_forecasts_and_residuals_equal_statsmodels_with_nan(case, pattern):
    y = _holes(case, pattern)
    params = np.array(case.params)
    n = y.size
    x_future = None if not case.exog else case.x(n + 12)[n:]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = _statsmodels(case, y).filter(params)
        fc = res.get_forecast(12, exog=x_future)
    got = velmora.sarimax_forecast(y, case.order, case.seasonal, params, steps=12, future_exog=x_future,
                                   **_kw(case, y))
    np.testing.assert_allclose(got["mean"], fc.predicted_mean, rtol=1e-9)
    np.testing.assert_allclose(got["variance"], fc.var_pred_mean, rtol=1e-7)

    r = velmora.sarimax_residuals(y, case.order, case.seasonal, params, **_kw(case, y))
    resid = np.asarray(r["residuals"])
    missing = np.isnan(y)
    # NaN exactly at the missing values.
    assert np.array_equal(np.isnan(resid), missing)
    assert np.isnan(np.asarray(r["standardized_residuals"])[missing]).all()
    burn = case.order[1] + case.seasonal[1] * case.seasonal[3]
    seen = ~missing
    seen[:burn] = False
    # The first predictions after the approximate start round at 1e-9 of
    # the data's scale in either filter.
    np.testing.assert_allclose(resid[seen], res.forecasts_error[0, seen], rtol=1e-7, atol=1e-7 * np.nanstd(y))


def _statsmodels_exact(case: Case, y: np.ndarray):
    """statsmodels' model with the differencing states exactly diffuse."""
    model = _statsmodels(case, y, trend_offset=0)
    k, k_diff = model.k_states, model._k_states_diff
    init = initialization.Initialization(k)
    init.set((0, k_diff), "diffuse")
    init.set((k_diff, k), "stationary")
    model.ssm.initialization = init
    model.ssm.tolerance = 0
    return model


@pytest.mark.parametrize("pattern", PATTERNS[:2] + PATTERNS[3:], ids=[p[0] for p in PATTERNS[:2] + PATTERNS[3:]])
@pytest.mark.parametrize("case", [c for c in DIFFERENCED if not c.concentrate_scale], ids=lambda c: c.name)
def test_exact_start_forecasts_and_residuals_come_from_the_levels(case, pattern):
    """With values missing, even among the last d + s*D from which the
    differenced forecasts would be integrated, the forecasts and residuals
    of an exact start are those of the exact diffuse filter of the levels."""
    y = _holes(case, pattern)
    params = np.array(case.params)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = _statsmodels_exact(case, y).filter(params)
        fc = res.get_forecast(12)
    kw = _kw(case, y, diffuse="exact")
    got = velmora.sarimax_forecast(y, case.order, case.seasonal, params, steps=12, **kw)
    np.testing.assert_allclose(got["mean"], fc.predicted_mean, rtol=1e-9)
    np.testing.assert_allclose(got["variance"], fc.var_pred_mean, rtol=1e-7)
    r = velmora.sarimax_residuals(y, case.order, case.seasonal, params, **kw)
    resid = np.asarray(r["residuals"])
    k = case.order[1] + case.seasonal[1] * case.seasonal[3]
    assert np.isnan(resid[:k]).all()
    assert np.array_equal(np.isnan(resid[k:]), np.isnan(y[k:]))
    seen = ~np.isnan(resid)
    np.testing.assert_allclose(resid[seen], res.forecasts_error[0, seen], rtol=1e-7, atol=1e-9 * np.nanstd(y))


def test_exact_start_refuses_a_missing_value_among_the_first_d_plus_sD():
    y = np.log(_load("AirPassengers"))
    y[[0, 1, 5]] = np.nan  # the leading run is passed over; value 5 is then among the first 13
    params = np.array([-0.4, -0.55, 0.0013])
    with pytest.raises(ValueError, match=r"^data error: an exact diffuse start needs the first d \+ s\*D = 13 values "
                                         r"of the series observed \(after any leading missing ones\), but value 5 "
                                         r"is missing; diffuse=\"approximate\" has no such need$"):
        velmora.sarimax_rolling_forecast(y, (0, 1, 1), (0, 1, 1, 12), params, start=30, diffuse="exact",
                                         missing="skip")
    # The likelihood of the differences and the forecasts from them need no
    # such start: the last 13 values are observed.
    assert math.isfinite(velmora.sarimax_loglike(y, (0, 1, 1), (0, 1, 1, 12), params, diffuse="exact",
                                                 missing="skip"))
    fc = velmora.sarimax_forecast(y, (0, 1, 1), (0, 1, 1, 12), params, steps=3, diffuse="exact", missing="skip")
    assert np.isfinite(fc["mean"]).all()


# ---- the keyword -----------------------------------------------------------------


def test_module_functions_raise_by_default_and_skip_only_nan():
    y = _simulated_arma11(60)
    y[10] = np.nan
    p = np.array([0.6, 0.3, 1.1])
    with pytest.raises(ValueError, match="^input time series contains NaN or Inf values$"):
        velmora.sarimax_loglike(y, (1, 0, 1), (0, 0, 0, 0), p)
    with pytest.raises(ValueError, match=r"^input time series at index 0 contains NaN or Inf values$"):
        velmora.sarimax_batch_loglike([y], (1, 0, 1), (0, 0, 0, 0), p)
    y[20] = np.inf
    with pytest.raises(ValueError, match=r"^input time series contains Inf values \(missing='skip' takes only NaN "
                                         r"as missing\)$"):
        velmora.sarimax_loglike(y, (1, 0, 1), (0, 0, 0, 0), p, missing="skip")
    with pytest.raises(ValueError, match=r"^input time series at index 0 contains Inf values"):
        velmora.sarimax_batch_fit([y], (1, 0, 1), (0, 0, 0, 0), missing="skip")
    with pytest.raises(ValueError, match="^missing must be 'raise' or 'skip', got 'drop'$"):
        velmora.sarimax_loglike(y, (1, 0, 1), (0, 0, 0, 0), p, missing="drop")


def test_every_module_function_takes_missing_last():
    import inspect

    names = ["sarimax_loglike", "sarimax_batch_loglike", "sarimax_forecast", "sarimax_batch_forecast",
             "sarimax_rolling_forecast", "sarimax_fit", "sarimax_batch_fit", "sarimax_grid_search",
             "sarimax_residuals", "sarimax_diagnostics", "sarimax_inference", "sarimax_auto_fit",
             "sarimax_batch_auto_fit"]
    for name in names:
        params = list(inspect.signature(getattr(velmora, name)).parameters.values())
        assert params[-1].name == "missing" and params[-1].default == "raise", name


def test_regressors_must_stay_finite_under_skip():
    y = _simulated_arma11(60)
    x = np.ones((60, 1))
    x[7, 0] = np.nan
    with pytest.raises(ValueError, match="^exog contains NaN or Inf at column 0, row 7$"):
        velmora.sarimax_fit(y, (1, 0, 0), (0, 0, 0, 0), exog=x, missing="skip")


def test_batch_functions_equal_the_single_ones():
    case = CASES[2]
    ys = [_holes(case, p) for p in PATTERNS]
    params = np.array(case.params)
    batch = velmora.sarimax_batch_loglike(ys, case.order, case.seasonal, params, enforce_stationarity=True,
                                          enforce_invertibility=True, missing="skip")
    single = [velmora.sarimax_loglike(y, case.order, case.seasonal, params, missing="skip") for y in ys]
    assert [b["loglike"] for b in batch] == single
    fcs = velmora.sarimax_batch_forecast(ys, case.order, case.seasonal, [params] * 4, steps=5, missing="skip")
    for y, fc in zip(ys, fcs):
        one = velmora.sarimax_forecast(y, case.order, case.seasonal, params, steps=5, missing="skip")
        assert fc["mean"] == one["mean"]


# ---- fitting, inference, diagnostics ---------------------------------------------


@pytest.mark.parametrize("case", [CASES[0], CASES[1], CASES[2]], ids=lambda c: c.name)
def test_fit_with_nan_maximises_statsmodels_likelihood(case):
    """The fit's likelihood is statsmodels' at the estimate, and statsmodels'
    own fit from there finds nothing better."""
    y = _holes(case, PATTERNS[1])
    fit = velmora.sarimax_fit(y, case.order, case.seasonal, **_kw(case, y))
    assert fit["n_obs"] == int(np.sum(~np.isnan(y)))
    est = np.array(fit["params"])
    model = _statsmodels(case, y)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert fit["loglike"] == pytest.approx(model.loglike(est), rel=1e-8)
        polished = model.fit(start_params=est, disp=False, maxiter=200)
    assert polished.llf <= fit["loglike"] + 1e-4

    # The covariance of the estimates from the Hessian and from the outer
    # products of the scores, against statsmodels' numerical Hessian and
    # its OPG on the same likelihood.  (statsmodels' OIM adds terms at the
    # missing steps, where no observation carries information, so it is
    # not an oracle here.)  Its Hessian is one of central differences of a
    # likelihood that rounds at 1e-9 on log AirPassengers: 1e-3 of the scale.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = model.filter(est)
        oracles = {"hessian": (res.cov_params_approx, 1e-3), "opg": (res.cov_params_opg, 1e-7)}
    for method, (expected, tol) in oracles.items():
        inf = velmora.sarimax_inference(y, case.order, case.seasonal, est, method=method, **_kw(case, y))
        got = np.asarray(inf["cov_params"]).reshape(len(est), len(est))
        scale = np.sqrt(np.outer(np.diag(expected), np.diag(expected)))
        assert np.max(np.abs(got - expected) / scale) < tol, method


def test_diagnostics_use_the_observed_residuals():
    case = CASES[0]
    y = _holes(case, PATTERNS[0])
    params = np.array(case.params)
    d = velmora.sarimax_diagnostics(y, case.order, case.seasonal, params, missing="skip")
    r = velmora.sarimax_residuals(y, case.order, case.seasonal, params, missing="skip")
    z = np.asarray(r["standardized_residuals"])
    z = z[~np.isnan(z)]
    m = z.size
    lags = min(10, max(1, m // 5))
    zc = z - z.mean()
    acf = np.array([np.sum(zc[k:] * zc[:-k]) for k in range(1, lags + 1)]) / np.sum(zc ** 2)
    q = m * (m + 2) * np.sum(acf ** 2 / (m - np.arange(1, lags + 1)))
    assert d["ljung_box_stat"] == pytest.approx(q, rel=1e-10)
    assert d["status"] == "ok"


@pytest.mark.parametrize("holes", [[], [20, 21, 22, 80, 143], [5, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72]],
                         ids=["none", "scattered", "run_of_14"])
def test_auto_fit_tests_the_observed_values(holes):
    """d comes from the KPSS test on the observed seasonal differences (a
    difference that touches a missing value is missing): statsmodels' kpss
    on those values, with R's lag truncation, decides as the search does."""
    kpss = pytest.importorskip("statsmodels.tsa.stattools").kpss
    y = np.log(_load("AirPassengers"))
    y[holes] = np.nan
    got = velmora.sarimax_auto_fit(y, season_length=12, missing="skip")
    assert got["seasonal_order"][1] == 1  # the seasonal strength on the interpolated series
    w = y[12:] - y[:-12]
    w = w[~np.isnan(w)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pvalue = kpss(w, regression="c", nlags=int(3 * math.sqrt(w.size) / 13))[1]
    assert got["order"][1] == (1 if pvalue < 0.05 else 0)
    assert got["n_obs"] == 144 - len(holes)
    if holes:
        with pytest.raises(ValueError, match="^input time series contains NaN or Inf values$"):
            velmora.sarimax_auto_fit(y, season_length=12)


# ---- the model layer ----------------------------------------------------------------


def test_model_layer_skips_by_default():
    idx = pd.period_range("1949-01", periods=144, freq="M")
    y = pd.Series(np.log(_load("AirPassengers")), index=idx)
    y.iloc[[30, 31, 100]] = np.nan
    res = velmora.SARIMAX(y, order=(0, 1, 1), seasonal_order=(0, 1, 1, 12)).fit()
    assert res.model.flags["missing"] == "skip"
    assert res.nobs == 141
    assert res.resid.isna().sum() >= 3 and np.isnan(res.resid.iloc[30])
    assert np.isfinite(res.forecast(6)["mean"]).all()
    with pytest.raises(ValueError, match="^input time series contains NaN or Inf values$"):
        velmora.SARIMAX(y, order=(0, 1, 1), seasonal_order=(0, 1, 1, 12), missing="raise").fit()


def test_saved_results_with_missing_values_load_back(tmp_path):
    y = np.log(_load("AirPassengers"))
    y[[30, 31]] = np.nan
    res = velmora.SARIMAX(y, order=(0, 1, 1), seasonal_order=(0, 1, 1, 12)).fit()
    res.save(tmp_path / "m.json")
    back = velmora.load(tmp_path / "m.json")
    assert back.model.flags == res.model.flags
    assert back.forecast(4)["mean"].tolist() == res.forecast(4)["mean"].tolist()


# ---- panels -----------------------------------------------------------------------


def _panel_with_gap():
    y = np.log(_load("AirPassengers"))
    months = pd.date_range("1949-01-01", periods=144, freq="MS")
    full = pd.DataFrame({"unique_id": "a", "ds": months, "y": y})
    other = pd.DataFrame({"unique_id": "b", "ds": months, "y": y[::-1].copy()})
    gap = months[[40, 41, 42]]
    return pd.concat([full[~full["ds"].isin(gap)], other], ignore_index=True), y, gap


def test_panel_gap_gives_missing_rows_and_the_likelihood_of_the_nan_series():
    df, y, gap = _panel_with_gap()
    fitted = panel.fit_panel(df, (0, 1, 1), (0, 1, 1, 12))
    a = fitted.set_index("unique_id").loc["a"]
    assert pd.isna(a["error"])
    assert "3 missing ds stamps inserted as missing values of y, the first 1952-05-01" in a["warnings"]
    holes = y.copy()
    holes[[40, 41, 42]] = np.nan
    direct = velmora.sarimax_fit(holes, (0, 1, 1), (0, 1, 1, 12), diffuse="exact", missing="skip")
    assert a["params"] == direct["params"]
    assert a["loglike"] == direct["loglike"]
    assert a["n_obs"] == 141
    # The forecast continues the stamps after the last one.
    fc = panel.forecast_panel(df, fitted, steps=2)
    assert fc[fc["unique_id"] == "a"]["ds"].tolist() == list(pd.date_range("1961-01-01", periods=2, freq="MS"))
    assert fc["error"].isna().all()
    # Under "raise" the gap is the error it was.
    refused = panel.fit_panel(df, (0, 1, 1), (0, 1, 1, 12), missing="raise").set_index("unique_id")
    assert refused.loc["a", "error"] == ("ds has gaps in its spacing (1 month): 3 time stamps missing, "
                                         "the first 1952-05-01")


def test_panel_daily_gap_with_regressors_and_repeated_stamps():
    rng = np.random.default_rng(4)
    y = np.cumsum(rng.standard_normal(60))
    days = pd.date_range("2021-03-01", periods=60, freq="D")
    df = pd.DataFrame({"unique_id": "a", "ds": days, "y": y, "x": np.sin(np.arange(60))})
    df = df.drop(index=[10, 11])
    fitted = panel.fit_panel(df, (1, 1, 0))
    assert "2 missing ds stamps inserted as missing values of y, the first 2021-03-11" in fitted["warnings"].iloc[0]
    # A regressor has no value at an inserted stamp: an error of the series.
    with_x = panel.fit_panel(df, (1, 1, 0), exog_cols=["x"])
    assert with_x["error"].iloc[0] == ("ds has gaps in its spacing: 2 stamps missing, the first 2021-03-11, where "
                                       "the regressors ['x'] have no values (regressors must be given at every "
                                       "stamp)")
    # Repeated stamps are still refused.
    twice = pd.concat([df, df.iloc[[5]]], ignore_index=True)
    assert panel.fit_panel(twice, (1, 1, 0))["error"].iloc[0] == \
        "1 rows repeat a (unique_id, ds) pair, the first at ds 2021-03-06"
