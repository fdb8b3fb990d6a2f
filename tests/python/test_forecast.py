"""sarimax_forecast, sarimax_batch_forecast and sarimax_rolling_forecast:
agreement with statsmodels, forecasts under simple differencing (regressors
differenced like the likelihood's, variances of the integrated process), the
single-pass rolling identity, every message in its order, and bad input."""

from __future__ import annotations

import inspect
import math
import warnings

import numpy as np
import pytest
from statsmodels.tsa.statespace.sarimax import SARIMAX

import velmora
from conftest import load_series
from test_long_calls import progress_doc

NAN = float("nan")


@pytest.fixture(scope="module")
def series():
    return {
        "air": np.log(load_series("AirPassengers")),
        "nile": load_series("Nile"),
        "lynx": np.log(load_series("lynx")),
        "usacc": load_series("USAccDeaths") / 1000.0,
    }


def exog_air(t0, n):
    t = np.arange(t0, t0 + n, dtype=float)
    return np.column_stack([np.sin(2 * np.pi * t / 12), 0.01 * t])


def exog_nile(t0, n):
    # The Aswan dam: a level shift from 1899 (observation 28) on.
    t = np.arange(t0, t0 + n)
    return (t >= 28).astype(float).reshape(-1, 1)


def statsmodels_forecast(y, order, seasonal, params, steps, trend=None, exog=None, future=None, **flags):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = SARIMAX(
            y, exog=exog, order=order, seasonal_order=seasonal, trend=trend or "n", trend_offset=0, **flags
        )
        return model.filter(np.asarray(params)).get_forecast(steps, exog=future)


# ---- agreement with statsmodels ------------------------------------------------------

# Both libraries start the stationary ARMA block at its mean (I - T)^-1 c_0,
# so trends with a constant are compared also under slow dynamics, on series
# far from zero and with a concentrated scale, where the first innovations
# enter the scale estimate.
AGREEMENT = [
    ("airline", "air", (0, 1, 1), (0, 1, 1, 12), None, [-0.4, -0.56, 0.0013], {}, None),
    ("seasonal_ar", "air", (2, 1, 0), (1, 1, 0, 12), None, [-0.3, 0.1, -0.4, 0.0014], {}, None),
    ("airline_concentrated", "air", (0, 1, 1), (0, 1, 1, 12), None, [-0.4, -0.56], {"concentrate_scale": True}, None),
    ("seasonal_trend_t", "air", (1, 0, 0), (1, 0, 0, 12), "t", [0.0002, 0.8, 0.6, 0.002], {}, None),
    ("seasonal_exog", "air", (1, 1, 0), (0, 1, 1, 12), None, [0.03, 0.5, -0.3, -0.5, 0.0013], {}, exog_air),
    (
        "exog_trend_t_concentrated",
        "air",
        (1, 0, 0),
        (0, 0, 1, 12),
        "t",
        [0.0004, 0.1, 0.2, 0.9, 0.3],
        {"concentrate_scale": True},
        exog_air,
    ),
    ("arima111", "nile", (1, 1, 1), (0, 0, 0, 0), None, [0.3, -0.8, 15000.0], {}, None),
    ("arma11_c", "nile", (1, 0, 1), (0, 0, 0, 0), "c", [300.0, 0.7, -0.2, 15000.0], {}, None),
    ("ar1_c_exog", "nile", (1, 0, 0), (0, 0, 0, 0), "c", [1100.0, -250.0, 0.2, 15000.0], {}, exog_nile),
    ("arima111_diffuse", "nile", (1, 1, 1), (0, 0, 0, 0), None, [0.3, -0.8, 15000.0], {"enforce_stationarity": False}, None),
    ("ar2_t", "lynx", (2, 0, 0), (0, 0, 0, 0), "t", [0.01, 1.2, -0.5, 0.3], {}, None),
    ("arma21_ct", "lynx", (2, 0, 1), (0, 0, 0, 0), "ct", [2.0, 0.001, 1.1, -0.4, 0.2, 0.3], {}, None),
    ("ar3_t_concentrated", "lynx", (3, 0, 0), (0, 0, 0, 0), "t", [0.002, 1.1, -0.3, 0.1], {"concentrate_scale": True}, None),
    ("seasonal_difference", "usacc", (1, 0, 0), (1, 1, 0, 12), None, [0.5, -0.3, 0.1], {}, None),
    ("sarma_t", "usacc", (1, 0, 1), (1, 0, 1, 12), "t", [0.001, 0.5, 0.2, 0.6, -0.3, 0.2], {}, None),
    ("airline_usacc", "usacc", (0, 1, 1), (0, 1, 1, 12), None, [-0.4, -0.5, 0.1], {}, None),
    ("ar1_c_slow", "nile", (1, 0, 0), (0, 0, 0, 0), "c", [90.0, 0.9, 15000.0], {}, None),
    ("seasonal_ar_c", "usacc", (1, 0, 0), (1, 0, 0, 12), "c", [1.33, 0.6578, 0.5494, 0.265], {}, None),
    ("arma11_c_concentrated", "nile", (1, 0, 1), (0, 0, 0, 0), "c", [300.0, 0.7, -0.2], {"concentrate_scale": True}, None),
    (
        "ar2_ct_exog_concentrated",
        "nile",
        (2, 0, 0),
        (0, 0, 0, 0),
        "ct",
        [447.7, 0.6238, -323.9, 0.3936, 0.1886],
        {"concentrate_scale": True},
        exog_nile,
    ),
    ("arima111_c", "air", (1, 1, 1), (0, 0, 0, 0), "c", [0.0155, -0.58, 0.85, 0.0102], {}, None),
    ("seasonal_difference_c_exog", "air", (1, 0, 0), (0, 1, 1, 12), "c", [0.01, 0.03, 0.5, 0.6, -0.5, 0.0013], {}, exog_air),
]


