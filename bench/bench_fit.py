"""Fitting speed: velmora against statsmodels and R, and the batch fit against loops.

One run on one machine:

1. the sixteen models on real series of the fit tests (tests/python/fit_cases.py),
   each fitted with `sarimax_fit` (default method), statsmodels'
   `SARIMAX(..., trend_offset=0).fit(disp=False)` (model construction
   included, as a user pays it) and, when `Rscript` is on the path, R's
   `arima(method = "ML")`, timed inside R so that R's start-up is not
   charged;
2. `sarimax_batch_fit` on 1,000 simulated ARIMA(1,1,1) series of 200
   observations against a Python loop of `sarimax_fit`, against R's loop of
   `arima` and against statsmodels' loop (timed on the first 100 series and
   scaled to 1,000, as the script says).

For every model the script also reports where velmora's time goes: the
evaluations of the optimizer (`n_iter`), the time of the starting values and
pre-fits, the time per evaluation of the likelihood with its gradient, and
the time the default method spends beyond its single L-BFGS-B run (the
multistart escalation on nearly cancelling roots, or a fallback).

    python bench/bench_fit.py

R fits the same orders and regressors; its trend is a set of polynomial
regressors of the levels whose differences are the trend of the model
(a mean when nothing is differenced), which is the same mean function but
not the same parametrisation, so R's log-likelihood is printed for the
models without trend only.
"""

from __future__ import annotations

import os

# statsmodels filters small matrices through BLAS; threads gain nothing there
# and, on a loaded machine, their spinning slows it by an order of magnitude.
# Must precede the numpy import.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import platform  # noqa: E402
import shutil  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
from scipy.signal import lfilter  # noqa: E402
from statsmodels.tsa.statespace.sarimax import SARIMAX  # noqa: E402

import velmora  # noqa: E402
from benchlib import fmt  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from fit_cases import fit_cases  # noqa: E402

GOAL_TABLE_VS_R = 5.0
GOAL_TABLE_VS_STATSMODELS = 15.0
GOAL_BATCH_VS_R_LOOP = 5.0
GOAL_BATCH_VS_OWN_LOOP = 1.7

N_BATCH = 1000
N_BATCH_OBS = 200
N_STATSMODELS_LOOP = 100

# Times each model in R: one fit, then as many more as fit in about half a
# second, reporting the mean per fit.
R_TABLE = r"""
args <- commandArgs(TRUE)
dir <- args[1]
cases <- read.csv(file.path(dir, "cases.csv"), stringsAsFactors = FALSE)
for (i in seq_len(nrow(cases))) {
  k <- cases[i, ]
  y <- scan(file.path(dir, paste0(k$name, "_y.txt")), quiet = TRUE)
  xfile <- file.path(dir, paste0(k$name, "_x.txt"))
  xreg <- if (file.exists(xfile)) as.matrix(read.table(xfile)) else NULL
  period <- if (k$s > 1) k$s else 1
  one <- function() arima(y, order = c(k$p, k$d, k$q),
                          seasonal = list(order = c(k$P, k$D, k$Q), period = period),
                          xreg = xreg, include.mean = k$mean, method = "ML")
  t0 <- proc.time()[["elapsed"]]
  fit <- tryCatch(one(), error = function(e) NULL)
  el <- proc.time()[["elapsed"]] - t0
  if (is.null(fit)) { cat(k$name, "NA NA NA\n"); next }
  reps <- if (el < 0.5) ceiling(0.5 / max(el, 1e-3)) else 0
  if (reps > 0) {
    t0 <- proc.time()[["elapsed"]]
    for (r in seq_len(reps)) one()
    el <- (proc.time()[["elapsed"]] - t0) / reps
  }
  cat(k$name, sprintf("%.6f", el), sprintf("%.6f", fit$loglik), fit$code, "\n")
}
"""

R_BATCH = r"""
args <- commandArgs(TRUE)
Y <- as.matrix(read.table(args[1]))
t0 <- proc.time()[["elapsed"]]
ok <- 0
for (i in seq_len(nrow(Y))) {
  fit <- tryCatch(arima(Y[i, ], order = c(1, 1, 1), method = "ML"), error = function(e) NULL)
  if (!is.null(fit)) ok <- ok + 1
}
cat(sprintf("%.6f", proc.time()[["elapsed"]] - t0), ok, "\n")
"""


