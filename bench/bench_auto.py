"""Automatic order selection: `sarimax_auto_fit` against R's `auto.arima` and
statsforecast's `AutoARIMA`, on real series and in batch.

One run on one machine; every program runs in the same script run:

1. Real series (data/ and bench/data/), each cut into a training part and a held-out part:
   the last two seasons of a seasonal series, the last 10 values of a
   non-seasonal one.  On the training part the three programs choose and fit
   a model with their default settings and forecast the held-out values:
   - velmora: `sarimax_auto_fit(y, season_length=m)`, then `sarimax_forecast`
     with the chosen orders, trend and parameters;
   - R: `auto.arima(ts(y, frequency = m))`, then `forecast(fit, h)$mean`,
     timed inside R (`system.time` around `auto.arima` alone), so R's
     start-up and the file exchange are not charged; only when `Rscript` and
     the forecast package are installed;
   - statsforecast: `AutoARIMA(season_length=m).fit(y)`, then `predict(h)`;
     only when statsforecast is installed.
   The time is that of the search and fit alone (the forecast is a single
   filter pass for all three); each program's first call (R's byte-code
   compilation, libraries' lazy set-up) is a warm-up that is not timed.  A
   search that takes less than a second is repeated, three runs in all, and
   the fastest is kept: the same rule on all three sides.  Wall and process
   CPU time are both taken; on a machine shared with other work the CPU
   time is the steadier one.  The accuracy is the MASE of the h-step
   forecast: the mean absolute error on the held-out values over the mean
   absolute seasonal-naive error (lag m, or 1 for m = 1) in the training part
   (Hyndman and Koehler, 2006).

2. Batch: `sarimax_batch_auto_fit` on 1,000 (--n) simulated monthly series
   of 120 observations against statsforecast's
   `StatsForecast(models=[AutoARIMA(season_length=12)], freq="MS", n_jobs=2)`
   `.fit` on the same series in long format (pool start-up included, as its
   users pay it); series per second and the ratio.  The series come from
   seeded seasonal ARIMA models with random orders and coefficients (see
   `simulate_monthly`).

The series and their periods:

- AirPassengers (12), and its logarithm (the usual airline-model series);
- USAccDeaths (12), Seatbelts_DriversKilled (12), Seatbelts_front (12);
- freeny.y (4): 39 quarters, 31 left for training, the shortest case;
- Nile (1) and lynx (1): annual, non-seasonal;
- sunspot.month, the last 600 months, period 12: the cycle is about 132
  months, too long for a seasonal model, so 12 is the calendar period a user
  would give; the last 600 keep the run short while leaving 50 years;
- EuStockMarkets_DAX, all 1,860 days, period 1: the 260 business days of a
  year are no season of a stock index (a random walk), and a seasonal search
  with m = 260 is out of reach of all three programs;
- fourteen of R's datasets from bench/data (fetched by
  fetch_r_datasets.R), for 24 held-out series in all: co2, nottem, ldeaths,
  mdeaths and UKDriverDeaths (12), UKgas, JohnsonJohnson and austres (4),
  WWWusage, LakeHuron, BJsales, sunspot.year, nhtemp and discoveries (1);
- taylor, the last 1,008 half-hours (three weeks), period 48 (the daily
  cycle), only with --taylor: statsforecast took about four minutes on it
  on the 2-core machine (R about 30 s), longer than all the other series
  together; the weekly period 336 is left out for the same reason as 260.

    python bench/bench_auto.py [--n 1000] [--series NAME ...] [--taylor] [--no-r]
                               [--no-statsforecast] [--no-batch] [--no-real]

Goals printed beside the figures: mean MASE no worse than R's; against R at
least 10x in total and 5x as the median per series; per series 5x faster than
statsforecast; the batch at least 5x statsforecast's throughput.
"""

from __future__ import annotations

import os