@pytest.mark.parametrize(
    "name, data, order, seasonal, trend, params, flags, make_exog", AGREEMENT, ids=[c[0] for c in AGREEMENT]
)
def test_agrees_with_statsmodels(series, name, data, order, seasonal, trend, params, flags, make_exog):
    y = series[data]
    steps = 24
    exog = make_exog(0, len(y)) if make_exog else None
    # More future rows than steps are accepted; only the first `steps` count.
    future = make_exog(len(y), steps + 5) if make_exog else None
    got = velmora.sarimax_forecast(
        y, order, seasonal, np.array(params), steps=steps, alpha=0.1, exog=exog, future_exog=future, trend=trend, **flags
    )
    assert list(got) == ["mean", "variance", "ci_lower", "ci_upper"]
    ref = statsmodels_forecast(
        y, order, seasonal, params, steps, trend, exog, None if future is None else future[:steps], **flags
    )
    np.testing.assert_allclose(got["mean"], ref.predicted_mean, rtol=1e-7)
    np.testing.assert_allclose(got["variance"], ref.var_pred_mean, rtol=1e-7)
    # The bounds themselves may be near zero: compare the half-widths.
    ci = ref.conf_int(alpha=0.1)
    mean = np.asarray(got["mean"])
    np.testing.assert_allclose(got["ci_upper"] - mean, ci[:, 1] - ref.predicted_mean, rtol=1e-7)
    np.testing.assert_allclose(mean - got["ci_lower"], ref.predicted_mean - ci[:, 0], rtol=1e-7)


def test_white_noise_and_interval_width():
    y = np.array([1.0, -2.0, 0.5, 3.0])
    r = velmora.sarimax_forecast(y, (0, 0, 0), (0, 0, 0, 0), np.array([4.0]), steps=3)
    assert r["mean"] == [0.0] * 3 and r["variance"] == [4.0] * 3
    assert r["ci_upper"] == pytest.approx([3.919928] * 3, abs=1e-6)
    assert r["ci_lower"] == pytest.approx([-3.919928] * 3, abs=1e-6)
    half = velmora.sarimax_forecast(y, (0, 0, 0), (0, 0, 0, 0), np.array([4.0]), steps=2, alpha=0.5)
    width = np.subtract(half["ci_upper"], half["ci_lower"])
    np.testing.assert_allclose(width, 2 * 0.6744898 * 2.0, rtol=1e-7)


# ---- simple differencing -----------------------------------------------------------


def difference(x, d, D, s):
    for _ in range(D):
        x = x[s:] - x[:-s]
    for _ in range(d):
        x = np.diff(x)
    return x


def integrate(y, w, d, D, s):
    """Solve (1 - L)^d (1 - L^s)^D y = w forward from the observed y."""
    delta = np.array([1.0])
    for _ in range(D):
        delta = np.convolve(delta, np.r_[1.0, np.zeros(s - 1), -1.0])
    for _ in range(d):
        delta = np.convolve(delta, [1.0, -1.0])
    ext = list(y)
    for wk in w:
        ext.append(wk - sum(delta[i] * ext[-i] for i in range(1, len(delta))))
    return np.array(ext[len(y):])


SD_AGREEMENT = [
    # name, data, order, seasonal, trend, params, flags, regressors
    ("arima111_c", "air", (1, 1, 1), (0, 0, 0, 0), "c", [0.0155, -0.58, 0.85, 0.0102], {}, None),
    ("arima110_ct_exog", "air", (1, 1, 0), (0, 0, 0, 0), "ct", [0.0098, -2e-06, 0.025, 0.9, -0.15, 0.0083], {}, exog_air),
    ("ar1x011_c", "usacc", (1, 0, 0), (0, 1, 1, 12), "c", [0.006724, 0.3379, -0.7693, 0.08568], {}, None),
    (
        "ar1x011_c_exog_concentrated",
        "usacc",
        (1, 0, 0),
        (0, 1, 1, 12),
        "c",
        [0.01, -0.2, 0.5, 0.3, -0.7],
        {"concentrate_scale": True},
        exog_air,
    ),
]


