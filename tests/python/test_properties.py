"""A seeded property sweep over random models, parameters and data.

Every call either returns finite numbers or raises ValueError with one of
the library's documented messages (never the internal fault, never a
message that is not in the list), and each batch function gives, item by
item, bit for bit what the single-series function gives.

The examples are derandomized and few, so the sweep is the same on every
run and stays fast.
"""

from __future__ import annotations

import math
import re
import struct
from dataclasses import dataclass

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import velmora

# Messages a call with well-formed arguments may end with; "{}" stands for a
# number. Orders, lengths and flags are random, so the model checks, the
# parameter length and the computation's own refusals can all be met.
DOCUMENTED = [
    "parameter length mismatch: expected {}, got {}",
    "seasonal order (P,D,Q) > 0 requires seasonal period s >= 2",
    "data error: Not enough observations: n={} <= burn={}",
    "data error: non-finite loglike",
    "data error: non-finite loglike/scale produced by Kalman filter",
    "data error: non-finite Kalman statistics encountered (possible NaN/Inf in inputs)",
    "data error: non-finite Kalman statistics encountered (finite inputs overflowed: the series, regressors "
    "or parameters are too large in magnitude for double precision)",
    "data error: variance sigma2 must be positive, got {}",
    "data error: exog column {} has {} rows, but simple_differencing requires dropping {} rows",
    "seasonal differencing D={} exceeds maximum {}",
    "state space construction failed: Seasonal differencing D={} requires seasonal period s >= 2, got s={}",
    "invalid input: endog is empty",
    "invalid input: rolling_forecast does not support simple_differencing yet",
    "invalid input: start must be in [1, n-1] = [1, {}], got {}",
    "invalid input: step must be >= 1",
    "invalid input: horizon must be >= 1",
    "invalid input: horizon {} exceeds series length {} for exog model",
    "invalid input: start {} exceeds max origin {} (exog models cap origins at n - horizon)",
]
DOCUMENTED_RE = [re.compile(re.escape(m).replace(r"\{\}", r"(?:-?[0-9.e+]+|inf|-inf|NaN)") + r"\Z") for m in DOCUMENTED]


def documented(message: str) -> bool:
    return any(pattern.match(message) for pattern in DOCUMENTED_RE)


def check_refusal(error: Exception) -> str:
    assert isinstance(error, ValueError), f"{type(error).__name__}: {error}"
    assert documented(str(error)), str(error)
    event(f"refused: {re.sub(r'[0-9.]+', '#', str(error))}")
    return str(error)


def bits(value):
    """Floats as their bit patterns, recursively, so that == compares bits."""
    if isinstance(value, float):
        return struct.pack("<d", value)
    if isinstance(value, dict):
        return {k: bits(v) for k, v in value.items()}
    if isinstance(value, list):
        return [bits(v) for v in value]
    return value


def all_finite(values) -> bool:
    return all(math.isfinite(v) for v in np.ravel(values))


@dataclass
class Model:
    order: tuple
    seasonal: tuple
    trend: str | None
    n_exog: int
    concentrate_scale: bool
    enforce_stationarity: bool
    enforce_invertibility: bool
    simple_differencing: bool

    def k_params(self) -> int:
        n_trend = {None: 0, "n": 0, "c": 1, "t": 1, "ct": 2}[self.trend]
        p, _, q = self.order
        P, _, Q, _ = self.seasonal
        return n_trend + self.n_exog + p + q + P + Q + (0 if self.concentrate_scale else 1)

    def flags(self) -> dict:
        return {
            "trend": self.trend,
            "concentrate_scale": self.concentrate_scale,
            "enforce_stationarity": self.enforce_stationarity,
            "enforce_invertibility": self.enforce_invertibility,
            "simple_differencing": self.simple_differencing,
        }


VALID_SEASONAL = st.tuples(st.integers(0, 1), st.integers(0, 1), st.integers(0, 1), st.sampled_from([2, 4, 7, 12]))
# A period too short for the seasonal orders, or D = 2.
ODD_SEASONAL = st.tuples(st.integers(0, 1), st.integers(0, 2), st.integers(0, 1), st.sampled_from([0, 1, 4]))


