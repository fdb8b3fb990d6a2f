"""How far each fit ends from the best log-likelihood any method or peer reaches.

For every case of bench/fit_quality_cases.py, in one process:

- velmora: `sarimax_fit` with the default method and with each of the other
  eleven method names; the log-likelihood of every fit is evaluated again with
  `sarimax_loglike` at the returned parameters (same trend, regressors and
  flags), beside the fit's n_iter, converged flag, warnings and wall time;
- statsmodels' SARIMAX (same orders, trend with trend_offset=0, regressors,
  stationarity and invertibility enforced): its default fit, then time-limited
  Nelder-Mead and Powell polishing of that result on its own likelihood (SciPy
  on statsmodels' unconstrained parameters), and L-BFGS fits started from
  velmora's fitted parameters and from zero ARMA coefficients.  statsmodels'
  parameter vector has velmora's layout (trend as a state intercept, then
  regressors, AR, MA, seasonal AR, seasonal MA, sigma2); the script checks it
  on every case by comparing statsmodels' llf with velmora's likelihood at
  the same parameters;
- R's `arima` with method "ML" and "CSS-ML", every case in one `Rscript`
  process, timed inside R (skipped with a note when Rscript is absent).  R
  fits a mean form: the series minus a regression on the user's regressors
  and on polynomial time columns follows the ARIMA model.  The mean of the
  differenced series is then linear, m_s = a + b·s (s the 0-based index of
  the original series), and the state intercept of velmora's trend that gives
  the same mean after time 0 is, with φ*(B) = 1 − Σ φ*_j B^j the full AR
  polynomial,

      c_t = m_(t+1) − Σ_j φ*_j·m_(t+1−j) = φ*(1)·(a + b·(t + 1)) + b·Σ_j j·φ*_j,

  so trend "c" gets c0 = φ*(1)·a and "ct" gets c0 = φ*(1)·(a + b) + b·Σ j·φ*_j,
  c1 = φ*(1)·b.  The conversion is exact when R's log-likelihood equals
  velmora's at the converted parameters; the script checks that on every case
  and counts R's misses only where it holds (see the note printed under the
  table).  It holds to about 1e-10 for "n" and "c" without differencing.  It
  does not hold for "ct": velmora starts the ARMA state at the stationary
  mean of the constant intercept c0, c0/φ*(1) = a + b·(1 + Σ j·φ*_j/φ*(1)),
  where the mean form has m_0 = a, and no pair (c0, c1) meets that third
  condition as well.  With differencing R's diffuse variance is 1e6 times the
  innovation variance, velmora's 1e6 itself, so the two agree only when
  sigma2 is small.  A trend "t" alone has no counterpart in R's mean form: R
  is not run on those cases.

best = the highest velmora log-likelihood reached by any of these (points
outside the stationary and invertible region are not counted).  The table
gives, per case, best, the gap of the default fit (best − its loglike), its
converged flag and evaluations; then the summary lines, the same miss counts
for R and statsmodels, and the total time of the default fits against R's
`arima(method = "ML")` loop and statsmodels' default fits.  For every
stationary model with a constant and no regressors it also compares the
default fit's evaluations with those of the same model, without the
constant, fitted to the demeaned series, and flags the cases where that
fit ends more than 0.01 below the demeaned series' likelihood at the
constant fit's ARMA coefficients: there the two fits did not reach the
same maximum, and their evaluations are not comparable.

    python bench/bench_fit_quality.py [--cases A,B] [--save-best PATH] [--no-r]
                                      [--diffuse approximate|exact]

--diffuse chooses the start of the differencing states for every velmora
call and for statsmodels' model (under "exact" statsmodels' exact initial
filter: the differencing states diffuse, the ARMA block stationary); R's
diffuse part is the same in both runs.

A miss is a fit more than 0.01 below best.
"""

from __future__ import annotations

import os

# statsmodels filters small matrices through BLAS; threads gain nothing there
# and, on a loaded machine, their spinning slows it by an order of magnitude.
# Must precede the numpy import.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import platform  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from dataclasses import dataclass, field  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
from scipy.optimize import minimize  # noqa: E402
from statsmodels.tsa.statespace.initialization import Initialization  # noqa: E402
from statsmodels.tsa.statespace.sarimax import SARIMAX  # noqa: E402

import velmora  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from fit_quality_cases import QualityCase, cases_by_name  # noqa: E402
from exact_likelihood import applicable, exact_loglike  # noqa: E402

METHODS = ["lbfgsb", "lbfgsb-multi", "lbfgsb-adaptive", "lbfgsb-hybrid", "lbfgsb-strict", "lbfgsb_single",
           "lbfgs", "bfgs", "trust-region", "profile-trust-region", "nelder-mead", "nm"]