# statsforecast and NumPy work on small matrices; a multi-threaded BLAS only
# adds spinning threads on a 2-core machine. Must precede the numpy import.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse  # noqa: E402
import math  # noqa: E402
import platform  # noqa: E402
import shutil  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from dataclasses import dataclass  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
from scipy.signal import lfilter  # noqa: E402

import velmora  # noqa: E402
from benchlib import fmt, goal_text  # noqa: E402

DATA_DIR = Path(__file__).resolve().parents[1] / "data"
# R's datasets fetched by bench/data/fetch_r_datasets.R.
BENCH_DATA_DIR = Path(__file__).resolve().parent / "data"

GOAL_VS_R = 10.0
# Against R over all the series: the total time and the median per-series ratio.
GOAL_R_TOTAL = 10.0
GOAL_R_MEDIAN = 5.0
GOAL_VS_STATSFORECAST = 5.0
GOAL_BATCH_VS_STATSFORECAST = 5.0

# A search shorter than this is repeated (three runs in all, fastest kept).
REPEAT_BELOW_SECONDS = 1.0
RUNS = 3

N_BATCH = 1000
N_BATCH_OBS = 120
BATCH_SEED = 20261213


@dataclass(frozen=True)
class Case:
    name: str
    y: np.ndarray  # the whole series; the last `h` values are held out
    m: int

    @property
    def h(self) -> int:
        return 2 * self.m if self.m > 1 else 10

    @property
    def train(self) -> np.ndarray:
        return np.ascontiguousarray(self.y[: -self.h])

    @property
    def test(self) -> np.ndarray:
        return self.y[-self.h:]


def load(name: str) -> np.ndarray:
    return np.loadtxt(DATA_DIR / f"{name}.csv", skiprows=1)


def load_bench(name: str) -> np.ndarray:
    return np.loadtxt(BENCH_DATA_DIR / f"{name}.csv", skiprows=1)


def real_cases() -> list[Case]:
    air = load("AirPassengers")
    return [
        Case("AirPassengers", air, 12),
        Case("log AirPassengers", np.log(air), 12),
        Case("USAccDeaths", load("USAccDeaths"), 12),
        Case("Seatbelts_DriversKilled", load("Seatbelts_DriversKilled"), 12),
        Case("Seatbelts_front", load("Seatbelts_front"), 12),
        Case("freeny.y", load("freeny.y"), 4),
        Case("Nile", load("Nile"), 1),
        Case("lynx", load("lynx"), 1),
        Case("sunspot.month[-600:]", load("sunspot.month")[-600:], 12),
        Case("EuStockMarkets_DAX", load("EuStockMarkets_DAX"), 1),
        # Fourteen more of R's datasets, for 24 held-out series in all.
        Case("co2", load_bench("co2"), 12),
        Case("nottem", load_bench("nottem"), 12),
        Case("ldeaths", load_bench("ldeaths"), 12),
        Case("mdeaths", load_bench("mdeaths"), 12),
        Case("UKDriverDeaths", load_bench("UKDriverDeaths"), 12),
        Case("UKgas", load_bench("UKgas"), 4),
        Case("JohnsonJohnson", load_bench("JohnsonJohnson"), 4),
        Case("austres", load_bench("austres"), 4),
        Case("WWWusage", load_bench("WWWusage"), 1),
        Case("LakeHuron", load_bench("LakeHuron"), 1),
        Case("BJsales", load_bench("BJsales"), 1),
        Case("sunspot.year", load_bench("sunspot.year"), 1),
        Case("nhtemp", load_bench("nhtemp"), 1),
        Case("discoveries", load_bench("discoveries"), 1),
    ]


def taylor_case() -> Case:
    return Case("taylor[-1008:]", load("taylor")[-1008:], 48)


def mase(train: np.ndarray, test: np.ndarray, forecast: np.ndarray, m: int) -> float:
    """Mean absolute forecast error over the in-sample mean absolute error of
    the seasonal naive forecast y_t = y_{t-m} (lag 1 when m = 1)."""
    lag = m if m > 1 else 1
    scale = np.mean(np.abs(train[lag:] - train[:-lag]))
    return float(np.mean(np.abs(np.asarray(test) - np.asarray(forecast))) / scale)


