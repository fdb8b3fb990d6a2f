"""velmora.SARIMAX and its results against the functions they wrap and
against statsmodels: parameter names, inference, summary, forecast index,
conversions, saving and loading, and the path without pandas."""

from __future__ import annotations

import functools
import json
import math
import os
import re
import warnings

import numpy as np
import pytest

import velmora


class _Exact:
    """The functions with the model layer's start of the differencing states
    (exactly diffuse), for comparing the model layer with them."""

    def __getattr__(self, name):
        return functools.partial(getattr(velmora, name), diffuse="exact")


EXACT = _Exact()

pd = pytest.importorskip("pandas")

AIRLINE = ((0, 1, 1), (0, 1, 1, 12))


@pytest.fixture(scope="module")
def air_series(air):
    return pd.Series(air, index=pd.date_range("1949-01-01", periods=air.size, freq="MS"), name="passengers")


@pytest.fixture(scope="module")
def airline_results(air_series):
    return velmora.SARIMAX(air_series, *AIRLINE).fit()


# ---- parameter names --------------------------------------------------------

NAME_CASES = [
    # order, seasonal, trend, exog columns, exog kind, concentrate_scale
    ((1, 0, 1), (0, 0, 0, 0), None, 0, None, False),
    ((1, 0, 1), (0, 0, 0, 0), "c", 0, None, False),
    ((1, 1, 0), (0, 0, 0, 0), "t", 0, None, False),
    ((2, 0, 1), (0, 0, 0, 0), "ct", 0, None, False),
    ((2, 1, 1), (1, 1, 2, 4), None, 2, "array", False),
    ((0, 1, 1), (0, 0, 0, 0), None, 1, "vector", False),
    ((0, 1, 1), (2, 0, 1, 12), "c", 2, "frame", False),
    ((0, 1, 1), (0, 0, 0, 0), None, 1, "named series", False),
    ((1, 0, 0), (1, 0, 1, 7), "n", 0, None, True),
]


@pytest.mark.parametrize("order, seasonal, trend, k, kind, conc", NAME_CASES)
def test_param_names_are_statsmodels_names(order, seasonal, trend, k, kind, conc):
    sarimax = pytest.importorskip("statsmodels.tsa.statespace.sarimax")
    rng = np.random.default_rng(3)
    y = rng.standard_normal(80).cumsum()
    x = rng.standard_normal((80, max(k, 1)))[:, :k]
    exog = {None: lambda: None, "array": lambda: x, "vector": lambda: x[:, 0],
            "frame": lambda: pd.DataFrame(x, columns=["temp", "price"]),
            "named series": lambda: pd.Series(x[:, 0], name="promo")}[kind]()
    model = velmora.SARIMAX(y, order, seasonal, trend=trend, exog=exog, concentrate_scale=conc)
    ref = sarimax.SARIMAX(y, exog=exog, order=order, seasonal_order=seasonal, trend=trend or "n",
                          concentrate_scale=conc)
    assert model.param_names == ref.param_names
    # The names are those of the library's parameter vector, one for one.
    fit = model.fit(maxiter=5)
    assert len(fit.params) == len(fit.fit_result["params"]) == len(ref.param_names)


def test_unknown_trend_gets_the_library_message(air):
    with pytest.raises(ValueError) as ours:
        velmora.SARIMAX(air, (1, 0, 0), trend="quadratic")
    with pytest.raises(ValueError) as lib:
        velmora.sarimax_fit(air, (1, 0, 0), (0, 0, 0, 0), trend="quadratic")
    assert str(ours.value) == str(lib.value)


# ---- the fit and its numbers ------------------------------------------------


