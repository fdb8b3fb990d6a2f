"""Hostile and extreme inputs: each gives its exact error at once.

One table of calls, each written as Python source over the names that
SETUP defines. A call that could crash the process, allocate gigabytes or
work for minutes when its check is missing runs in a child interpreter whose
address space is capped a little above its size, so that a regression shows
up as a wrong exception (or a timeout) instead of taking the machine's
memory; the child then makes an ordinary call to show that the module
survived. The other calls run in this process.
"""

from __future__ import annotations

import json
import math
import re
import sys
import warnings
from typing import NamedTuple

import numpy as np
import pytest

import velmora  # noqa: F401  (imported by SETUP too; fails early here when missing)
from conftest import load_series, run_python

SETUP = """
import numpy as np
import velmora

y = np.random.default_rng(7).standard_normal(144)
X = np.random.default_rng(8).standard_normal((144, 2))


def noise(n):
    return np.random.default_rng(n).standard_normal(n)


def wide(rows, cols):
    # A read-only view of one value: any shape costs no memory.
    return np.broadcast_to(1.0, (rows, cols))


class ClaimsHuge:
    # A sequence claiming 2**62 items whose second item is a str.
    def __len__(self):
        return 2**62

    def __getitem__(self, i):
        return y if i == 0 else "x"


def simulated_ar1(n, phi, seed):
    e = np.random.default_rng(seed).standard_normal(n)
    out = np.zeros(n)
    for t in range(1, n):
        out[t] = phi * out[t - 1] + e[t]
    return out


ar1 = simulated_ar1(200, 0.44, 0)

AR1 = ((1, 0, 0), (0, 0, 0, 0), np.array([0.5, 1.0]))
AR1X = ((1, 0, 0), (0, 0, 0, 0), np.array([0.1, -0.2, 0.5, 1.0]))
WN = ((0, 0, 0), (0, 0, 0, 0), np.array([1.0]))
AIRLINE = ((0, 1, 1), (0, 1, 1, 12))
"""

MiB = 2**20


class Case(NamedTuple):
    call: str
    error: type
    message: str
    # Address-space headroom of the child process; None runs the call here.
    cap: int | None = None


ZERO_INSIDE = "their lag polynomial has a zero on or inside the unit circle, which"
NO_VARIATION = (
    "data error: the series has no variation left after differencing (d={d}, D={D}) and removing its mean, "
    "trend and regressors: the innovation variance would be zero"
)
OVERFLOWED = (
    "data error: non-finite Kalman statistics encountered (finite inputs overflowed: the series, regressors "
    "or parameters are too large in magnitude for double precision)"
)
POWER_OF_TEN = (
    "by a power of ten first (the ARMA coefficients stay as they are, the variance scales with the factor's square, "
    "the trend and regression coefficients with the factor)"
)
NOT_IDENTIFIED = "the coefficients of the column and of the trend are not identified; drop the column or the trend"
MAXITER_0_SEARCH = (
    "maxiter=0 would leave every candidate model at its start values, so the search would rank models that were "
    "never fitted; give maxiter >= 1, or None for the default"
)
ROLLING_ADVICE = "increase `step`, raise `start`, lower `horizon`, or split the series into chunks"
ITEM0_NOT_ARRAY = "item 0: expected a 1-dimensional numpy.ndarray of float64, got int"