def best_of(fn, repeats: int) -> float:
    """Minimum wall time of `repeats` calls after one warm-up call."""
    fn()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def r_trend_regressors(case) -> tuple[np.ndarray | None, bool]:
    """The model's trend as R regressors of the levels: for each power k of
    t in the trend, t^(k + d + D), whose differences are a polynomial of
    degree k; a power 0 with nothing differenced is R's mean instead."""
    n = case.y.size
    t = np.arange(1, n + 1) / n
    powers = {"n": [], "c": [0], "t": [1], "ct": [0, 1]}[case.trend]
    shift = case.order[1] + case.seasonal[1]
    include_mean = False
    columns = [] if case.exog is None else [case.exog[:, j] for j in range(case.exog.shape[1])]
    for k in powers:
        if k + shift == 0:
            include_mean = True
        else:
            columns.append(t ** (k + shift))
    return (np.column_stack(columns) if columns else None), include_mean


def run_r_table(cases) -> dict[str, tuple[float, float | None]]:
    with tempfile.TemporaryDirectory() as tmp:
        rows = ["name,p,d,q,P,D,Q,s,mean"]
        for case in cases:
            xreg, mean = r_trend_regressors(case)
            np.savetxt(Path(tmp) / f"{case.name}_y.txt", case.y, fmt="%.17g")
            if xreg is not None:
                np.savetxt(Path(tmp) / f"{case.name}_x.txt", xreg, fmt="%.17g")
            p, d, q = case.order
            P, D, Q, s = case.seasonal
            rows.append(f"{case.name},{p},{d},{q},{P},{D},{Q},{s},{'TRUE' if mean else 'FALSE'}")
        (Path(tmp) / "cases.csv").write_text("\n".join(rows) + "\n")
        (Path(tmp) / "table.R").write_text(R_TABLE)
        done = subprocess.run(["Rscript", str(Path(tmp) / "table.R"), tmp], capture_output=True, text=True, check=True)
    out = {}
    for line in done.stdout.splitlines():
        name, seconds, loglik, *_ = line.split()
        out[name] = (float("nan") if seconds == "NA" else float(seconds),
                     None if loglik == "NA" else float(loglik))
    return out


def run_r_batch(series: list[np.ndarray]) -> tuple[float, int]:
    with tempfile.TemporaryDirectory() as tmp:
        np.savetxt(Path(tmp) / "Y.txt", np.vstack(series), fmt="%.17g")
        (Path(tmp) / "batch.R").write_text(R_BATCH)
        done = subprocess.run(["Rscript", str(Path(tmp) / "batch.R"), str(Path(tmp) / "Y.txt")],
                              capture_output=True, text=True, check=True)
    seconds, ok = done.stdout.split()
    return float(seconds), int(ok)


def statsmodels_fit(case):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = SARIMAX(case.y, order=case.order, seasonal_order=case.seasonal, trend_offset=0, **case.kwargs())
        return model.fit(disp=False)


def velmora_breakdown(case, fit_time: float) -> tuple[float, float, float]:
    """(pre-fit time, time per evaluation, time beyond the single run).

    A fit stopped after one evaluation costs the starting values, the
    pre-fits and one evaluation; the single L-BFGS-B run of "lbfgsb-strict"
    spreads the rest of its time over its further evaluations; what the
    default method takes beyond that single run is its multistart escalation
    or fallback."""
    args = (case.y, case.order, case.seasonal)
    one = best_of(lambda: velmora.sarimax_fit(*args, maxiter=1, **case.kwargs()), 3)
    try:
        strict = velmora.sarimax_fit(*args, method="lbfgsb-strict", **case.kwargs())
    except RuntimeError:
        # The single run ended abnormally (the default method then falls
        # back): no breakdown for this model.
        nan = float("nan")
        return nan, nan, nan
    strict_time = best_of(lambda: velmora.sarimax_fit(*args, method="lbfgsb-strict", **case.kwargs()), 3)
    n = strict["n_iter"]
    per_eval = (strict_time - one) / (n - 1) if n > 1 else float("nan")
    prefit = max(one - (per_eval if per_eval == per_eval else 0.0), 0.0)
    return prefit, per_eval, max(fit_time - strict_time, 0.0)