def test_fit_equals_the_function_and_statistics_are_named(air, airline_results):
    res = airline_results
    ref = EXACT.sarimax_fit(air, *AIRLINE)
    assert res.params.tolist() == ref["params"]
    assert list(res.params.index) == ["ma.L1", "ma.S.L12", "sigma2"]
    assert (res.llf, res.aic, res.nobs, res.converged, res.method, res.warnings) == (
        ref["loglike"], ref["aic"], ref["n_obs"], ref["converged"], ref["method"], ref["warnings"])
    # BIC as statsmodels defines it, on the 131 observations left after
    # differencing; the fit dictionary keeps its documented n_obs = 144.
    assert res.fit_result["bic"] == ref["bic"] == pytest.approx(-2 * ref["loglike"] + 3 * math.log(144), rel=1e-14)
    assert res.bic == pytest.approx(-2 * ref["loglike"] + 3 * math.log(131), rel=1e-14)
    inf = EXACT.sarimax_inference(air, *AIRLINE, np.array(ref["params"]))
    assert res.bse.tolist() == inf["std_err"]
    assert res.pvalues.tolist() == inf["p_value"]
    assert res.zvalues.tolist() == inf["z_stat"]
    ci = res.conf_int()
    assert list(ci.columns) == ["lower", "upper"]
    assert ci["lower"].tolist() == inf["ci_lower"] and ci["upper"].tolist() == inf["ci_upper"]
    assert res.cov_params().to_numpy().ravel().tolist() == inf["cov_params"]
    # AICc as R defines it: k = 3 estimated parameters, m = 144 - 1 - 12 observations after differencing.
    assert res.aicc == pytest.approx(ref["aic"] + 2 * 3 * 4 / (131 - 3 - 1), rel=1e-15)


def test_inference_method_passes_through_to_the_function(air, airline_results):
    res = airline_results
    opg = EXACT.sarimax_inference(air, *AIRLINE, np.array(res.fit_result["params"]), method="opg", alpha=0.1)
    assert res.conf_int(alpha=0.1, cov_type="opg")["lower"].tolist() == opg["ci_lower"]
    assert res.inference("opg")["method"] == "opg"
    with pytest.raises(ValueError) as ours:
        res.conf_int(cov_type="no-such-method")
    with pytest.raises(ValueError) as lib:
        velmora.sarimax_inference(air, *AIRLINE, np.array(res.fit_result["params"]), method="no-such-method")
    assert str(ours.value) == str(lib.value)
    fitted_opg = velmora.SARIMAX(air, *AIRLINE).fit(cov_type="opg")
    assert fitted_opg.bse.tolist() == opg["std_err"]


def test_fit_options_reach_the_function(air):
    start = np.array([-0.3, -0.5, 0.002])
    ref = EXACT.sarimax_fit(air, *AIRLINE, start_params=start, method="bfgs", maxiter=50)
    model = velmora.SARIMAX(air, *AIRLINE)
    res = model.fit(method="bfgs", start_params=start, maxiter=50)
    assert res.params.tolist() == ref["params"] and res.method == ref["method"]
    by_name = model.fit(method="bfgs", maxiter=50,
                        start_params={"sigma2": 0.002, "ma.S.L12": -0.5, "ma.L1": -0.3})
    assert by_name.params.tolist() == ref["params"]
    with pytest.raises(ValueError, match=r"missing \['sigma2'\], unknown \['ma.L2'\]"):
        model.fit(start_params={"ma.L1": -0.3, "ma.S.L12": -0.5, "ma.L2": 0.1})


MAXITER_0 = ("maxiter=0: nothing was fitted; no optimizer iteration ran and the parameters are the start "
             "values, not estimates (SARIMAX.filter(params) evaluates given parameters)")


def test_fit_with_maxiter_0_warns_that_nothing_was_fitted(air):
    start = np.array([-0.3, -0.5, 0.002])
    with pytest.warns(UserWarning) as record:
        res = velmora.SARIMAX(air, *AIRLINE).fit(start_params=start, maxiter=0)
    assert [str(w.message) for w in record] == [MAXITER_0]
    assert record[0].filename == __file__  # the warning points at the caller's fit
    assert res.params.tolist() == start.tolist() and not res.converged and res.n_iter == 0
    assert res.warnings == [MAXITER_0] and "[1] " + MAXITER_0 in str(res.summary())
    # A budget that runs is not warned about.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert velmora.SARIMAX(air, *AIRLINE).fit(maxiter=50).warnings == []