def model_text(p, d, q, P, D, Q, m, constant: bool) -> str:
    seasonal = f"({P},{D},{Q})[{m}]" if m > 1 and (P or D or Q) else ""
    return f"({p},{d},{q}){seasonal}{' c' if constant else ''}"


@dataclass
class Outcome:
    wall: float
    cpu: float
    model: str
    forecast: np.ndarray | None
    note: str = ""


def timed_search(fn):
    """(fastest wall time, its CPU time, the first result): one run, and two
    more when it took less than REPEAT_BELOW_SECONDS."""
    best_wall, best_cpu, first = math.inf, math.inf, None
    for run in range(RUNS):
        t0, c0 = time.perf_counter(), time.process_time()
        result = fn()
        wall, cpu = time.perf_counter() - t0, time.process_time() - c0
        if run == 0:
            first = result
        if wall < best_wall:
            best_wall, best_cpu = wall, cpu
        if best_wall >= REPEAT_BELOW_SECONDS:
            break
    return best_wall, best_cpu, first


# --- velmora ---------------------------------------------------------------

def velmora_case(case: Case) -> Outcome:
    y = case.train
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        wall, cpu, fit = timed_search(lambda: velmora.sarimax_auto_fit(y, season_length=case.m))
        p, d, q = fit["order"]
        P, D, Q, s = fit["seasonal_order"]
        seasonal = (P, D, Q, s) if case.m > 1 else (0, 0, 0, 0)
        # The search starts the differencing states exactly diffuse; the
        # forecast must describe the same model.
        fc = velmora.sarimax_forecast(y, (p, d, q), seasonal, np.asarray(fit["params"], dtype=float),
                                      steps=case.h, trend=fit["trend"], diffuse="exact")
    note = "" if fit["converged"] else "not converged"
    return Outcome(wall, cpu, model_text(p, d, q, P, D, Q, case.m, fit["trend"] != "n"),
                   np.asarray(fc["mean"]), note + f" {fit['n_models']} models")


# --- statsforecast -----------------------------------------------------------

def statsforecast_available() -> str | None:
    try:
        import statsforecast
    except ImportError:
        return None
    return statsforecast.__version__


def statsforecast_case(case: Case) -> Outcome:
    from statsforecast.models import AutoARIMA

    y = case.train
    try:
        wall, cpu, model = timed_search(lambda: AutoARIMA(season_length=case.m).fit(y))
        fc = model.predict(case.h)["mean"]
    except Exception as exc:  # a failed search is a result of the benchmark
        return Outcome(math.nan, math.nan, "failed", None, f"{type(exc).__name__}: {exc}"[:60])
    p, q, P, Q, m, d, D = model.model_["arma"]
    constant = any(k in ("intercept", "drift") for k in model.model_["coef"])
    return Outcome(wall, cpu, model_text(p, d, q, P, D, Q, m, constant), np.asarray(fc))


def statsforecast_warm_up() -> None:
    from statsforecast.models import AutoARIMA

    AutoARIMA(season_length=12).fit(np.log(load("AirPassengers")))


# --- R -------------------------------------------------------------------------