@pytest.mark.parametrize(
    "name, data, order, seasonal, trend, params, flags, make_exog", SD_AGREEMENT, ids=[c[0] for c in SD_AGREEMENT]
)
def test_simple_differencing_means_agree_with_statsmodels(series, name, data, order, seasonal, trend, params, flags, make_exog):
    """statsmodels forecasts the differenced series of a simple-differenced
    model (its regressors differenced the same way, the future ones behind the
    observed); integrated by hand, its means are the levels this library
    returns. The differenced model starts at its stationary mean, which a
    constant makes non-zero."""
    y = series[data]
    n, steps = len(y), 24
    exog = make_exog(0, n) if make_exog else None
    future = make_exog(n, steps) if make_exog else None
    got = velmora.sarimax_forecast(
        y, order, seasonal, np.array(params), steps=steps, exog=exog, future_exog=future, trend=trend,
        simple_differencing=True, **flags
    )
    ref = statsmodels_forecast(y, order, seasonal, params, steps, trend, exog, future, simple_differencing=True, **flags)
    want = integrate(y, np.asarray(ref.predicted_mean), order[1], seasonal[1], seasonal[3])
    np.testing.assert_allclose(got["mean"], want, rtol=1e-7)


def test_random_walk_under_simple_differencing(series):
    y = series["nile"]
    r = velmora.sarimax_forecast(y, (0, 1, 0), (0, 0, 0, 0), np.array([1500.0]), steps=6, simple_differencing=True)
    assert r["mean"] == [y[-1]] * 6
    np.testing.assert_allclose(r["variance"], 1500.0 * np.arange(1, 7), rtol=1e-13)


SD_BY_HAND = [
    # name, order, seasonal, trend, params (without the regression coefficient), with a regressor
    ("airline_no_exog", (0, 1, 1), (0, 1, 1, 12), None, [-0.4, -0.56, 0.0013], False),
    ("d1_exog", (1, 1, 1), (0, 0, 0, 0), None, [0.3, -0.5, 0.002], True),
    ("D1_s4_exog", (1, 0, 0), (0, 1, 1, 4), None, [0.4, -0.5, 0.002], True),
    ("d1_D1_s4_exog", (0, 1, 1), (0, 1, 1, 4), "c", [0.001, -0.4, -0.5, 0.002], True),
]


@pytest.mark.parametrize("name, order, seasonal, trend, params, with_exog", SD_BY_HAND, ids=[c[0] for c in SD_BY_HAND])
def test_simple_differencing_mean_equals_hand_integration(series, name, order, seasonal, trend, params, with_exog):
    """The model estimated under simple differencing is
    Δy_t = β'·Δx_t + ARMA: difference y and the regressor by hand, forecast
    the differenced model on the path without differencing, integrate."""
    y = series["air"]
    n, steps = len(y), 20
    d, D, s = order[1], seasonal[1], seasonal[3]
    # A trending regressor given in levels, observed and future.
    t = np.arange(n + steps + 3, dtype=float)
    x_all = 0.02 * t + 0.3 * np.sin(0.5 * t)
    x, xf = x_all[:n].reshape(-1, 1), x_all[n:].reshape(-1, 1)
    full = list(params)
    if with_exog:
        full.insert(1 if trend else 0, 0.8)
    kwargs = dict(exog=x, future_exog=xf) if with_exog else {}
    got = velmora.sarimax_forecast(
        y, order, seasonal, np.array(full), steps=steps, trend=trend, simple_differencing=True, **kwargs
    )

    w = difference(y, d, D, s)
    if with_exog:
        wx = difference(x[:, 0], d, D, s).reshape(-1, 1)
        joined = difference(x_all[: n + steps], d, D, s)
        kwargs = dict(exog=wx, future_exog=joined[-steps:].reshape(-1, 1))
    plain = velmora.sarimax_forecast(
        w, (order[0], 0, order[2]), (seasonal[0], 0, seasonal[2], s), np.array(full), steps=steps, trend=trend, **kwargs
    )
    np.testing.assert_allclose(got["mean"], integrate(y, plain["mean"], d, D, s), rtol=1e-12)


@pytest.fixture(scope="module")
def long_series():
    rng = np.random.default_rng(5)
    return np.cumsum(np.cumsum(rng.standard_normal(1500)) * 0.1 + rng.standard_normal(1500))


def psi_variances(ar, ma, d, D, s, sigma2, steps):
    """σ²·Σ_{j<k} ψ_j² of φ(L)(1 - L)^d (1 - L^s)^D y = θ(L) ε."""
    a = np.r_[1.0, -np.asarray(ar, dtype=float)]
    for _ in range(d):
        a = np.convolve(a, [1.0, -1.0])
    for _ in range(D):
        a = np.convolve(a, np.r_[1.0, np.zeros(s - 1), -1.0])
    m = np.asarray(ma, dtype=float)
    psi = np.zeros(steps)
    for j in range(steps):
        acc = m[j] if j < len(m) else 0.0
        acc -= sum(a[i] * psi[j - i] for i in range(1, min(j, len(a) - 1) + 1))
        psi[j] = acc
    return sigma2 * np.cumsum(psi**2)