CASES = {
    # ---- the rolling result is bounded before any work
    "rolling-200k-origins-x-10k-steps": Case(
        "velmora.sarimax_rolling_forecast(noise(200_000), *WN, start=1, horizon=10_000)",
        ValueError,
        "rolling forecast would return 199999 origins x 10000 steps x 4 = 7999960000 values, "
        f"more than the limit of 67108864; {ROLLING_ADVICE}",
        cap=1024 * MiB,
    ),
    "rolling-result-one-origin-over-the-limit": Case(
        # 16385 x 1024 x 4 = 2**26 + 4096 values.
        "velmora.sarimax_rolling_forecast(noise(16_386), *WN, start=1, horizon=1024)",
        ValueError,
        "rolling forecast would return 16385 origins x 1024 steps x 4 = 67112960 values, "
        f"more than the limit of 67108864; {ROLLING_ADVICE}",
        cap=256 * MiB,
    ),
    "rolling-snapshot-bound-comes-first": Case(
        # k_states = 3*333 + 1 = 1000: both bounds are exceeded.
        "velmora.sarimax_rolling_forecast(noise(2001), (0, 0, 0), (0, 0, 3, 333), "
        "np.array([0.1, 0.1, 0.1, 1.0]), start=1, horizon=10_000)",
        ValueError,
        "invalid input: rolling forecast would retain 2000 origin snapshots of 1000x1000 state "
        "covariances (~14.9 GiB > 2 GiB limit); increase `step`, raise `start`, or split the "
        "series into chunks",
        cap=1024 * MiB,
    ),
    "rolling-start-check-comes-first": Case(
        "velmora.sarimax_rolling_forecast(noise(200_000), *WN, start=0, horizon=10_000)",
        ValueError,
        "invalid input: start must be in [1, n-1] = [1, 199999], got 0",
    ),
    "rolling-parameter-length-comes-first": Case(
        "velmora.sarimax_rolling_forecast(noise(200_000), *WN[:2], np.ones(2), start=1, horizon=10_000)",
        ValueError,
        "parameter length mismatch: expected 1, got 2",
    ),
    "rolling-horizon-over-10000": Case(
        "velmora.sarimax_rolling_forecast(y, *AR1, start=1, horizon=20_000)",
        ValueError,
        "steps must be <= 10000, got 20000",
    ),
    # ---- regressors: the shape on the view, then the values, then the copy
    "exog-10-million-columns": Case(
        "velmora.sarimax_loglike(y, *AR1, exog=wide(144, 10**7))",
        ValueError,
        "n_exog=10000000 exceeds maximum 100",
        cap=1024 * MiB,
    ),
    "exog-wide-order-limit-still-first": Case(
        "velmora.sarimax_loglike(y, (21, 0, 0), (0, 0, 0, 0), np.ones(2), exog=wide(144, 10**7))",
        ValueError,
        "AR order p=21 exceeds maximum 20",
        cap=1024 * MiB,
    ),
    "exog-2^40-rows": Case(
        "velmora.sarimax_loglike(y, *AR1, exog=wide(2**40, 1))",
        ValueError,
        "exog has 1099511627776 rows but endog has 144 observations; they must match",
        cap=1024 * MiB,
    ),
    "forecast-exog-2^59-rows": Case(
        "velmora.sarimax_forecast(y, *AR1, exog=wide(2**59, 1))",
        ValueError,
        "exog has 576460752303423488 rows but endog has 144 observations; they must match",
        cap=1024 * MiB,
    ),
    "rolling-exog-10-million-columns": Case(
        "velmora.sarimax_rolling_forecast(y, *AR1, start=1, exog=wide(144, 10**7))",
        ValueError,
        "n_exog=10000000 exceeds maximum 100",
        cap=1024 * MiB,
    ),
    "batch-first-exog-10-million-columns": Case(
        "velmora.sarimax_batch_loglike([y, y], *AR1, exog_list=[wide(144, 10**7)] * 2)",
        ValueError,
        "n_exog=10000000 exceeds maximum 100",
        cap=1024 * MiB,
    ),
    "batch-second-exog-10-million-columns": Case(
        "velmora.sarimax_batch_loglike([y, y], *AR1X, exog_list=[X, wide(144, 10**7)])",
        ValueError,
        "exog at index 1 has 10000000 columns but expected 2 (from first series)",
        cap=1024 * MiB,
    ),
    "batch-second-exog-2^40-rows": Case(
        "velmora.sarimax_batch_loglike([y, y], *AR1X, exog_list=[X, wide(2**40, 2)])",
        ValueError,
        "exog_list[1] has 1099511627776 rows but series[1] has 144 observations; they must match",
        cap=1024 * MiB,
    ),
    "batch-forecast-exog-2^59-rows": Case(
        "velmora.sarimax_batch_forecast([y], *AR1[:2], [AR1[2]], exog_list=[wide(2**59, 1)])",
        ValueError,
        "exog_list[0] has 576460752303423488 rows but series[0] has 144 observations; they must match",
        cap=1024 * MiB,
    ),
    "future-exog-10-million-columns": Case(
        "velmora.sarimax_forecast(y, *AR1X, exog=X, future_exog=wide(10, 10**7))",
        ValueError,
        "future_exog column count (10000000) must match exog column count (2)",
        cap=1024 * MiB,
    ),
    "batch-future-exog-10-million-columns": Case(
        "velmora.sarimax_batch_forecast([y], *AR1X[:2], [AR1X[2]], exog_list=[X], "
        "exog_forecast_list=[wide(10, 10**7)])",
        ValueError,
        "exog_forecast at index 0 has 10000000 columns but expected 2",
        cap=1024 * MiB,
    ),
    # ---- list arguments: __len__ is not trusted for allocation
    "batch-series-list-range-2^62": Case(
        "velmora.sarimax_batch_loglike(range(2**62), *AR1)",
        TypeError,
        f"argument 'series_list': {ITEM0_NOT_ARRAY}",
        cap=256 * MiB,
    ),
    "batch-params-list-range-2^62": Case(
        "velmora.sarimax_batch_forecast([y], *AR1[:2], range(2**62))",
        TypeError,
        f"argument 'params_list': {ITEM0_NOT_ARRAY}",
        cap=256 * MiB,
    ),
    "batch-exog-list-range-2^62": Case(
        "velmora.sarimax_batch_loglike([y], *AR1, exog_list=range(2**62))",
        TypeError,
        "argument 'exog_list': item 0: expected a 2-dimensional numpy.ndarray of float64, got int",
        cap=256 * MiB,
    ),
    "batch-sequence-claiming-2^62-items": Case(
        "velmora.sarimax_batch_loglike(ClaimsHuge(), *AR1)",
        TypeError,
        "argument 'series_list': item 1: expected a 1-dimensional numpy.ndarray of float64, got str",
        cap=256 * MiB,
    ),
    "batch-series-list-str": Case(
        "velmora.sarimax_batch_loglike('abc', *AR1)",
        TypeError,
        "argument 'series_list': Can't extract `str` to `Vec`",
    ),
    # ---- an allocation that fails on the calling thread
    "rolling-allocation-fails": Case(
        # Allowed by the result bound (63996800 values); the four 128 MB
        # arrays do not fit in 64 MiB of headroom.
        "velmora.sarimax_rolling_forecast(noise(20_000), *WN, start=1, horizon=800)",
        MemoryError,
        "std::bad_alloc",
        cap=64 * MiB,
    ),
    # ---- caller text in messages keeps its full length
    "trend-with-nul": Case(
        "velmora.sarimax_loglike(y, *AR1, trend='c\\0')",
        ValueError,
        "unknown trend 'c\0', expected one of: 'n', 'c', 't', 'ct'",
    ),
    "batch-trend-with-nul": Case(
        "velmora.sarimax_batch_forecast([y], *AR1[:2], [AR1[2]], trend='c\\0t')",
        ValueError,
        "unknown trend 'c\0t', expected one of: 'n', 'c', 't', 'ct'",
    ),
    "trend-not-ascii": Case(
        "velmora.sarimax_forecast(y, *AR1, trend='\u00e7\u5e38')",
        ValueError,
        "unknown trend '\u00e7\u5e38', expected one of: 'n', 'c', 't', 'ct'",
    ),
    "keyword-with-nul": Case(
        "velmora.sarimax_loglike(y, *AR1, **{'trend\\0': 'c'})",
        TypeError,
        "sarimax_loglike() got an unexpected keyword argument 'trend\0'",
    ),
    # ---- counts at and past their limits
    "steps-2^64": Case(
        "velmora.sarimax_forecast(y, *AR1, steps=2**64)",
        OverflowError,
        "argument 'steps': int too big to convert",
    ),
    "steps-negative": Case(
        "velmora.sarimax_forecast(y, *AR1, steps=-1)",
        OverflowError,
        "argument 'steps': can't convert negative int to unsigned",
    ),
    "steps-one-million": Case(
        "velmora.sarimax_batch_forecast([y], *AR1[:2], [AR1[2]], steps=10**6)",
        ValueError,
        "steps must be <= 10000, got 1000000",
    ),
    # ---- a caller's start outside the region the transformation maps onto
    "start-params-ar-outside-stationary-region": Case(
        "velmora.sarimax_fit(y, (1, 1, 0), (0, 1, 1, 12), start_params=np.array([1.5, -0.5, 0.01]))",
        ValueError,
        f"invalid input: start_params: AR coefficients (ar.L1) are not stationary: {ZERO_INSIDE} "
        "enforce_stationarity rules out",
    ),
    "start-params-1e300": Case(
        "velmora.sarimax_fit(y, *AIRLINE, start_params=np.full(3, 1e300))",
        ValueError,
        f"invalid input: start_params: MA coefficients (ma.L1) are not invertible: {ZERO_INSIDE} "
        "enforce_invertibility rules out",
    ),
    "start-params-seasonal-ma-unit-root": Case(
        "velmora.sarimax_fit(y, *AIRLINE, start_params=np.array([-0.4, -1.0, 0.01]), method='nm')",
        ValueError,
        f"invalid input: start_params: seasonal MA coefficients (ma.S.L12) are not invertible: {ZERO_INSIDE} "
        "enforce_invertibility rules out",
    ),
    "start-params-ar2-unit-root": Case(
        "velmora.sarimax_fit(y, (2, 0, 0), (0, 0, 0, 0), start_params=np.array([1.5, -0.5, 1.0]), maxiter=0)",
        ValueError,
        f"invalid input: start_params: AR coefficients (ar.L1, ar.L2) are not stationary: {ZERO_INSIDE} "
        "enforce_stationarity rules out",
    ),
    "start-params-nan": Case(
        "velmora.sarimax_fit(y, *AR1[:2], start_params=np.array([np.nan, 1.0]))",
        ValueError,
        "invalid input: start_params: ar.L1 (index 0) must be finite, got NaN",
    ),
    "start-params-inf-regression-coefficient": Case(
        "velmora.sarimax_fit(y, *AR1X[:2], start_params=np.array([0.1, -np.inf, 0.5, 1.0]), exog=X)",
        ValueError,
        "invalid input: start_params: x2 (index 1) must be finite, got -inf",
    ),
    "start-params-inf-variance": Case(
        "velmora.sarimax_fit(y, *AIRLINE, start_params=np.array([-0.4, -0.5, np.inf]))",
        ValueError,
        "invalid input: start_params: sigma2 (index 2) must be finite, got inf",
    ),
    "start-params-zero-variance": Case(
        "velmora.sarimax_fit(y, *AIRLINE, start_params=np.array([-0.4, -0.5, 0.0]))",
        ValueError,
        "data error: variance sigma2 must be positive, got 0",
    ),
    # ---- a series without variation after differencing
    "fit-constant-series": Case(
        "velmora.sarimax_fit(np.full(60, 3.0), *AR1[:2])",
        ValueError,
        NO_VARIATION.format(d=0, D=0),
    ),
    "fit-line-d1-bfgs": Case(
        # Fitted with "bfgs" this returned a scale of exactly 0.
        "velmora.sarimax_fit(0.1 * np.arange(60.0), (0, 1, 1), (0, 0, 0, 0), method='bfgs')",
        ValueError,
        NO_VARIATION.format(d=1, D=0),
    ),
    "fit-exact-seasonal-pattern": Case(
        "velmora.sarimax_fit(np.tile(np.arange(12.0), 8), *AIRLINE)",
        ValueError,
        NO_VARIATION.format(d=1, D=1),
    ),
    "fit-zeros-white-noise": Case(
        "velmora.sarimax_fit(np.zeros(30), (0, 0, 0), (0, 0, 0, 0), concentrate_scale=True)",
        ValueError,
        NO_VARIATION.format(d=0, D=0),
    ),
    "fit-exact-regression": Case(
        "velmora.sarimax_fit(1.0 + 2.0 * X[:, 0] - X[:, 1], *AR1X[:2], exog=X)",
        ValueError,
        NO_VARIATION.format(d=0, D=0),
    ),
    "auto-fit-constant-series": Case(
        "velmora.sarimax_auto_fit(np.full(60, 3.0), season_length=12)",
        ValueError,
        NO_VARIATION.format(d=0, D=0),
    ),
    "auto-fit-line": Case(
        "velmora.sarimax_auto_fit(5.0 + 0.25 * np.arange(80.0))",
        ValueError,
        NO_VARIATION.format(d=1, D=0),
    ),
    # ---- limits that say what is supported
    "fit-seasonal-differencing-2": Case(
        "velmora.sarimax_fit(y, (0, 0, 1), (0, 2, 1, 12))",
        ValueError,
        "seasonal differencing D=2 exceeds maximum 1",
    ),
    "grid-seasonal-differencing-2": Case(
        "velmora.sarimax_grid_search(y, [(0, 0, 1), (0, 0, 1)], [(0, 1, 1, 12), (0, 2, 1, 12)])",
        ValueError,
        "seasonal differencing D=2 exceeds maximum 1",
    ),
    # ---- finite values too large for the filter's arithmetic
    "loglike-values-1e160": Case(
        "velmora.sarimax_loglike(1e160 * y, *AR1)",
        ValueError,
        OVERFLOWED,
    ),
    "loglike-values-1e300": Case(
        "velmora.sarimax_loglike(1e300 * y, *WN)",
        ValueError,
        OVERFLOWED,
    ),
    # ---- non-finite parameters: refused by name wherever parameters are given
    "loglike-nan-parameter": Case(
        "velmora.sarimax_loglike(y, *AR1[:2], np.array([np.nan, 1.0]))",
        ValueError,
        "invalid input: params: ar.L1 (index 0) must be finite, got NaN",
    ),
    "loglike-nan-ma-coefficient": Case(
        # Gave -1827.48 (statsmodels: nan).
        "velmora.sarimax_loglike(y, (0, 0, 2), (0, 0, 0, 0), np.array([np.nan, 0.1, 1.0]))",
        ValueError,
        "invalid input: params: ma.L1 (index 0) must be finite, got NaN",
    ),
    "loglike-nan-ma3-coefficient": Case(
        "velmora.sarimax_loglike(y, (0, 0, 3), (0, 0, 0, 0), np.array([0.1, 0.1, np.nan, 1.0]))",
        ValueError,
        "invalid input: params: ma.L3 (index 2) must be finite, got NaN",
    ),
    "loglike-nan-seasonal-ma": Case(
        "velmora.sarimax_loglike(y, (0, 0, 0), (0, 0, 2, 4), np.array([0.1, np.nan, 1.0]))",
        ValueError,
        "invalid input: params: ma.S.L8 (index 1) must be finite, got NaN",
    ),
    "loglike-inf-trend": Case(
        "velmora.sarimax_loglike(y, *AR1[:2], np.array([-np.inf, 0.5, 1.0]), trend='c')",
        ValueError,
        "invalid input: params: intercept (index 0) must be finite, got -inf",
    ),
    "batch-loglike-nan-ma-coefficient": Case(
        "velmora.sarimax_batch_loglike([y, y], (0, 0, 2), (0, 0, 0, 0), np.array([np.nan, 0.1, 1.0]))",
        ValueError,
        "invalid input: params: ma.L1 (index 0) must be finite, got NaN",
    ),
    "batch-loglike-length-still-first": Case(
        "velmora.sarimax_batch_loglike([y], (0, 0, 2), (0, 0, 0, 0), np.array([np.nan, 1.0]))",
        ValueError,
        "parameter length mismatch: expected 3, got 2",
    ),
    "forecast-nan-ma-coefficient": Case(
        # Gave the mean [0, 0] and the variance [nan, nan].
        "velmora.sarimax_forecast(y, (0, 0, 2), (0, 0, 0, 0), np.array([np.nan, 0.1, 1.0]), steps=2)",
        ValueError,
        "invalid input: params: ma.L1 (index 0) must be finite, got NaN",
    ),
    "forecast-inf-regression-coefficient": Case(
        "velmora.sarimax_forecast(y, *AR1X[:2], np.array([0.1, np.inf, 0.5, 1.0]), exog=X, future_exog=X[:2], "
        "steps=2)",
        ValueError,
        "invalid input: params: x2 (index 1) must be finite, got inf",
    ),
    "rolling-nan-ma-coefficient": Case(
        "velmora.sarimax_rolling_forecast(y, (0, 0, 2), (0, 0, 0, 0), np.array([np.nan, 0.1, 1.0]), start=100)",
        ValueError,
        "invalid input: params: ma.L1 (index 0) must be finite, got NaN",
    ),
    "residuals-nan-ma-coefficient": Case(
        "velmora.sarimax_residuals(y, (0, 0, 2), (0, 0, 0, 0), np.array([np.nan, 0.1, 1.0]))",
        ValueError,
        "invalid input: params: ma.L1 (index 0) must be finite, got NaN",
    ),
    "diagnostics-inf-variance": Case(
        "velmora.sarimax_diagnostics(y, *AR1[:2], np.array([0.5, np.inf]))",
        ValueError,
        "invalid input: params: sigma2 (index 1) must be finite, got inf",
    ),
    "inference-nan-seasonal-ma": Case(
        "velmora.sarimax_inference(y, *AIRLINE, np.array([-0.4, np.nan, 0.01]))",
        ValueError,
        "invalid input: params: ma.S.L12 (index 1) must be finite, got NaN",
    ),
    # ---- data too small or too large for double precision
    "fit-ar1-at-1e-300": Case(
        # Was "converged" with ar.L1 = -0.0 and sigma2 1.9e-22.
        "velmora.sarimax_fit(1e-300 * ar1, (1, 0, 0), (0, 0, 0, 0))",
        ValueError,
        "data error: the series is too small in magnitude for double precision: its standard deviation is "
        "1.107e-300, below 1e-150, so the innovation variance (of the order of its square) cannot be "
        f"represented; multiply y {POWER_OF_TEN}",
    ),
    "fit-airline-at-1e-300-exact": Case(
        "velmora.sarimax_fit(1e-300 * y, *AIRLINE, diffuse='exact')",
        ValueError,
        "data error: the series is too small in magnitude for double precision: the standard deviation of its "
        "differences (d=1, D=1) is 1.857e-300, below 1e-150, so the innovation variance (of the order of "
        f"its square) cannot be represented; multiply y {POWER_OF_TEN}",
    ),
    "fit-airline-at-1e300": Case(
        "velmora.sarimax_fit(1e300 * y, *AIRLINE)",
        ValueError,
        "data error: the series is too large in magnitude for double precision: the standard deviation of its "
        "differences (d=1, D=1) is 1.857e+300, above 1e150, so the innovation variance (of the order of "
        f"its square) would overflow; divide y {POWER_OF_TEN}",
    ),
    "auto-fit-at-1e-300": Case(
        "velmora.sarimax_auto_fit(1e-300 * ar1, d=0)",
        ValueError,
        "data error: the series is too small in magnitude for double precision: its standard deviation is "
        "1.107e-300, below 1e-150, so the innovation variance (of the order of its square) cannot be "
        f"represented; multiply y {POWER_OF_TEN}",
    ),
    # ---- regressors the trend already spans
    "fit-constant-regressor-with-intercept": Case(
        "velmora.sarimax_fit(y, *AR1[:2], exog=np.ones((144, 1)), trend='c')",
        ValueError,
        "invalid input: exog column 0 (x1) is constant, which makes it collinear with the trend (trend='c'): "
        f"{NOT_IDENTIFIED}",
    ),
    "fit-constant-regressor-with-ct": Case(
        "velmora.sarimax_fit(y, *AR1[:2], exog=np.column_stack([X[:, 0], np.full(144, 2.0)]), trend='ct')",
        ValueError,
        "invalid input: exog column 1 (x2) is constant, which makes it collinear with the trend (trend='ct'): "
        f"{NOT_IDENTIFIED}",
    ),
    "fit-time-regressor-with-ct": Case(
        "velmora.sarimax_fit(y, *AR1[:2], exog=(3.0 + 0.5 * np.arange(144.0))[:, None], trend='ct')",
        ValueError,
        "invalid input: exog column 0 (x1) is a linear function of time, which makes it collinear with the trend "
        f"(trend='ct'): {NOT_IDENTIFIED}",
    ),
    "fit-time-regressor-with-drift": Case(
        # With d = 1 the trend's constant is a drift: a regressor that grows
        # linearly differences to a constant beside it.
        "velmora.sarimax_fit(y.cumsum(), (1, 1, 0), (0, 0, 0, 0), exog=np.arange(144.0)[:, None], trend='c')",
        ValueError,
        "invalid input: exog column 0 (x1) is constant after differencing (d=1, D=0), which makes it collinear "
        f"with the trend (trend='c'): {NOT_IDENTIFIED}",
    ),
    # ---- an iteration budget the search cannot use, refused before any work
    "auto-fit-maxiter-0": Case(
        "velmora.sarimax_auto_fit(y, season_length=12, maxiter=0)",
        ValueError,
        f"sarimax_auto_fit: {MAXITER_0_SEARCH}",
    ),
    "batch-auto-fit-maxiter-0": Case(
        "velmora.sarimax_batch_auto_fit([y, y], maxiter=0)",
        ValueError,
        f"sarimax_batch_auto_fit: {MAXITER_0_SEARCH}",
    ),
    "order-2^64-1": Case(
        "velmora.sarimax_loglike(y, (2**64 - 1, 0, 0), (0, 0, 0, 0), np.ones(2))",
        ValueError,
        "AR order p=18446744073709551615 exceeds maximum 20",
    ),
}