R_AUTO = r"""
suppressPackageStartupMessages(library(forecast))
args <- commandArgs(TRUE)
dir <- args[1]
cases <- read.csv(file.path(dir, "cases.csv"), stringsAsFactors = FALSE)
load_case <- function(k) ts(scan(file.path(dir, paste0(k$id, ".txt")), quiet = TRUE), frequency = k$m)
# Warm-up: the first call loads the package's compiled code and byte-compiles.
invisible(auto.arima(load_case(cases[1, ])))
for (i in seq_len(nrow(cases))) {
  k <- cases[i, ]
  y <- load_case(k)
  best <- Inf; cpu <- NA; fit <- NULL
  for (r in 1:3) {
    res <- NULL
    t <- system.time(res <- tryCatch(auto.arima(y), error = function(e) NULL))
    if (is.null(res)) break
    if (is.null(fit)) fit <- res
    if (t[["elapsed"]] < best) { best <- t[["elapsed"]]; cpu <- t[["user.self"]] + t[["sys.self"]] }
    if (best >= 1.0) break
  }
  if (is.null(fit)) { cat(k$id, "NA\n"); next }
  fc <- as.numeric(forecast(fit, h = k$h)$mean)
  writeLines(sprintf("%.17g", fc), file.path(dir, paste0(k$id, "_fc.txt")))
  a <- fit$arma  # p, q, P, Q, m, d, D
  constant <- any(c("intercept", "drift") %in% names(coef(fit)))
  cat(k$id, sprintf("%.6f", best), sprintf("%.6f", cpu), a[1], a[6], a[2], a[3], a[7], a[4], a[5],
      if (constant) 1 else 0, "\n")
}
"""