def test_filter_at_given_parameters(air):
    params = np.array([-0.4, -0.56, 0.0013])
    res = velmora.SARIMAX(air, *AIRLINE).filter(params)
    llf = EXACT.sarimax_loglike(air, *AIRLINE, params)
    assert res.llf == llf and res.aic == -2 * llf + 6 and res.bic == pytest.approx(-2 * llf + 3 * math.log(131))
    assert res.params.tolist() == params.tolist()
    assert res.forecast(5)["mean"].tolist() == EXACT.sarimax_forecast(air, *AIRLINE, params, steps=5)["mean"]
    assert velmora.SARIMAX(air, *AIRLINE).loglike({"sigma2": 0.0013, "ma.L1": -0.4, "ma.S.L12": -0.56}) == llf


def test_auto_arima_is_the_auto_fit(air_series, air):
    res = velmora.auto_arima(air_series, season_length=12, max_order=3)
    ref = EXACT.sarimax_auto_fit(air, season_length=12, max_order=3)
    assert (res.model.order, res.model.seasonal_order, res.model.trend) == (
        ref["order"], ref["seasonal_order"], ref["trend"])
    assert res.params.tolist() == ref["params"]
    assert res.llf == ref["loglike"]
    assert res.auto["n_models"] == ref["n_models"] and res.auto["ic"] == ref["ic"]
    # The criterion the search ranked by is the results' AICc.
    assert res.aicc == pytest.approx(ref["ic"], rel=1e-13)
    fc = EXACT.sarimax_forecast(air, ref["order"], ref["seasonal_order"], np.array(ref["params"]),
                                  steps=6, trend=ref["trend"])
    assert res.forecast(6)["mean"].tolist() == fc["mean"]


# ---- summary --------------------------------------------------------------------


def test_summary_numbers_are_the_function_results(air, airline_results):
    res = airline_results
    text = str(res.summary())
    params = np.array(res.fit_result["params"])
    inf = EXACT.sarimax_inference(air, *AIRLINE, params)
    diag = EXACT.sarimax_diagnostics(air, *AIRLINE, params)

    def close(shown, value):
        # Four decimals, or four significant digits in exponent form.
        assert abs(float(shown) - value) <= 5e-5 * max(1.0, abs(value)) + 1e-12, (shown, value)

    for i, name in enumerate(res.param_names):
        row = re.search(r"^{}\s+(.*)$".format(re.escape(name)), text, re.M).group(1).split()
        assert len(row) == 6
        for shown, value in zip(row, [params[i], inf["std_err"][i], inf["z_stat"][i], inf["p_value"][i],
                                      inf["ci_lower"][i], inf["ci_upper"][i]]):
            assert abs(float(shown) - value) <= 5e-4 * max(1.0, abs(value)), (name, shown, value)
        close(row[0], params[i])
        close(row[1], inf["std_err"][i])

    def after(label):
        return float(re.search(re.escape(label) + r"\s+(-?[0-9.e+-]+)", text).group(1))

    fit = EXACT.sarimax_fit(air, *AIRLINE)
    for label, value in [("Log Likelihood", fit["loglike"]), ("AIC", fit["aic"]), ("BIC", res.bic),
                         ("AICc", res.aicc), ("Jarque-Bera (JB):", diag["jarque_bera_stat"]),
                         ("Prob(JB):", diag["jarque_bera_pvalue"]), ("Prob(Q):", diag["ljung_box_pvalue"]),
                         ("Heteroskedasticity (H):", diag["het_stat"]),
                         ("Prob(H) (two-sided):", diag["het_pvalue"])]:
        assert after(label) == pytest.approx(value, abs=5e-4), label
    assert after("Ljung-Box (Q), df {}:".format(diag["ljung_box_df"])) == pytest.approx(
        diag["ljung_box_stat"], abs=5e-4)
    assert "No. Observations:" in text and "144" in text
    assert "SARIMAX(0, 1, 1)x(0, 1, 1, 12)" in text
    assert "1949-01-01" in text and "1960-12-01" in text
    assert re.search(r"Dep. Variable:\s+passengers", text)
    assert re.search(r"Covariance Type:\s+hessian", text) and re.search(r"Method:\s+lbfgsb", text)