CHILD = """
import json
import resource
import time

{setup}

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + {cap}, hard))
start = time.perf_counter()
try:
    {call}
    outcome = ["returned", ""]
except BaseException as e:
    outcome = [type(e).__name__, str(e)]
seconds = time.perf_counter() - start
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
# The module survived: an ordinary call still works.
alive = bool(np.isfinite(velmora.sarimax_loglike(y, *AR1)))
print(json.dumps(outcome + [seconds, alive]))
"""


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_bad_input(case: Case):
    if case.cap is None:
        names: dict = {}
        exec(SETUP, names)
        with pytest.raises(case.error) as info:
            eval(case.call, names)
        assert type(info.value) is case.error
        assert str(info.value) == case.message
        return
    if not sys.platform.startswith("linux"):
        pytest.skip("the child caps its address space through /proc")
    out = run_python(CHILD.format(setup=SETUP, cap=case.cap, call=case.call), timeout=120)
    error, message, seconds, alive = json.loads(out.splitlines()[-1])
    assert (error, message) == (case.error.__name__, case.message)
    # At once: every check here is made before any work on the data.
    assert seconds < 5.0
    assert alive


# ---- the model layer and the panels: refusals in their own arguments' names ---------------
#
# The same kind of table over velmora.SARIMAX, its results, velmora.load and
# velmora.panel, whose names MODEL_SETUP defines once for the module (it fits
# and saves two small models). In load's messages, <path> stands for the file
# that `edited` writes and <version> for velmora.version().