MISS = 0.01
FAR = 1.0
# Agreement between R's log-likelihood and velmora's at R's converted
# parameters that counts as the same model.  R starts the differencing states
# from variance 1e6 as velmora does, and drops the observations whose
# prediction variance is 1e4 or more, which velmora's burn does too; what
# remains is rounding in the two filters.
R_SAME_MODEL = 1e-3
# Every candidate's likelihood is evaluated a second time by statsmodels (the
# same model: trend as a state intercept from t = 0, stationary initial state,
# approximate diffuse differencing states with variance 1e6).  A point where
# the two disagree by more than this, plus 1e-8 of the value, does not count
# towards best unless the exact likelihood at 60 digits (exact_likelihood.py,
# where it applies) agrees with velmora's: next to the unit circle either
# double-precision solve can lose digits (statsmodels' did on ldeaths), and
# velmora's sarimax_loglike falls back to the diffuse start where the
# stationary covariance cannot be formed, which drops k_states observations
# from the sum and so inflates it.
CONFIRM = 1e-3
# Seconds each of statsmodels' Nelder-Mead and Powell polishing runs may take
# per case; the best point seen is kept when the limit cuts a run.
SM_POLISH_SECONDS = 1.5
# Repeat a timed velmora fit until this many seconds have passed (at least once).
VELMORA_TIMING_SECONDS = 0.05
# The start of the differencing states in every velmora call and in
# statsmodels' model (--diffuse).
DIFFUSE = "approximate"
# R repeats a fit until this much time has passed and reports the mean.
R_TIMING_SECONDS = 0.1

R_SCRIPT = r"""
args <- commandArgs(TRUE)
dir <- args[1]
cases <- read.csv(file.path(dir, "cases.csv"), stringsAsFactors = FALSE)
out <- file(file.path(dir, "out.txt"), "w")
for (i in seq_len(nrow(cases))) {
  k <- cases[i, ]
  y <- scan(file.path(dir, paste0(k$name, "_y.txt")), quiet = TRUE)
  xfile <- file.path(dir, paste0(k$name, "_x.txt"))
  xreg <- if (file.exists(xfile)) as.matrix(read.table(xfile)) else NULL
  period <- if (k$s > 1) k$s else 1
  for (method in c("ML", "CSS-ML")) {
    one <- function() arima(y, order = c(k$p, k$d, k$q),
                            seasonal = list(order = c(k$P, k$D, k$Q), period = period),
                            xreg = xreg, include.mean = k$mean, method = method)
    t0 <- proc.time()[["elapsed"]]
    fit <- tryCatch(suppressWarnings(one()), error = function(e) NULL)
    el <- proc.time()[["elapsed"]] - t0
    if (is.null(fit)) { writeLines(paste(k$name, method, "NA"), out); next }
    # One fit takes a few milliseconds, near the clock's resolution: repeat
    # it for at least TIMING seconds and report the mean.
    reps <- if (el < TIMING) ceiling(TIMING / max(el, 1e-3)) else 0
    if (reps > 0) {
      t0 <- proc.time()[["elapsed"]]
      for (r in seq_len(reps)) suppressWarnings(one())
      el <- (proc.time()[["elapsed"]] - t0) / reps
    }
    writeLines(paste(k$name, method, sprintf("%.6f", el), sprintf("%.10f", fit$loglik), fit$code,
                     sprintf("%.17g", fit$sigma2), paste(sprintf("%.17g", coef(fit)), collapse = " ")), out)
  }
}
close(out)
"""


@dataclass
class Candidate:
    """One fitted parameter vector and velmora's log-likelihood there."""
    source: str
    params: np.ndarray | None
    loglike: float = -math.inf
    own_loglike: float | None = None  # the peer's own log-likelihood
    seconds: float = float("nan")
    n_iter: int | None = None
    converged: bool | None = None
    warnings: list[str] = field(default_factory=list)
    feasible: bool = True
    # statsmodels' likelihood agrees with velmora's at params, or where it does
    # not, the exact one at 60 digits does (exact_likelihood.py)
    confirmed: bool = True
    sm_check: float | None = None
    exact_check: float | None = None
    error: str | None = None


# ----------------------------------------------------------------------------- polynomials

def full_ar(case: QualityCase, params: np.ndarray) -> np.ndarray:
    """Coefficients φ*_1.. of the full AR polynomial 1 − Σ φ*_j B^j."""
    ar, _, sar, _ = split_arma(case, params)
    s = case.seasonal[3]
    nonseasonal = np.r_[1.0, -ar]
    seasonal = np.zeros(s * len(sar) + 1)
    seasonal[0] = 1.0
    for i, v in enumerate(sar):
        seasonal[s * (i + 1)] = -v
    return -np.convolve(nonseasonal, seasonal)[1:]


def split_arma(case: QualityCase, params: np.ndarray):
    p, _, q = case.order
    P, _, Q, _ = case.seasonal
    k = len(case.trend.replace("n", "")) + case.n_exog
    ar = params[k:k + p]
    ma = params[k + p:k + p + q]
    sar = params[k + p + q:k + p + q + P]
    sma = params[k + p + q + P:k + p + q + P + Q]
    return ar, ma, sar, sma