def test_summary_lists_the_fit_warnings():
    # White noise on which ARMA(1,1) ends with nearly cancelling roots.
    y = np.random.default_rng(7).standard_normal(120)
    with pytest.warns(UserWarning, match="near-cancellation"):
        res = velmora.SARIMAX(y, (1, 0, 1)).fit()
    assert res.warnings
    text = str(res.summary())
    assert "Warnings:" in text and "[1] " + res.warnings[0] in text


# ---- forecasts and their index ------------------------------------------------


@pytest.mark.parametrize(
    "index, expected",
    [
        (pd.date_range("2001-01-01", periods=60, freq="MS"), pd.date_range("2006-01-01", periods=3, freq="MS")),
        (pd.date_range("2001-01-31", periods=60, freq="ME"), pd.date_range("2006-01-31", periods=3, freq="ME")),
        (pd.date_range("2001-01-01", periods=60, freq="QS"), pd.date_range("2016-01-01", periods=3, freq="QS")),
        (pd.date_range("2020-02-25", periods=60, freq="D"), pd.date_range("2020-04-25", periods=3, freq="D")),
        # Friday 2024-03-22 is the last of 60 business days: Monday follows.
        (pd.bdate_range("2024-01-01", periods=60), pd.DatetimeIndex(["2024-03-25", "2024-03-26", "2024-03-27"])),
        (pd.period_range("2001-01", periods=60, freq="M"), pd.period_range("2006-01", periods=3, freq="M")),
        (pd.period_range("2001Q1", periods=60, freq="Q"), pd.period_range("2016Q1", periods=3, freq="Q")),
        (pd.RangeIndex(10, 130, 2), pd.RangeIndex(130, 136, 2)),
        (pd.Index(np.arange(1990, 2050)), pd.Index([2050, 2051, 2052])),
    ],
    ids=["month-start", "month-end", "quarter-start", "daily", "business-day", "period-month", "period-quarter",
         "range-step-2", "integer-years"],
)
def test_forecast_index_continues_the_series_index(index, expected):
    rng = np.random.default_rng(1)
    y = pd.Series(rng.standard_normal(60).cumsum(), index=index)
    res = velmora.SARIMAX(y, (1, 1, 0)).fit()
    fc = res.forecast(3)
    assert list(fc.index) == list(expected)
    assert type(fc.index) is type(expected) or isinstance(expected, pd.DatetimeIndex)
    if isinstance(expected, pd.DatetimeIndex):
        assert fc.index.freq is not None
    ref = EXACT.sarimax_forecast(y.to_numpy(), (1, 1, 0), (0, 0, 0, 0), np.array(res.fit_result["params"]),
                                   steps=3, alpha=0.05)
    assert fc["mean"].tolist() == ref["mean"] and fc["variance"].tolist() == ref["variance"]
    assert fc["lower_95"].tolist() == ref["ci_lower"] and fc["upper_95"].tolist() == ref["ci_upper"]


