"""velmora.panel: long panels against the batch functions called directly,
per-series errors, future time stamps, and the Dask path on a local cluster."""

from __future__ import annotations

import sys

import numpy as np
import pytest

pd = pytest.importorskip("pandas")

import velmora  # noqa: E402
from velmora import panel  # noqa: E402

ORDER, SEASONAL = (1, 0, 1), (0, 0, 0, 0)


def simulate(n_series, rng, min_len=30, max_len=60):
    """ARMA(1,1) series of varying length with varying coefficients."""
    out = []
    for _ in range(n_series):
        n = int(rng.integers(min_len, max_len + 1))
        phi, theta = rng.uniform(-0.8, 0.8), rng.uniform(-0.6, 0.6)
        e = rng.standard_normal(n + 1)
        y = np.empty(n)
        prev = 0.0
        for t in range(n):
            prev = phi * prev + e[t + 1] + theta * e[t]
            y[t] = prev
        out.append(y)
    return out


def long_frame(series, ids, ds=None):
    rows = []
    for uid, y in zip(ids, series):
        stamps = np.arange(len(y)) if ds is None else ds(len(y))
        rows.append(pd.DataFrame({"unique_id": uid, "ds": stamps, "y": y}))
    return pd.concat(rows, ignore_index=True)


@pytest.fixture(scope="module")
def small_panel():
    """Six good series, one with a NaN, one too short for the model; rows shuffled."""
    rng = np.random.default_rng(14)
    series = simulate(6, rng)
    nan_series = simulate(1, rng)[0]
    nan_series[7] = np.nan
    short = np.array([0.3, -0.1])
    series += [nan_series, short]
    ids = [f"s{i}" for i in range(len(series))]
    df = long_frame(series, ids)
    df = df.sample(frac=1.0, random_state=3).reset_index(drop=True)
    return series, ids, df


def test_fit_panel_equals_batch_fit_and_reports_bad_series(small_panel):
    series, ids, df = small_panel
    # missing="raise": NaN in y is an error of the series (by default it is
    # a missing observation, tests/python/test_missing.py).
    fitted = panel.fit_panel(df, ORDER, SEASONAL, missing="raise")
    assert list(fitted["unique_id"]) == ids
    assert list(fitted.columns) == ["unique_id", *panel.FIT_COLUMNS]

    direct = velmora.sarimax_batch_fit(series[:6], ORDER, SEASONAL)
    for row, ref in zip(fitted.itertuples(), direct):
        assert pd.isna(row.error)
        assert row.params == ref["params"]
        for key in ("loglike", "scale", "aic", "bic", "n_obs", "n_params", "n_iter", "converged", "method"):
            assert getattr(row, key) == ref[key], key

    # A missing value is named as one (with where it is), not sent to the
    # library, whose refusal would not say which stamp is missing.
    nan_row, short_row = fitted.iloc[6], fitted.iloc[7]
    assert nan_row["error"] == "y is missing at 1 time stamp, the first at ds 7"
    short_ref = velmora.sarimax_batch_fit([series[7]], ORDER, SEASONAL)[0]
    assert short_row["error"] == short_ref["error"]
    assert short_row["error"].startswith("data error: ")
    for row in (nan_row, short_row):
        assert pd.isna(row["params"]) and not row["converged"] and np.isnan(row["loglike"])


def test_forecast_panel_equals_batch_forecast(small_panel):
    series, ids, df = small_panel
    fitted = panel.fit_panel(df, ORDER, SEASONAL, missing="raise")
    steps = 5
    fc = panel.forecast_panel(df, fitted, ORDER, SEASONAL, steps=steps, alpha=0.2, missing="raise")
    assert len(fc) == steps * len(ids)
    assert list(fc.columns) == ["unique_id", "ds", *panel.FORECAST_COLUMNS]

    params = [np.asarray(p) for p in fitted["params"][:6]]
    direct = velmora.sarimax_batch_forecast(series[:6], ORDER, SEASONAL, params, steps=steps, alpha=0.2)
    for uid, y, ref in zip(ids, series, direct):
        got = fc[fc["unique_id"] == uid]
        assert list(got["step"]) == list(range(1, steps + 1))
        assert got["ds"].tolist() == list(range(len(y), len(y) + steps))
        for key in ("mean", "variance", "ci_lower", "ci_upper"):
            assert got[key].tolist() == ref[key], key
        assert got["error"].isna().all()

    for uid in ids[6:]:
        got = fc[fc["unique_id"] == uid]
        assert got[["mean", "variance", "ci_lower", "ci_upper"]].isna().all().all()
        assert (got["error"] == fitted.set_index("unique_id").loc[uid, "error"]).all()


