"""Automatic order selection: sarimax_auto_fit and sarimax_batch_auto_fit.

The oracle is a reference search written here in plain Python on top of
sarimax_fit: the published stepwise algorithm run serially, with the root
test done on the expanded lag polynomials by numpy.roots and the criteria
computed from the fit dictionary. Like the library, it fits each candidate
without the default method's escalations to the multistart (the private
_candidate_fit) and gives the chosen model sarimax_fit's own fit when that
is better. The library fits each step's candidates in
parallel and tests the roots factor by factor; it must fit the same
candidates in the same order, give them the same criteria and choose the
same model."""

from __future__ import annotations

import math
import os
import warnings

import numpy as np
import pytest

import velmora
from velmora._velmora import _candidate_fit
from conftest import load_series, run_in_forked_child

INF = math.inf


# ---- the reference search ------------------------------------------------------------


def lag_polynomial(coefs, seasonal_coefs, s, sign):
    """Ascending coefficients of (1 + sign·Σ c_i z^i)(1 + sign·Σ C_j z^{s j})."""
    regular = np.concatenate([[1.0], sign * np.asarray(coefs, dtype=float)])
    seasonal = np.zeros(len(seasonal_coefs) * s + 1)
    seasonal[0] = 1.0
    for j, c in enumerate(seasonal_coefs, start=1):
        seasonal[j * s] = sign * c
    return np.polynomial.polynomial.polymul(regular, seasonal)


def smallest_root(poly):
    poly = np.trim_zeros(np.where(np.abs(poly) > 1e-8, poly, 0.0), "b")
    if len(poly) <= 1:
        return INF
    return float(np.min(np.abs(np.polynomial.polynomial.polyroots(poly))))


def criterion(name, loglike, k, m):
    aic = -2.0 * loglike + 2.0 * k
    if name == "aic":
        return aic
    if name == "bic":
        return -2.0 * loglike + k * math.log(m)
    if m - k - 1 <= 0:
        return INF
    return aic + 2.0 * k * (k + 1.0) / (m - k - 1.0)


def shrunk(values, factor=0.5):
    """c_k * factor**k: the rescue start's pull of a polynomial inside the unit circle."""
    return [c * factor ** k for k, c in enumerate(values, start=1)]