def model_strategy(simple_differencing=st.booleans()):
    return st.builds(
        Model,
        order=st.tuples(st.integers(0, 3), st.integers(0, 2), st.integers(0, 3)),
        seasonal=st.sampled_from(["none", "valid", "valid", "valid", "odd"]).flatmap(
            {"none": st.just((0, 0, 0, 0)), "valid": VALID_SEASONAL, "odd": ODD_SEASONAL}.get
        ),
        trend=st.sampled_from([None, "n", "c", "t", "ct"]),
        n_exog=st.integers(0, 2),
        concentrate_scale=st.booleans(),
        enforce_stationarity=st.booleans(),
        enforce_invertibility=st.booleans(),
        simple_differencing=simple_differencing,
    )


models = model_strategy()


@st.composite
def parameter_vectors(draw, model: Model):
    """Mostly of the right length (sometimes one off); coefficients may be
    far outside the stationary region; sigma2, when present, positive."""
    length = model.k_params() + draw(st.sampled_from([0] * 16 + [-1, 1]))
    values = draw(st.lists(st.floats(-1.5, 1.5), min_size=max(length, 0), max_size=max(length, 0)))
    params = np.array(values, dtype=np.float64)
    if length == model.k_params() and not model.concentrate_scale and length > 0:
        params[-1] = draw(st.floats(1e-3, 10.0))
    return params


@dataclass
class Data:
    y: np.ndarray
    exog: np.ndarray | None


def make_data(seed: int, n: int, n_exog: int, integrated: bool) -> Data:
    rng = np.random.default_rng(seed)
    e = rng.standard_normal(n)
    y = np.cumsum(e) if integrated else e
    exog = rng.standard_normal((n, n_exog)) if n_exog else None
    return Data(np.ascontiguousarray(y + 0.3 * np.arange(n) / max(n, 1)), exog)


# (seed, length, integrated): mostly long enough for the model, sometimes
# too short or empty.
data_args = st.tuples(
    st.integers(0, 2**32 - 1), st.one_of(st.integers(0, 8), st.integers(30, 90), st.integers(30, 90)), st.booleans()
)

SETTINGS = settings(
    max_examples=50,
    derandomize=True,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)


def loglike(y, model, params, exog):
    return velmora.sarimax_loglike(y, model.order, model.seasonal, params, exog=exog, **model.flags())


@SETTINGS
@given(model=models, data=data_args, draw=st.data())
def test_loglike_is_finite_or_a_documented_refusal(model, data, draw):
    d = make_data(data[0], data[1], model.n_exog, data[2])
    params = draw.draw(parameter_vectors(model))
    try:
        value = loglike(d.y, model, params, d.exog)
    except Exception as e:  # noqa: BLE001 - the refusal itself is checked
        check_refusal(e)
    else:
        event("finite")
        assert isinstance(value, float) and math.isfinite(value)


@SETTINGS
@given(
    model=models,
    data=data_args,
    steps=st.integers(0, 24),
    alpha=st.floats(1e-12, 1 - 1e-12),
    draw=st.data(),
)
def test_forecast_is_finite_or_a_documented_refusal(model, data, steps, alpha, draw):
    d = make_data(data[0], data[1], model.n_exog, data[2])
    params = draw.draw(parameter_vectors(model))
    future = np.random.default_rng(data[0] + 1).standard_normal((steps, model.n_exog)) if model.n_exog else None
    try:
        got = velmora.sarimax_forecast(
            d.y, model.order, model.seasonal, params, steps=steps, alpha=alpha, exog=d.exog, future_exog=future, **model.flags()
        )
    except Exception as e:  # noqa: BLE001
        check_refusal(e)
        return
    event("finite")
    assert list(got) == ["mean", "variance", "ci_lower", "ci_upper"]
    assert all(len(v) == steps for v in got.values())
    assert all_finite(list(got.values()))
    assert all(v >= 0 for v in got["variance"])
    assert all(lo <= m <= hi for lo, m, hi in zip(got["ci_lower"], got["mean"], got["ci_upper"]))