def test_forecast_columns_levels_and_plain_arrays(air):
    res = velmora.SARIMAX(air, *AIRLINE).fit()
    fc = res.forecast(4, level=(50, 99.5))
    assert list(fc.columns) == ["mean", "variance", "lower_50", "upper_50", "lower_99.5", "upper_99.5"]
    assert list(fc.index) == [144, 145, 146, 147]
    ref = EXACT.sarimax_forecast(air, *AIRLINE, np.array(res.fit_result["params"]), steps=4, alpha=0.005)
    assert fc["upper_99.5"].tolist() == ref["ci_upper"]
    # Fractions are read as R reads them: 0.8 is 80 %.
    assert list(res.forecast(2, level=0.8).columns) == ["mean", "variance", "lower_80", "upper_80"]
    assert list(res.forecast(2, level=None).columns) == ["mean", "variance"]
    with pytest.raises(ValueError, match="level must be in"):
        res.forecast(2, level=(80, 120))


def test_levels_in_percent_or_all_fractions_give_the_same_intervals(airline_results, air):
    pct = airline_results.forecast(3, level=[80, 95])
    pd.testing.assert_frame_equal(airline_results.forecast(3, level=[0.8, 0.95]), pct, check_exact=True)
    ref = EXACT.sarimax_forecast(air, *AIRLINE, np.array(airline_results.fit_result["params"]), steps=3,
                                   alpha=0.2)
    assert pct["lower_80"].tolist() == ref["ci_lower"]
    assert list(airline_results.rolling_forecast(140, level=0.9).columns)[-2:] == ["lower_90", "upper_90"]


def test_dates_without_a_frequency_warn_and_forecast_by_position():
    rng = np.random.default_rng(2)
    dates = pd.DatetimeIndex(["2020-01-01", "2020-01-02", "2020-01-05", "2020-01-09"] +
                             list(pd.date_range("2020-02-01", periods=36)))
    y = pd.Series(rng.standard_normal(40), index=dates)
    with pytest.warns(UserWarning, match="no frequency"):
        model = velmora.SARIMAX(y, (1, 0, 0))
    fc = model.fit().forecast(2)
    assert list(fc.index) == [40, 41]


def test_forecast_with_regressors_by_name(air_series):
    rng = np.random.default_rng(4)
    x = pd.DataFrame({"temp": rng.standard_normal(144), "promo": rng.standard_normal(144)}, index=air_series.index)
    future = pd.DataFrame({"promo": rng.standard_normal(6), "temp": rng.standard_normal(6)})
    res = velmora.SARIMAX(air_series, (1, 1, 0), (0, 1, 1, 12), exog=x).fit()
    assert list(res.params.index) == ["temp", "promo", "ar.L1", "ma.S.L12", "sigma2"]
    ref = EXACT.sarimax_forecast(air_series.to_numpy(), (1, 1, 0), (0, 1, 1, 12),
                                   np.array(res.fit_result["params"]), steps=6, exog=x.to_numpy(),
                                   future_exog=future[["temp", "promo"]].to_numpy())
    fc = res.forecast(6, exog=future)  # columns in another order are matched by name
    assert fc["mean"].tolist() == ref["mean"]
    with pytest.raises(ValueError, match="not the model's regressors"):
        res.forecast(6, exog=future.rename(columns={"temp": "rain"}))
    # The message names this method's argument (exog), not the function's future_exog.
    with pytest.raises(ValueError) as info:
        res.forecast(6)
    assert str(info.value) == ("exog is required: the model has regressors ['temp', 'promo'], so forecasts "
                               "need their future values, one row per step")


def test_rolling_forecast_matches_the_function(air_series, airline_results):
    res = airline_results
    params = np.array(res.fit_result["params"])
    ref = EXACT.sarimax_rolling_forecast(air_series.to_numpy(), *AIRLINE, params, start=138, step=2, horizon=4)
    got = res.rolling_forecast(start=138, step=2, horizon=4)
    assert got["origin"].tolist() == [o for o in ref["origins"] for _ in range(4)]
    assert got["horizon"].tolist() == [1, 2, 3, 4] * len(ref["origins"])
    assert got["mean"].tolist() == [v for row in ref["mean"] for v in row]
    assert got["upper_95"].tolist() == [v for row in ref["ci_upper"] for v in row]
    # Targets continue the dates past the sample; actual values where there are some.
    assert got["target"].iloc[0] == pd.Timestamp("1960-07-01")
    assert got["target"].iloc[-1] == pd.Timestamp("1961-02-01")  # origin 142, 4th step: period 145
    assert got["actual"].iloc[0] == air_series.iloc[138] and np.isnan(got["actual"].iloc[-1])


