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
import sys
from typing import NamedTuple

import numpy as np
import pytest

import velmora  # noqa: F401  (imported by SETUP too; fails early here when missing)
from conftest import run_python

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
    "loglike-nan-parameter": Case(
        "velmora.sarimax_loglike(y, *AR1[:2], np.array([np.nan, 1.0]))",
        ValueError,
        "data error: non-finite Kalman statistics encountered (possible NaN/Inf in inputs)",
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