@pytest.mark.parametrize(
    "stamps, expected",
    [
        (np.arange(10, 100, 3), np.array([100, 103, 106])),
        (pd.date_range("2020-01-01", periods=30, freq="MS").to_numpy(),
         pd.to_datetime(["2022-07-01", "2022-08-01", "2022-09-01"]).to_numpy()),
        (pd.date_range("2021-02-26", periods=30, freq="D").to_numpy(),
         pd.to_datetime(["2021-03-28", "2021-03-29", "2021-03-30"]).to_numpy()),
        (pd.date_range("2019-03-31", periods=30, freq="ME").to_numpy(),
         pd.to_datetime(["2021-09-30", "2021-10-31", "2021-11-30"]).to_numpy()),
    ],
    ids=["integer-step-3", "month-start", "daily", "month-end"],
)
def test_future_ds_continue_each_series_spacing(stamps, expected):
    rng = np.random.default_rng(5)
    y = simulate(1, rng, 30, 30)[0]
    df = pd.DataFrame({"id": "a", "t": stamps, "value": y})
    fitted = panel.fit_panel(df, ORDER, SEASONAL, id_col="id", time_col="t", target_col="value")
    fc = panel.forecast_panel(df, fitted, ORDER, SEASONAL, steps=3, id_col="id", time_col="t", target_col="value")
    assert fc["t"].to_numpy().tolist() == expected.tolist()
    assert fc["t"].dtype == ("Int64" if stamps.dtype.kind == "i" else df["t"].dtype)
    assert fc["error"].isna().all() and fc["mean"].notna().all()


@pytest.mark.parametrize(
    "stamps",
    [
        # Days across the spring change of clocks (23 hours apart there).
        pd.date_range("2021-03-10", periods=30, freq="D", tz="Europe/Paris"),
        # Hours across the autumn change, 01:00-03:00 twice.
        pd.date_range("2021-10-30 12:00", periods=30, freq="h", tz="Europe/Paris"),
        pd.date_range("2019-01-01", periods=30, freq="MS", tz="America/New_York"),
        pd.date_range("2020-01-01", periods=30, freq="D", tz="UTC"),
    ],
    ids=["days-spring-paris", "hours-autumn-paris", "month-starts-new-york", "days-utc"],
)
def test_zoned_stamps_continue_in_their_zone(stamps):
    rng = np.random.default_rng(6)
    series = simulate(2, rng, 30, 30)
    df = pd.concat([pd.DataFrame({"unique_id": uid, "ds": stamps[: 30 - k], "y": y[: 30 - k]})
                    for k, (uid, y) in enumerate(zip("ab", series))], ignore_index=True)
    fitted = panel.fit_panel(df, ORDER, SEASONAL)
    assert fitted["error"].isna().all()
    direct = velmora.sarimax_batch_forecast([series[0], series[1][:29]], ORDER, SEASONAL,
                                            [np.asarray(p) for p in fitted["params"]], steps=3)
    fc = panel.forecast_panel(df, fitted, steps=3)
    sf = panel.forecast_panel(df, fitted, steps=3, layout="statsforecast")
    for k, uid in enumerate("ab"):
        expected = pd.date_range(stamps[29 - k], periods=4, freq=stamps.freq)[1:]
        got = fc[fc["unique_id"] == uid]
        assert got["ds"].tolist() == list(expected) and got["error"].isna().all()
        assert got["mean"].tolist() == direct[k]["mean"]
        assert sf[sf["unique_id"] == uid]["ds"].tolist() == list(expected)
    assert fc["ds"].dtype == sf["ds"].dtype == df["ds"].dtype


def test_irregular_stamps_keep_forecasts_and_say_why():
    rng = np.random.default_rng(6)
    y = simulate(1, rng, 30, 30)[0]
    stamps = np.cumsum(rng.integers(1, 4, size=30))
    df = pd.DataFrame({"unique_id": 1, "ds": stamps, "y": y})
    fitted = panel.fit_panel(df, ORDER, SEASONAL)
    fc = panel.forecast_panel(df, fitted, ORDER, SEASONAL, steps=4)
    assert fc["mean"].notna().all()
    assert (fc["error"] == "cannot continue ds: integer time stamps are not evenly spaced").all()
    assert fc["ds"].dtype == "Int64" and fc["ds"].isna().all()