@SETTINGS
@given(model=model_strategy(simple_differencing=st.sampled_from([False] * 5 + [True])), data=data_args, draw=st.data())
def test_rolling_forecast_is_finite_or_a_documented_refusal(model, data, draw):
    d = make_data(data[0], data[1], model.n_exog, data[2])
    params = draw.draw(parameter_vectors(model))
    # Mostly inside the valid ranges, sometimes at or past their ends.
    n = len(d.y)
    start = draw.draw(st.sampled_from(["inside"] * 6 + ["0", "n-1", "n"]).map(
        lambda where: {"0": 0, "n-1": max(n - 1, 0), "n": n}.get(where) if where != "inside" else None
    ))
    if start is None:
        start = draw.draw(st.integers(1, max(n - 1, 1)))
    step = draw.draw(st.sampled_from([1, 1, 1, 2, 3, 7, 0]))
    horizon = draw.draw(st.sampled_from([1, 1, 2, 3, 5, 12, 0]))
    try:
        got = velmora.sarimax_rolling_forecast(
            d.y, model.order, model.seasonal, params, start=start, step=step, horizon=horizon, exog=d.exog, **model.flags()
        )
    except Exception as e:  # noqa: BLE001
        check_refusal(e)
        return
    event("finite")
    assert got["origins"] == list(range(start, got["origins"][-1] + 1, step))
    for key in ("mean", "variance", "ci_lower", "ci_upper"):
        assert len(got[key]) == len(got["origins"])
        assert all(len(row) == horizon for row in got[key])
        assert all_finite(got[key])


def outcome(call):
    """The result, or the refusal's type and message."""
    try:
        return call()
    except Exception as e:  # noqa: BLE001
        check_refusal(e)
        return (type(e), str(e))


@SETTINGS
@given(model=models, series=st.lists(data_args, min_size=0, max_size=4), draw=st.data())
def test_batch_loglike_matches_single_series_bit_for_bit(model, series, draw):
    datasets = [make_data(*s[:2], model.n_exog, s[2]) for s in series]
    params = draw.draw(parameter_vectors(model))
    exog_list = [d.exog for d in datasets] if model.n_exog else None
    batch = outcome(
        lambda: velmora.sarimax_batch_loglike(
            [d.y for d in datasets], model.order, model.seasonal, params, exog_list=exog_list, **model.flags()
        )
    )
    singles = [outcome(lambda d=d: loglike(d.y, model, params, d.exog)) for d in datasets]
    if isinstance(batch, tuple):
        # The model checks and the parameter length end the whole batch with
        # the refusal each single call gives.
        assert all(single == batch for single in singles)
        return
    assert len(batch) == len(datasets)
    for item, single in zip(batch, singles):
        if isinstance(single, tuple):
            assert item == {"error": single[1]}
        else:
            event("an item's value compared")
            assert bits(item) == bits({"loglike": single})


@SETTINGS
@given(
    model=models,
    series=st.lists(data_args, min_size=0, max_size=4),
    steps=st.integers(0, 12),
    alpha=st.floats(1e-6, 1 - 1e-6),
    draw=st.data(),
)
def test_batch_forecast_matches_single_series_bit_for_bit(model, series, steps, alpha, draw):
    datasets = [make_data(*s[:2], model.n_exog, s[2]) for s in series]
    # Each series its own parameters; one of them may have the wrong length.
    params_list = [draw.draw(parameter_vectors(model)) for _ in datasets]
    if model.n_exog:
        rng = np.random.default_rng(steps)
        futures = [rng.standard_normal((steps + i, model.n_exog)) for i in range(len(datasets))]
        lists = {"exog_list": [d.exog for d in datasets], "exog_forecast_list": futures}
    else:
        futures = [None] * len(datasets)
        lists = {}
    batch = outcome(
        lambda: velmora.sarimax_batch_forecast(
            [d.y for d in datasets], model.order, model.seasonal, params_list, steps=steps, alpha=alpha, **lists, **model.flags()
        )
    )
    singles = [
        outcome(
            lambda d=d, p=p, f=f: velmora.sarimax_forecast(
                d.y, model.order, model.seasonal, p, steps=steps, alpha=alpha, exog=d.exog, future_exog=f, **model.flags()
            )
        )
        for d, p, f in zip(datasets, params_list, futures)
    ]
    if isinstance(batch, tuple):
        assert all(single == batch for single in singles)
        return
    assert len(batch) == len(datasets)
    for item, single in zip(batch, singles):
        if isinstance(single, tuple):
            assert item == {"error": single[1]}
        else:
            event("an item's forecast compared")
            assert bits(item) == bits(single)


@pytest.mark.parametrize("text", ["n=3 <= burn=4", "n=x <= burn=4"])
def test_documented_patterns_match_numbers_only(text):
    # The sweep's message check is only as strong as its patterns.
    assert documented(f"data error: Not enough observations: {text}") == (text == "n=3 <= burn=4")