class ReferenceSearch:
    """R's stepwise search run serially: the five starting models, then the
    neighbours of the current model in R's order, moving to the first that
    lowers the criterion; then the refinement around the best three."""

    def __init__(self, y, s, d, D, exog=None, max_p=5, max_q=5, max_P=2, max_Q=2, max_order=5,
                 ic="aicc", allow_constant=True, method=None, diffuse="exact", refine=True):
        n = len(y)
        # Under the approximate start, with differencing the search fits the
        # series less the mean of the first d + s·D values (those the
        # differencing states' start covers); the exact start needs no shift.
        y = np.asarray(y, dtype=float)
        covered = d + D * (s if s > 1 else 0)
        if diffuse == "approximate" and covered > 0:
            y = y - y[:covered].mean()
        self.y, self.exog, self.d, self.D, self.ic, self.method = y, exog, d, D, ic, method
        self.diffuse, self.refine, self.n = diffuse, refine, n
        self.s = s if s > 1 else 0
        self.max_p, self.max_q = min(max_p, 20, n // 3), min(max_q, 20, n // 3)
        self.max_P = min(max_P, 4, n // 3 // s) if s > 1 else 0
        self.max_Q = min(max_Q, 4, n // 3 // s) if s > 1 else 0
        self.max_order = max_order
        self.constant_ok = allow_constant and d + D <= 1
        self.m = n - d - D * self.s
        self.path = []

    def blocks(self, params, model):
        p, q, P, Q, const = model
        i = int(const) + (0 if self.exog is None else self.exog.shape[1])
        return i, (params[i:i + p], params[i + p:i + p + q], params[i + p + q:i + p + q + P],
                   params[i + p + q + P:i + p + q + P + Q])

    def roots_ok(self, params, model):
        _, (ar, ma, sar, sma) = self.blocks(params, model)
        return (smallest_root(lag_polynomial(ar, sar, self.s, -1.0)) >= 1.01,
                smallest_root(lag_polynomial(ma, sma, self.s, 1.0)) >= 1.01)

    def evaluate(self, model, fit_function=_candidate_fit, record=True):
        p, q, P, Q, const = model
        order, seasonal = (p, self.d, q), (P, self.D, Q, self.s)
        kwargs = dict(exog=self.exog, trend="c" if const else "n", method=self.method, diffuse=self.diffuse)
        value = INF
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                fit = fit_function(self.y, order, seasonal, **kwargs)
            except (ValueError, RuntimeError):
                fit = None
            if fit is not None:
                ar_ok, ma_ok = self.roots_ok(fit["params"], model)
                # The fit's own near-cancellation warnings (regular or
                # seasonal factors) are the library's cancellation test.
                cancels = ar_ok and ma_ok and any(w.startswith("near-cancellation") for w in fit["warnings"])
                if not (ar_ok and ma_ok) or cancels:
                    # Once more from the estimate with the offending side's
                    # (both sides' when they cancel) coefficients c_k shrunk
                    # by 0.5**k; kept when it passes the root rule (and, for
                    # cancelling factors, when its likelihood is higher).
                    start = np.array(fit["params"], dtype=float)
                    i = self.blocks(start, model)[0]
                    sides = [(i, p, ar_ok), (i + p, q, ma_ok), (i + p + q, P, ar_ok), (i + p + q + P, Q, ma_ok)]
                    for at, count, ok in sides:
                        if cancels or not ok:
                            start[at:at + count] = shrunk(start[at:at + count])
                    try:
                        again = fit_function(self.y, order, seasonal, start_params=start, **kwargs)
                    except (ValueError, RuntimeError):
                        again = None
                    if (again is not None and all(self.roots_ok(again["params"], model))
                            and (not cancels or again["loglike"] > fit["loglike"])):
                        fit, ar_ok, ma_ok = again, True, True
                if ar_ok and ma_ok:
                    value = criterion(self.ic, fit["loglike"], fit["n_params"], self.m)
                    if not math.isfinite(value):
                        value = INF
        if record:
            self.path.append((order, seasonal, "c" if const else "n", value))
        return value, fit

    def full_fit(self, best_model, best):
        """The chosen model refitted by sarimax_fit, kept when its criterion is lower."""
        if best_model is None or self.method is not None:
            return best
        value, fit = self.evaluate(best_model, velmora.sarimax_fit, record=False)
        if value < best[0]:
            p, q, P, Q, const = best_model
            key = ((p, self.d, q), (P, self.D, Q, self.s), "c" if const else "n")
            self.path = [(*key, value) if tuple(r[:3]) == key else r for r in self.path]
            return value, fit
        return best

    def within(self, p, q, P, Q):
        return (0 <= p <= self.max_p and 0 <= q <= self.max_q and 0 <= P <= self.max_P
                and 0 <= Q <= self.max_Q)

    def starts(self):
        c = self.constant_ok
        first = [min(2, self.max_p), min(2, self.max_q), min(1, self.max_P), min(1, self.max_Q)]
        if self.n < 10:
            first = [min(first[0], 1), min(first[1], 1), 0, 0]
        models = [(*first, c), (0, 0, 0, 0, c), (min(1, self.max_p), 0, min(1, self.max_P), 0, c),
                  (0, min(1, self.max_q), 0, min(1, self.max_Q), c), (0, 0, 0, 0, False)]
        return list(dict.fromkeys(models))

    def stepwise_neighbours(self, model):
        p, q, P, Q, c = model
        moves = [(-1, 0), (0, -1), (1, 0), (0, 1), (-1, -1), (-1, 1), (1, -1), (1, 1)]
        proposed = [(p, q, P + a, Q + b, c) for a, b in moves] + [(p + a, q + b, P, Q, c) for a, b in moves]
        # As in R, max_order bounds the exhaustive search, not the walk.
        proposed = [m for m in proposed if self.within(*m[:4])]
        if self.constant_ok:
            proposed.append((p, q, P, Q, not c))
        return proposed

    def refinement_neighbours(self, model):
        orders, c = list(model[:4]), model[4]
        out = []
        singles = [[(k, st)] for k in range(4) for st in (-1, 1)]
        pairs = [[(a, sa), (b, sb)] for a, b in [(0, 1), (2, 3), (0, 2), (0, 3), (1, 2), (1, 3)]
                 for sa in (-1, 1) for sb in (-1, 1)]
        for steps in singles + pairs:
            o = list(orders)
            for k, st in steps:
                o[k] += st
            if self.within(*o) and sum(o) <= self.max_order:
                out.append((*o, c))
        if self.constant_ok:
            out.append((*orders, not c))
        return out

    def run(self, stepwise=True):
        visited, best, best_model = [], (INF, None), None

        def visit(mdl):
            visited.append(mdl)
            return self.evaluate(mdl)

        if not stepwise:
            consts = [True, False] if self.constant_ok else [False]
            for mdl in [(p, q, P, Q, c)
                        for p in range(self.max_p + 1) for q in range(self.max_q + 1)
                        for P in range(self.max_P + 1) for Q in range(self.max_Q + 1)
                        if p + q + P + Q <= self.max_order for c in consts]:
                value, fit = visit(mdl)
                if value < best[0]:
                    best, best_model = (value, fit), mdl
            return best_model, self.full_fit(best_model, best)

        starts = self.starts()
        position = starts[0]
        for mdl in starts:
            value, fit = visit(mdl)
            if value < best[0]:
                best, best_model, position = (value, fit), mdl, mdl
        while len(visited) < 94:
            moved = False
            for mdl in dict.fromkeys(m for m in self.stepwise_neighbours(position) if m not in visited):
                if len(visited) >= 94:
                    break
                value, fit = visit(mdl)
                if value < best[0]:
                    best, best_model, position, moved = (value, fit), mdl, mdl, True
                    break
            if not moved:
                break
        self.n_stepwise = len(visited)
        if self.refine and best_model is not None:
            for _ in range(4):
                values = {m: r[3] for m, r in zip(visited, self.path)}
                ranked = sorted((m for m in visited if math.isfinite(values[m])), key=lambda m: values[m])[:3]
                proposed = dict.fromkeys(n for m in ranked for n in self.refinement_neighbours(m)
                                         if n not in visited)
                improved = False
                for mdl in proposed:
                    value, fit = visit(mdl)
                    if value < best[0]:
                        best, best_model, improved = (value, fit), mdl, True
                if not improved:
                    break
        return best_model, self.full_fit(best_model, best)


# ---- cases -------------------------------------------------------------------------


def series(name):
    if name == "log AirPassengers":
        return np.log(load_series("AirPassengers")), 12
    if name == "log lynx":
        return np.log(load_series("lynx")), 1
    periods = {"USAccDeaths": 12, "Nile": 1, "Seatbelts_DriversKilled": 12, "freeny.y": 4}
    return load_series(name), periods[name]


CASES = ["log AirPassengers", "USAccDeaths", "Nile", "log lynx", "Seatbelts_DriversKilled", "freeny.y"]


def assert_same_path(result, reference):
    got = result["candidates"]
    assert [c[:3] for c in got] == [c[:3] for c in reference.path]
    for (_, _, _, ic), (_, _, _, ref_ic) in zip(got, reference.path):
        if math.isinf(ref_ic):
            assert ic == INF
        else:
            assert ic == pytest.approx(ref_ic, rel=1e-12, abs=1e-9)


@pytest.mark.parametrize("name", CASES)
def test_stepwise_search_agrees_with_the_reference(name):
    y, s = series(name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = velmora.sarimax_auto_fit(y, season_length=s)
    d, D = result["order"][1], result["seasonal_order"][1]
    reference = ReferenceSearch(y, s, d, D)
    model, (ic, fit) = reference.run()
    assert_same_path(result, reference)
    p, q, P, Q, const = model
    assert result["order"] == (p, d, q)
    assert result["seasonal_order"] == (P, D, Q, s if s > 1 else 0)
    assert result["trend"] == ("c" if const else "n")
    assert result["ic"] == pytest.approx(ic, rel=1e-12)
    assert result["n_models"] == len(reference.path)
    np.testing.assert_array_equal(result["params"], fit["params"])
    assert result["loglike"] == fit["loglike"]


def test_airline_data_gets_the_airline_model():
    """R's auto.arima chooses (0,1,1)(0,1,1)[12] for log AirPassengers."""
    y, _ = series("log AirPassengers")
    result = velmora.sarimax_auto_fit(y, season_length=12)
    assert (result["order"], result["seasonal_order"], result["trend"]) == ((0, 1, 1), (0, 1, 1, 12), "n")
    assert result["information_criterion"] == "aicc"


# Walks of 200 steps whose chosen models at level 0 differ: (0,1,0), (0,1,2)
# with drift and (1,1,1).
WALK_SEEDS = [0, 1, 2]


@pytest.mark.parametrize("seed", WALK_SEEDS)
def test_random_walk_gets_the_same_model_at_any_level(seed):
    """The level a series sits at changes neither the differencing nor the
    search: once d = 0 was chosen at 1e9 (the walk looked constant), and the
    approximate-diffuse start of the differencing states, centred at zero,
    changed every candidate's likelihood at that level."""
    walk = np.cumsum(np.random.default_rng(seed).standard_normal(200))
    results = []
    for level in [1.0, 1e4, 1e9]:
        y = level + walk
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = velmora.sarimax_auto_fit(y)
        reference = ReferenceSearch(y, 1, result["order"][1], 0)
        reference.run()
        assert_same_path(result, reference)
        results.append(result)
    first = results[0]
    assert first["order"][1] == 1
    for result in results[1:]:
        assert (result["order"], result["trend"]) == (first["order"], first["trend"])
        assert [c[:3] for c in result["candidates"]] == [c[:3] for c in first["candidates"]]
        # Only the rounding of level + walk differs (1e-7 at 1e9).
        assert result["loglike"] == pytest.approx(first["loglike"], rel=1e-6)


@pytest.mark.parametrize("ic", ["aic", "bic"])
def test_other_criteria_follow_the_reference(ic):
    y, s = series("USAccDeaths")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = velmora.sarimax_auto_fit(y, season_length=s, d=1, D=1, information_criterion=ic)
    reference = ReferenceSearch(y, s, 1, 1, ic=ic)
    reference.run()
    assert_same_path(result, reference)
    assert result["information_criterion"] == ic
    m = len(y) - 1 - 12
    assert result["ic"] == pytest.approx(criterion(ic, result["loglike"], result["n_params"], m), rel=1e-12)


def test_exhaustive_search_agrees_with_the_reference():
    y = load_series("Nile")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = velmora.sarimax_auto_fit(y, d=1, stepwise=False, max_p=2, max_q=2, max_order=3)
    reference = ReferenceSearch(y, 1, 1, 0, max_p=2, max_q=2, max_order=3)
    model, _ = reference.run(stepwise=False)
    assert_same_path(result, reference)
    # p, q in 0..2 with p + q <= 3, each with and without the drift.
    assert result["n_models"] == 16
    assert result["order"] == (model[0], 1, model[1])


def test_regressors_are_estimated_and_the_search_agrees():
    rng = np.random.default_rng(7)
    n = 150
    x = rng.normal(size=(n, 1))
    e = rng.normal(size=n)
    u = np.zeros(n)
    for t in range(1, n):
        u[t] = 0.6 * u[t - 1] + e[t]
    y = 10.0 + 3.0 * x[:, 0] + u
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = velmora.sarimax_auto_fit(y, exog=x)
    d = result["order"][1]
    reference = ReferenceSearch(y, 1, d, 0, exog=x)
    reference.run()
    assert_same_path(result, reference)
    assert d == 0
    exog_coef = result["params"][1 if result["trend"] == "c" else 0]
    assert exog_coef == pytest.approx(3.0, abs=0.2)


def test_without_constant_every_candidate_has_none():
    y = load_series("Nile")
    result = velmora.sarimax_auto_fit(y, d=0, allow_constant=False)
    assert {c[2] for c in result["candidates"]} == {"n"}
    with_constant = velmora.sarimax_auto_fit(y, d=0)
    assert {c[2] for c in with_constant["candidates"]} == {"c", "n"}


def test_limits_bound_the_moves_and_max_order_only_the_exhaustive_search():
    y, s = series("log AirPassengers")
    result = velmora.sarimax_auto_fit(y, season_length=s, max_p=1, max_q=1, max_P=0, max_Q=1, max_order=2,
                                      refine=False)
    for order, seasonal, _, _ in result["candidates"][1:]:
        assert order[0] <= 1 and order[2] <= 1 and seasonal[0] == 0 and seasonal[2] <= 1
    # R's auto.arima applies max.order to its exhaustive search only: the
    # walk reaches (1,1,1)(0,1,1) with p + q + P + Q = 3 > 2.
    assert any(o[0] + o[2] + s_[0] + s_[2] > 2 for o, s_, _, _ in result["candidates"])
    exhaustive = velmora.sarimax_auto_fit(y, season_length=s, max_p=1, max_q=1, max_P=0, max_Q=1, max_order=2,
                                          stepwise=False)
    assert all(o[0] + o[2] + s_[0] + s_[2] <= 2 for o, s_, _, _ in exhaustive["candidates"])


def test_keys_in_order_and_fit_dictionary_matches_sarimax_fit():
    y = load_series("Nile")
    result = velmora.sarimax_auto_fit(y)
    fit_keys = list(velmora.sarimax_fit(y, (1, 1, 1), (0, 0, 0, 0)).keys())
    assert list(result.keys()) == fit_keys + ["order", "seasonal_order", "trend", "information_criterion",
                                              "ic", "n_models", "candidates"]
    # The chosen model is differenced (d = 1, D = 0); the search starts its
    # differencing states exactly diffuse and fits the series as given.
    assert result["order"][1] == 1 and result["seasonal_order"][1] == 0
    again = velmora.sarimax_fit(y, result["order"], result["seasonal_order"], trend=result["trend"],
                                diffuse="exact")
    for key in fit_keys:
        if key == "params":
            np.testing.assert_array_equal(result[key], again[key])
        else:
            assert result[key] == again[key], key


# ---- determinism and the batch ---------------------------------------------------------


def same(a, b):
    assert a.keys() == b.keys()
    for key in a:
        if key == "params":
            np.testing.assert_array_equal(a[key], b[key])
        else:
            assert a[key] == b[key], key


def test_same_call_twice_is_identical():
    y, s = series("USAccDeaths")
    same(velmora.sarimax_auto_fit(y, season_length=s), velmora.sarimax_auto_fit(y, season_length=s))


def test_batch_equals_single_searches_and_keeps_failures_apart():
    items = [series("USAccDeaths")[0], np.array([1.0, 2.0]), series("log AirPassengers")[0]]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        batch = velmora.sarimax_batch_auto_fit(items, season_length=12)
        singles = [velmora.sarimax_auto_fit(items[0], season_length=12), None,
                   velmora.sarimax_auto_fit(items[2], season_length=12)]
    same(batch[0], singles[0])
    same(batch[2], singles[2])
    assert batch[1]["converged"] is False
    assert batch[1]["error"].startswith("optimization failed: no candidate model could be fitted (")
    with pytest.raises(RuntimeError, match="no candidate model could be fitted"):
        velmora.sarimax_auto_fit(items[1], season_length=12)


def test_batch_with_regressors_pairs_them_with_the_series():
    rng = np.random.default_rng(3)
    xs = [rng.normal(size=(80, 1)) for _ in range(2)]
    ys = [5.0 * x[:, 0] + rng.normal(size=80) for x in xs]
    batch = velmora.sarimax_batch_auto_fit(ys, exog_list=xs)
    for y, x, got in zip(ys, xs, batch):
        same(got, velmora.sarimax_auto_fit(y, exog=x))
    with pytest.raises(ValueError):
        velmora.sarimax_batch_auto_fit(ys, exog_list=xs[:1])


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_fork_after_parallel_work_is_refused_not_reported_as_no_model():
    y = load_series("Nile")
    velmora.sarimax_auto_fit(y, d=1, max_order=1)  # the pool is now in use

    def in_child():
        try:
            velmora.sarimax_auto_fit(y, d=1, max_order=1)
            text = "no error"
        except ValueError as e:
            text = str(e)
        return {"single": text, "batch": velmora.sarimax_batch_auto_fit([y], d=1, max_order=1)}

    pid, payload = run_in_forked_child(in_child)
    refusal = f"invalid input: parallel API called in fork()ed child (pid {pid}) but the oneTBB thread pool"
    assert payload["single"].startswith(refusal)
    assert payload["batch"][0]["error"].startswith(refusal)
    assert payload["batch"][0]["converged"] is False


# ---- bad input ------------------------------------------------------------------------------


BAD = [
    (dict(season_length=0), ValueError, "season_length must be at least 1, got 0"),
    (dict(max_p=-1), ValueError, "max_p must be non-negative, got -1"),
    (dict(max_Q=-2), ValueError, "max_Q must be non-negative, got -2"),
    (dict(max_order=-1), ValueError, "max_order must be non-negative, got -1"),
    (dict(d=-1), ValueError, "d must be non-negative, got -1"),
    (dict(D=1), ValueError, "D must be 0 or None when season_length is 1, got 1"),
    (dict(information_criterion="AIC"), ValueError,
     "unknown information_criterion 'AIC', expected one of: 'aicc', 'aic', 'bic'"),
    (dict(d=4), ValueError, "differencing order d=4 exceeds maximum 3"),
    (dict(season_length=12, D=3), ValueError, "seasonal differencing D=3 exceeds maximum 1"),
    (dict(season_length=12, D=2), ValueError, "seasonal differencing D=2 exceeds maximum 1"),
    (dict(season_length=400), ValueError, "seasonal period s=400 exceeds maximum 365"),
    (dict(method="newton"), RuntimeError, "optimization failed: unknown method: 'newton'"),
    (dict(max_p=1.5), TypeError, None),
    (dict(stepwise=1), TypeError, None),
]


@pytest.mark.parametrize("kwargs,error,message", BAD)
@pytest.mark.parametrize("batch", [False, True])
def test_bad_options(kwargs, error, message, batch):
    y = load_series("Nile")
    with pytest.raises(error) as info:
        if batch:
            velmora.sarimax_batch_auto_fit([y], **kwargs)
        else:
            velmora.sarimax_auto_fit(y, **kwargs)
    if message is not None:
        assert str(info.value).startswith(message)


def test_bad_data_gets_the_errors_of_the_fit_functions():
    y = load_series("Nile").copy()
    y[5] = np.nan
    with pytest.raises(ValueError, match="^input time series contains NaN or Inf values$"):
        velmora.sarimax_auto_fit(y)
    with pytest.raises(ValueError) as fit_error:
        velmora.sarimax_fit(load_series("Nile"), (1, 0, 0), (0, 0, 0, 0), exog=np.ones((99, 1)))
    with pytest.raises(ValueError) as auto_error:
        velmora.sarimax_auto_fit(load_series("Nile"), exog=np.ones((99, 1)))
    assert str(auto_error.value) == str(fit_error.value)


def test_signatures():
    import inspect

    for fn, first in [(velmora.sarimax_auto_fit, ["y", "season_length", "exog"]),
                      (velmora.sarimax_batch_auto_fit, ["series_list", "season_length", "exog_list"])]:
        sig = inspect.signature(fn)
        assert list(sig.parameters)[:3] == first
        defaults = {k: v.default for k, v in sig.parameters.items()}
        assert defaults["information_criterion"] == "aicc"
        assert defaults["max_order"] == 5 and defaults["stepwise"] is True and defaults["d"] is None
        assert "oneTBB" in fn.__doc__


# ---- R's walk, the retried fits and the refinement ----------------------------------

# R's UKgas less its last 8 quarters, and lh less its last 6 values.
UKGAS_100 = np.array([
    160.1, 129.7, 84.8, 120.1, 160.1, 124.9, 84.8, 116.9, 169.7, 140.9, 89.7, 123.3, 187.3, 144.1, 92.9,
    120.1, 176.1, 147.3, 89.7, 123.3, 185.7, 155.3, 99.3, 131.3, 200.1, 161.7, 102.5, 136.1, 204.9, 176.1,
    112.1, 140.9, 227.3, 195.3, 115.3, 142.5, 244.9, 214.5, 118.5, 153.7, 244.9, 216.1, 188.9, 142.5, 301,
    196.9, 136.1, 267.3, 317, 230.5, 152.1, 336.2, 371.4, 240.1, 158.5, 355.4, 449.9, 286.6, 179.3, 403.4,
    491.5, 321.8, 177.7, 409.8, 593.9, 329.8, 176.1, 483.5, 584.3, 395.4, 187.3, 485.1, 669.2, 421, 216.1,
    509.1, 827.7, 467.5, 209.7, 542.7, 840.5, 414.6, 217.7, 670.8, 848.5, 437, 209.7, 701.2, 925.3, 443.4,
    214.5, 683.6, 917.3, 515.5, 224.1, 694.8, 989.4, 477.1, 233.7, 730])
LH_42 = np.array([
    2.4, 2.4, 2.4, 2.2, 2.1, 1.5, 2.3, 2.3, 2.5, 2, 1.9, 1.7, 2.2, 1.8, 3.2, 3.2, 2.7, 2.2, 2.2, 1.9, 1.9,
    1.8, 2.7, 3, 2.3, 2, 2, 2.9, 2.9, 2.7, 2.7, 2.3, 2.6, 2.4, 1.8, 1.7, 1.5, 1.4, 2.1, 3.3, 3.5, 3.5])


def quiet_auto_fit(y, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return velmora.sarimax_auto_fit(y, **kwargs)


def candidate_ic(result, order, seasonal, trend):
    return {tuple(c[:3]): c[3] for c in result["candidates"]}[(order, seasonal, trend)]


@pytest.mark.parametrize("name", ["USAccDeaths", "Nile", "freeny.y"])
def test_walk_alone_agrees_with_the_reference_and_leads_the_refined_record(name):
    y, s = series(name)
    walk = quiet_auto_fit(y, season_length=s, refine=False)
    d, D = walk["order"][1], walk["seasonal_order"][1]
    reference = ReferenceSearch(y, s, d, D, refine=False)
    reference.run()
    assert_same_path(walk, reference)
    refined = quiet_auto_fit(y, season_length=s)
    # The refinement only adds candidates after the walk's, and never ends higher.
    assert refined["candidates"][:walk["n_models"]] == walk["candidates"]
    assert refined["ic"] <= walk["ic"]


def test_ukgas_candidates_on_the_invertibility_edge_are_refitted_inside_it():
    """(0,1,2)(0,1,0)[4]: the single run stops with an MA zero of modulus
    1 + 5e-7 at loglike -505.4; from its estimate with the MA part shrunk the
    fit reaches -469.1 inside the region, so the candidate is not rejected.
    The search then ends below R's choice (3,1,1)(0,1,1)[4] (R's auto.arima on
    the same 100 values), scored by velmora's own fit."""
    limits = dict(max_p=0, max_q=2, max_P=0, max_Q=0)
    small = quiet_auto_fit(UKGAS_100, season_length=4, d=1, D=1, stepwise=False, **limits)
    reference = ReferenceSearch(UKGAS_100, 4, 1, 1, **limits)
    reference.run(stepwise=False)
    assert_same_path(small, reference)
    m = len(UKGAS_100) - 1 - 4
    rescued = candidate_ic(small, (0, 1, 2), (0, 1, 0, 4), "n")
    assert rescued == pytest.approx(criterion("aicc", -469.14, 3, m), abs=0.01)
    result = quiet_auto_fit(UKGAS_100, season_length=4)
    reference = ReferenceSearch(UKGAS_100, 4, 1, 1)
    reference.run()
    assert_same_path(result, reference)
    r_model = velmora.sarimax_fit(UKGAS_100, (3, 1, 1), (0, 1, 1, 4), diffuse="exact")
    assert result["ic"] < criterion("aicc", r_model["loglike"], r_model["n_params"], m) - 1.0


def test_lh_candidate_on_a_cancelling_ridge_reaches_rs_optimum():
    """(2,0,1) with a mean: the single run ends where the AR and MA factors
    nearly cancel (AICc 60.43); the second run from the shrunk estimate gets
    R's CSS-ML optimum, AICc 50.413 in R's trace of auto.arima on these 42
    values."""
    result = quiet_auto_fit(LH_42)
    assert candidate_ic(result, (2, 0, 1), (0, 0, 0, 0), "c") == pytest.approx(50.413, abs=1e-3)
    reference = ReferenceSearch(LH_42, 1, 0, 0)
    reference.run()
    assert_same_path(result, reference)


def test_exhaustive_search_reports_progress_over_its_models():
    y = load_series("Nile")
    seen = []
    result = quiet_auto_fit(y, d=1, stepwise=False, max_p=2, max_q=2, max_order=3,
                            progress=lambda done, total: seen.append((done, total)))
    assert seen[-1] == (16, 16) == (result["n_models"], result["n_models"])
    assert all(total == 16 and 0 <= done <= 16 for done, total in seen)
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)
    # The same search without a report.
    same(result, quiet_auto_fit(y, d=1, stepwise=False, max_p=2, max_q=2, max_order=3))


@pytest.mark.parametrize("ic", ["aicc", "aic", "bic"])
def test_criterion_of_the_choice_is_that_of_its_refit_and_of_the_model_layer(ic):
    """One number for the chosen model: the search's ic, the criterion of the
    fit it returns (m = n - d - s*D observations), its candidate entry and,
    for AICc, the model layer's results.aicc."""
    y, s = series("USAccDeaths")
    result = quiet_auto_fit(y, season_length=s, information_criterion=ic)
    d, D = result["order"][1], result["seasonal_order"][1]
    m = len(y) - d - D * s
    assert result["ic"] == pytest.approx(criterion(ic, result["loglike"], result["n_params"], m), rel=1e-12)
    chosen = (result["order"], result["seasonal_order"], result["trend"])
    assert candidate_ic(result, *chosen) == result["ic"]
    if ic == "aicc":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            res = velmora.auto_arima(y, season_length=s)
        assert res.aicc == pytest.approx(result["ic"], rel=1e-12)


# ---- the seasonal near-cancellation warning ------------------------------------------


@pytest.mark.parametrize("name,warned", [("Seatbelts_front", True), ("Seatbelts_DriversKilled", False)])
def test_seasonal_factors_that_nearly_cancel_are_warned_about(name, warned):
    """(0,1,1)(1,0,1)[12]: on Seatbelts_front the seasonal AR goes to 0.99999
    against a seasonal MA of -0.9954 (inverse roots 3e-3 apart); on
    Seatbelts_DriversKilled 0.99 against -0.87 are well apart."""
    y = load_series(name)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fit = velmora.sarimax_fit(y, (0, 1, 1), (1, 0, 1, 12), diffuse="exact")
    text = ("near-cancellation detected in fitted seasonal ARMA(1,1)[12] parameters (min inverted-root "
            "distance < 0.05). Model may be non-identifiable.")
    sar, sma = fit["params"][1], fit["params"][2]
    assert (abs(sar + sma) < 0.05) == warned  # inverse roots Φ and -Θ
    assert (text in fit["warnings"]) == warned
    assert (text in [str(w.message) for w in caught]) == warned