@pytest.mark.parametrize(
    "order, seasonal, arma, ma_poly",
    [
        ((0, 1, 1), (0, 0, 0, 0), [0.4], [1.0, 0.4]),
        ((0, 1, 1), (0, 0, 0, 0), [-0.6], [1.0, -0.6]),
        ((1, 1, 0), (0, 0, 0, 0), [0.6], [1.0]),
        ((0, 1, 1), (0, 1, 1, 4), [-0.4, -0.5], np.convolve([1.0, -0.4], [1.0, 0, 0, 0, -0.5])),
    ],
    ids=["arima011", "arima011_negative", "arima110", "airline_s4"],
)
def test_simple_differencing_variance_is_that_of_the_integrated_process(long_series, order, seasonal, arma, ma_poly):
    sigma2, steps = 1.7, 30
    r = velmora.sarimax_forecast(
        long_series, order, seasonal, np.array(arma + [sigma2]), steps=steps, simple_differencing=True
    )
    ar = arma[: order[0]]
    want = psi_variances(ar, ma_poly, order[1], seasonal[1], seasonal[3], sigma2, steps)
    np.testing.assert_allclose(r["variance"], want, rtol=1e-8)
    if seasonal[1] == 0:
        # Not the running sum of the differenced variances, σ²·(2 + ψ_1²) at step two.
        psi1 = ma_poly[1] if len(ma_poly) > 1 else ar[0]
        assert abs(r["variance"][1] - sigma2 * (2 + psi1**2)) > 0.01 * sigma2


@pytest.mark.parametrize(
    "order, seasonal, params",
    [
        ((1, 1, 1), (0, 0, 0, 0), [0.3, -0.5, 1.7]),
        ((0, 2, 1), (0, 0, 0, 0), [0.3, 1.7]),
        ((1, 1, 1), (0, 1, 1, 12), [0.2, -0.4, -0.3, 1.7]),
    ],
    ids=["arima111", "arima021", "seasonal_s12"],
)
def test_simple_differencing_agrees_with_the_full_state_model_on_a_long_series(long_series, order, seasonal, params):
    """After 1,500 observations the differencing states of the model without
    simple differencing are known, so statsmodels' forecast of that model is
    an independent value for the integrated mean and variance."""
    steps = 30
    r = velmora.sarimax_forecast(long_series, order, seasonal, np.array(params), steps=steps, simple_differencing=True)
    ref = statsmodels_forecast(long_series, order, seasonal, params, steps)
    np.testing.assert_allclose(r["mean"], ref.predicted_mean, rtol=1e-9)
    np.testing.assert_allclose(r["variance"], ref.var_pred_mean, rtol=1e-8)


# ---- rolling origins ---------------------------------------------------------------

ROLLING = [
    ("ar1", "nile", (1, 0, 0), (0, 0, 0, 0), None, [0.6, 15000.0], False, 10, 7, 5),
    ("arima111_c", "nile", (1, 1, 1), (0, 0, 0, 0), "c", [1.0, 0.3, -0.8, 15000.0], False, 5, 3, 12),
    ("airline", "air", (0, 1, 1), (0, 1, 1, 12), None, [-0.4, -0.56, 0.0013], False, 20, 9, 24),
    ("seasonal_exog_ct", "air", (1, 1, 0), (1, 0, 0, 12), "ct", [0.01, 0.0001, 0.1, 0.5, -0.2, 0.3, 0.002], True, 30, 11, 6),
    ("diffuse_exog", "air", (1, 0, 1), (0, 0, 0, 0), "t", [0.0001, 0.2, 0.1, 0.9, 0.2, 0.01], True, 3, 4, 12),
]


@pytest.mark.parametrize(
    "name, data, order, seasonal, trend, params, with_exog, start, step, horizon", ROLLING, ids=[c[0] for c in ROLLING]
)
def test_rolling_rows_equal_prefix_forecasts(series, name, data, order, seasonal, trend, params, with_exog, start, step, horizon):
    y = series[data]
    n = len(y)
    exog = exog_air(0, n) if with_exog else None
    flags = {"enforce_stationarity": False} if name.startswith("diffuse") else {}
    r = velmora.sarimax_rolling_forecast(
        y, order, seasonal, np.array(params), start, step=step, horizon=horizon, alpha=0.2, exog=exog, trend=trend, **flags
    )
    assert list(r) == ["origins", "mean", "variance", "ci_lower", "ci_upper"]
    max_origin = n - horizon if with_exog else n - 1
    assert r["origins"] == list(range(start, max_origin + 1, step))
    for i, o in enumerate(r["origins"]):
        kwargs = dict(exog=exog[:o], future_exog=np.ascontiguousarray(exog[o : o + horizon])) if with_exog else {}
        single = velmora.sarimax_forecast(
            y[:o].copy(), order, seasonal, np.array(params), steps=horizon, alpha=0.2, trend=trend, **kwargs, **flags
        )
        # One pass reaches the same predicted state at o as a pass over the
        # prefix, and both propagate it the same way: the rows are identical.
        for key in ("mean", "variance", "ci_lower", "ci_upper"):
            assert r[key][i] == single[key], (o, key)