MODEL_SETUP = """
import json
import numpy as np
import pandas as pd
import velmora
from velmora import panel

rng = np.random.default_rng(11)
days = pd.date_range("2000-01-01", periods=60, freq="D")
s = pd.Series(rng.standard_normal(60).cumsum(), index=days, name="sales")
x = pd.DataFrame({"promo": rng.standard_normal(60)}, index=days)
res = velmora.SARIMAX(s, (1, 1, 1)).fit()
res_x = velmora.SARIMAX(s, (1, 0, 0), exog=x).fit()
long = pd.DataFrame({"unique_id": "a", "ds": np.arange(60), "y": s.to_numpy()})
fitted = panel.fit_panel(long, (1, 0, 0))

res.save(PATH)
DOC = json.loads(open(PATH).read())
velmora.SARIMAX(s.to_numpy(), (1, 1, 1)).fit().save(PATH)
PLAIN = json.loads(open(PATH).read())


def edited(doc, changes):
    # Loads doc with each dotted path of `changes` set to its value.
    doc = json.loads(json.dumps(doc))
    for where, value in changes.items():
        *parents, last = where.split(".")
        node = doc
        for key in parents:
            node = node[key]
        node[last] = value
    with open(PATH, "w") as f:
        json.dump(doc, f)
    return velmora.load(PATH)


def load_text(text):
    with open(PATH, "w") as f:
        f.write(text)
    return velmora.load(PATH)
"""

DATES_NOT_DATA = "dates and durations are not data (dates belong in the index, as in pd.Series(values, index=dates))"
NOT_SAVED = "<path> is not a valid file of saved velmora results: "
ORDER = "order (p, d, q) must hold "

