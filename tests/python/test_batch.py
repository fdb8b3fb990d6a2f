"""sarimax_batch_loglike against single evaluations, per-series failures,
the single-series edge cases, and parallel work in fork()ed and spawned
processes."""

from __future__ import annotations

import json
import multiprocessing
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import velmora
from conftest import run_in_forked_child

FORK_REFUSAL = (
    "invalid input: parallel API called in fork()ed child (pid {child}) but the oneTBB thread "
    "pool belongs to parent pid {parent}; running would deadlock. Use the 'spawn' "
    "multiprocessing context, or fork before the first parallel call."
)


@pytest.fixture(scope="module")
def perturbed(air):
    """1,000 distinct series around log AirPassengers, of varying length."""
    rng = np.random.default_rng(12345)
    return [air[: 100 + (i % 45)] + 0.01 * rng.standard_normal(100 + (i % 45)) for i in range(1000)]


def single(y, model, **kwargs):
    return velmora.sarimax_loglike(y, model["order"], model["seasonal"], model["params"], **kwargs)


# ---- agreement with single calls -------------------------------------------------


@pytest.mark.parametrize(
    "flags",
    [
        dict(enforce_stationarity=False, enforce_invertibility=False),
        dict(enforce_stationarity=True, enforce_invertibility=True),
        dict(enforce_stationarity=True, simple_differencing=True),
    ],
)
def test_batch_matches_single_calls(air, airline, perturbed, flags):
    series = perturbed[:50]
    results = velmora.sarimax_batch_loglike(series, airline["order"], airline["seasonal"], airline["params"], **flags)
    assert [list(r) for r in results] == [["loglike"]] * len(series)
    expected = [single(y, airline, **flags) for y in series]
    assert [r["loglike"] for r in results] == pytest.approx(expected, rel=1e-12)


def test_thousand_series_come_back_in_input_order(airline, perturbed):
    results = velmora.sarimax_batch_loglike(perturbed, airline["order"], airline["seasonal"], airline["params"])
    assert len(results) == 1000
    expected = [single(y, airline, enforce_stationarity=False, enforce_invertibility=False) for y in perturbed]
    assert len(set(expected)) > 900  # the series really differ
    assert [r["loglike"] for r in results] == pytest.approx(expected, rel=1e-12)


def test_batch_enforce_defaults_are_false(air, airline):
    batch_default = velmora.sarimax_batch_loglike([air], airline["order"], airline["seasonal"], airline["params"])
    assert batch_default[0]["loglike"] == pytest.approx(
        single(air, airline, enforce_stationarity=False, enforce_invertibility=False), rel=1e-12
    )
    # With its own defaults the single function starts from the stationary
    # state and burns fewer observations, so the values differ.
    assert batch_default[0]["loglike"] != pytest.approx(single(air, airline), rel=1e-6)
    batch_enforced = velmora.sarimax_batch_loglike(
        [air], airline["order"], airline["seasonal"], airline["params"],
        enforce_stationarity=True, enforce_invertibility=True,
    )
    assert batch_enforced[0]["loglike"] == pytest.approx(single(air, airline), rel=1e-12)


def test_batch_with_exog_matches_single_calls(air):
    n = air.size
    t = np.arange(n, dtype=np.float64)
    exogs = [np.column_stack([t / n, np.cos(2 * np.pi * t / (6 + k))]) for k in range(4)]
    series = [air + 0.01 * k for k in range(4)]
    params = np.array([0.9, 0.05, 0.8, 0.01])
    results = velmora.sarimax_batch_loglike(series, (1, 0, 0), (0, 0, 0, 0), params, exog_list=exogs)
    expected = [
        velmora.sarimax_loglike(y, (1, 0, 0), (0, 0, 0, 0), params, exog=X, enforce_stationarity=False, enforce_invertibility=False)
        for y, X in zip(series, exogs)
    ]
    assert [r["loglike"] for r in results] == pytest.approx(expected, rel=1e-12)
    # Transposed and strided matrices give the same values.
    odd_layouts = [np.asfortranarray(exogs[0]), np.repeat(exogs[1], 2, axis=1)[:, ::2], exogs[2][::-1][::-1], exogs[3]]
    results2 = velmora.sarimax_batch_loglike(series, (1, 0, 0), (0, 0, 0, 0), params, exog_list=odd_layouts)
    assert results2 == results


