"""velmora.panel: long panels against the batch functions called directly,
per-series errors, future time stamps, and the Dask path on a local cluster."""

from __future__ import annotations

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
    fitted = panel.fit_panel(df, ORDER, SEASONAL)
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
    fitted = panel.fit_panel(df, ORDER, SEASONAL)
    steps = 5
    fc = panel.forecast_panel(df, fitted, ORDER, SEASONAL, steps=steps, alpha=0.2)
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
