"""The season length of the automatic search read off the data: auto_arima
and fit_panel(auto=True) take it from the frequency of a pandas index or of
the panel's dated time stamps when it is not given (R takes it from the
series' frequency); the module functions keep their default of 1."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest

import velmora
from velmora import panel
from velmora.model import _season_of
from conftest import load_series


@pytest.mark.parametrize("index,season", [
    (pd.date_range("2000-01-01", periods=6, freq="MS"), 12),
    (pd.date_range("2000-01-31", periods=6, freq="ME"), 12),
    (pd.date_range("2000-01-01", periods=6, freq="2MS"), 6),
    (pd.date_range("2000-01-01", periods=6, freq="5MS"), 1),
    (pd.date_range("2000-01-01", periods=6, freq="QS-OCT"), 4),
    (pd.date_range("2000-03-31", periods=6, freq="QE"), 4),
    (pd.date_range("2000-01-02", periods=6, freq="W-SUN"), 52),
    (pd.date_range("2000-01-01", periods=6, freq="D"), 7),
    (pd.date_range("2000-01-03", periods=6, freq="B"), 5),
    (pd.date_range("2000-01-01", periods=6, freq="h"), 24),
    (pd.date_range("2000-01-01", periods=6, freq="30min"), 48),
    (pd.date_range("2000-01-01", periods=6, freq="7h"), 1),
    (pd.date_range("2000-01-01", periods=6, freq="YS"), 1),
    (pd.period_range("2000-01", periods=6, freq="M"), 12),
    (pd.period_range("2000Q1", periods=6, freq="Q"), 4),
    (pd.DatetimeIndex(["2000-01-01", "2000-02-01", "2000-04-01"]), 1),  # no frequency
    (pd.RangeIndex(6), 1),
    (None, 1),
])
def test_season_of_an_index(index, season):
    assert _season_of(index) == season


def air_series(freq="MS"):
    y = load_series("AirPassengers")
    return pd.Series(np.log(y), index=pd.date_range("1949-01-01", periods=len(y), freq=freq))


def test_auto_arima_takes_the_season_from_monthly_dates():
    """Monthly AirPassengers with freq="MS" is searched with season 12, as R's
    auto.arima searches ts(..., frequency = 12): the airline model, where a
    season of 1 gave a non-seasonal model."""
    y = air_series()
    res = velmora.auto_arima(y)
    direct = velmora.sarimax_auto_fit(y.to_numpy(), season_length=12)
    assert res.model.seasonal_order == direct["seasonal_order"] == (0, 1, 1, 12)
    assert res.model.order == direct["order"] == (0, 1, 1)
    assert res.auto["ic"] == direct["ic"]
    # Inferred from dates without a set frequency too; given, the caller's wins.
    bare = pd.Series(y.to_numpy(), index=pd.DatetimeIndex(list(y.index)))
    assert velmora.auto_arima(bare).model.seasonal_order[3] == 12
    assert velmora.auto_arima(y, season_length=1).model.seasonal_order == (0, 0, 0, 0)


def test_without_a_frequency_the_season_is_the_module_default():
    y = np.log(load_series("AirPassengers"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = velmora.auto_arima(y)
        direct = velmora.sarimax_auto_fit(y)
    assert (res.model.order, res.model.seasonal_order) == (direct["order"], direct["seasonal_order"])
    assert direct["seasonal_order"][3] == 0


def test_panel_takes_the_season_from_its_dated_stamps():
    rng = np.random.default_rng(5)
    base = np.log(load_series("AirPassengers"))
    series = [base + 0.02 * rng.standard_normal(base.size) for _ in range(3)]
    dates = pd.date_range("1949-01-01", periods=base.size, freq="MS")
    df = pd.concat([pd.DataFrame({"unique_id": f"s{i}", "ds": dates, "y": y}) for i, y in enumerate(series)])
    fitted = panel.fit_panel(df, auto=True, max_order=3)
    direct = velmora.sarimax_batch_auto_fit(series, season_length=12, max_order=3)
    for row, ref in zip(fitted.itertuples(), direct):
        assert (row.order, row.seasonal_order, row.trend) == (ref["order"], ref["seasonal_order"], ref["trend"])
        np.testing.assert_array_equal(row.params, ref["params"])
    assert all(s[3] == 12 for s in fitted["seasonal_order"])
    # Numbered stamps carry no frequency: season 1, as the batch function's default.
    numbered = df.assign(ds=np.tile(np.arange(base.size), 3))
    plain = panel.fit_panel(numbered, auto=True, max_order=3)
    assert list(plain["seasonal_order"]) == [d["seasonal_order"] for d in
                                             velmora.sarimax_batch_auto_fit(series, max_order=3)]