@pytest.mark.parametrize(
    "data, order, seasonal, trend, params, start, step",
    [
        ("air", (1, 1, 1), (0, 1, 1, 12), None, [0.2, -0.4, -0.5, 0.0015], 60, 40),
        ("nile", (1, 0, 0), (0, 0, 0, 0), "c", [90.0, 0.9, 15000.0], 20, 35),
        ("usacc", (1, 0, 0), (1, 0, 0, 12), "c", [1.33, 0.6578, 0.5494, 0.265], 30, 20),
    ],
    ids=["airline", "ar1_c_slow", "seasonal_ar_c"],
)
def test_rolling_agrees_with_statsmodels_refiltering(series, data, order, seasonal, trend, params, start, step):
    y = series[data]
    r = velmora.sarimax_rolling_forecast(y, order, seasonal, np.array(params), start, step=step, horizon=12, trend=trend)
    assert r["origins"] == list(range(start, len(y), step))
    for i, o in enumerate(r["origins"]):
        ref = statsmodels_forecast(y[:o], order, seasonal, params, 12, trend)
        np.testing.assert_allclose(r["mean"][i], ref.predicted_mean, rtol=1e-7)
        np.testing.assert_allclose(r["variance"][i], ref.var_pred_mean, rtol=1e-7)


def test_rolling_concentrated_scale_is_that_of_the_whole_pass(series):
    y = series["lynx"]
    r = velmora.sarimax_rolling_forecast(y, (2, 0, 0), (0, 0, 0, 0), np.array([1.2, -0.5]), 50, step=10, horizon=3, concentrate_scale=True)
    whole = velmora.sarimax_forecast(y, (2, 0, 0), (0, 0, 0, 0), np.array([1.2, -0.5]), steps=1, concentrate_scale=True)
    # With the AR state known, the one-step variance is the scale itself.
    assert [row[0] for row in r["variance"]] == pytest.approx([whole["variance"][0]] * len(r["origins"]), rel=1e-12)


def test_rolling_origin_edge_cases():
    y = np.sin(np.arange(100.0))
    p = np.array([0.5, 1.0])
    r = velmora.sarimax_rolling_forecast(y, (1, 0, 0), (0, 0, 0, 0), p, 90, step=5, horizon=3)
    assert r["origins"] == [90, 95]
    assert [len(row) for row in r["mean"]] == [3, 3]
    assert velmora.sarimax_rolling_forecast(y, (1, 0, 0), (0, 0, 0, 0), p, 99)["origins"] == [99]
    # A step beyond the series gives the single origin `start`.
    assert velmora.sarimax_rolling_forecast(y, (1, 0, 0), (0, 0, 0, 0), p, 1, step=2**64 - 1)["origins"] == [1]
    # Without regressors the horizon may exceed the series.
    long = velmora.sarimax_rolling_forecast(y, (1, 0, 0), (0, 0, 0, 0), p, 98, horizon=10000)
    assert [len(row) for row in long["variance"]] == [10000, 10000]


# ---- messages, in order -----------------------------------------------------------


@pytest.fixture(scope="module")
def ar1():
    return dict(order=(1, 0, 0), seasonal=(0, 0, 0, 0), params=np.array([0.5, 1.0]))


def forecast(y, model, **kw):
    return velmora.sarimax_forecast(y, model["order"], model["seasonal"], model["params"], **kw)


def raises(exc, message, call):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "alpha, shown", [(0.0, "0"), (1.0, "1"), (NAN, "NaN"), (-0.5, "-0.5"), (1.5, "1.5"), (float("inf"), "inf")]
)
def test_alpha_is_checked_first_everywhere(ar1, alpha, shown):
    y = np.sin(np.arange(30.0))
    message = f"alpha must be in (0, 1), got {shown}"
    bad_y = np.array([1.0, NAN])
    raises(ValueError, message, lambda: forecast(bad_y, ar1, alpha=alpha, steps=10001))
    raises(
        ValueError,
        message,
        lambda: velmora.sarimax_rolling_forecast(bad_y, ar1["order"], ar1["seasonal"], ar1["params"], 0, horizon=20000, alpha=alpha),
    )
    raises(ValueError, message, lambda: velmora.sarimax_batch_forecast([y], ar1["order"], ar1["seasonal"], [ar1["params"]], alpha=alpha))