MODEL_CASES = {
    # ---- what is no series of numbers is refused, never converted
    "dates-as-data": Case(
        "velmora.SARIMAX(pd.Series(pd.date_range('2000-01-01', periods=40, unit='ns')), (1, 0, 0))",
        TypeError,
        f"y must hold real numbers, got dtype datetime64[ns]: {DATES_NOT_DATA}",
    ),
    "durations-as-data": Case(
        "velmora.SARIMAX(pd.Series(pd.to_timedelta(np.arange(40), unit='D')).astype('timedelta64[ns]'), (1, 0, 0))",
        TypeError,
        f"y must hold real numbers, got dtype timedelta64[ns]: {DATES_NOT_DATA}",
    ),
    "numeric-text-object-series": Case(
        "velmora.SARIMAX(pd.Series(['1.5', '2.5', '0.5'] * 10, dtype=object), (1, 0, 0))",
        TypeError,
        "y must hold real numbers, got str '1.5' at position 0",
    ),
    "numeric-text-string-series": Case(
        "velmora.SARIMAX(pd.Series(['1.5', '2.5', '0.5'] * 10, dtype='string'), (1, 0, 0))",
        TypeError,
        "y must hold real numbers, got dtype string: text is not parsed (convert it first, e.g. with pd.to_numeric)",
    ),
    "object-array-holding-text": Case(
        "velmora.SARIMAX(np.array([1.5, '1.5'] * 15, dtype=object), (1, 0, 0))",
        TypeError,
        "y must hold real numbers, got str '1.5' at position 1",
    ),
    "complex-series": Case(
        "velmora.SARIMAX(pd.Series(s.to_numpy() + 1j), (1, 0, 0))",
        TypeError,
        "y must hold real numbers, got dtype complex128: complex values are not a real series "
        "(take .real if that is what is meant)",
    ),
    "dates-as-regressor": Case(
        "velmora.SARIMAX(s, (1, 0, 0), exog=pd.Series(days.as_unit('ns'), index=days))",
        TypeError,
        f"exog must hold real numbers, got dtype datetime64[ns]: {DATES_NOT_DATA}",
    ),
    "start-params-text-by-name": Case(
        "velmora.SARIMAX(s, (1, 1, 1)).fit(start_params={'ar.L1': 0.5, 'ma.L1': 0.1, 'sigma2': '1.0'})",
        TypeError,
        "start_params must hold real numbers, got dtype <U32: text is not parsed (convert it first, e.g. with "
        "pd.to_numeric)",
    ),
    # ---- orders: each item an integer, none truncated or wrapped
    "fractional-order": Case("velmora.SARIMAX(s, (1.9, 1, 0))", ValueError, ORDER + "whole numbers, got p = 1.9"),
    "negative-order": Case("velmora.SARIMAX(s, (-1, 0, 0))", ValueError, ORDER + "non-negative integers, got p = -1"),
    "negative-season": Case(
        "velmora.SARIMAX(s, (1, 0, 0), (0, 0, 1, -12))",
        ValueError,
        "seasonal_order (P, D, Q, s) must hold non-negative integers, got s = -12",
    ),
    "boolean-order": Case("velmora.SARIMAX(s, (1, True, 0))", TypeError, ORDER + "integers, got d = True (bool)"),
    "order-as-text": Case("velmora.SARIMAX(s, '110')", TypeError, "order must be a tuple of 3 integers, got str"),
    # ---- non-finite parameters, the data too small, regressors the trend spans
    "filter-nan-parameter": Case(
        "velmora.SARIMAX(s, (1, 1, 1)).filter([np.nan, 0.1, 1.0])",
        ValueError,
        "invalid input: params: ar.L1 (index 0) must be finite, got NaN",
    ),
    "loglike-inf-parameter-by-name": Case(
        "velmora.SARIMAX(s, (1, 1, 1)).loglike({'ar.L1': 0.5, 'ma.L1': np.inf, 'sigma2': 1.0})",
        ValueError,
        "invalid input: params: ma.L1 (index 1) must be finite, got inf",
    ),
    "fit-data-at-1e-300": Case(
        "velmora.SARIMAX(s * 1e-300, (1, 1, 1)).fit()",
        ValueError,
        "data error: the series is too small in magnitude for double precision: the standard deviation of its "
        "differences (d=1, D=0) is 8.883e-301, below 1e-150, so the innovation variance (of the order of "
        "its square) cannot be represented; multiply y by a power of ten first (the ARMA coefficients stay as they "
        "are, the variance scales with the factor's square, the trend and regression coefficients with the factor)",
    ),
    "fit-constant-regressor-with-intercept": Case(
        "velmora.SARIMAX(s, (1, 0, 0), trend='c', exog=x.assign(const=1.0)).fit()",
        ValueError,
        "invalid input: exog column 1 (x2) is constant, which makes it collinear with the trend (trend='c'): the "
        "coefficients of the column and of the trend are not identified; drop the column or the trend",
    ),
    # ---- an iteration budget the search cannot use
    "auto-arima-maxiter-0": Case(
        "velmora.auto_arima(s, maxiter=0)",
        ValueError,
        "auto_arima: maxiter=0 would leave every candidate model at its start values, so the search would rank "
        "models that were never fitted; give maxiter >= 1, or None for the default",
    ),
    "fit-maxiter-negative": Case("velmora.SARIMAX(s, (1, 0, 0)).fit(maxiter=-1)", ValueError,
                                 "maxiter must be >= 0, got -1"),
    # ---- the traps of a first trial
    "dates-out-of-order": Case(
        "velmora.SARIMAX(s.iloc[[0, 1, 3, 2] + list(range(4, 60))], (1, 0, 0))",
        ValueError,
        "the dates of y are not in time order (2000-01-03 comes after 2000-01-04); sort the series first: "
        "y = y.sort_index()",
    ),
    "dates-repeated": Case(
        "velmora.SARIMAX(pd.concat([s.iloc[:5], s.iloc[4:]]), (1, 0, 0))",
        ValueError,
        "the dates of y repeat 2000-01-05 (1 repeated date); a series has one value per date: combine them "
        "first, e.g. y = y.groupby(level=0).mean()",
    ),
    "regressors-not-aligned": Case(
        "velmora.SARIMAX(s, (1, 0, 0), exog=x.shift(1, freq='D'))",
        ValueError,
        "the indices of y and exog are not aligned: exog's index must equal y's (exog.reindex(y.index) aligns "
        "it, or pass arrays to pair rows by position)",
    ),
    "future-regressors-15-rows-for-12-steps": Case(
        "res_x.forecast(12, exog=np.ones((15, 1)))",
        ValueError,
        "exog has 15 rows for 12 steps: give one row per forecast step",
    ),
    "future-regressors-missing": Case(
        "res_x.forecast(12)",
        ValueError,
        "exog is required: the model has regressors ['promo'], so forecasts need their future values, one row "
        "per step",
    ),
    "future-regressors-too-many-columns": Case(
        "res_x.forecast(2, exog=np.ones((2, 2)))",
        ValueError,
        "exog has 2 columns, but the model has 1 regressor ['promo']",
    ),
    "future-regressors-nan": Case(
        "res_x.forecast(2, exog=np.array([[1.0], [np.nan]]))",
        ValueError,
        "exog has a missing or infinite value (nan) in row 1, column 'promo'",
    ),
    "future-regressors-without-regressors": Case(
        "res.forecast(2, exog=np.ones((2, 1)))", ValueError, "exog given, but the model has no regressors"
    ),
    # ---- one reading of interval levels, checked before any work
    "level-fraction-beside-percent": Case(
        "res.forecast(3, level=[0.8, 95])",
        ValueError,
        "level=[0.8, 95] mixes fractions and percentages (0.8 would be a 0.8 % interval); give every level in "
        "percent, as in level=[80, 95]",
    ),
    "level-150": Case("res.forecast(3, level=[150])", ValueError,
                      "level must be in (0, 100) percent, as in level=[80, 95]; got 150"),
    "level-text": Case("res.rolling_forecast(50, level='95')", TypeError,
                       "level must be a number or a list of numbers (percent), got str"),
    "panel-long-level-150": Case(
        "panel.forecast_panel(long, fitted, steps=2, level=[150])",
        ValueError,
        "level must be in (0, 100) percent, as in level=[80, 95]; got 150",
    ),
    "panel-level-mix-before-any-work": Case(
        # The fitted frame is no frame at all: the level is refused first.
        "panel.forecast_panel(long, None, steps=2, layout='statsforecast', level=[0.8, 95])",
        ValueError,
        "level=[0.8, 95] mixes fractions and percentages (0.8 would be a 0.8 % interval); give every level in "
        "percent, as in level=[80, 95]",
    ),
    "panel-alpha-and-level": Case(
        "panel.forecast_panel(long, fitted, steps=2, alpha=0.1, level=[80])",
        TypeError,
        "forecast_panel: give alpha or level, not both (alpha=0.05 is level=95)",
    ),
    "summary-alpha-text": Case("res.summary(alpha='0.05')", TypeError,
                               "alpha must be a number in (0, 1), got '0.05' (str)"),
    "conf-int-alpha-5": Case("res.conf_int(alpha=5)", ValueError, "alpha must be in (0, 1), got 5"),
    # ---- saved models: the whole file is checked, one ValueError names the fault
    "load-flag-as-text": Case(
        "edited(DOC, {'model.flags.concentrate_scale': 'false'})",
        ValueError,
        NOT_SAVED + "model.flags.concentrate_scale must be true or false, got the text 'false'",
    ),
    "load-endog-shortened-with-dates": Case(
        "edited(DOC, {'model.endog': DOC['model']['endog'][:-10]})",
        ValueError,
        NOT_SAVED + "model.index.values has 60 items, expected 50",
    ),
    "load-endog-shortened": Case(
        "edited(PLAIN, {'model.endog': PLAIN['model']['endog'][:-10]})",
        ValueError,
        NOT_SAVED + "fit.n_obs is 60, but the saved series gives 50 (50 values)",
    ),
    "load-params-text": Case(
        "edited(DOC, {'fit.params': ['0.5', 0.1, 1.0]})",
        ValueError,
        NOT_SAVED + "fit.params[0] must be a number, got the text '0.5'",
    ),
    "load-params-too-few": Case(
        "edited(DOC, {'fit.params': [0.5, 1.0]})",
        ValueError,
        NOT_SAVED + "fit.params has 2 items, expected 3",
    ),
    "load-params-nan": Case(
        "edited(DOC, {'fit.params': ['nan', 0.1, 1.0]})",
        ValueError,
        NOT_SAVED + "fit.params[0] (ar.L1) must be finite, got nan",
    ),
    "load-order-against-params": Case(
        "edited(DOC, {'model.order': [2, 1, 1]})",
        ValueError,
        NOT_SAVED + "param_names ['ar.L1', 'ma.L1', 'sigma2'] are not those of the saved model "
        "['ar.L1', 'ar.L2', 'ma.L1', 'sigma2']",
    ),
    "load-order-fractional": Case(
        "edited(DOC, {'model.order': [1, 1.5, 1]})",
        ValueError,
        NOT_SAVED + "model.order[1] must be an integer, got a number",
    ),
    "load-order-past-the-library-limit": Case(
        "edited(DOC, {'model.order': [21, 1, 1], 'fit.params': [0.0] * 22 + [1.0], "
        "'param_names': ['ar.L%d' % i for i in range(1, 22)] + ['ma.L1', 'sigma2']})",
        ValueError,
        NOT_SAVED + "this velmora (<version>) refuses the saved model: AR order p=21 exceeds maximum 20",
    ),
    "load-format-version-text": Case(
        "edited(DOC, {'format_version': '2'})",
        ValueError,
        NOT_SAVED + "format_version must be a positive integer, got the text '2'; this velmora (<version>) reads "
        "format_version 1",
    ),
    "load-format-version-newer": Case(
        "edited(DOC, {'format_version': 2, 'library_version': '9.0.0'})",
        ValueError,
        NOT_SAVED + "it was written by a newer velmora (9.0.0) in format_version 2, which this one (<version>) "
        "cannot read",
    ),
    "load-diffuse-unknown": Case(
        "edited(DOC, {'model.flags.diffuse': 'exakt'})",
        ValueError,
        NOT_SAVED + "model.flags.diffuse must be one of 'approximate' or 'exact', got the text 'exakt'",
    ),
    "load-unknown-flag": Case(
        "edited(DOC, {'model.flags.enforce_everything': True})",
        ValueError,
        NOT_SAVED + "model.flags.enforce_everything is not a flag of this velmora (<version>)",
    ),
    "load-trend-unknown": Case(
        "edited(DOC, {'model.trend': 'quadratic'})",
        ValueError,
        NOT_SAVED + "model.trend must be null, 'n', 'c', 't' or 'ct', got the text 'quadratic'",
    ),
    "load-dates-reversed": Case(
        "edited(DOC, {'model.index.values': DOC['model']['index']['values'][::-1], 'model.index.freq': None})",
        ValueError,
        NOT_SAVED + "model.index cannot be rebuilt: the dates of y are not in time order (2000-02-28 comes after "
        "2000-02-29); sort the series first: y = y.sort_index()",
    ),
    "load-not-json": Case(
        "load_text('{\"format\": \"velmora.SARIMAXResults\", ')",
        ValueError,
        "<path> is not a file of saved velmora results: Expecting property name enclosed in double quotes: "
        "line 1 column 38 (char 37)",
    ),
}