# ---- conversions -------------------------------------------------------------------


@pytest.mark.parametrize(
    "convert",
    [list, lambda y: y.astype(np.float32).astype(np.float64), lambda y: np.repeat(y, 2)[::2],
     lambda y: np.round(y * 1000).astype(np.int64) / 1000.0],
    ids=["list", "float32-exact", "strided-view", "rounded"],
)
def test_inputs_are_converted_to_the_same_series(air, convert):
    y = convert(air)
    res = velmora.SARIMAX(y, *AIRLINE).fit()
    ref = EXACT.sarimax_fit(np.ascontiguousarray(y, dtype=np.float64), *AIRLINE)
    assert res.params.tolist() == ref["params"]


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.float32])
def test_other_dtypes_are_converted(dtype):
    y = (np.arange(60) % 7 + np.arange(60) // 3).astype(dtype)
    res = velmora.SARIMAX(y, (1, 1, 0)).fit()
    assert res.params.tolist() == EXACT.sarimax_fit(y.astype(np.float64), (1, 1, 0), (0, 0, 0, 0))["params"]


def test_booleans_are_0_and_1_as_statsmodels_reads_them():
    # A dummy regressor is often a boolean column; statsmodels fits it as
    # 0/1, and so does the model layer (dates, text and complex are refused).
    sarimax = pytest.importorskip("statsmodels.tsa.statespace.sarimax")
    rng = np.random.default_rng(12)
    y = pd.Series(rng.standard_normal(80).cumsum())
    holiday = rng.random(80) > 0.7
    ours = velmora.SARIMAX(y, (1, 0, 0), exog=pd.DataFrame({"holiday": holiday})).fit()
    ref = velmora.SARIMAX(y, (1, 0, 0), exog=pd.DataFrame({"holiday": holiday.astype(float)})).fit()
    assert ours.params.tolist() == ref.params.tolist()
    assert sarimax.SARIMAX(y, exog=holiday, order=(1, 0, 0)).exog[:, 0].tolist() == holiday.astype(float).tolist()
    nullable = velmora.SARIMAX(pd.Series(holiday, dtype="boolean"), (1, 0, 0))
    assert nullable.endog.tolist() == holiday.astype(float).tolist()


def test_nan_gets_the_library_message(air):
    y = air.copy()
    y[5] = np.nan
    with pytest.raises(ValueError) as lib:
        EXACT.sarimax_fit(y, *AIRLINE)
    # NaN is a missing observation by default; asked to raise, the model
    # gives the library's message.
    for given in (y, pd.Series(y), pd.Series(y).astype("Float64")):
        with pytest.raises(ValueError) as ours:
            velmora.SARIMAX(given, *AIRLINE, missing="raise").fit()
        assert str(ours.value) == str(lib.value)


@pytest.mark.parametrize("bad", [["a", "b", "c"], np.array([1 + 1j, 2.0]), np.zeros((3, 2))])
def test_non_numbers_are_refused(bad):
    with pytest.raises(TypeError):
        velmora.SARIMAX(bad, (1, 0, 0))


def test_series_in_gives_indexed_results_out(air_series, airline_results):
    res = airline_results
    assert res.resid.index.equals(air_series.index)
    assert res.resid.name == "passengers"
    resid = EXACT.sarimax_residuals(air_series.to_numpy(), *AIRLINE, np.array(res.fit_result["params"]))
    np.testing.assert_array_equal(res.resid.to_numpy(), resid["residuals"])
    assert res.diagnostics() == EXACT.sarimax_diagnostics(air_series.to_numpy(), *AIRLINE,
                                                           np.array(res.fit_result["params"]))


def test_simple_differencing_residuals_are_indexed_from_the_end(air_series):
    res = velmora.SARIMAX(air_series, *AIRLINE, simple_differencing=True).fit()
    assert res.nobs == 131
    assert res.resid.index.equals(air_series.index[13:])


# ---- save and load -----------------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        lambda a: velmora.SARIMAX(a, *AIRLINE).fit(),
        lambda a: velmora.SARIMAX(pd.Series(a, index=pd.period_range("1949-01", periods=144, freq="M")),
                                  (1, 1, 0), (0, 1, 1, 12), trend="c").fit(),
        lambda a: velmora.SARIMAX(pd.Series(a, index=pd.date_range("1949-01-01", periods=144, freq="MS",
                                                                   tz="Europe/Paris")),
                                  (1, 1, 0), exog=pd.DataFrame({"t": np.arange(144.0)}),
                                  concentrate_scale=True).fit(),
        lambda a: velmora.auto_arima(a, season_length=12, max_order=2),
        # Evaluated with the scale concentrated out: its scale is NaN.
        lambda a: velmora.SARIMAX(a, (1, 1, 0), concentrate_scale=True).filter([0.3]),
    ],
    ids=["plain", "period-index-trend", "dates-tz-exog-concentrated", "auto", "nan-scale"],
)
def test_save_load_forecasts_bit_for_bit(air, tmp_path, make):
    res = make(air)
    path = tmp_path / "model.json"
    res.save(path)

    def not_json(constant):
        raise AssertionError("bare {} in the saved file".format(constant))

    doc = json.loads(path.read_text(), parse_constant=not_json)  # standard JSON: no bare NaN
    assert os.listdir(tmp_path) == ["model.json"]
    if math.isnan(res.scale):
        assert doc["fit"]["scale"] == "nan" and math.isnan(velmora.load(path).scale)
    assert doc["library_version"] == velmora.version() == velmora.__version__
    assert doc["model"]["order"] == list(res.model.order)
    back = velmora.load(path)
    exog = None if not res.model.exog_names else pd.DataFrame({"t": np.arange(144.0, 156.0)})
    a, b = res.forecast(12, exog=exog), back.forecast(12, exog=exog)
    pd.testing.assert_frame_equal(a, b, check_exact=True)
    pd.testing.assert_series_equal(res.params, back.params, check_exact=True)
    assert str(res.summary()) == str(back.summary())
    assert back.auto == (None if res.auto is None else json.loads(json.dumps(res.auto)))


