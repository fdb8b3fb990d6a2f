"""Functions that start from given parameters: a variance at or below zero is
refused with one message by each of them (per item in the batch functions),
as is a parameter that is not finite, and the interval quantile stays finite
for every level in (0, 1)."""

from __future__ import annotations

import math

import numpy as np
import pytest

import velmora
from conftest import load_series

scipy_stats = pytest.importorskip("scipy.stats")

ORDER, SEASONAL = (1, 0, 0), (0, 0, 0, 0)
GOOD = np.array([0.5, 15000.0])


@pytest.fixture(scope="module")
def nile():
    return np.ascontiguousarray(load_series("Nile"))


def _loglike(y, p):
    return velmora.sarimax_loglike(y, ORDER, SEASONAL, p)


def _batch_loglike(y, p):
    items = velmora.sarimax_batch_loglike([y, y[:60].copy()], ORDER, SEASONAL, p)
    errors = [item.get("error") for item in items]
    assert errors[0] == errors[1]
    if errors[0] is not None:
        raise ValueError(errors[0])
    return items


def _forecast(y, p):
    return velmora.sarimax_forecast(y, ORDER, SEASONAL, p, steps=5)


def _forecast_simple_differencing(y, p):
    return velmora.sarimax_forecast(y, (1, 1, 0), SEASONAL, p, steps=5, simple_differencing=True)


def _batch_forecast(y, p):
    # The bad vector is the second item only; the first is unaffected.
    items = velmora.sarimax_batch_forecast([y, y], ORDER, SEASONAL, [GOOD, p], steps=5)
    assert items[0] == velmora.sarimax_forecast(y, ORDER, SEASONAL, GOOD, steps=5)
    if "error" in items[1]:
        raise ValueError(items[1]["error"])
    return items


def _rolling(y, p):
    return velmora.sarimax_rolling_forecast(y, ORDER, SEASONAL, p, 80, step=5, horizon=3)


CALLS = [_loglike, _batch_loglike, _forecast, _forecast_simple_differencing, _batch_forecast, _rolling]


@pytest.mark.parametrize("call", CALLS, ids=[c.__name__.lstrip("_") for c in CALLS])
@pytest.mark.parametrize(
    "sigma2, shown", [(-1.0, "-1"), (0.0, "0"), (-0.25, "-0.25")], ids=["minus_one", "zero", "negative_fraction"]
)
def test_non_positive_variance_is_refused(nile, call, sigma2, shown):
    with pytest.raises(ValueError) as info:
        call(nile, np.array([0.5, sigma2]))
    assert str(info.value) == f"data error: variance sigma2 must be positive, got {shown}"


@pytest.mark.parametrize("call", CALLS, ids=[c.__name__.lstrip("_") for c in CALLS])
@pytest.mark.parametrize(
    "params, shown",
    [([0.5, -math.inf], "sigma2 (index 1) must be finite, got -inf"),
     ([0.5, math.nan], "sigma2 (index 1) must be finite, got NaN"),
     ([math.inf, 1.0], "ar.L1 (index 0) must be finite, got inf")],
    ids=["minus_inf_variance", "nan_variance", "inf_coefficient"],
)
def test_non_finite_parameter_is_refused_by_name(nile, call, params, shown):
    # Checked before the variance's sign, as start_params are: -inf is not
    # a variance at all. A NaN used to fail later as a non-finite result.
    with pytest.raises(ValueError) as info:
        call(nile, np.array(params))
    where = "params_list[1]" if call is _batch_forecast else "params"
    assert str(info.value) == f"invalid input: {where}: {shown}"


@pytest.mark.parametrize("call", CALLS, ids=[c.__name__.lstrip("_") for c in CALLS])
def test_positive_variance_passes(nile, call):
    call(nile, np.array([0.5, 1e-300]))


def test_concentrated_scale_has_no_variance_to_check(nile):
    value = velmora.sarimax_loglike(nile, ORDER, SEASONAL, np.array([0.5]), concentrate_scale=True)
    assert math.isfinite(value)


# ---- interval quantile ---------------------------------------------------------------


@pytest.mark.parametrize("alpha", [0.05, 1e-6, 1e-16, 1e-17, 1e-20, 1e-100, 1e-300])
def test_interval_is_finite_for_tiny_alpha(nile, alpha):
    """z = -Phi^-1(alpha/2): 1 - alpha/2 rounds to 1 below alpha ~ 1.1e-16, but
    alpha/2 does not. Acklam's approximation is within 1.15e-9 of the exact
    quantile (scipy's)."""
    y = nile
    fc = velmora.sarimax_forecast(y, ORDER, SEASONAL, GOOD, steps=4, alpha=alpha)
    z = scipy_stats.norm.isf(alpha / 2)
    sd = np.sqrt(fc["variance"])
    assert np.all(np.isfinite(fc["ci_lower"])) and np.all(np.isfinite(fc["ci_upper"]))
    np.testing.assert_allclose(np.subtract(fc["ci_upper"], fc["mean"]), z * sd, rtol=1.2e-9)
    np.testing.assert_allclose(np.subtract(fc["mean"], fc["ci_lower"]), z * sd, rtol=1.2e-9)
    rolled = velmora.sarimax_rolling_forecast(y, ORDER, SEASONAL, GOOD, 95, horizon=2, alpha=alpha)
    assert all(math.isfinite(v) for row in rolled["ci_upper"] + rolled["ci_lower"] for v in row)
    (item,) = velmora.sarimax_batch_forecast([y], ORDER, SEASONAL, [GOOD], steps=4, alpha=alpha)
    assert item == fc


def test_alpha_1e20_gives_about_nine_standard_deviations(nile):
    fc = velmora.sarimax_forecast(nile, ORDER, SEASONAL, GOOD, steps=1, alpha=1e-20)
    z = (fc["ci_upper"][0] - fc["mean"][0]) / math.sqrt(fc["variance"][0])
    assert z == pytest.approx(9.33604484923406, rel=1.2e-9)


def test_zero_variance_gives_a_zero_width_interval_for_tiny_alpha():
    # White noise with the scale concentrated out, on a series of zeros: the
    # estimated scale and with it every forecast variance is 0. An infinite
    # z would make the limits inf * 0 = NaN.
    y = np.zeros(10)
    fc = velmora.sarimax_forecast(y, (0, 0, 0), SEASONAL, np.array([]), steps=3, alpha=1e-20, concentrate_scale=True)
    assert fc == {"mean": [0.0] * 3, "variance": [0.0] * 3, "ci_lower": [0.0] * 3, "ci_upper": [0.0] * 3}