@pytest.fixture(scope="module")
def model_names(tmp_path_factory):
    names: dict = {"PATH": str(tmp_path_factory.mktemp("saved") / "model.json")}
    exec(MODEL_SETUP, names)
    return names


@pytest.mark.parametrize("case", MODEL_CASES.values(), ids=MODEL_CASES.keys())
def test_model_layer_bad_input(case: Case, model_names):
    expected = case.message.replace("<path>", model_names["PATH"]).replace("<version>", velmora.version())
    with pytest.raises(case.error) as info:
        eval(case.call, model_names)
    assert type(info.value) is case.error
    assert str(info.value) == expected


# ---- the same refusals, item by item in the batch functions -------------------------

NO_VARIATION_D0 = NO_VARIATION.format(d=0, D=0)


def test_batch_fit_reports_a_series_without_variation_in_its_item(air):
    results = velmora.sarimax_batch_fit([air, np.full(60, 2.5), np.zeros(40)], (0, 1, 1), (0, 0, 0, 0))
    assert results[0]["converged"] and results[0]["scale"] > 1e-4
    assert results[1] == {"error": NO_VARIATION.format(d=1, D=0), "converged": False}
    assert results[2] == {"error": NO_VARIATION.format(d=1, D=0), "converged": False}


def test_grid_search_reports_a_series_without_variation_in_every_item():
    line = 3.0 + 0.5 * np.arange(50.0)
    results = velmora.sarimax_grid_search(line, [(1, 0, 0), (0, 1, 1), (0, 2, 0)], [(0, 0, 0, 0)] * 3, trend="c")
    # d = 0: a line with only a constant removed still varies; d = 1 and 2
    # leave a constant and then zeros.
    assert results[0]["converged"] and results[0]["order"] == (1, 0, 0)
    assert results[1] == {
        "order": (0, 1, 1),
        "seasonal_order": (0, 0, 0, 0),
        "error": NO_VARIATION.format(d=1, D=0),
        "converged": False,
    }
    assert results[2]["error"] == NO_VARIATION.format(d=2, D=0)