@pytest.mark.parametrize("exog_list", [None, []])
def test_empty_batch(exog_list):
    assert velmora.sarimax_batch_loglike([], (1, 0, 0), (0, 0, 0, 0), np.array([0.5, 1.0]), exog_list=exog_list) == []


# ---- failures ---------------------------------------------------------------------


def test_only_the_failing_series_reports_an_error(air):
    params = np.array([0.5, 0.01])
    series = [air, air[:1], air[:60], air[:0], air[::-1].copy()]
    results = velmora.sarimax_batch_loglike(series, (1, 0, 0), (0, 0, 0, 0), params)
    # The diffuse start of the AR(1) burns k_states = 1 observation.
    assert results[1] == {"error": "data error: Not enough observations: n=1 <= burn=1"}
    assert results[3] == {"error": "data error: Not enough observations: n=0 <= burn=1"}
    for i in (0, 2, 4):
        assert list(results[i]) == ["loglike"]
        assert results[i]["loglike"] == pytest.approx(
            velmora.sarimax_loglike(series[i], (1, 0, 0), (0, 0, 0, 0), params, enforce_stationarity=False), rel=1e-12
        )


OVERFLOWED = (
    "data error: non-finite Kalman statistics encountered (finite inputs overflowed: the series, regressors "
    "or parameters are too large in magnitude for double precision)"
)


def test_a_shared_model_error_is_reported_for_every_series(air):
    # Finite parameters whose predictions overflow (the batch leaves the AR
    # side unconstrained).
    results = velmora.sarimax_batch_loglike([air, air[:50]], (1, 0, 0), (0, 0, 0, 0), np.array([1e200, 1.0]))
    assert results == [{"error": OVERFLOWED}] * 2
    # A parameter that is not finite is refused before any series is
    # evaluated, as a wrong length is: the vector is every series'.
    with pytest.raises(ValueError) as info:
        velmora.sarimax_batch_loglike([air, air[:50]], (1, 0, 0), (0, 0, 0, 0), np.array([np.nan, 1.0]))
    assert str(info.value) == "invalid input: params: ar.L1 (index 0) must be finite, got NaN"


def test_seasonal_differencing_beyond_the_limit_fails_the_whole_call(air):
    # The limit is checked before the parallel section: the call raises.
    with pytest.raises(ValueError) as info:
        velmora.sarimax_batch_loglike([air, air[:50]], (1, 0, 0), (0, 2, 0, 4), np.array([0.5, 1.0]))
    assert str(info.value) == "seasonal differencing D=2 exceeds maximum 1"


@pytest.mark.parametrize(
    "params, message",
    [([0.2, -0.4, -0.5], "parameter length mismatch: expected 4, got 3"), ([0.2, -0.4, -0.5, 1.0, 1.0], "parameter length mismatch: expected 4, got 5")],
)
def test_wrong_params_length_fails_the_whole_batch(air, airline, params, message):
    with pytest.raises(ValueError) as info:
        velmora.sarimax_batch_loglike([air, air[:1]], airline["order"], airline["seasonal"], np.array(params))
    assert str(info.value) == message


def test_params_are_checked_after_the_series(air, airline):
    with pytest.raises(ValueError, match=r"^input time series at index 1 contains NaN or Inf values$"):
        velmora.sarimax_batch_loglike([air, np.array([1.0, np.nan])], airline["order"], airline["seasonal"], np.zeros(1))
    with pytest.raises(TypeError, match=r"^The given array is not contiguous or is misaligned\.$"):
        velmora.sarimax_batch_loglike([air], airline["order"], airline["seasonal"], np.zeros(10)[::2])


# ---- single-series edge cases -----------------------------------------------------


