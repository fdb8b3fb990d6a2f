"""Neighbour starts in the stepwise order search: the usual computed start
(what sarimax_auto_fit does) against a start from the current best model's
fitted coefficients (a candidate change, measured here and not adopted: on
UKDriverDeaths it leads the search to a model with a higher AICc).

The search is the library's stepwise search written out serially in Python on
top of sarimax_fit (the reference search of tests/python/test_auto_fit.py, which
checks that it fits the same candidates in the same order and gives them the
same criteria as sarimax_auto_fit), so that every fit's evaluations (n_iter)
can be counted. It runs twice per series; in the second run a neighbour of
the best model so far starts from
that model's fitted coefficients (a new lag at zero, the other blocks and the
variance carried over); when that fit fails or does not report convergence it
is fitted again from the usual start, and both fits' evaluations are counted.
A neighbour that toggles the constant keeps the usual start.

Per real series of bench_auto.py (training part) it prints the chosen model,
its AICc, the MASE of its forecast of the held-out part, the fits, the
evaluations and the process CPU time, for both starts side by side.

    python bench/bench_auto_starts.py
"""
from __future__ import annotations

import math
import sys
import time
import warnings
from pathlib import Path

import numpy as np

import velmora

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_auto import mase, real_cases  # noqa: E402

INF = math.inf
MOVES = [(-1, 0), (0, -1), (1, 0), (0, 1), (-1, -1), (-1, 1), (1, -1), (1, 1)]


def smallest_root(poly):
    poly = np.trim_zeros(np.where(np.abs(poly) > 1e-8, poly, 0.0), "b")
    if len(poly) <= 1:
        return INF
    return float(np.min(np.abs(np.polynomial.polynomial.polyroots(poly))))


def lag_polynomial(coefs, seasonal_coefs, s, sign):
    regular = np.concatenate([[1.0], sign * np.asarray(coefs, dtype=float)])
    seasonal = np.zeros(len(seasonal_coefs) * s + 1)
    seasonal[0] = 1.0
    for j, c in enumerate(seasonal_coefs, start=1):
        seasonal[j * s] = sign * c
    return np.polynomial.polynomial.polymul(regular, seasonal)


def aicc(loglike, k, m):
    if m - k - 1 <= 0:
        return INF
    return -2.0 * loglike + 2.0 * k + 2.0 * k * (k + 1.0) / (m - k - 1.0)


def blocks(params, model):
    p, q, P, Q, c = model
    i = int(c)
    return (params[:i], params[i:i + p], params[i + p:i + p + q], params[i + p + q:i + p + q + P],
            params[i + p + q + P:i + p + q + P + Q], params[i + p + q + P + Q:])


def resized(x, n):
    out = np.zeros(n)
    out[:min(n, len(x))] = x[:n]
    return out


def neighbour_start(best_model, best_params, model):
    """The best model's coefficients laid out for `model`, or None."""
    p, q, P, Q, c = model
    if c != best_model[4]:
        return None
    trend, ar, ma, sar, sma, rest = blocks(best_params, best_model)
    return np.concatenate([trend, resized(ar, p), resized(ma, q), resized(sar, P), resized(sma, Q), rest])