def test_batch_auto_fit_reports_a_series_without_variation_in_its_item(nile):
    results = velmora.sarimax_batch_auto_fit([nile, np.full(50, 7.0)])
    assert "error" not in results[0]
    assert results[1] == {"error": NO_VARIATION_D0, "converged": False}


def test_batch_forecast_reports_non_finite_parameters_in_their_item():
    ok = np.array([0.3, 0.1, 1.0])
    results = velmora.sarimax_batch_forecast([np.ones(30).cumsum() % 7, np.arange(30.0) % 5], (0, 0, 2),
                                             (0, 0, 0, 0), [ok, np.array([0.3, np.nan, 1.0])], steps=2)
    assert np.isfinite(results[0]["mean"]).all() and np.isfinite(results[0]["variance"]).all()
    assert results[1] == {"error": "invalid input: params_list[1]: ma.L2 (index 1) must be finite, got NaN"}


def test_batch_fit_and_grid_report_a_regressor_the_trend_spans_in_their_items(air):
    const = np.ones((air.size, 1))
    message = ("invalid input: exog column 0 (x1) is constant, which makes it collinear with the trend (trend='c'): "
               "the coefficients of the column and of the trend are not identified; drop the column or the trend")
    # Without the trend the same column is the model's constant and fits.
    fits = velmora.sarimax_batch_fit([air, air], (1, 0, 0), (0, 0, 0, 0), exog_list=[const, const], trend="c")
    assert fits == [{"error": message, "converged": False}] * 2
    assert velmora.sarimax_fit(air, (1, 0, 0), (0, 0, 0, 0), exog=const)["converged"]
    with pytest.warns(UserWarning, match="^exog is rank-deficient after differencing"):
        grid = velmora.sarimax_grid_search(air, [(1, 0, 0), (0, 1, 1)], [(0, 0, 0, 0)] * 2, exog=const, trend="c")
    assert grid[0]["error"] == message
    # With d = 1 a constant column vanishes: not the trend's, but unidentified (warned).
    assert "error" not in grid[1]
    assert grid[1]["warnings"] == [VANISHED_D1]


# ---- fits that must say what they did not do: the dictionary's warnings, each issued once --------

VANISHED_D1 = (
    "exog is rank-deficient after differencing (d=1, D=0): x1 (exog column 0) is zero after differencing (d=1, D=0). "
    "The coefficients of these columns are not identified and their standard errors are not defined; drop the "
    "dependent columns"
)
MAXITER_0_FIT = (
    "maxiter=0: nothing was fitted; no optimizer iteration ran and the parameters are the start values, not "
    "estimates (sarimax_loglike evaluates given parameters)"
)

TOO_WIDE = (
    "the approximate diffuse start of the differencing states (mean 0, variance 1e6) is too wide for data at this "
    "scale (the spread of the differences is below 1e-3): the first updates lose the data's digits in rounding, so "
    "the estimates are unreliable; diffuse=\"exact\" gives estimates that do not depend on the units of y"
)

WARNED = {
    "approximate-start-too-wide": (
        # ar.L1 0.005 from the estimate at unit scale, and "converged" without a word.
        "velmora.sarimax_fit(1e-6 * ar1.cumsum(), (1, 1, 1), (0, 0, 0, 0))",
        [TOO_WIDE],
    ),
    "fit-maxiter-0": (
        "velmora.sarimax_fit(y, *AIRLINE, maxiter=0)",
        [MAXITER_0_FIT],
    ),
    "fit-maxiter-0-given-start": (
        "velmora.sarimax_fit(y, *AR1[:2], start_params=np.array([0.2, 1.0]), method='nm', maxiter=0)",
        [MAXITER_0_FIT],
    ),
    "collinear-regressors": (
        # NaN standard errors and no word before.
        "velmora.sarimax_fit(y, *AR1[:2], exog=np.column_stack([X, X[:, 0] - 2.0 * X[:, 1]]))",
        ["exog is rank-deficient: x3 (exog column 2) is a linear combination of x1 and x2. The coefficients of these "
         "columns are not identified and their standard errors are not defined; drop the dependent columns"],
    ),
    "regressors-summing-to-the-intercept": (
        "velmora.sarimax_fit(y, *AR1[:2], exog=np.column_stack([X[:, 0], 1.0 - X[:, 0]]), trend='c')",
        ["exog is rank-deficient: x2 (exog column 1) is a linear combination of the trend's constant and x1. The "
         "coefficients of these columns are not identified and their standard errors are not defined; drop the "
         "dependent columns"],
    ),
    "constant-regressor-vanishes-with-d1": (
        "velmora.sarimax_fit(y, (0, 1, 1), (0, 0, 0, 0), exog=np.column_stack([np.full(144, 3.0)]), diffuse='exact')",
        [VANISHED_D1],
    ),
    "seasonal-dummies-vanish-with-D1": (
        "velmora.sarimax_fit(y, *AIRLINE, exog=np.column_stack([X[:, 0], (np.arange(144) % 12 == 0) * 1.0]))",
        ["exog is rank-deficient after differencing (d=1, D=1): x2 (exog column 1) is zero after differencing (d=1, "
         "D=1). The coefficients of these columns are not identified and their standard errors are not defined; "
         "drop the dependent columns"],
    ),
}


@pytest.mark.parametrize("call, texts", WARNED.values(), ids=WARNED.keys())
def test_fit_warns(call, texts):
    names: dict = {}
    exec(SETUP, names)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fit = eval(call, names)
    assert fit["warnings"] == texts
    assert [str(w.message) for w in caught] == texts


def test_full_rank_regressors_and_runs_that_iterate_are_not_warned(air):
    x = np.column_stack([np.sin(np.arange(144.0)), np.arange(144.0) % 3])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert velmora.sarimax_fit(air, (1, 1, 0), (0, 0, 0, 0), exog=x, trend="c")["warnings"] == []
        assert velmora.sarimax_fit(air, (1, 0, 0), (0, 0, 0, 0), exog=x[:, :1] + 5.0, trend="t")["warnings"] == []
        # Nothing to estimate, or an estimate that needs no iteration: maxiter=0 is no fault there.
        assert velmora.sarimax_fit(air, (0, 0, 0), (0, 0, 0, 0), concentrate_scale=True, maxiter=0)["converged"]
        long_ar3 = np.random.default_rng(5).standard_normal(10_000)
        for t in range(3, long_ar3.size):
            long_ar3[t] += 0.5 * long_ar3[t - 1] - 0.2 * long_ar3[t - 2] + 0.1 * long_ar3[t - 3]
        direct = velmora.sarimax_fit(long_ar3, (3, 0, 0), (0, 0, 0, 0), concentrate_scale=True, maxiter=0)
        assert (direct["method"], direct["converged"]) == ("burg-direct", True)
    # A budget of one iteration runs and is judged by the stationarity check, not called unfitted.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fit = velmora.sarimax_fit(air, (1, 0, 0), (0, 0, 0, 0), maxiter=1)
    assert fit["n_iter"] >= 1 and not any("maxiter=0" in str(w.message) for w in caught)