def test_single_observation_against_closed_form():
    # AR(1) from its stationary distribution: y0 ~ N(0, sigma2 / (1 - phi^2)).
    phi, sigma2, y0 = 0.5, 0.01, 0.3
    var = sigma2 / (1 - phi**2)
    expected = -0.5 * (np.log(2 * np.pi) + np.log(var) + y0**2 / var)
    got = velmora.sarimax_loglike(np.array([y0]), (1, 0, 0), (0, 0, 0, 0), np.array([phi, sigma2]))
    assert got == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize(
    "y, kwargs, message",
    [
        (np.zeros(0), {}, "data error: Not enough observations: n=0 <= burn=0"),
        (np.zeros(1), dict(enforce_stationarity=False), "data error: Not enough observations: n=1 <= burn=1"),
        (np.zeros(0), dict(concentrate_scale=True, params=np.array([0.5])), "data error: Not enough observations: n=0 <= burn=0"),
    ],
)
def test_too_short_series_are_clear_errors(y, kwargs, message):
    params = kwargs.pop("params", np.array([0.5, 1.0]))
    with pytest.raises(ValueError) as info:
        velmora.sarimax_loglike(y, (1, 0, 0), (0, 0, 0, 0), params, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("sigma2, shown", [(0.0, "0"), (-1.0, "-1")])
def test_non_positive_sigma2_is_refused(air, sigma2, shown):
    with pytest.raises(ValueError) as info:
        velmora.sarimax_loglike(air, (1, 0, 0), (0, 0, 0, 0), np.array([0.5, sigma2]))
    assert str(info.value) == f"data error: variance sigma2 must be positive, got {shown}"


def test_explosive_ar_with_enforced_stationarity_falls_back_to_the_diffuse_start(air):
    # No stationary covariance exists for phi = 1.5; the evaluation goes on
    # from the diffuse start, exactly as without the constraint.
    params = np.array([1.5, 0.01])
    enforced = velmora.sarimax_loglike(air, (1, 0, 0), (0, 0, 0, 0), params, enforce_stationarity=True)
    free = velmora.sarimax_loglike(air, (1, 0, 0), (0, 0, 0, 0), params, enforce_stationarity=False)
    assert np.isfinite(enforced) and enforced == free


def test_largest_model_within_the_limits():
    # k_states = 3 + 200 + max(20 + 800, 20 + 800 + 1) = 1024, the largest allowed.
    rng = np.random.default_rng(99)
    y = np.cumsum(rng.standard_normal(300))
    params = np.zeros(20 + 20 + 4 + 4 + 1)
    params[0], params[-1] = 0.3, 1.0
    value = velmora.sarimax_loglike(y, (20, 3, 20), (4, 1, 4, 200), params)
    assert isinstance(value, float) and np.isfinite(value)
    # Without the stationary start every one of the 1024 states is diffuse
    # and must be burnt, which 300 observations cannot pay for.
    results = velmora.sarimax_batch_loglike([y, y[:50]], (20, 3, 20), (4, 1, 4, 200), params)
    assert results == [
        {"error": "data error: Not enough observations: n=300 <= burn=1024"},
        {"error": "data error: Not enough observations: n=50 <= burn=1024"},
    ]


# ---- processes -------------------------------------------------------------------


def _batch_in_this_process():
    y = np.log(np.arange(1.0, 61.0))
    return velmora.sarimax_batch_loglike([y, y[:40], y[:20]], (1, 1, 0), (0, 0, 0, 0), np.array([0.3, 0.01]))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_fork_after_a_batch_call_is_refused_per_item():
    expected_parent = _batch_in_this_process()
    assert "loglike" in expected_parent[0]
    pid, payload = run_in_forked_child(lambda: {"pid": os.getpid(), "results": _batch_in_this_process()})
    assert payload["pid"] == pid
    message = FORK_REFUSAL.format(child=pid, parent=os.getpid())
    assert payload["results"] == [{"error": message}] * 3
    # The parent goes on computing normally.
    assert _batch_in_this_process() == expected_parent


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_fork_before_the_first_batch_call_works():
    script = textwrap.dedent(
        """
        import json, os, sys
        import numpy as np
        import velmora
        y = np.log(np.arange(1.0, 61.0))
        def run():
            return velmora.sarimax_batch_loglike([y, y[:40]], (1, 1, 0), (0, 0, 0, 0), np.array([0.3, 0.01]))
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.write(w, json.dumps(run()).encode())
            os._exit(0)
        os.close(w)
        with os.fdopen(r) as f:
            child = json.loads(f.read())
        os.waitpid(pid, 0)
        print(json.dumps({"child": child, "parent": run()}))
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert [list(r) for r in out["child"]] == [["loglike"], ["loglike"]]
    assert out["child"] == out["parent"]


def test_spawned_process_computes_after_the_parent_used_the_pool():
    in_parent = _batch_in_this_process()
    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(1) as pool:
        in_child = pool.apply(_batch_in_this_process)
    assert in_child == in_parent
    assert [list(r) for r in in_child] == [["loglike"], ["loglike"], ["loglike"]]