def test_a_failed_save_leaves_the_earlier_file(airline_results, tmp_path, monkeypatch):
    path = tmp_path / "model.json"
    airline_results.save(path)
    before = path.read_bytes()

    def disk_full(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", disk_full)
    other = velmora.SARIMAX(airline_results.model.endog, (1, 1, 0)).fit()
    with pytest.raises(OSError, match="No space left on device"):
        other.save(path)
    monkeypatch.undo()
    # The earlier file is whole and no temporary file is left beside it.
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["model.json"]
    other.save(path)
    assert velmora.load(path).model.order == (1, 1, 0)


def test_load_of_another_version_warns_and_diffuse_defaults(airline_results, tmp_path):
    path = tmp_path / "model.json"
    airline_results.save(path)
    doc = json.loads(path.read_text())
    # The model's default start, saved with it.
    assert doc["model"]["flags"]["diffuse"] == "exact"
    ref = airline_results.forecast(6)
    doc["library_version"] = "0.0.1"
    path.write_text(json.dumps(doc))
    with pytest.warns(UserWarning) as record:
        back = velmora.load(path)
    assert [str(w.message) for w in record] == [
        "{} was saved by velmora 0.0.1 and is read by velmora {}: the model and its estimates are loaded as "
        "saved; a refit with this version may differ".format(path, velmora.version())]
    pd.testing.assert_frame_equal(back.forecast(6), ref, check_exact=True)
    # A file without the flag was written before the exact start existed: it
    # loads as the approximate start it was fitted with, as a file saying so.
    doc["library_version"] = velmora.version()
    m = airline_results.model
    approximate = velmora.sarimax_forecast(m.endog, m.order, m.seasonal_order,
                                           np.array(airline_results.fit_result["params"]), steps=6)["mean"]
    for flags in ({k: v for k, v in doc["model"]["flags"].items() if k != "diffuse"},
                  dict(doc["model"]["flags"], diffuse="approximate")):
        path.write_text(json.dumps(dict(doc, model=dict(doc["model"], flags=flags))))
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            back = velmora.load(path)
        assert back.model.flags["diffuse"] == "approximate"
        assert back.forecast(6)["mean"].tolist() == approximate


def test_load_refuses_other_files(tmp_path):
    path = tmp_path / "x.json"
    path.write_text(json.dumps({"format": "something else"}))
    with pytest.raises(ValueError, match="not a file of saved velmora results"):
        velmora.load(path)


# ---- optional parts ----------------------------------------------------------------


def test_plot_forecast_draws_the_series_and_the_fan(airline_results):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    ax = airline_results.plot_forecast(12)
    labels = [t.get_text() for t in ax.get_legend().get_texts()]
    assert labels == ["passengers", "95% interval", "80% interval", "forecast"]
    x, y = ax.get_lines()[-1].get_data()
    assert np.asarray(y).tolist() == airline_results.forecast(12)["mean"].tolist()
    import matplotlib.pyplot as plt

    plt.close(ax.figure)


def test_without_pandas_results_are_mappings_and_tables():
    from conftest import DATA_DIR, run_python

    out = run_python(
        """
        import sys, json
        sys.modules["pandas"] = None  # import pandas now fails
        import numpy as np, velmora
        y = np.log(np.loadtxt(%r, skiprows=1))
        res = velmora.SARIMAX(y, (0, 1, 1), (0, 1, 1, 12)).fit()
        fc = res.forecast(3)
        print(json.dumps({"params": res.params, "bse": res.bse, "ci": res.conf_int(),
                          "fc": {k: v.tolist() for k, v in fc.items()}, "index": fc.index,
                          "resid": type(res.resid).__name__, "summary": "sigma2" in str(res.summary())}))
        """ % str(DATA_DIR / "AirPassengers.csv")
    )
    got = json.loads(out)
    air = np.log(np.loadtxt(DATA_DIR / "AirPassengers.csv", skiprows=1))
    ref = EXACT.sarimax_fit(air, *AIRLINE)
    assert got["params"] == dict(zip(["ma.L1", "ma.S.L12", "sigma2"], ref["params"]))
    assert list(got["ci"]) == ["ma.L1", "ma.S.L12", "sigma2"] and len(got["ci"]["sigma2"]) == 2
    fc = EXACT.sarimax_forecast(air, *AIRLINE, np.array(ref["params"]), steps=3)
    assert got["fc"]["mean"] == fc["mean"] and got["fc"]["upper_95"] == fc["ci_upper"]
    assert list(got["fc"]) == ["mean", "variance", "lower_80", "upper_80", "lower_95", "upper_95"]
    assert got["index"] == [144, 145, 146]
    assert got["resid"] == "ndarray" and got["summary"] is True


def test_import_velmora_still_does_not_import_pandas():
    from conftest import run_python

    out = run_python("import sys, velmora; velmora.SARIMAX([1.0, 2.0, 3.0, 2.0], (1, 0, 0)); "
                     "print('pandas' in sys.modules)")
    assert out.strip() == "False"


def test_version_attribute_and_docstring():
    assert velmora.__version__ == velmora.version()
    assert "SARIMAX" in velmora.__doc__ and "Kalman" in velmora.__doc__
    assert velmora._velmora.__doc__ != "Python module definition."
    assert "SARIMAX" in velmora._velmora.__doc__