def test_import_velmora_does_not_import_pandas():
    from conftest import run_python

    out = run_python("import sys, velmora; print('pandas' in sys.modules)")
    assert out.strip() == "False"


@pytest.fixture(scope="module")
def cluster_client():
    dask = pytest.importorskip("dask")
    distributed = pytest.importorskip("distributed")
    # The workers must not be forked from a process whose thread pool runs.
    with dask.config.set({"distributed.worker.multiprocessing-method": "spawn"}):
        cluster = distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        )
        client = distributed.Client(cluster)
        try:
            yield client
        finally:
            client.close()
            cluster.close()


@pytest.mark.parametrize("arrange", ["shuffle", "set_index"])
def test_dask_panel_equals_pandas_bit_for_bit(cluster_client, arrange):
    dd = pytest.importorskip("dask.dataframe")
    rng = np.random.default_rng(1414)
    series = simulate(300, rng, 25, 50)
    series[17][3] = np.inf
    series[203] = series[203][:2]
    ids = np.arange(300, dtype=np.int64)
    df = long_frame(series, ids, ds=lambda n: pd.date_range("2000-01-01", periods=n, freq="MS"))
    df = df.sample(frac=1.0, random_state=9).reset_index(drop=True)

    ddf = dd.from_pandas(df, npartitions=6)
    ddf = ddf.shuffle(on="unique_id", npartitions=4) if arrange == "shuffle" else ddf.set_index("unique_id", npartitions=4)

    local_fit = panel.fit_panel(df, ORDER, SEASONAL)
    local_fc = panel.forecast_panel(df, local_fit, ORDER, SEASONAL, steps=6)
    dask_fit = panel.fit_panel(ddf, ORDER, SEASONAL)
    dask_fc = panel.forecast_panel(ddf, dask_fit, ORDER, SEASONAL, steps=6)
    assert list(dask_fit.columns) == list(local_fit.columns)
    assert list(dask_fc.columns) == list(local_fc.columns)

    got_fit = dask_fit.compute().sort_values("unique_id").reset_index(drop=True)
    got_fc = dask_fc.compute().sort_values(["unique_id", "step"]).reset_index(drop=True)
    assert got_fit["params"].tolist() == local_fit["params"].tolist()
    pd.testing.assert_frame_equal(got_fit, local_fit, check_exact=True)
    pd.testing.assert_frame_equal(got_fc, local_fc, check_exact=True)
    assert got_fit["error"].notna().sum() == 2
    assert "Inf" in got_fit.loc[17, "error"]
    assert got_fit.loc[203, "error"].startswith("data error: ")


def test_series_missing_from_the_fit_is_an_error_not_a_raise(small_panel):
    _, ids, df = small_panel
    fitted = panel.fit_panel(df, ORDER, SEASONAL)
    fc = panel.forecast_panel(df, fitted.iloc[1:], ORDER, SEASONAL, steps=2)
    first = fc[fc["unique_id"] == ids[0]]
    assert (first["error"] == "no fitted parameters for this series").all()
    assert first["mean"].isna().all()
    assert fc[fc["unique_id"] == ids[1]]["mean"].notna().all()


# ---- the fitted model, automatic orders, regressors, layouts -----------------