def test_model_layer_says_maxiter_0_once_in_its_own_words(air):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = velmora.SARIMAX(air, (0, 1, 1), (0, 1, 1, 12)).fit(maxiter=0)
    model_text = MAXITER_0_FIT.replace("sarimax_loglike evaluates", "SARIMAX.filter(params) evaluates")
    assert [str(w.message) for w in caught] == [model_text] and res.warnings == [model_text]


# ---- faults with an oracle: the value an independent fit or definition gives ------------------

def _statsmodels_fit(y, order, **kwargs):
    sarimax = pytest.importorskip("statsmodels.tsa.statespace.sarimax")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return sarimax.SARIMAX(y, order=order, **kwargs).fit(disp=False, maxiter=1000)


@pytest.mark.parametrize("series, demeaned, start", [
    ("LakeHuron", True, -103.048),
    ("Nile", True, -636.707),
    # The levels without a mean: the start is far off (it was returned as converged).
    ("LakeHuron", False, -762.465),
])
def test_pure_autoregression_shortcut_reaches_the_maximum(series, demeaned, start):
    """burg-direct returned the conditional least-squares start as converged:
    LakeHuron (6,0,0) at -103.048 where statsmodels reaches -102.800, Nile
    0.151 below. It now stands only where it passes the stationarity check."""
    y = load_series(series)
    if demeaned:
        y = y - y.mean()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fit = velmora.sarimax_fit(y, (6, 0, 0), (0, 0, 0, 0), concentrate_scale=True)
    ref = _statsmodels_fit(y, (6, 0, 0), concentrate_scale=True)
    assert fit["converged"] and fit["method"] == "lbfgsb" and fit["n_iter"] > 0
    assert fit["loglike"] >= ref.llf - 1e-5
    np.testing.assert_allclose(fit["params"], ref.params, atol=1e-3)
    # The shortcut's start, as maxiter=0 returns it unconfirmed.
    with pytest.warns(UserWarning, match="^maxiter=0: nothing was fitted"):
        unfitted = velmora.sarimax_fit(y, (6, 0, 0), (0, 0, 0, 0), concentrate_scale=True, maxiter=0)
    assert round(unfitted["loglike"], 3) == start and not unfitted["converged"]
    if (series, demeaned) == ("LakeHuron", True):
        assert round(fit["loglike"], 3) == round(ref.llf, 3) == -102.800


@pytest.mark.parametrize("factor", [1e-100, 1e-40, 1e-12, 1e20, 1e100])
@pytest.mark.parametrize("order, trend", [((1, 0, 0), None), ((2, 0, 0), "c"), ((1, 0, 1), "ct")])
def test_data_far_from_unit_scale_fit_as_the_data_at_unit_scale(factor, order, trend):
    """An AR(1) series times 1e-300 was "converged" at ar.L1 = -0.0 (0.439
    unscaled), and times 1e-50 already at ar.L1 = 0: without differencing the
    likelihood is equivariant in the units, and such data are fitted in the
    unit of their spread; the estimates are those of the data at unit scale."""
    names: dict = {}
    exec(SETUP, names)
    y = names["ar1"] + 3.0
    ref = velmora.sarimax_fit(y, order, (0, 0, 0, 0), trend=trend)
    got = velmora.sarimax_fit(factor * y, order, (0, 0, 0, 0), trend=trend)
    assert got["converged"] and ref["converged"]
    k = len(trend or "")
    expected = np.array(ref["params"])
    expected[:k] *= factor
    expected[-1] *= factor**2
    np.testing.assert_allclose(got["params"], expected, rtol=2e-4)
    assert got["loglike"] == pytest.approx(ref["loglike"] - y.size * math.log(factor), rel=1e-12, abs=1e-4)


def test_results_criteria_are_statsmodels_with_the_effective_sample(air):
    """The fit dictionary's bic keeps n_obs (-474.484 for the airline model);
    the results object reports statsmodels' bic on the 131 observations left
    after differencing: -474.767, the automatic search's value."""
    model = velmora.SARIMAX(air, (0, 1, 1), (0, 1, 1, 12), diffuse="approximate")
    res = model.fit()
    ref = _statsmodels_fit(air, (0, 1, 1), seasonal_order=(0, 1, 1, 12))
    assert round(res.bic, 3) == round(ref.bic, 3) == -474.767
    assert res.aic == pytest.approx(ref.aic, abs=1e-3) and res.aicc == pytest.approx(ref.aicc, abs=1e-3)
    assert res.nobs_effective == ref.nobs_effective == 131
    assert round(res.fit_result["bic"], 3) == -474.484
    assert re.search(r"BIC\s+-474\.767", str(res.summary()))
    auto = velmora.sarimax_auto_fit(air, season_length=12, d=1, D=1, max_p=0, max_q=1, max_P=0, max_Q=1,
                                    information_criterion="bic", allow_constant=False, diffuse="approximate")
    assert (auto["order"], auto["seasonal_order"]) == ((0, 1, 1), (0, 1, 1, 12))
    assert auto["ic"] == pytest.approx(res.bic, abs=2e-3)
    # Under the exact start the sample is the same 131 observations.
    exact = velmora.SARIMAX(air, (0, 1, 1), (0, 1, 1, 12)).fit()
    assert exact.bic == pytest.approx(-2 * exact.llf + 3 * math.log(131), rel=1e-14)


# ---- diagnostics graded like inference -------------------------------------------------


@pytest.mark.parametrize(
    "y, status, message",
    [
        # One value: the Ljung-Box of 0 with p = 1 that used to come back
        # without a word.
        (
            np.array([1.5]),
            "failed",
            "Ljung-Box not computed: fewer than 2 residuals; Jarque-Bera not computed: fewer than 3 residuals; "
            "heteroskedasticity not computed: fewer than 5 residuals",
        ),
        (
            np.array([1.5, -0.5, 2.0]),
            "partial",
            "heteroskedasticity not computed: fewer than 5 residuals",
        ),
        (
            np.full(40, 2.0),
            "failed",
            "Ljung-Box not computed: the residuals have no variation; Jarque-Bera not computed: the residuals have "
            "no variation; heteroskedasticity not computed: the first third of the residuals has no variation",
        ),
        (np.random.default_rng(3).standard_normal(80), "ok", None),
    ],
    ids=["one-value", "three-values", "constant", "noise"],
)
def test_diagnostics_grade_degenerate_residuals(y, status, message):
    d = velmora.sarimax_diagnostics(y, (0, 0, 0), (0, 0, 0, 0), np.array([1.0]))
    assert (d["status"], d["message"]) == (status, message)
    assert list(d)[-2:] == ["status", "message"]
    if status == "ok":
        assert all(np.isfinite([d[k] for k in d if k not in ("status", "message")]))