def r_version() -> str | None:
    """R's version line when Rscript and the forecast package are installed."""
    if shutil.which("Rscript") is None:
        return None
    done = subprocess.run(["Rscript", "-e", 'suppressPackageStartupMessages(library(forecast)); '
                           'cat(R.version.string, "forecast", format(packageVersion("forecast")))'],
                          capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


def run_r(cases: list[Case]) -> dict[str, Outcome]:
    with tempfile.TemporaryDirectory() as tmp:
        rows = ["id,m,h"]
        for i, case in enumerate(cases):
            np.savetxt(Path(tmp) / f"s{i}.txt", case.train, fmt="%.17g")
            rows.append(f"s{i},{case.m},{case.h}")
        (Path(tmp) / "cases.csv").write_text("\n".join(rows) + "\n")
        (Path(tmp) / "auto.R").write_text(R_AUTO)
        done = subprocess.run(["Rscript", str(Path(tmp) / "auto.R"), tmp], capture_output=True, text=True)
        if done.returncode != 0:
            print(f"R failed:\n{done.stderr.strip()[-2000:]}")
            return {}
        out = {}
        for line in done.stdout.splitlines():
            fields = line.split()
            case = cases[int(fields[0][1:])]
            if fields[1] == "NA":
                out[case.name] = Outcome(math.nan, math.nan, "failed", None)
                continue
            wall, cpu = float(fields[1]), float(fields[2])
            p, d, q, P, D, Q, m, constant = (int(v) for v in fields[3:11])
            fc = np.loadtxt(Path(tmp) / f"{fields[0]}_fc.txt", ndmin=1)
            out[case.name] = Outcome(wall, cpu, model_text(p, d, q, P, D, Q, m, bool(constant)), fc)
    return out


# --- part 1 ----------------------------------------------------------------------

def real_series(cases: list[Case], use_r: bool, use_sf: bool) -> dict[str, float]:
    """Prints the table and its summary; returns the summary's ratios to R
    ("R total", "R median"), when R ran."""
    print("1. Real series: model chosen, time of the search and fit (fastest of up to 3 runs), MASE of the")
    print("   h-step forecast of the held-out values. Ratios are the other program's wall time over velmora's;")
    print("   'c' marks a constant (a mean, or a drift when the model is differenced).")
    r_out = run_r(cases) if use_r else {}
    if use_sf:
        statsforecast_warm_up()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        velmora.sarimax_auto_fit(np.log(load("AirPassengers")), season_length=12)  # warm-up

    header = (f"{'series':24s} {'m':>3s} {'n':>5s} {'h':>3s}  {'velmora':22s} {'time':>10s} {'cpu':>10s} {'MASE':>6s}"
              f"  {'R auto.arima':22s} {'time':>10s} {'MASE':>6s} {'R/vm':>6s}"
              f"  {'statsforecast':22s} {'time':>10s} {'MASE':>6s} {'sf/vm':>6s}")
    print(header)
    rows = []
    for case in cases:
        vm = velmora_case(case)
        sf = statsforecast_case(case) if use_sf else None
        r = r_out.get(case.name)
        rows.append((case, vm, r, sf))

        def cols(o: Outcome | None, with_ratio: bool) -> str:
            if o is None:
                return f"  {'-':22s} {'-':>10s} {'-':>6s}" + (f" {'-':>6s}" if with_ratio else "")
            err = mase(case.train, case.test, o.forecast, case.m) if o.forecast is not None else math.nan
            text = f"  {o.model:22s} {fmt(o.wall) if o.wall == o.wall else '-':>10s} {err:6.3f}"
            return text + (f" {o.wall / vm.wall:6.1f}" if with_ratio else "")

        vm_err = mase(case.train, case.test, vm.forecast, case.m)
        print(f"{case.name:24s} {case.m:3d} {case.train.size:5d} {case.h:3d}  {vm.model:22s} {fmt(vm.wall)} {fmt(vm.cpu)}"
              f" {vm_err:6.3f}{cols(r, True)}{cols(sf, True)}"
              f"   {vm.note.strip()}{'; sf: ' + sf.note if sf is not None and sf.note else ''}")

    return summarise_real(rows, use_r, use_sf)


def summarise_real(rows, use_r: bool, use_sf: bool) -> dict[str, float]:
    def err(case: Case, o: Outcome | None) -> float:
        if o is None or o.forecast is None:
            return math.nan
        return mase(case.train, case.test, o.forecast, case.m)

    figures: dict[str, float] = {}
    vm_mase = [err(c, vm) for c, vm, _, _ in rows]
    vm_time = [vm.wall for _, vm, _, _ in rows]
    vm_cpu = [vm.cpu for _, vm, _, _ in rows]
    print()
    print(f"  velmora        mean MASE {statistics.fmean(vm_mase):6.3f}   time: median {fmt(statistics.median(vm_time))},"
          f" total {fmt(sum(vm_time))} (CPU {fmt(sum(vm_cpu))})")
    for label, idx, use, goal in (("R auto.arima", 2, use_r, GOAL_VS_R), ("statsforecast", 3, use_sf, GOAL_VS_STATSFORECAST)):
        if not use:
            continue
        peer = [(c, vm, row[idx]) for row in rows for c, vm in [(row[0], row[1])]]
        ok = [(c, vm, o) for c, vm, o in peer if o is not None and o.forecast is not None and o.wall == o.wall]
        failed = len(peer) - len(ok)
        if not ok:
            print(f"  {label}: no results")
            continue
        peer_mase = [err(c, o) for c, _, o in ok]
        own_mase = [err(c, vm) for c, vm, _ in ok]
        ratios = [o.wall / vm.wall for _, vm, o in ok]
        cpu_ratios = [o.cpu / vm.cpu for _, vm, o in ok if vm.cpu > 0]
        slow = [c.name for (c, _, _), ratio in zip(ok, ratios) if ratio < goal]
        mean_peer, mean_own = statistics.fmean(peer_mase), statistics.fmean(own_mase)
        # Compared as printed, to three decimals: the same model estimated
        # by two programs gives forecasts that differ in the last digits.
        no_worse = round(mean_own, 3) <= round(mean_peer, 3)
        print(f"  {label:14s} mean MASE {mean_peer:6.3f}   time: median {fmt(statistics.median(o.wall for _, _, o in ok))},"
              f" total {fmt(sum(o.wall for _, _, o in ok))} (CPU {fmt(sum(o.cpu for _, _, o in ok))})"
              f"{f'; failed on {failed} series' if failed else ''}")
        print(f"    velmora's mean MASE on the same {len(ok)} series {mean_own:.3f} against {mean_peer:.3f}:"
              f" {'no worse (met)' if no_worse else 'worse (NOT met)'}"
              f"{' [goal]' if label.startswith('R') else ''}")
        # The mean is led by the worst-forecast series; the median and the
        # count of series won show whether the lead is broad.
        pairs = [(round(a, 3), round(b, 3)) for a, b in zip(own_mase, peer_mase)]
        wins = sum(1 for a, b in pairs if a < b)
        ties = sum(1 for a, b in pairs if a == b)
        print(f"    median MASE {statistics.median(own_mase):.3f} against {statistics.median(peer_mase):.3f};"
              f" velmora's lower on {wins}, equal on {ties}, higher on {len(ok) - wins - ties} series")
        print(f"    speed-up per series: median {statistics.median(ratios):.1f}x, smallest {min(ratios):.1f}x,"
              f" total {sum(o.wall for _, _, o in ok) / sum(vm.wall for _, vm, _ in ok):.1f}x"
              f" (CPU time: median {statistics.median(cpu_ratios):.1f}x);"
              f" goal >= {goal:g}x on every series: "
              f"{'met' if not slow else 'NOT met (missed on ' + ', '.join(slow) + ')'}")
        if label.startswith("R"):
            total = sum(o.wall for _, _, o in ok) / sum(vm.wall for _, vm, _ in ok)
            median = statistics.median(ratios)
            figures["R total"], figures["R median"] = total, median
            print(f"    against R on {len(ok)} series: total {total:.1f}x (goal >= {GOAL_R_TOTAL:g}x:"
                  f" {'met' if total >= GOAL_R_TOTAL else 'NOT met'}), median {median:.1f}x"
                  f" (goal >= {GOAL_R_MEDIAN:g}x: {'met' if median >= GOAL_R_MEDIAN else 'NOT met'})")
    print()
    return figures


# --- part 2 ----------------------------------------------------------------------

# (p, d, q)(P, D, Q) templates: the airline model, seasonal AR(1) around a
# level, and mixtures of the two with differencing; coefficients are drawn
# per series.
TEMPLATES = (
    ((0, 1, 1), (0, 1, 1)),
    ((1, 0, 0), (1, 0, 0)),
    ((1, 0, 0), (0, 1, 1)),
    ((0, 1, 1), (1, 0, 0)),
    ((2, 1, 0), (0, 1, 1)),
    ((1, 0, 1), (1, 1, 0)),
)


def simulate_monthly(n_series: int, n: int, seed: int) -> list[np.ndarray]:
    """Seasonal ARIMA(p,d,q)(P,D,Q)_12 series with a template drawn at random,
    AR coefficients in (0.2, 0.8) (the AR(2) as (1 - a L)(1 - b L) with a, b
    in that range), MA coefficients in (-0.8, -0.2), unit disturbances; the
    stationary part after a burn-in of 200, then integrated from a level of
    100."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n_series):
        (p, d, q), (P, D, Q) = TEMPLATES[rng.integers(len(TEMPLATES))]
        ar = np.array([1.0])
        for _ in range(p):
            ar = np.polymul(ar, [1.0, -rng.uniform(0.2, 0.8)])
        ma = np.array([1.0])
        for _ in range(q):
            ma = np.polymul(ma, [1.0, rng.uniform(-0.8, -0.2)])
        if P:
            ar = np.polymul(ar, np.r_[1.0, np.zeros(11), -rng.uniform(0.2, 0.8)])
        if Q:
            ma = np.polymul(ma, np.r_[1.0, np.zeros(11), rng.uniform(-0.8, -0.2)])
        w = lfilter(ma, ar, rng.standard_normal(n + 200))[200:]
        if D:
            w = lfilter([1.0], np.r_[1.0, np.zeros(11), -1.0], w)
        if d:
            w = np.cumsum(w)
        out.append(np.ascontiguousarray(w + 100.0))
    return out


def batch(n_series: int, use_sf: bool) -> dict[str, float]:
    """Prints the batch figures; returns velmora's wall time ("seconds") and,
    when statsforecast ran, its time over velmora's ("statsforecast ratio")."""
    series = simulate_monthly(n_series, N_BATCH_OBS, BATCH_SEED)
    print(f"2. Batch: {n_series} simulated monthly series of {N_BATCH_OBS} observations (seed {BATCH_SEED}),"
          f" season length 12")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        velmora.sarimax_batch_auto_fit(series[:4], season_length=12)  # warm-up: thread pool
        t0, c0 = time.perf_counter(), time.process_time()
        fits = velmora.sarimax_batch_auto_fit(series, season_length=12)
        vm_wall, vm_cpu = time.perf_counter() - t0, time.process_time() - c0
    errors = sum(1 for f in fits if "error" in f)
    unconverged = sum(1 for f in fits if "error" not in f and not f["converged"])
    print(f"  sarimax_batch_auto_fit   {fmt(vm_wall)}  {n_series / vm_wall:8.1f} series/s"
          f"  (cores used: {vm_cpu / vm_wall:.2f}; {errors} errors, {unconverged} not converged)")
    figures = {"seconds": vm_wall}
    if not use_sf:
        print()
        return figures
    import pandas as pd
    from statsforecast import StatsForecast
    from statsforecast.models import AutoARIMA

    ds = pd.date_range("2000-01-01", periods=N_BATCH_OBS, freq="MS")
    frame = pd.DataFrame({
        "unique_id": np.repeat(np.arange(n_series), N_BATCH_OBS),
        "ds": np.tile(ds, n_series),
        "y": np.concatenate(series),
    })

    def sf_fit(df):
        # Its workers are forked and inherit the filter: statsforecast warns
        # on every series it differences three times or more.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return StatsForecast(models=[AutoARIMA(season_length=12)], freq="MS", n_jobs=2).fit(df)

    sf_fit(frame[frame["unique_id"] < 4])  # warm-up: imports, pool set-up code paths
    t0 = time.perf_counter()
    sf = sf_fit(frame)
    sf_wall = time.perf_counter() - t0
    t0 = time.perf_counter()
    sf.predict(h=24)
    sf_predict = time.perf_counter() - t0
    print(f"  statsforecast n_jobs=2   {fmt(sf_wall)}  {n_series / sf_wall:8.1f} series/s"
          f"  (predict of 24 steps after it: {fmt(sf_predict).strip()}, not counted)")
    ratio = sf_wall / vm_wall
    print(f"  throughput ratio {ratio:.1f}x, {goal_text(ratio, GOAL_BATCH_VS_STATSFORECAST)}")
    print()
    figures["statsforecast ratio"] = ratio
    return figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=N_BATCH, help="series in the batch (default 1000)")
    parser.add_argument("--series", nargs="*", help="only the real series with these names")
    parser.add_argument("--taylor", action="store_true", help="add the half-hourly taylor series (period 48; slow)")
    parser.add_argument("--no-r", action="store_true", help="leave R out")
    parser.add_argument("--no-statsforecast", action="store_true", help="leave statsforecast out")
    parser.add_argument("--no-real", action="store_true", help="skip the real series")
    parser.add_argument("--no-batch", action="store_true", help="skip the batch")
    args = parser.parse_args()

    print(f"velmora {velmora.version()}  python {platform.python_version()}  numpy {np.__version__}")
    print(f"machine: {platform.machine()}  os.cpu_count() = {os.cpu_count()}  "
          f"load average at start {os.getloadavg()[0]:.2f}")
    r = None if args.no_r else r_version()
    sf = None if args.no_statsforecast else statsforecast_available()
    if args.no_r:
        print("R: left out (--no-r)")
    else:
        print(f"R: {r}" if r else "R: Rscript or the forecast package not found; R is skipped"
              " (apt-get install r-base-core r-cran-forecast)")
    if args.no_statsforecast:
        print("statsforecast: left out (--no-statsforecast)")
    else:
        print(f"statsforecast {sf}" if sf else "statsforecast: not installed; skipped (pip install statsforecast)")
    print()

    if not args.no_real:
        cases = real_cases() + ([taylor_case()] if args.taylor else [])
        if args.series:
            cases = [c for c in cases if c.name in args.series]
        real_series(cases, r is not None, sf is not None)
    if not args.no_batch:
        batch(args.n, sf is not None)
    print(f"load average at end {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