def seasonal_series(n_series, rng, n=72, period=12):
    """Monthly series with a seasonal pattern, a drift and AR(1) noise."""
    out = []
    for _ in range(n_series):
        season = rng.normal(0, 1, period)
        e = np.zeros(n)
        for t in range(1, n):
            e[t] = 0.5 * e[t - 1] + rng.standard_normal()
        out.append(10 + 0.05 * np.arange(n) + np.tile(season, n // period + 1)[:n] + 0.5 * e)
    return out


def monthly_frame(series, ids, start="2015-01-01"):
    return long_frame(series, ids, ds=lambda n: pd.date_range(start, periods=n, freq="MS"))


def test_fitted_frame_records_the_model_and_the_forecast_takes_it(small_panel):
    series, ids, df = small_panel
    fitted = panel.fit_panel(df, ORDER, SEASONAL, trend="c", missing="raise")
    good = fitted[fitted["error"].isna()]
    assert good["order"].tolist() == [ORDER] * 6
    assert good["seasonal_order"].tolist() == [SEASONAL] * 6
    assert good["trend"].tolist() == ["c"] * 6

    fc = panel.forecast_panel(df, fitted, steps=4, missing="raise")
    direct = velmora.sarimax_batch_forecast(series[:6], ORDER, SEASONAL, [np.asarray(p) for p in good["params"]],
                                            steps=4, trend="c")
    for uid, ref in zip(ids, direct):
        assert fc[fc["unique_id"] == uid]["mean"].tolist() == ref["mean"]
    # The same model given again is accepted; another one is refused.
    same = panel.forecast_panel(df, fitted, ORDER, SEASONAL, steps=4, trend="c", missing="raise")
    pd.testing.assert_frame_equal(same, fc, check_exact=True)
    with pytest.raises(ValueError, match=r"order \(2, 0, 0\) given, but unique_id 's0' was fitted with \(1, 0, 1\)"):
        panel.forecast_panel(df, fitted, (2, 0, 0), SEASONAL, steps=4)
    with pytest.raises(ValueError, match="trend n given, but unique_id 's0' was fitted with c"):
        panel.forecast_panel(df, fitted, steps=4, trend="n")


def test_panel_auto_fit_equals_batch_auto_fit():
    rng = np.random.default_rng(24)
    series = seasonal_series(5, rng)
    series.append(series[0][:10])  # too short to choose anything
    ids = [f"m{i}" for i in range(len(series))]
    df = monthly_frame(series, ids).sample(frac=1.0, random_state=1)
    options = dict(max_order=3, max_p=2, max_q=2)
    fitted = panel.fit_panel(df, season_length=12, auto=True, **options)
    direct = velmora.sarimax_batch_auto_fit(series, season_length=12, **options)
    assert list(fitted["unique_id"]) == ids
    for row, ref in zip(fitted.itertuples(), direct):
        if "error" in ref:
            assert row.error == ref["error"] and pd.isna(row.params) and row.order is None
            continue
        assert pd.isna(row.error)
        assert (row.order, row.seasonal_order, row.trend) == (ref["order"], ref["seasonal_order"], ref["trend"])
        assert row.params == ref["params"]
        for key in ("loglike", "scale", "aic", "bic", "n_obs", "n_params", "n_iter", "converged", "method"):
            assert getattr(row, key) == ref[key], key
    assert len({r["order"] + r["seasonal_order"] + (r["trend"],) for r in direct if "error" not in r}) > 1

    # Each series is forecast with its own chosen model.
    fc = panel.forecast_panel(df, fitted, steps=6)
    for uid, y, ref in zip(ids, series, direct):
        got = fc[fc["unique_id"] == uid]
        if "error" in ref:
            assert (got["error"] == ref["error"]).all()
            continue
        one = velmora.sarimax_forecast(y, ref["order"], ref["seasonal_order"], np.array(ref["params"]),
                                       steps=6, trend=ref["trend"], diffuse="exact")
        assert got["mean"].tolist() == one["mean"] and got["ci_upper"].tolist() == one["ci_upper"]
        assert got["ds"].iloc[0] == pd.Timestamp("2015-01-01") + pd.DateOffset(months=y.size)
    with pytest.raises(TypeError, match="auto=True chooses the orders"):
        panel.fit_panel(df, (1, 0, 0), season_length=12, auto=True)
    with pytest.raises(TypeError, match="season_length is an option of auto=True"):
        panel.fit_panel(df, (1, 0, 0), season_length=12)


def test_panel_regressors_equal_the_batch_functions_with_exog():
    rng = np.random.default_rng(7)
    n_series, n, steps = 4, 50, 5
    xs = [rng.standard_normal((n + steps, 2)) for _ in range(n_series)]
    series = [2.0 * x[:n, 0] - x[:n, 1] + y for x, y in zip(xs, simulate(n_series, rng, n, n))]
    ids = list(range(n_series))
    frames, futures = [], []
    for uid, y, x in zip(ids, series, xs):
        frames.append(pd.DataFrame({"unique_id": uid, "ds": np.arange(n), "y": y, "price": x[:n, 0],
                                    "promo": x[:n, 1]}))
        futures.append(pd.DataFrame({"unique_id": uid, "ds": np.arange(n, n + steps), "promo": x[n:, 1],
                                     "price": x[n:, 0]}))
    df = pd.concat(frames, ignore_index=True).sample(frac=1.0, random_state=2)
    future = pd.concat(futures, ignore_index=True)
    order = (1, 0, 0)
    fitted = panel.fit_panel(df, order, exog_cols=["price", "promo"])
    exog_list = [np.ascontiguousarray(x[:n]) for x in xs]
    direct = velmora.sarimax_batch_fit(series, order, SEASONAL, exog_list=exog_list)
    assert fitted["params"].tolist() == [r["params"] for r in direct]
    assert fitted["params"].iloc[0][0] == pytest.approx(2.0, abs=0.3)

    fc = panel.forecast_panel(df, fitted, steps=steps, future_exog=future, exog_cols=["price", "promo"])
    ref = velmora.sarimax_batch_forecast(series, order, SEASONAL, [np.array(r["params"]) for r in direct],
                                         steps=steps, exog_list=exog_list,
                                         exog_forecast_list=[np.ascontiguousarray(x[n:]) for x in xs])
    for uid, r in zip(ids, ref):
        assert fc[fc["unique_id"] == uid]["mean"].tolist() == r["mean"]

    # Future rows that are short, off the series' stamps or missing: an error for that series only.
    broken = future[~((future["unique_id"] == 1) & (future["ds"] == n + steps - 1))].copy()
    broken.loc[(broken["unique_id"] == 2) & (broken["ds"] == n), "ds"] = n + 10
    broken.loc[(broken["unique_id"] == 3) & (broken["ds"] == n + 1), "price"] = np.nan
    fc = panel.forecast_panel(df, fitted, steps=steps, future_exog=broken, exog_cols=["price", "promo"])
    errors = fc.groupby("unique_id")["error"].first()
    assert pd.isna(errors[0])
    assert errors[1] == "future_exog has 4 rows for this series but 5 steps were asked"
    assert errors[2] == "future_exog ds 51 where the series continues with 50"
    assert errors[3] == "future_exog has missing values for this series"
    assert fc[fc["unique_id"] == 0]["mean"].tolist() == ref[0]["mean"]
    # The fitted frame records the regressors in the fit's order: future_exog's
    # own column order (promo first) does not matter, other names are refused.
    assert fitted["exog"].tolist() == [("price", "promo")] * n_series
    fc_default = panel.forecast_panel(df, fitted, steps=steps, future_exog=future)
    assert fc_default[fc_default["unique_id"] == 3]["mean"].tolist() == ref[3]["mean"]
    with pytest.raises(ValueError, match=r"exog_cols \['promo', 'price'\] given, but the series were fitted"):
        panel.forecast_panel(df, fitted, steps=steps, future_exog=future, exog_cols=["promo", "price"])
    with pytest.raises(TypeError, match="needs their future values"):
        panel.forecast_panel(df, fitted, steps=steps)


def test_statsforecast_layout(small_panel):
    series, ids, df = small_panel
    fitted = panel.fit_panel(df, ORDER, SEASONAL)
    sf = panel.forecast_panel(df, fitted, steps=3, layout="statsforecast", level=[80, 95])
    # statsforecast's forecast(h, level=[80, 95]) columns, its own order.
    assert list(sf.columns) == ["unique_id", "ds", "SARIMAX", "SARIMAX-lo-95", "SARIMAX-lo-80",
                                "SARIMAX-hi-80", "SARIMAX-hi-95"]
    long80 = panel.forecast_panel(df, fitted, steps=3, alpha=0.2)
    long95 = panel.forecast_panel(df, fitted, steps=3, alpha=0.05)
    assert sf["ds"].tolist() == long95["ds"].tolist()
    pd.testing.assert_series_equal(sf["SARIMAX"], long95["mean"], check_names=False)
    pd.testing.assert_series_equal(sf["SARIMAX-lo-80"], long80["ci_lower"], check_names=False)
    pd.testing.assert_series_equal(sf["SARIMAX-hi-95"], long95["ci_upper"], check_names=False)
    # Failed series have NaN forecasts; the default level is 1 - alpha.
    assert sf[sf["unique_id"] == ids[7]]["SARIMAX"].isna().all()
    alias = panel.forecast_panel(df, fitted, steps=3, alpha=0.1, layout="statsforecast", alias="ARIMA")
    assert list(alias.columns) == ["unique_id", "ds", "ARIMA", "ARIMA-lo-90", "ARIMA-hi-90"]


def test_long_layout_honours_level(small_panel):
    series, ids, df = small_panel
    fitted = panel.fit_panel(df, ORDER, SEASONAL)
    fc = panel.forecast_panel(df, fitted, steps=3, level=[80, 95])
    assert list(fc.columns) == ["unique_id", "ds", "step", "mean", "variance", "ci_lower_80", "ci_upper_80",
                                "ci_lower_95", "ci_upper_95", "error"]
    at = {a: panel.forecast_panel(df, fitted, steps=3, alpha=a) for a in (0.2, 0.05)}
    for level, alpha in (("80", 0.2), ("95", 0.05)):
        for side in ("lower", "upper"):
            pd.testing.assert_series_equal(fc["ci_{}_{}".format(side, level)], at[alpha]["ci_" + side],
                                           check_names=False, check_exact=True)
    pd.testing.assert_frame_equal(fc[["mean", "variance", "error"]], at[0.05][["mean", "variance", "error"]],
                                  check_exact=True)
    # The results object's reading of levels: fractions all below 1 are the
    # same levels, in either layout.
    pd.testing.assert_frame_equal(panel.forecast_panel(df, fitted, steps=3, level=[0.8, 0.95]), fc,
                                  check_exact=True)
    sf = panel.forecast_panel(df, fitted, steps=3, layout="statsforecast", level=0.9)
    assert list(sf.columns)[2:] == ["SARIMAX", "SARIMAX-lo-90", "SARIMAX-hi-90"]
    direct = velmora.sarimax_batch_forecast(series[:6], ORDER, SEASONAL,
                                            [np.asarray(p) for p in fitted["params"][:6]], steps=3, alpha=0.1)
    assert sf["SARIMAX-lo-90"].iloc[:18].tolist() == [v for r in direct for v in r["ci_lower"]]


def _duplicated(df):
    bad = df[df["unique_id"] == "bad"]
    extra = pd.concat([bad[bad["ds"] == 9], bad[bad["ds"] == 4], bad[bad["ds"] == 4]])
    return pd.concat([df, extra], ignore_index=True)


def _all_equal(df):
    df = df.copy()
    df.loc[df["unique_id"] == "bad", "ds"] = 7
    return df


def _missing_y(df):
    df = df.copy()
    rows = df.index[(df["unique_id"] == "bad") & df["ds"].isin([12, 20])]
    df.loc[rows, "y"] = np.nan
    return df


def _missing_nullable(df):
    df = _missing_y(df)
    df["y"] = df["y"].astype("Float64")
    return df


def _gap(df):
    df = df.copy()
    df["ds"] = pd.Timestamp("2000-01-01") + pd.to_timedelta(df["ds"], unit="D")
    return df[~((df["unique_id"] == "bad") & df["ds"].between("2000-01-11", "2000-01-13"))]


def _month_gap(df):
    df = df.copy()
    months = pd.date_range("1990-01-01", periods=100, freq="MS")
    df["ds"] = months[df["ds"].to_numpy()]
    return df[~((df["unique_id"] == "bad") & df["ds"].isin(months[[5, 6, 7]]))]


def _business_gap(df):
    df = df.copy()
    days = pd.bdate_range("2024-01-01", periods=100)  # Monday
    df["ds"] = days[df["ds"].to_numpy()]
    return df[~((df["unique_id"] == "bad") & (df["ds"] == days[8]))]


def _zoned_gap(df):
    # Every series crosses the spring change of clocks on 2021-03-28.
    df = df.copy()
    days = pd.date_range("2021-03-20", periods=100, freq="D", tz="Europe/Paris")
    df["ds"] = days[df["ds"].to_numpy()]
    return df[~((df["unique_id"] == "bad") & df["ds"].isin(days[[10, 11]]))]


def _nan_id(df):
    df = df.copy()
    df["unique_id"] = df["unique_id"].astype(object)
    df.loc[df["unique_id"] == "bad", "unique_id"] = None
    return df


@pytest.mark.parametrize(
    "spoil, message",
    [
        (_duplicated, "3 rows repeat a (unique_id, ds) pair, the first at ds 4"),
        (_all_equal, "all 40 rows have the same ds 7"),
        (_missing_y, "y is missing at 2 time stamps, the first at ds 12"),
        (_missing_nullable, "y is missing at 2 time stamps, the first at ds 12"),
        (_gap, "ds has gaps in its spacing (D): 3 time stamps missing, the first 2000-01-11"),
        (_month_gap, "ds has gaps in its spacing (1 month): 3 time stamps missing, the first 1990-06-01"),
        (_business_gap, "ds has gaps in its spacing (B): 1 time stamp missing, the first 2024-01-11"),
        (_zoned_gap, "ds has gaps in its spacing (D): 2 time stamps missing, the first 2021-03-30"),
        (_nan_id, "unique_id is missing for these 40 rows: they belong to no series"),
    ],
    ids=["duplicates", "all-equal", "missing-y", "missing-nullable", "daily-gap", "month-gap",
         "business-day-gap", "zoned-day-gap", "missing-id"],
)
def test_rows_that_are_no_series_give_an_error_row(spoil, message):
    rng = np.random.default_rng(23)
    series = simulate(4, rng, 40, 40)
    ids = ["a", "b", "bad", "c"]
    df = spoil(long_frame(series, ids).sample(frac=1.0, random_state=4))
    # missing="raise": NaN in y and gaps in dated stamps are errors of the
    # series (by default they are missing observations, test_missing.py).
    fitted = panel.fit_panel(df, ORDER, SEASONAL, missing="raise")
    bad = fitted[fitted["unique_id"].isna()] if spoil is _nan_id else fitted[fitted["unique_id"] == "bad"]
    assert len(bad) == 1 and bad["error"].iloc[0] == message
    assert pd.isna(bad["params"].iloc[0]) and not bad["converged"].iloc[0]
    good = fitted[fitted["unique_id"].isin(["a", "b", "c"])]
    direct = velmora.sarimax_batch_fit([series[0], series[1], series[3]], ORDER, SEASONAL)
    assert good["params"].tolist() == [r["params"] for r in direct]
    assert good["error"].isna().all()
    fc = panel.forecast_panel(df, fitted, steps=2, missing="raise")
    bad_fc = fc[fc["unique_id"].isna()] if spoil is _nan_id else fc[fc["unique_id"] == "bad"]
    assert (bad_fc["error"] == message).all() and bad_fc["mean"].isna().all()
    assert fc[fc["unique_id"] == "a"]["mean"].notna().all()


def test_regular_dates_have_no_gaps():
    rng = np.random.default_rng(8)
    y = simulate(1, rng, 40, 40)[0]
    for stamps in (pd.date_range("2000-01-31", periods=40, freq="ME"), pd.bdate_range("2024-01-01", periods=40),
                   pd.date_range("2000-01-01", periods=40, freq="QS"), pd.date_range("2000-01-01", periods=40,
                                                                                   freq="W-WED")):
        df = pd.DataFrame({"unique_id": 1, "ds": stamps, "y": y})
        assert panel.fit_panel(df, ORDER, SEASONAL)["error"].isna().all(), stamps.freqstr


def test_text_time_stamps_are_refused():
    df = pd.DataFrame({"unique_id": 1, "ds": [str(i) for i in range(1, 13)], "y": np.arange(12.0)})
    with pytest.raises(TypeError, match="time stamps must be numbers or dates"):
        panel.fit_panel(df, ORDER, SEASONAL)
    fitted = panel.fit_panel(df.assign(ds=df["ds"].astype(int)), ORDER, SEASONAL)
    with pytest.raises(TypeError, match=r"\"10\" before \"2\""):
        panel.forecast_panel(df, fitted, steps=2)


def test_dask_series_split_across_partitions_is_refused(cluster_client):
    dd = pytest.importorskip("dask.dataframe")
    rng = np.random.default_rng(9)
    series = simulate(6, rng, 30, 30)
    df = long_frame(series, list(range(6)))  # in id order: contiguous partitions cut series apart
    ddf = dd.from_pandas(df, npartitions=4, sort=False)
    with pytest.raises(ValueError, match=r"lies in more than one partition .* ddf.shuffle\(on='unique_id'\)"):
        panel.fit_panel(ddf, ORDER, SEASONAL).compute()
    fitted = panel.fit_panel(df, ORDER, SEASONAL)
    with pytest.raises(ValueError, match="lies in more than one partition"):
        panel.forecast_panel(ddf, fitted, steps=2).compute()
    shuffled = ddf.shuffle(on="unique_id", npartitions=3)
    got = panel.fit_panel(shuffled, ORDER, SEASONAL).compute()
    pd.testing.assert_frame_equal(got.sort_values("unique_id").reset_index(drop=True), fitted, check_exact=True)


def test_dask_auto_fit_and_statsforecast_layout_equal_pandas(cluster_client):
    dd = pytest.importorskip("dask.dataframe")
    rng = np.random.default_rng(31)
    series = seasonal_series(6, rng, n=48)
    df = monthly_frame(series, list(range(6)))
    ddf = dd.from_pandas(df, npartitions=3).set_index("unique_id", npartitions=2)
    local = panel.fit_panel(df, season_length=12, auto=True, max_order=2)
    remote = panel.fit_panel(ddf, season_length=12, auto=True, max_order=2)
    got = remote.compute().sort_values("unique_id").reset_index(drop=True)
    pd.testing.assert_frame_equal(got, local, check_exact=True)
    local_fc = panel.forecast_panel(df, local, steps=3, layout="statsforecast", level=[80, 95])
    remote_fc = panel.forecast_panel(ddf, remote, steps=3, layout="statsforecast", level=[80, 95])
    assert list(remote_fc.columns) == list(local_fc.columns)
    got_fc = remote_fc.compute().sort_values(["unique_id", "ds"]).reset_index(drop=True)
    pd.testing.assert_frame_equal(got_fc, local_fc, check_exact=True)


def test_dask_long_layout_with_levels_and_zoned_stamps_equals_pandas(cluster_client):
    dd = pytest.importorskip("dask.dataframe")
    rng = np.random.default_rng(32)
    series = simulate(8, rng, 30, 40)
    df = long_frame(series, list(range(8)),
                    ds=lambda n: pd.date_range("2021-03-10", periods=n, freq="D", tz="Europe/Paris"))
    ddf = dd.from_pandas(df, npartitions=3).set_index("unique_id", npartitions=2)
    fitted = panel.fit_panel(df, ORDER, SEASONAL)
    local = panel.forecast_panel(df, fitted, steps=3, level=[80, 95])
    remote = panel.forecast_panel(ddf, fitted, steps=3, level=[80, 95])
    assert list(remote.columns) == list(local.columns)
    got = remote.compute().sort_values(["unique_id", "step"]).reset_index(drop=True)
    pd.testing.assert_frame_equal(got, local, check_exact=True)
    assert local["error"].isna().all()


def test_progress_counts_the_series_of_every_batch_call(small_panel):
    series, ids, df = small_panel
    fit_seen, forecast_seen = [], []
    fitted = panel.fit_panel(df, ORDER, SEASONAL, progress=lambda d, t: fit_seen.append((d, t)), missing="raise")
    pd.testing.assert_frame_equal(fitted, panel.fit_panel(df, ORDER, SEASONAL, missing="raise"))
    # The series with a missing value is refused before the batch; the short
    # one reaches it (and fails there).
    assert {t for _, t in fit_seen} == {7}
    assert [d for d, _ in fit_seen] == sorted(d for d, _ in fit_seen) and fit_seen[-1] == (7, 7)

    # Two levels: each of the six fitted series is forecast twice, by two
    # batch calls whose counts follow on from each other.
    sf = panel.forecast_panel(df, fitted, steps=3, layout="statsforecast", level=[80, 95],
                              progress=lambda d, t: forecast_seen.append((d, t)), missing="raise")
    pd.testing.assert_frame_equal(sf, panel.forecast_panel(df, fitted, steps=3, layout="statsforecast",
                                                           level=[80, 95], missing="raise"))
    counts = [d for d, _ in forecast_seen]
    assert {t for _, t in forecast_seen} == {12}
    assert counts == sorted(counts) and forecast_seen[-1] == (12, 12)
    assert 6 in counts  # the first call's end


def test_panel_progress_bar_without_tqdm(small_panel, monkeypatch, capfd):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    series, ids, df = small_panel
    panel.fit_panel(df, ORDER, SEASONAL, progress=True, missing="raise")
    out, err = capfd.readouterr()
    assert out == "" and err.endswith("\r7/7 (100%)\n")


def test_dask_panel_refuses_progress(small_panel):
    dd = pytest.importorskip("dask.dataframe")
    series, ids, df = small_panel
    ddf = dd.from_pandas(df, npartitions=2)
    fitted = panel.fit_panel(df, ORDER, SEASONAL)
    message = r"progress is not taken with a Dask frame"
    with pytest.raises(TypeError, match="^fit_panel: " + message):
        panel.fit_panel(ddf, ORDER, SEASONAL, progress=True)
    with pytest.raises(TypeError, match="^forecast_panel: " + message):
        panel.forecast_panel(ddf, fitted, progress=print)