def test_forecast_messages_in_order(series, ar1):
    y = np.sin(np.arange(30.0))
    strided = np.sin(np.arange(60.0))[::2]
    # steps before anything about y
    raises(ValueError, "steps must be <= 10000, got 10001", lambda: forecast(strided, ar1, steps=10001))
    assert len(forecast(y, ar1, steps=10000)["mean"]) == 10000
    raises(TypeError, "The given array is not contiguous or is misaligned.", lambda: forecast(strided, ar1))
    raises(ValueError, "input time series contains NaN or Inf values", lambda: forecast(np.r_[y, -np.inf], ar1))
    with pytest.raises(OverflowError):
        forecast(y, ar1, steps=-1)
    with pytest.raises(TypeError):
        forecast(y, ar1, steps=None)

    ex = dict(order=(1, 0, 0), seasonal=(0, 0, 0, 0), params=np.array([1.0, -1.0, 0.5, 1.0]))
    x = np.column_stack([np.cos(np.arange(30.0)), np.arange(30.0)])
    fx_nan = np.ones((3, 2))
    fx_nan[0, 1] = np.inf
    fx_nan[2, 0] = NAN
    # future_exog: the column count, then the rows of the first short column,
    # then finiteness (first non-finite value column by column).
    raises(ValueError, "future_exog contains NaN or Inf at column 0, row 2", lambda: forecast(y, ex, exog=x, future_exog=fx_nan, steps=3))
    raises(ValueError, "future_exog column 0 has 3 rows but 10 forecast steps requested", lambda: forecast(y, ex, exog=x, future_exog=fx_nan))
    raises(ValueError, "future_exog column count (1) must match exog column count (0)", lambda: forecast(y, ar1, future_exog=np.full((3, 1), NAN)))
    # Rows past `steps` are not used but must be finite all the same.
    raises(ValueError, "future_exog contains NaN or Inf at column 0, row 2", lambda: forecast(y, ex, exog=x, future_exog=fx_nan, steps=1))
    raises(ValueError, "future_exog column count (1) must match exog column count (0)", lambda: forecast(y, ar1, future_exog=np.ones((3, 1))))
    raises(ValueError, "future_exog column count (1) must match exog column count (2)", lambda: forecast(y, ex, exog=x, future_exog=np.ones((3, 1))))
    raises(ValueError, "future_exog column 0 has 2 rows but 3 forecast steps requested", lambda: forecast(y, ex, exog=x, future_exog=np.ones((2, 2)), steps=3))
    raises(ValueError, "model has exogenous variables: future_exog is required for forecasting", lambda: forecast(y, ex, exog=x, steps=3))
    empty = forecast(y, ex, exog=x, steps=0)
    assert empty == {"mean": [], "variance": [], "ci_lower": [], "ci_upper": []}
    # An (n, 0) exog and a (steps, 0) future_exog are no regressors at all.
    assert forecast(y, ar1, exog=np.ones((30, 0)), future_exog=np.ones((5, 0)), steps=5) == forecast(y, ar1, steps=5)
    # Then the computation's own failures.
    raises(ValueError, "parameter length mismatch: expected 2, got 3", lambda: forecast(y, dict(ar1, params=np.ones(3))))
    raises(
        ValueError,
        "data error: Not enough observations: n=1 <= burn=1",
        lambda: forecast(y[:1], ar1, enforce_stationarity=False),
    )
    raises(
        ValueError,
        "seasonal differencing D=2 exceeds maximum 1",
        lambda: forecast(series["air"], dict(order=(0, 0, 0), seasonal=(0, 2, 0, 12), params=np.array([1.0]))),
    )
    raises(ValueError, "AR order p=21 exceeds maximum 20", lambda: forecast(y, dict(ar1, order=(21, 0, 0))))


def test_batch_messages_in_order(ar1):
    y = np.sin(np.arange(30.0))
    p = ar1["params"]
    o, s = ar1["order"], ar1["seasonal"]
    batch = velmora.sarimax_batch_forecast
    raises(
        ValueError,
        "series_list and params_list must have same length: 3 vs 2",
        lambda: batch([y, y, np.array([NAN])], o, s, [p, p], steps=10**6, alpha=NAN),
    )
    raises(ValueError, "steps must be <= 10000, got 10001", lambda: batch([y], o, s, [p], steps=10001, alpha=NAN))
    raises(ValueError, "input time series at index 1 contains NaN or Inf values", lambda: batch([y, np.r_[y, NAN]], o, s, [p, p]))

    x = np.ones((30, 1))
    fx = np.ones((3, 1))
    ex_p = np.array([1.0, 0.5, 1.0])
    kw = dict(exog_list=[x, x], steps=3)
    raises(ValueError, "exog_forecast_list length (1) must match series_list length (2)", lambda: batch([y, y], o, s, [ex_p, ex_p], exog_forecast_list=[fx], **kw))
    # Series by series: finiteness, columns, rows of series 0 before series 1.
    nan_fx = fx.copy()
    nan_fx[2, 0] = NAN
    raises(ValueError, "exog_forecast_list[1] contains NaN or Inf at column 0, row 2", lambda: batch([y, y], o, s, [ex_p, ex_p], exog_forecast_list=[fx, nan_fx], **kw))
    raises(ValueError, "exog_forecast at index 0 has 2 columns but expected 1", lambda: batch([y, y], o, s, [ex_p, ex_p], exog_forecast_list=[np.ones((3, 2)), nan_fx], **kw))
    raises(
        ValueError,
        "exog_forecast_list[0] column 0 has 2 rows but 3 forecast steps requested",
        lambda: batch([y, y], o, s, [ex_p, ex_p], exog_forecast_list=[fx[:2], np.ones((3, 2))], **kw),
    )
    # Parameter vectors are copied after the regressor checks.
    raises(
        TypeError,
        "The given array is not contiguous or is misaligned.",
        lambda: batch([y, y], o, s, [ex_p, np.ones(6)[::2]], exog_forecast_list=[fx, fx], **kw),
    )