def inside_unit_circle(lag_coefficients: np.ndarray) -> bool:
    """Whether 1 + Σ a_j z^j has all its zeros outside the unit circle, i.e. all
    inverse roots strictly inside it."""
    if lag_coefficients.size == 0 or not np.any(lag_coefficients):
        return True
    poly = np.r_[1.0, lag_coefficients]
    return bool(np.all(np.abs(np.roots(poly[::-1])) > 1.0))


def feasible(case: QualityCase, params: np.ndarray) -> bool:
    ar, ma, sar, sma = split_arma(case, params)
    return (inside_unit_circle(-ar) and inside_unit_circle(-sar) and inside_unit_circle(ma)
            and inside_unit_circle(sma) and params[-1] > 0 and bool(np.all(np.isfinite(params))))


def velmora_loglike(case: QualityCase, params: np.ndarray) -> float:
    try:
        value = velmora.sarimax_loglike(case.y, case.order, case.seasonal, np.ascontiguousarray(params, dtype=float),
                                        diffuse=DIFFUSE, **case.kwargs())
    except (ValueError, RuntimeError):
        return -math.inf
    return value if math.isfinite(value) else -math.inf


def evaluate(case: QualityCase, cand: Candidate) -> Candidate:
    if cand.params is not None:
        cand.feasible = feasible(case, cand.params)
        cand.loglike = velmora_loglike(case, cand.params)
        if math.isfinite(cand.loglike):
            cand.sm_check = statsmodels_loglike(case, cand.params)
            cand.confirmed = (cand.sm_check is not None
                              and abs(cand.sm_check - cand.loglike) <= CONFIRM + 1e-8 * abs(cand.loglike))
            if not cand.confirmed and cand.feasible and applicable(case.order, case.seasonal, case.trend,
                                                                   case.exog):
                # statsmodels' double-precision solve is not the judge next to the unit circle.
                try:
                    cand.exact_check = exact_loglike(case.y, case.order, case.seasonal, case.trend, cand.params)
                except (ArithmeticError, ValueError, ZeroDivisionError):
                    cand.exact_check = None
                cand.confirmed = (cand.exact_check is not None
                                  and abs(cand.exact_check - cand.loglike) <= CONFIRM + 1e-8 * abs(cand.loglike))
    return cand


def statsmodels_loglike(case: QualityCase, params: np.ndarray) -> float | None:
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            value = float(sm_model(case).loglike(params))
    except Exception:
        return None
    return value if math.isfinite(value) else None


# ----------------------------------------------------------------------------- velmora

def velmora_fit(case: QualityCase, method: str | None, y: np.ndarray | None = None,
                trend: str | None = None, timed: bool = False) -> Candidate:
    kwargs = dict(case.kwargs(), diffuse=DIFFUSE)
    if trend is not None:
        kwargs["trend"] = trend
    if method is not None:
        kwargs["method"] = method
    series = case.y if y is None else y
    label = "velmora default" if method is None else f"velmora {method}"

    def call():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            fit = velmora.sarimax_fit(series, case.order, case.seasonal, **kwargs)
        return fit, [str(w.message) for w in caught]

    t0 = time.perf_counter()
    try:
        fit, caught = call()
    except (ValueError, RuntimeError) as exc:
        return Candidate(label, None, error=str(exc), seconds=time.perf_counter() - t0)
    seconds = time.perf_counter() - t0
    if timed:
        reps, t0 = 0, time.perf_counter()
        while reps == 0 or time.perf_counter() - t0 < VELMORA_TIMING_SECONDS:
            call()
            reps += 1
        seconds = (time.perf_counter() - t0) / reps
    messages = list(dict.fromkeys(list(fit["warnings"]) + caught))
    cand = Candidate(label, np.asarray(fit["params"], dtype=float), seconds=seconds, n_iter=fit["n_iter"],
                     converged=bool(fit["converged"]), warnings=messages, own_loglike=fit["loglike"])
    if y is None and trend is None:
        evaluate(case, cand)
    return cand


# ----------------------------------------------------------------------------- statsmodels

class _OutOfTime(Exception):
    pass


def sm_model(case: QualityCase) -> SARIMAX:
    model = SARIMAX(case.y, exog=case.exog, order=case.order, seasonal_order=case.seasonal, trend=case.trend,
                    trend_offset=0, enforce_stationarity=True, enforce_invertibility=True)
    k_diff = model._k_states_diff
    if DIFFUSE == "exact" and k_diff > 0:
        init = Initialization(model.k_states)
        init.set((0, k_diff), "diffuse")
        init.set((k_diff, model.k_states), "stationary")
        model.ssm.initialization = init
    return model