def simulate_arima_111(n_series: int, n: int, seed: int) -> list[np.ndarray]:
    """(1 - 0.5 L)(1 - L) y = (1 + 0.3 L) e, e ~ N(0, 1), after a burn-in of 100."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n_series):
        e = rng.standard_normal(n + 100)
        w = lfilter([1.0, 0.3], [1.0, -0.5], e)[100:]
        out.append(np.ascontiguousarray(np.cumsum(w)))
    return out


def main() -> None:
    have_r = shutil.which("Rscript") is not None
    print(f"velmora {velmora.version()}  python {platform.python_version()}  numpy {np.__version__}")
    print(f"machine: {platform.machine()}  os.cpu_count() = {os.cpu_count()}  "
          f"load average at start {os.getloadavg()[0]:.2f}  OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}")
    if have_r:
        done = subprocess.run(["Rscript", "--version"], capture_output=True, text=True)
        version = (done.stdout + done.stderr).strip()
        print(f"R: {version}")
    else:
        print("R: Rscript not found; R columns are left out")
    print()

    cases = fit_cases()
    r_table = run_r_table(cases) if have_r else {}

    print("1. Sixteen models on real series, one fit each (velmora: best of 5; statsmodels: best of 2;")
    print("   R: mean over about 0.5 s). Ratios are the other program's time over velmora's.")
    header = (f"{'model':22s} {'n':>5s} {'velmora':>10s} {'statsmodels':>12s} {'R':>10s} {'sm/vm':>7s} {'R/vm':>7s}"
              f" {'evals':>5s} {'pre-fit':>10s} {'per eval':>10s} {'escalation':>10s}  {'loglike vm':>14s} {'sm':>14s} {'R':>14s}")
    print(header)
    totals = {"vm": 0.0, "sm": 0.0, "r": 0.0}
    slower_than_r = []
    for case in cases:
        args = (case.y, case.order, case.seasonal)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fit = velmora.sarimax_fit(*args, **case.kwargs())
            vm = best_of(lambda: velmora.sarimax_fit(*args, **case.kwargs()), 5)
            prefit, per_eval, beyond = velmora_breakdown(case, vm)
        sm_times = []
        for _ in range(2):
            t0 = time.perf_counter()
            sm_result = statsmodels_fit(case)
            sm_times.append(time.perf_counter() - t0)
        sm = min(sm_times)
        r_time, r_ll = r_table.get(case.name, (float("nan"), None))
        totals["vm"] += vm
        totals["sm"] += sm
        totals["r"] += r_time
        if have_r and not r_time >= vm:
            slower_than_r.append(case.name)
        r_ll_text = f"{r_ll:14.4f}" if (r_ll is not None and case.trend == "n" and case.exog is None) else f"{'-':>14s}"
        print(f"{case.name:22s} {case.y.size:5d} {fmt(vm)} {fmt(sm):>12s} {fmt(r_time) if have_r else '-':>10s}"
              f" {sm / vm:7.1f} {r_time / vm if have_r else float('nan'):7.1f} {fit['n_iter']:5d} {fmt(prefit)}"
              f" {fmt(per_eval) if per_eval == per_eval else '-':>10s} {fmt(beyond)}  {fit['loglike']:14.4f} {sm_result.llf:14.4f} {r_ll_text}")
    print(f"{'total':22s} {'':5s} {fmt(totals['vm'])} {fmt(totals['sm']):>12s} {fmt(totals['r']) if have_r else '-':>10s}"
          f" {totals['sm'] / totals['vm']:7.1f} {totals['r'] / totals['vm'] if have_r else float('nan'):7.1f}")
    ratio_sm = totals["sm"] / totals["vm"]
    print(f"  table vs statsmodels: {ratio_sm:.1f}x, goal >= {GOAL_TABLE_VS_STATSMODELS:g}x: "
          f"{'met' if ratio_sm >= GOAL_TABLE_VS_STATSMODELS else 'NOT met'}")
    if have_r:
        ratio_r = totals["r"] / totals["vm"]
        print(f"  table vs R: {ratio_r:.1f}x, goal >= {GOAL_TABLE_VS_R:g}x: {'met' if ratio_r >= GOAL_TABLE_VS_R else 'NOT met'}")
        print(f"  no single model slower than R: {'met' if not slower_than_r else 'NOT met: ' + ', '.join(slower_than_r)}")
    print()

    print("1b. The same sixteen models under both starts of the differencing states: the log-likelihood each")
    print("    start reports, the largest difference of the coefficients (sigma2 left out), the time of one fit")
    print("    (best of 5) and R's log-likelihood (its diffuse part is effectively exact) where it is comparable.")
    header = (f"{'model':22s} {'ll approximate':>15s} {'ll exact':>12s} {'R':>12s} {'|coef diff|':>12s}"
              f" {'t approximate':>14s} {'t exact':>10s}")
    print(header)
    for case in cases:
        args = (case.y, case.order, case.seasonal)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fits = {d: velmora.sarimax_fit(*args, diffuse=d, **case.kwargs()) for d in ("approximate", "exact")}
            times = {d: best_of(lambda: velmora.sarimax_fit(*args, diffuse=d, **case.kwargs()), 5)
                     for d in ("approximate", "exact")}
        k = len(fits["exact"]["params"]) - (0 if case.kwargs().get("concentrate_scale") else 1)
        diff = np.max(np.abs(np.subtract(fits["exact"]["params"][:k], fits["approximate"]["params"][:k]))) if k else 0.0
        _, r_ll = r_table.get(case.name, (float("nan"), None))
        r_text = f"{r_ll:12.4f}" if (r_ll is not None and case.trend == "n" and case.exog is None) else f"{'-':>12s}"
        print(f"{case.name:22s} {fits['approximate']['loglike']:15.4f} {fits['exact']['loglike']:12.4f} {r_text}"
              f" {diff:12.2e} {fmt(times['approximate']):>14s} {fmt(times['exact']):>10s}")
    print()

    series = simulate_arima_111(N_BATCH, N_BATCH_OBS, seed=20240611)
    order, seasonal = (1, 1, 1), (0, 0, 0, 0)

    def loop():
        return [velmora.sarimax_fit(y, order, seasonal) for y in series]

    def batch():
        return velmora.sarimax_batch_fit(series, order, seasonal)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        identical = loop() == batch()
        loop_times, batch_times, batch_cores = [], [], []
        for _ in range(3):
            t0 = time.perf_counter()
            loop()
            loop_times.append(time.perf_counter() - t0)
            t0, c0 = time.perf_counter(), time.process_time()
            batch()
            batch_times.append(time.perf_counter() - t0)
            batch_cores.append((time.process_time() - c0) / batch_times[-1])
    loop_med, batch_med = statistics.median(loop_times), statistics.median(batch_times)
    round_ratio = statistics.median(lt / bt for lt, bt in zip(loop_times, batch_times))

    t0 = time.perf_counter()
    for y in series[:N_STATSMODELS_LOOP]:
        statsmodels_fit_plain(y, order)
    sm_loop = (time.perf_counter() - t0) * N_BATCH / N_STATSMODELS_LOOP

    print(f"2. {N_BATCH} simulated ARIMA(1,1,1) series of {N_BATCH_OBS} observations (seed 20240611)")
    print(f"  batch results identical to the loop's: {identical}")
    print(f"  sarimax_batch_fit        median {fmt(batch_med)}   (rounds: {', '.join(fmt(t).strip() for t in batch_times)})")
    print(f"  loop of sarimax_fit      median {fmt(loop_med)}   (rounds: {', '.join(fmt(t).strip() for t in loop_times)})")
    print(f"  statsmodels loop         {fmt(sm_loop)}   (first {N_STATSMODELS_LOOP} series, scaled to {N_BATCH})")
    # CPU time of all threads over wall time: the cores the batch actually
    # got, which on a shared machine may be fewer than the pool's threads.
    print(f"  cores the batch got (process CPU time / wall time): {', '.join(f'{c:.2f}' for c in batch_cores)}")
    print(f"  batch vs own loop: {round_ratio:.2f}x (median per round), goal >= {GOAL_BATCH_VS_OWN_LOOP:g}x on "
          f"{os.cpu_count()} cores: {'met' if round_ratio >= GOAL_BATCH_VS_OWN_LOOP else 'NOT met'}")
    print(f"  batch vs statsmodels loop: {sm_loop / batch_med:.1f}x")
    if have_r:
        r_loop, r_ok = run_r_batch(series)
        print(f"  R loop of arima          {fmt(r_loop)}   ({r_ok} of {N_BATCH} fitted)")
        ratio = r_loop / batch_med
        print(f"  batch vs R loop: {ratio:.1f}x, goal >= {GOAL_BATCH_VS_R_LOOP:g}x: "
              f"{'met' if ratio >= GOAL_BATCH_VS_R_LOOP else 'NOT met'}")
    print()
    print(f"load average at end {os.getloadavg()[0]:.2f}")


def statsmodels_fit_plain(y: np.ndarray, order) -> None:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        SARIMAX(y, order=order).fit(disp=False)


if __name__ == "__main__":
    main()