def test_batch_item_errors_stay_with_their_item(ar1):
    y = np.sin(np.arange(30.0))
    o, s = ar1["order"], ar1["seasonal"]
    res = velmora.sarimax_batch_forecast([y, y, y], o, s, [ar1["params"], np.ones(3), ar1["params"]], steps=4)
    assert res[1] == {"error": "parameter length mismatch: expected 2, got 3"}
    assert res[0] == res[2] == forecast(y, ar1, steps=4)
    # Without regressors for the forecast periods every item of an exog model fails.
    x = np.ones((30, 1))
    res = velmora.sarimax_batch_forecast([y, y], o, s, [np.array([1.0, 0.5, 1.0])] * 2, exog_list=[x, x], steps=2)
    assert res == [{"error": "invalid input: model has exogenous variables: future_exog is required for forecasting"}] * 2
    assert velmora.sarimax_batch_forecast([], o, s, []) == []


def test_batch_matches_single_forecasts(series):
    y = series["air"]
    rng = np.random.default_rng(3)
    ys = [y[: 100 + 4 * i] + 0.01 * rng.standard_normal(100 + 4 * i) for i in range(8)]
    params = [np.array([0.03, 0.5, -0.3, -0.5 + 0.02 * i, 0.0013]) for i in range(8)]
    xs = [exog_air(0, len(v)) for v in ys]
    fxs = [exog_air(len(v), 12 + i) for i, v in enumerate(ys)]
    order, seasonal = (1, 1, 0), (0, 1, 1, 12)
    res = velmora.sarimax_batch_forecast(ys, order, seasonal, params, steps=12, alpha=0.1, exog_list=xs, exog_forecast_list=fxs)
    for v, p, x, fx, r in zip(ys, params, xs, fxs, res):
        assert r == velmora.sarimax_forecast(v, order, seasonal, p, steps=12, alpha=0.1, exog=x, future_exog=fx)


def test_rolling_messages_in_order(ar1):
    y = np.sin(np.arange(100.0))
    o, s, p = ar1["order"], ar1["seasonal"], ar1["params"]
    roll = velmora.sarimax_rolling_forecast
    strided = np.sin(np.arange(200.0))[::2]
    raises(ValueError, "steps must be <= 10000, got 20000", lambda: roll(strided, o, s, p, 0, horizon=20000))
    raises(TypeError, "The given array is not contiguous or is misaligned.", lambda: roll(strided, o, s, p, 0, horizon=0))
    raises(ValueError, "input time series contains NaN or Inf values", lambda: roll(np.r_[y, NAN], o, s, p, 0))
    raises(ValueError, "parameter length mismatch: expected 2, got 1", lambda: roll(y, o, s, np.ones(1), 0))
    x = np.ones((100, 1))
    px = np.array([1.0, 0.5, 1.0])
    cases = [
        (dict(simple_differencing=True), y[:0], 0, {}, "rolling_forecast does not support simple_differencing yet"),
        ({}, y[:0], 0, {}, "endog is empty"),
        ({}, y, 0, dict(step=0, horizon=0), "start must be in [1, n-1] = [1, 99], got 0"),
        ({}, y, 100, {}, "start must be in [1, n-1] = [1, 99], got 100"),
        ({}, y, 5, dict(step=0, horizon=0), "step must be >= 1"),
        ({}, y, 5, dict(horizon=0), "horizon must be >= 1"),
        (dict(exog=x), y, 5, dict(horizon=101), "horizon 101 exceeds series length 100 for exog model"),
        (dict(exog=x), y, 96, dict(horizon=5), "start 96 exceeds max origin 95 (exog models cap origins at n - horizon)"),
    ]
    for flags, data, start, kw, message in cases:
        params = px if "exog" in flags else p
        raises(ValueError, "invalid input: " + message, lambda: roll(data, o, s, params, start, **kw, **flags))
    assert roll(y, o, s, px, 95, horizon=5, exog=x)["origins"] == [95]


def test_rolling_memory_bound_is_checked_before_filtering():
    """k_states = 1 + 333·3 = 1000: 268 origins keep 2.68e8 covariance
    entries (allowed), 269 origins break the 2 GiB bound. The model is
    diffuse with 1,000 burned observations, so any filtering would fail."""
    y = np.sin(np.arange(300.0))
    params = np.array([0.1, 0.1, 0.1, 0.1, 1.0])

    def roll(start):
        return velmora.sarimax_rolling_forecast(y, (1, 0, 0), (3, 0, 0, 333), params, start, enforce_stationarity=False)

    raises(
        ValueError,
        "invalid input: rolling forecast would retain 269 origin snapshots of 1000x1000 state covariances "
        "(~2.0 GiB > 2 GiB limit); increase `step`, raise `start`, or split the series into chunks",
        lambda: roll(31),
    )
    raises(ValueError, "data error: Not enough observations: n=300 <= burn=1000", lambda: roll(32))


# ---- bad input never crashes ------------------------------------------------------