class Search:
    def __init__(self, y, s, d, D, warm):
        n = len(y)
        self.y, self.d, self.D, self.warm = y, d, D, warm
        self.s = s if s > 1 else 0
        self.max_p = self.max_q = min(5, n // 3)
        self.max_P = min(2, n // 3 // s) if s > 1 else 0
        self.max_Q = self.max_P
        self.constant_ok = d + D <= 1
        self.m = n - d - D * self.s
        self.fits = self.evals = self.refits = 0

    def fit(self, model, start):
        p, q, P, Q, c = model
        kw = dict(trend="c" if c else "n")
        if start is not None:
            kw["start_params"] = np.asarray(start, dtype=float)
        self.fits += 1
        f = velmora.sarimax_fit(self.y, (p, self.d, q), (P, self.D, Q, self.s), **kw)
        self.evals += int(f["n_iter"])
        return f

    def evaluate(self, model, start=None):
        try:
            f = None
            if start is not None:
                try:
                    f = self.fit(model, start)
                except (ValueError, RuntimeError):
                    f = None
                if f is None or not f["converged"]:
                    self.refits += 1
                    f = None
            if f is None:
                f = self.fit(model, None)
        except (ValueError, RuntimeError):
            return INF, None
        _, ar, ma, sar, sma, _ = blocks(f["params"], model)
        roots = min(smallest_root(lag_polynomial(ar, sar, self.s, -1.0)),
                    smallest_root(lag_polynomial(ma, sma, self.s, 1.0)))
        if roots < 1.01:
            return INF, f
        return aicc(f["loglike"], f["n_params"], self.m), f

    def run(self):
        fitted, best, best_model = set(), (INF, None), None
        consts = [True, False] if self.constant_ok else [False]

        def step(models, from_best):
            nonlocal best, best_model
            improved, base_model, base = False, best_model, best[1]
            for mdl in models:
                fitted.add(mdl)
                start = None
                if from_best and self.warm and base is not None:
                    start = neighbour_start(base_model, base["params"], mdl)
                value, f = self.evaluate(mdl, start)
                if value < best[0]:
                    best, best_model, improved = (value, f), mdl, True
            return improved

        starts = []
        for p, q, P, Q in [(2, 2, 1, 1), (0, 0, 0, 0), (1, 0, 1, 0), (0, 1, 0, 1)]:
            for c in consts:
                mdl = (min(p, self.max_p), min(q, self.max_q), min(P, self.max_P), min(Q, self.max_Q), c)
                if mdl not in starts:
                    starts.append(mdl)
        step(starts, False)
        if best_model is None:
            best_model = starts[0]
        while len(fitted) < 94:
            p, q, P, Q, c = best_model
            proposed = [(p, q, P + a, Q + b, c) for a, b in MOVES] + [(p + a, q + b, P, Q, c) for a, b in MOVES]
            proposed = [m for m in proposed if 0 <= m[0] <= self.max_p and 0 <= m[1] <= self.max_q
                        and 0 <= m[2] <= self.max_P and 0 <= m[3] <= self.max_Q and sum(m[:4]) <= 5]
            if self.constant_ok:
                proposed.append((p, q, P, Q, not c))
            fresh = []
            for mdl in proposed:
                if mdl not in fitted and mdl not in fresh:
                    fresh.append(mdl)
            fresh = fresh[:94 - len(fitted)]
            if not fresh or not step(fresh, True):
                break
        return best_model, best


def main():
    print(f"velmora {velmora.version()}")
    head = f"{'series':<24} {'start':<6} {'model':<22} {'AICc':>10} {'MASE':>7} {'fits':>5} {'evals':>6} {'refits':>6} {'cpu':>8}"
    print(head)
    totals = {False: [0, 0, 0.0], True: [0, 0, 0.0]}
    changed = 0
    for case in real_cases():
        y = case.train
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            auto = velmora.sarimax_auto_fit(y, season_length=case.m)
        d, D = auto["order"][1], auto["seasonal_order"][1]
        chosen = {}
        for warm in (False, True):
            search = Search(y, case.m, d, D, warm)
            c0 = time.process_time()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                model, (ic, f) = search.run()
            cpu = time.process_time() - c0
            p, q, P, Q, c = model
            seasonal = (P, D, Q, search.s) if search.s else (0, 0, 0, 0)
            fc = velmora.sarimax_forecast(y, (p, d, q), seasonal, np.asarray(f["params"]), steps=case.h,
                                          trend="c" if c else "n")
            err = mase(y, case.test, np.asarray(fc["mean"]), case.m)
            text = f"({p},{d},{q})({P},{D},{Q}){' c' if c else ''}"
            chosen[warm] = model
            totals[warm][0] += search.evals
            totals[warm][1] += search.fits
            totals[warm][2] += cpu
            print(f"{case.name:<24} {'best' if warm else 'usual':<6} {text:<22} {ic:10.3f} {err:7.3f} "
                  f"{search.fits:5d} {search.evals:6d} {search.refits:6d} {cpu * 1e3:6.0f}ms", flush=True)
        changed += chosen[False] != chosen[True]
    for warm in (False, True):
        e, n, c = totals[warm]
        print(f"total {'best' if warm else 'usual'}: {n} fits, {e} evaluations, {c:.2f} s CPU")
    print(f"series whose chosen model changes: {changed}")


if __name__ == "__main__":
    main()