def sm_fit(model: SARIMAX, label: str, start=None, method: str = "lbfgs") -> Candidate:
    t0 = time.perf_counter()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            res = model.fit(start_params=start, method=method, disp=False)
    except Exception as exc:  # statsmodels raises many kinds on a bad start
        return Candidate(label, None, error=f"{type(exc).__name__}: {exc}", seconds=time.perf_counter() - t0)
    return Candidate(label, np.asarray(res.params, dtype=float), own_loglike=float(res.llf),
                     seconds=time.perf_counter() - t0)


def sm_polish(model: SARIMAX, label: str, start: np.ndarray, method: str) -> Candidate:
    """SciPy's `method` on statsmodels' unconstrained parameters, stopped after
    SM_POLISH_SECONDS with the best point seen."""
    t0 = time.perf_counter()
    best = {"f": math.inf, "x": None}

    def cost(x):
        if time.perf_counter() - t0 > SM_POLISH_SECONDS:
            raise _OutOfTime
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                value = -float(model.loglike(x, transformed=False))
            except Exception:
                value = math.inf
        if not math.isfinite(value):
            value = 1e300
        if value < best["f"]:
            best["f"], best["x"] = value, np.array(x)
        return value

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            x0 = np.asarray(model.untransform_params(start), dtype=float)
        if not np.all(np.isfinite(x0)):
            raise ValueError("start outside the transformed region")
        minimize(cost, x0, method=method, options={"maxfev": 4000, "xatol": 1e-8, "fatol": 1e-10}
                 if method == "Nelder-Mead" else {"maxfev": 4000, "xtol": 1e-8, "ftol": 1e-12})
    except _OutOfTime:
        pass
    except Exception as exc:
        if best["x"] is None:
            return Candidate(label, None, error=f"{type(exc).__name__}: {exc}", seconds=time.perf_counter() - t0)
    if best["x"] is None:
        return Candidate(label, None, error="no evaluation", seconds=time.perf_counter() - t0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        params = np.asarray(model.transform_params(best["x"]), dtype=float)
    return Candidate(label, params, own_loglike=-best["f"], seconds=time.perf_counter() - t0)


def statsmodels_candidates(case: QualityCase, velmora_starts: list[np.ndarray]) -> list[Candidate]:
    model = sm_model(case)
    out = []
    default = sm_fit(model, "statsmodels default")
    out.append(default)
    if default.params is not None:
        nm = sm_polish(model, "statsmodels default+nm", default.params, "Nelder-Mead")
        out.append(nm)
        start = nm.params if nm.params is not None else default.params
        out.append(sm_polish(model, "statsmodels default+nm+powell", start, "Powell"))
    for i, start in enumerate(velmora_starts):
        out.append(sm_fit(model, f"statsmodels from velmora{'' if i == 0 else ' best'}", start=start))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        zeros = np.asarray(model.start_params, dtype=float).copy()
    k = len(case.trend.replace("n", "")) + case.n_exog
    zeros[k:-1] = 0.0
    out.append(sm_fit(model, "statsmodels from zeros", start=zeros))
    return out


# ----------------------------------------------------------------------------- R

def r_trend_columns(case: QualityCase) -> tuple[list[np.ndarray], bool]:
    """R's time regressors for the model's trend, and whether R's own mean is
    used.  With k = d + D differences, t^k differences to a constant and
    t^(k+1) to a line; t = (1..n)/n keeps R's regression well scaled.  Only
    "n", "c" and "ct" have a mean form."""
    n = case.y.size
    t = np.arange(1, n + 1) / n
    k = case.order[1] + case.seasonal[1]
    powers = {"n": [], "c": [k], "ct": [k, k + 1]}[case.trend]
    columns, mean = [], False
    for power in powers:
        if power == 0:
            mean = True
        else:
            columns.append(t ** power)
    return columns, mean


def difference(x: np.ndarray, case: QualityCase) -> np.ndarray:
    """Δ^d Δ_s^D x, aligned to the original index (NaN where undefined)."""
    out = np.array(x, dtype=float)
    s = case.seasonal[3]
    for _ in range(case.seasonal[1]):
        out = np.r_[np.full(s, np.nan), out[s:] - out[:-s]]
    for _ in range(case.order[1]):
        out = np.r_[np.nan, out[1:] - out[:-1]]
    return out


def r_to_velmora(case: QualityCase, coef: np.ndarray, sigma2: float) -> np.ndarray | None:
    p, d, q = case.order
    P, D, Q, s = case.seasonal
    arma = coef[:p + q + P + Q]
    rest = coef[p + q + P + Q:]
    columns, mean = r_trend_columns(case)
    mu = rest[0] if mean else 0.0
    rest = rest[1:] if mean else rest
    trend_coef, exog_coef = rest[:len(columns)], rest[len(columns):]
    params = np.r_[np.zeros(len(case.trend.replace("n", ""))), exog_coef, arma, sigma2]
    if case.trend == "n":
        return params
    level_mean = mu + sum((b * col for b, col in zip(trend_coef, columns)), np.zeros(case.y.size))
    m = difference(level_mean, case)
    idx = np.arange(case.y.size)
    ok = np.isfinite(m)
    design = np.column_stack([np.ones(ok.sum()), idx[ok]])
    (a, b), *_ = np.linalg.lstsq(design, m[ok], rcond=None)
    if np.max(np.abs(design @ np.array([a, b]) - m[ok])) > 1e-7 * max(1.0, np.max(np.abs(m[ok]))):
        return None
    phi = full_ar(case, params)
    phi1 = 1.0 - phi.sum()
    jphi = float(np.dot(np.arange(1, phi.size + 1), phi))
    if case.trend == "c":
        params[0] = phi1 * a
    else:
        params[0] = phi1 * (a + b) + b * jphi
        params[1] = phi1 * b
    return params


def run_r(cases: list[QualityCase]) -> dict[tuple[str, str], tuple[float, float, int, np.ndarray]]:
    """(case, method) -> (seconds, loglik, code, velmora-layout params or None)."""
    with tempfile.TemporaryDirectory() as tmp:
        rows = ["name,p,d,q,P,D,Q,s,mean"]
        for case in cases:
            columns, mean = r_trend_columns(case)
            if case.exog is not None:
                columns = columns + [case.exog[:, j] for j in range(case.n_exog)]
            np.savetxt(Path(tmp) / f"{case.name}_y.txt", case.y, fmt="%.17g")
            if columns:
                np.savetxt(Path(tmp) / f"{case.name}_x.txt", np.column_stack(columns), fmt="%.17g")
            p, d, q = case.order
            P, D, Q, s = case.seasonal
            rows.append(f"{case.name},{p},{d},{q},{P},{D},{Q},{s},{'TRUE' if mean else 'FALSE'}")
        (Path(tmp) / "cases.csv").write_text("\n".join(rows) + "\n")
        (Path(tmp) / "fit.R").write_text(R_SCRIPT.replace("TIMING", repr(R_TIMING_SECONDS)))
        subprocess.run(["Rscript", str(Path(tmp) / "fit.R"), tmp], capture_output=True, text=True, check=True)
        lines = (Path(tmp) / "out.txt").read_text().splitlines()
    by_name = {case.name: case for case in cases}
    out = {}
    for line in lines:
        name, method, *fields = line.split()
        if fields[0] == "NA":
            out[(name, method)] = (float("nan"), float("nan"), -1, None)
            continue
        seconds, loglik, code, sigma2, *coef = fields
        params = r_to_velmora(by_name[name], np.array(coef, dtype=float), float(sigma2))
        out[(name, method)] = (float(seconds), float(loglik), int(code), params)
    return out


# ----------------------------------------------------------------------------- the run

@dataclass
class CaseResult:
    case: QualityCase
    default: Candidate
    candidates: list[Candidate]
    best: Candidate
    r: dict[str, Candidate]
    r_exact: dict[str, bool]
    sm_default: Candidate
    sm_seconds: float
    # (default n_iter, demeaned n_iter, how far the demeaned fit ends below
    # the demeaned series' likelihood at the constant fit's ARMA coefficients)
    demeaned: tuple[int, int, float] | None
    sm_layout_gap: float
    rejected: list[Candidate]  # higher than best but not confirmed or not feasible


def run_case(case: QualityCase, r_results: dict | None) -> CaseResult:
    default = velmora_fit(case, None, timed=True)
    others = [velmora_fit(case, m) for m in METHODS]
    velmora_all = [default] + others
    ok = [c for c in velmora_all if c.params is not None and c.feasible]
    starts = []
    if default.params is not None:
        starts.append(default.params)
    if ok:
        top = max(ok, key=lambda c: c.loglike)
        if default.params is None or top.loglike > default.loglike + 1e-6:
            starts.append(top.params)
    t0 = time.perf_counter()
    sm = [evaluate(case, c) for c in statsmodels_candidates(case, starts)]
    sm_seconds = time.perf_counter() - t0
    sm_default = sm[0]
    layout_gap = (abs(sm_default.own_loglike - sm_default.loglike)
                  if sm_default.params is not None and math.isfinite(sm_default.loglike) else float("nan"))
    r_cands, r_exact = {}, {}
    if r_results is not None:
        for method in ("ML", "CSS-ML"):
            got = r_results.get((case.name, method))
            if got is None:
                continue
            seconds, loglik, code, params = got
            cand = Candidate(f"R {method}", params, own_loglike=loglik, seconds=seconds,
                             converged=code == 0, error=None if params is not None else "no fit or no conversion")
            evaluate(case, cand)
            r_cands[method] = cand
            r_exact[method] = (params is not None and math.isfinite(cand.loglike)
                               and abs(cand.loglike - loglik) <= R_SAME_MODEL)
    pool = [c for c in velmora_all + sm + list(r_cands.values())
            if c.params is not None and c.feasible and c.confirmed and math.isfinite(c.loglike)]
    best = max(pool, key=lambda c: c.loglike) if pool else Candidate("none", None)
    rejected = [c for c in velmora_all + sm + list(r_cands.values())
                if c.params is not None and math.isfinite(c.loglike) and c.loglike > best.loglike + MISS
                and not (c.feasible and c.confirmed)]
    demeaned = None
    if case.order[1] == 0 and case.seasonal[1] == 0 and case.trend == "c" and case.exog is None:
        centred = case.y - case.y.mean()
        dm = velmora_fit(case, None, y=centred, trend="n")
        if default.n_iter is not None and dm.n_iter is not None:
            # The two fits answer the same question only when they end at the
            # same maximum: the constant fit's ARMA coefficients (its
            # intercept dropped) are a point of the demeaned model too.
            behind = float("nan")
            if default.params is not None and dm.own_loglike is not None:
                at_own = velmora.sarimax_loglike(centred, case.order, case.seasonal,
                                                 np.ascontiguousarray(default.params[1:]))
                behind = at_own - dm.own_loglike
            demeaned = (default.n_iter, dm.n_iter, behind)
    return CaseResult(case, default, velmora_all, best, r_cands, r_exact, sm_default, sm_seconds, demeaned,
                      layout_gap, rejected)


def gap(res: CaseResult, cand: Candidate | None) -> float:
    if cand is None or cand.params is None or not math.isfinite(cand.loglike):
        return math.inf
    return res.best.loglike - cand.loglike


def sound(cand: Candidate) -> bool:
    return cand.params is not None and cand.feasible and cand.confirmed


def miss(res: CaseResult, cand: Candidate | None) -> bool:
    """More than MISS below best, failed, or at a point whose likelihood is not confirmed."""
    return cand is None or not sound(cand) or gap(res, cand) > MISS


def model_text(case: QualityCase) -> str:
    p, d, q = case.order
    P, D, Q, s = case.seasonal
    text = f"({p},{d},{q})"
    if s:
        text += f"({P},{D},{Q},{s})"
    return text


def fmt_gap(value: float) -> str:
    if value == math.inf:
        return "fail"
    return f"{value:9.4f}" if abs(value) < 1e4 else f"{value:9.2e}"


def pct(count: int, total: int) -> str:
    return f"{count}/{total} ({100.0 * count / total:.1f} %)" if total else "0/0"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cases", help="comma-separated case names (default: all)")
    parser.add_argument("--save-best", metavar="PATH", help="write case -> best loglike and parameters as JSON")
    parser.add_argument("--no-r", action="store_true", help="do not run R even when Rscript is present")
    parser.add_argument("--diffuse", choices=("approximate", "exact"), default="approximate",
                        help="start of the differencing states (default: approximate)")
    args = parser.parse_args()
    global DIFFUSE
    DIFFUSE = args.diffuse
    cases = cases_by_name(args.cases.split(",") if args.cases else None)

    print(f"velmora {velmora.version()} ({velmora.__file__}), diffuse={DIFFUSE!r}")
    print(f"Python {platform.python_version()}, NumPy {np.__version__}, "
          f"statsmodels {__import__('statsmodels').__version__}, {len(cases)} cases")
    r_results, r_note = None, ""
    r_cases = [c for c in cases if c.trend != "t"]
    if args.no_r:
        r_note = "R not run (--no-r): R columns skipped"
    elif shutil.which("Rscript") is None:
        r_note = "Rscript not found: R columns skipped"
    else:
        version = subprocess.run(["Rscript", "-e", "cat(R.version.string)"], capture_output=True, text=True).stdout
        print(version.strip())
        t0 = time.perf_counter()
        r_results = run_r(r_cases)
        print(f"R: {len(r_cases)} cases (trend 't' has no mean form in R) fitted in {time.perf_counter() - t0:.1f} s "
              f"of wall time (R start-up and repeated timing included)")
    if r_note:
        print(r_note)

    results = []
    t_start = time.perf_counter()
    for i, case in enumerate(cases):
        print(f"[{i + 1}/{len(cases)}] {case.name}", file=sys.stderr, flush=True)
        results.append(run_case(case, r_results))
    t_total = time.perf_counter() - t_start

    print()
    header = (f"{'case':34s} {'model':>18s} {'trend':>5s} {'n':>5s} {'best':>12s} {'best by':>30s} "
              f"{'default gap':>11s} {'conv':>5s} {'evals':>5s} {'R ML gap':>9s} {'R CSSML':>9s} {'sm gap':>9s}")
    print(header)
    print("-" * len(header))
    for res in results:
        case = res.case
        r_ml = fmt_gap(gap(res, res.r.get("ML"))) if "ML" in res.r else "-"
        r_css = fmt_gap(gap(res, res.r.get("CSS-ML"))) if "CSS-ML" in res.r else "-"
        if "ML" in res.r and res.r["ML"].params is not None and not res.r_exact.get("ML"):
            r_ml += "*"
        if "CSS-ML" in res.r and res.r["CSS-ML"].params is not None and not res.r_exact.get("CSS-ML"):
            r_css += "*"
        conv = "-" if res.default.converged is None else ("True" if res.default.converged else "False")
        if res.default.params is not None and not (res.default.confirmed and res.default.feasible):
            conv += "!"
        evals = "-" if res.default.n_iter is None else str(res.default.n_iter)
        print(f"{case.name:34s} {model_text(case):>18s} {case.trend:>5s} {case.y.size:5d} {res.best.loglike:12.4f} "
              f"{res.best.source:>30s} {fmt_gap(gap(res, res.default)):>11s} {conv:>5s} {evals:>5s} "
              f"{r_ml:>9s} {r_css:>9s} {fmt_gap(gap(res, res.sm_default)):>9s}")
    if r_results is not None:
        print("* R's log-likelihood and velmora's at R's converted parameters differ by more than "
              f"{R_SAME_MODEL:g}: no exact conversion; the gap is shown but not counted as R's miss")
    if any(res.default.params is not None and not sound(res.default) for res in results):
        print("! the default fit's likelihood is not confirmed by statsmodels at its parameters (nor, for "
              "d = D = 0 without regressors, by the exact likelihood at 60 digits), or they lie outside the "
              "stationary and invertible region")

    rejected = [(res, c) for res in results for c in res.rejected]
    if rejected:
        print()
        print("Points above best left out (velmora's likelihood not confirmed by statsmodels' or the exact one, "
              "or outside the stationary and invertible region):")
        for res, c in rejected:
            check = "statsmodels fails" if c.sm_check is None else f"statsmodels {c.sm_check:.4f}"
            print(f"  {res.case.name}: {c.source}, velmora {c.loglike:.4f}, {check}, feasible {c.feasible}, "
                  f"params {np.array2string(c.params, precision=6, max_line_width=200)}")

    # Misses of the default fit with their story.
    print()
    print("Default fits more than 0.01 below best:")
    if not any(miss(res, res.default) for res in results):
        print("  none")
    for res in results:
        g = gap(res, res.default)
        if miss(res, res.default):
            d = res.default
            warn = "; ".join(d.warnings) if d.warnings else "no warning"
            if d.error:
                warn = f"error: {d.error}"
            print(f"  {res.case.name}: gap {fmt_gap(g).strip()}, converged {d.converged}, {d.n_iter} evaluations, "
                  f"best by {res.best.source}; {warn}")

    # Each velmora method against best.
    print()
    print("Each velmora method: misses (> 0.01 below best, failed or unconfirmed), of them > 1 below, failures, "
          "points whose likelihood neither statsmodels nor the exact one confirms, mean evaluations, total time")
    for i, method in enumerate(["default"] + METHODS):
        cands = [res.candidates[i] for res in results]
        misses = sum(1 for res, c in zip(results, cands) if miss(res, c))
        far = sum(1 for res, c in zip(results, cands) if gap(res, c) > FAR)
        fails = sum(1 for c in cands if c.params is None)
        unsound = sum(1 for c in cands if c.params is not None and not sound(c))
        iters = [c.n_iter for c in cands if c.n_iter is not None]
        secs = sum(c.seconds for c in cands if math.isfinite(c.seconds))
        print(f"  {method:22s} misses {misses:3d}, > 1 below {far:3d}, failed {fails:2d}, unconfirmed {unsound:2d}, "
              f"mean evaluations {np.mean(iters) if iters else float('nan'):7.1f}, time {secs:7.3f} s")

    # Demeaned comparison.
    dm = [(res.case.name, *res.demeaned) for res in results if res.demeaned is not None]
    if dm:
        print()
        print("Stationary models with a constant: evaluations of the default fit against the same model "
              "without constant on y - mean(y)")
        for name, own, demeaned, behind in dm:
            ratio = own / demeaned if demeaned else float("inf")
            flag = "  > 2x" if ratio > 2 else ""
            if behind > MISS:
                flag += f"  (the demeaned fit ends {behind:.3f} below the constant fit's ARMA coefficients)"
            print(f"  {name:34s} {own:5d} vs {demeaned:5d}  ratio {ratio:6.2f}{flag}")
        over = [behind for _, own, demeaned, behind in dm if demeaned and own > 2 * demeaned]
        lower = sum(1 for behind in over if behind > MISS)
        print(f"  more than twice the demeaned evaluations: {len(over)}/{len(dm)}, of which the demeaned fit "
              f"stops at a lower maximum than the constant fit's: {lower}")

    # statsmodels layout check.
    gaps = [res.sm_layout_gap for res in results if math.isfinite(res.sm_layout_gap)]
    if gaps:
        worst = max(results, key=lambda r: r.sm_layout_gap if math.isfinite(r.sm_layout_gap) else -1)
        print()
        print(f"statsmodels' llf against velmora's loglike at statsmodels' parameters: largest difference "
              f"{max(gaps):.2e} ({worst.case.name}); median {np.median(gaps):.2e}")

    # R conversion check.
    if r_results is not None:
        print()
        print("R's loglik against velmora's loglike at R's converted parameters (ML fits), by trend:")
        for trend in ("n", "c", "ct"):
            diffs = [abs(res.r["ML"].loglike - res.r["ML"].own_loglike) for res in results
                     if res.case.trend == trend and "ML" in res.r and res.r["ML"].params is not None
                     and math.isfinite(res.r["ML"].loglike)]
            if diffs:
                exact = sum(1 for v in diffs if v <= R_SAME_MODEL)
                print(f"  trend {trend!r:5s}: {len(diffs)} fits, agree within {R_SAME_MODEL:g} on {exact}; "
                      f"median |difference| {np.median(diffs):.2e}, largest {max(diffs):.2e}")

    # The fit's own loglike against the re-evaluation.
    own = [(res.case.name, abs(res.default.own_loglike - res.default.loglike)) for res in results
           if res.default.own_loglike is not None and math.isfinite(res.default.loglike)]
    if own:
        worst = max(own, key=lambda item: item[1])
        print()
        print(f"default fit's own loglike against sarimax_loglike at its parameters: largest difference "
              f"{worst[1]:.2e} ({worst[0]})")

    # Summary.
    n = len(results)
    gaps_default = [gap(res, res.default) for res in results]
    within = sum(1 for res in results if not miss(res, res.default))
    far = sum(1 for g in gaps_default if g > FAR)
    misses_conv = sum(1 for res in results if miss(res, res.default) and res.default.converged)
    unconfirmed = sum(1 for res in results
                      if res.default.params is not None and not (res.default.confirmed and res.default.feasible))
    misses = n - within
    iters = [res.default.n_iter for res in results if res.default.n_iter is not None]
    v_total = sum(res.default.seconds for res in results)
    sm_default_total = sum(res.sm_default.seconds for res in results if math.isfinite(res.sm_default.seconds))
    print()
    print("Summary")
    print(f"  cases: {n}")
    print(f"  default within {MISS} of best (at a point statsmodels' or the exact likelihood confirms): {pct(within, n)}")
    print(f"  default misses (more than {MISS} below best, or unconfirmed): {misses}")
    print(f"  default more than {FAR:g} below best: {far}")
    print(f"  default misses that report converged True: {misses_conv} of {misses}")
    print(f"  default fits whose likelihood neither statsmodels nor the exact one confirms: {unconfirmed}")
    if r_results is not None:
        for method in ("ML", "CSS-ML"):
            exact = [res for res in results if res.r_exact.get(method)]
            ran = [res for res in results if method in res.r]
            m = sum(1 for res in exact if miss(res, res.r[method]))
            m_all = sum(1 for res in ran if miss(res, res.r[method]))
            print(f"  R {method} misses: {m} of {len(exact)} cases with an exact conversion "
                  f"({m_all} of {len(ran)} run, inexact conversions and failures included)")
    sm_misses = sum(1 for res in results if miss(res, res.sm_default))
    print(f"  statsmodels default misses: {sm_misses} of {n}")
    print(f"  mean evaluations per default fit: {np.mean(iters):.1f}")
    print(f"  velmora default fits, total: {v_total:.3f} s")
    if r_results is not None:
        ml_ran = [res for res in results if "ML" in res.r and math.isfinite(res.r["ML"].seconds)]
        r_total = sum(res.r["ML"].seconds for res in ml_ran)
        v_same = sum(res.default.seconds for res in ml_ran)
        print(f"  on the {len(ml_ran)} cases R fitted: velmora {v_same:.3f} s, R arima(method=\"ML\") {r_total:.3f} s "
              f"(timed inside R): R/velmora = {r_total / v_same:.2f}x")
    else:
        print(f"  R arima(method=\"ML\"): not run ({r_note})")
    print(f"  statsmodels default fits, total: {sm_default_total:.3f} s: statsmodels/velmora = "
          f"{sm_default_total / v_total:.2f}x")
    print(f"  wall time of the Python part (every method and restart): {t_total:.1f} s")

    if args.save_best:
        # One case per line: the file is read by tests and by people.
        lines = []
        for res in results:
            case = res.case
            entry = {
                "order": list(case.order), "seasonal_order": list(case.seasonal), "trend": case.trend,
                "n_exog": case.n_exog, "loglike": res.best.loglike, "statsmodels_loglike": res.best.sm_check,
                "source": res.best.source,
                "params": None if res.best.params is None else [float(v) for v in res.best.params],
            }
            lines.append(f"{json.dumps(case.name)}: {json.dumps(entry)}")
        Path(args.save_best).write_text("{\n" + ",\n".join(lines) + "\n}\n")
        print(f"best values written to {args.save_best}")


if __name__ == "__main__":
    main()