def test_explosive_parameters_give_non_finite_values(series):
    y = series["nile"]
    r = velmora.sarimax_forecast(y, (1, 0, 0), (0, 0, 0, 0), np.array([5.0, 1.0]), steps=10000)
    assert math.isfinite(r["mean"][0])
    assert r["mean"][-1] == math.inf and r["variance"][-1] == math.inf
    assert math.isnan(r["ci_lower"][-1])
    assert not any(v < 0 for v in r["variance"])
    roll = velmora.sarimax_rolling_forecast(y, (2, 0, 0), (0, 0, 0, 0), np.array([3.0, 2.0, 1.0]), 90, horizon=10000)
    assert len(roll["origins"]) == 10
    assert all(not math.isfinite(row[-1]) for row in roll["mean"])
    batch = velmora.sarimax_batch_forecast([y, y], (1, 0, 0), (0, 0, 0, 0), [np.array([5.0, 1.0])] * 2, steps=10000)
    assert [b["mean"][-1] for b in batch] == [math.inf, math.inf]


def test_limits_of_the_counts(series):
    y = series["nile"]
    p = np.array([0.5, 1.0])
    with pytest.raises(OverflowError):
        velmora.sarimax_rolling_forecast(y, (1, 0, 0), (0, 0, 0, 0), p, 2**64)
    raises(
        ValueError,
        f"invalid input: start must be in [1, n-1] = [1, 99], got {2**64 - 1}",
        lambda: velmora.sarimax_rolling_forecast(y, (1, 0, 0), (0, 0, 0, 0), p, 2**64 - 1),
    )
    raises(ValueError, f"steps must be <= 10000, got {2**64 - 1}", lambda: velmora.sarimax_forecast(y, (1, 0, 0), (0, 0, 0, 0), p, steps=2**64 - 1))


# ---- signatures ----------------------------------------------------------------------

SIGNATURES = [
    (
        "sarimax_forecast",
        "(y, order, seasonal, params, steps=10, alpha=0.05, exog=None, future_exog=None, concentrate_scale=False, "
        "trend=None, simple_differencing=False, enforce_stationarity=True, enforce_invertibility=True, diffuse='approximate', missing='raise')",
        "Compute h-step ahead forecast for a SARIMAX model.\n\nReturns a dict with: mean, variance, ci_lower, ci_upper.",
        4,
    ),
    (
        "sarimax_batch_forecast",
        "(series_list, order, seasonal, params_list, steps=10, alpha=0.05, concentrate_scale=False, exog_list=None, "
        "exog_forecast_list=None, trend=None, simple_differencing=False, enforce_stationarity=True, "
        "enforce_invertibility=True, progress=None, diffuse='approximate', missing='raise')",
        "Forecast multiple time series in parallel (oneTBB).\n\n"
        "Each series uses its own parameter vector from params_list.\nReturns a list of dicts (one per series).\n\n"
        + progress_doc("series"),
        4,
    ),
    (
        "sarimax_rolling_forecast",
        "(y, order, seasonal, params, start, step=1, horizon=1, alpha=0.05, exog=None, concentrate_scale=False, "
        "trend=None, simple_differencing=False, enforce_stationarity=True, enforce_invertibility=True, diffuse='approximate', missing='raise')",
        "Single-pass rolling-origin h-step forecasts with fixed parameters.\n\n"
        "One Kalman filter pass over the full series; forecasts are propagated\n"
        "from the predicted-state snapshot at each origin `start, start+step, ...`.\n"
        "O(T + N*horizon) total. Returns a dict with: origins, mean, variance,\n"
        "ci_lower, ci_upper (row-per-origin nested lists).",
        5,
    ),
]


@pytest.mark.parametrize("name, signature, description, required", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_signature_and_docstring(name, signature, description, required):
    func = getattr(velmora, name)
    assert func.__text_signature__ == signature
    assert func.__doc__ == description
    params = inspect.signature(func).parameters.values()
    assert {p.kind for p in params} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert sum(p.default is inspect.Parameter.empty for p in params) == required


def test_keyword_and_positional_calls_agree(series):
    y = series["air"]
    args = (y, (0, 1, 1), (0, 1, 1, 12), np.array([-0.4, -0.56, 0.0013]), 7, 0.2, None, None, False, None, True, True, True)
    names = list(inspect.signature(velmora.sarimax_forecast).parameters)
    assert velmora.sarimax_forecast(*args) == velmora.sarimax_forecast(**dict(zip(names, args)))


class _Level:
    """An object that only knows how to become a float."""

    def __float__(self):
        return 0.1


@pytest.mark.parametrize("alpha", [0.1, "0.1", np.float32(0.1), _Level()], ids=["float", "str", "float32", "__float__"])
def test_alpha_accepts_what_float_accepts(ar1, alpha):
    y = np.array([0.3, -0.2, 0.5, 0.1])
    got = velmora.sarimax_forecast(y, ar1["order"], ar1["seasonal"], ar1["params"], steps=3, alpha=alpha)
    want = velmora.sarimax_forecast(y, ar1["order"], ar1["seasonal"], ar1["params"], steps=3, alpha=float(alpha))
    assert got == want


@pytest.mark.parametrize("alpha", ["abc", [0.1], None], ids=["bad-str", "list", "None"])
def test_alpha_refuses_what_float_refuses(ar1, alpha):
    with pytest.raises(TypeError, match="alpha"):
        velmora.sarimax_forecast(np.array([0.3, -0.2, 0.5]), ar1["order"], ar1["seasonal"], ar1["params"], steps=3, alpha=alpha)
