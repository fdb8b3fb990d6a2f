"""Automatic selection on held-out real series: velmora's `sarimax_auto_fit`
against R's `forecast::auto.arima` and statsforecast's `AutoARIMA`, all in one
run of this script.

The held-out table is the 47 series of bench/data/heldout (written by
export_heldout.R there: R's datasets and the packages AER, tseries,
strucchange, lmtest, urca and forecast; quarterly, monthly, annual, daily and
one weekly series), none of them looked at while the search was tuned. The
tuning set (--set tuning) is the 24 series of bench_auto.py with the series an
issue named (lh, nino3, nino3.4); the two are reported apart, never pooled.

Each series loses its last h values (8 quarterly, 18 monthly, 13 weekly, 6
otherwise; 4 for uspop's 19 censuses); on the rest each program chooses and
fits a model with its default settings and forecasts the h values:
  - velmora: `sarimax_auto_fit(y, season_length=m)` (the stepwise search with
    the refinement), also with refine=False (the stepwise search alone) and,
    with --exhaustive, stepwise=False; then `sarimax_forecast`;
  - R: `auto.arima(ts(y, frequency = m))` and `forecast(fit, h)$mean`, every
    series in one Rscript process, timed inside R around auto.arima alone;
  - statsforecast: `AutoARIMA(season_length=m).fit(y)` and `predict(h)`.
Each program's first call is an untimed warm-up; every search runs once.
OPENBLAS_NUM_THREADS, OMP_NUM_THREADS and MKL_NUM_THREADS are 1 for the
peers (statsforecast in this process, R in its child): a multi-threaded BLAS
only spins on a 2-core machine. velmora uses its own thread pool.

Printed: per series the three models, their MASE (mean absolute error over
the in-sample mean absolute seasonal-naive error), AICc of velmora's model
and of R's model fitted by velmora's default fit (`sarimax_fit`, exact
diffuse start, AICc with m = n - d - s*D), and times; then mean MASE of each
program with a bootstrap interval (10,000 resamples of the series, 95 %
percentile) of the paired difference to velmora, the AICc comparison (goal:
velmora's AICc at most R's model's + 0.01 on all but one series), the fits
the refinement added and what it changed, and the time ratios (goal: at
least 10x R and 5x statsforecast in total). --batch also times
`sarimax_batch_auto_fit` on 1,000 simulated monthly series of 120 (the
series of bench_auto.py; goal at most 40 s on 2 cores).

    python bench/bench_auto_heldout.py [--set heldout|tuning] [--no-r]
        [--no-statsforecast] [--exhaustive] [--batch] [--series NAME ...]
"""

from __future__ import annotations

import os

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse  # noqa: E402
import csv  # noqa: E402
import math  # noqa: E402
import platform  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from dataclasses import dataclass, field  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

import velmora  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import bench_auto  # noqa: E402

HELDOUT_DIR = HERE / "data" / "heldout"
GOAL_R_TOTAL = 10.0
GOAL_SF_TOTAL = 5.0
GOAL_BATCH_SECONDS = 40.0
AICC_TOLERANCE = 0.01
BOOTSTRAP = 10_000


@dataclass
class Case:
    name: str
    y: np.ndarray
    m: int
    h: int

    @property
    def train(self) -> np.ndarray:
        return np.ascontiguousarray(self.y[: -self.h])

    @property
    def test(self) -> np.ndarray:
        return self.y[-self.h:]


@dataclass
class Choice:
    order: tuple[int, int, int] | None = None
    seasonal: tuple[int, int, int] | None = None  # (P, D, Q)
    constant: bool = False
    forecast: np.ndarray | None = None
    seconds: float = math.nan
    note: str = ""
    extra: dict = field(default_factory=dict)

    def text(self, m: int) -> str:
        if self.order is None:
            return "failed"
        return bench_auto.model_text(*self.order, *self.seasonal, m, self.constant)


def heldout_cases() -> list[Case]:
    with open(HELDOUT_DIR / "manifest.csv") as f:
        rows = list(csv.DictReader(f))
    return [Case(r["name"], np.loadtxt(HELDOUT_DIR / f"{r['name']}.csv", skiprows=1), int(r["m"]), int(r["h"]))
            for r in rows]


def tuning_cases() -> list[Case]:
    out = [Case(c.name, c.y, c.m, {12: 18, 4: 8}.get(c.m, 6)) for c in bench_auto.real_cases()]
    out.append(Case("lh", bench_auto.load_bench("lh"), 1, 6))
    out.append(Case("nino3", bench_auto.load_bench("nino3"), 12, 18))
    out.append(Case("nino3.4", bench_auto.load_bench("nino3.4"), 12, 18))
    return out


def mase(case: Case, forecast: np.ndarray | None) -> float:
    if forecast is None:
        return math.nan
    return bench_auto.mase(case.train, case.test, forecast, case.m)


def aicc_of(y: np.ndarray, m: int, order, seasonal, constant: bool) -> tuple[float, float]:
    """(AICc, smallest root modulus) of a model under velmora's default fit."""
    s = m if m > 1 and any(seasonal) else 0
    P, D, Q = seasonal
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            fit = velmora.sarimax_fit(y, order, (P, D, Q, s), trend="c" if constant else "n", diffuse="exact")
        except (ValueError, RuntimeError):
            return math.inf, math.nan
    k = fit["n_params"]
    n_eff = len(y) - order[1] - D * s
    aicc = -2.0 * fit["loglike"] + 2.0 * k + 2.0 * k * (k + 1) / (n_eff - k - 1)
    params = np.asarray(fit["params"])
    i = int(constant)
    p, q = order[0], order[2]
    ar, ma = params[i:i + p], params[i + p:i + p + q]
    sar, sma = params[i + p + q:i + p + q + P], params[i + p + q + P:i + p + q + P + Q]

    def smallest(c, C, sign):
        poly = np.polynomial.polynomial.polymul(np.r_[1.0, sign * c], _seasonal(C, s, sign))
        poly = np.trim_zeros(poly, "b")
        return np.min(np.abs(np.polynomial.polynomial.polyroots(poly))) if len(poly) > 1 else math.inf

    return aicc, min(smallest(ar, sar, -1.0), smallest(ma, sma, 1.0))


def _seasonal(C, s, sign):
    out = np.zeros(len(C) * max(s, 1) + 1)
    out[0] = 1.0
    for j, c in enumerate(C, start=1):
        out[j * s] = sign * c
    return out


# --- the three programs ---------------------------------------------------------


def velmora_choice(case: Case, **options) -> Choice:
    y = case.train
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t0 = time.perf_counter()
        fit = velmora.sarimax_auto_fit(y, season_length=case.m, **options)
        seconds = time.perf_counter() - t0
        fc = velmora.sarimax_forecast(y, fit["order"], fit["seasonal_order"], np.asarray(fit["params"]),
                                      steps=case.h, trend=fit["trend"], diffuse="exact")
    P, D, Q, _ = fit["seasonal_order"]
    return Choice(tuple(fit["order"]), (P, D, Q), fit["trend"] == "c", np.asarray(fc["mean"]), seconds,
                  extra={"ic": fit["ic"], "n_models": fit["n_models"]})


def statsforecast_version() -> str | None:
    try:
        import statsforecast
    except ImportError:
        return None
    return statsforecast.__version__


def statsforecast_choice(case: Case) -> Choice:
    from statsforecast.models import AutoARIMA

    try:
        t0 = time.perf_counter()
        model = AutoARIMA(season_length=case.m).fit(case.train)
        seconds = time.perf_counter() - t0
        fc = np.asarray(model.predict(case.h)["mean"])
    except Exception as exc:  # a failed search is a result of the benchmark
        return Choice(note=f"{type(exc).__name__}: {exc}"[:60])
    p, q, P, Q, _, d, D = (int(v) for v in model.model_["arma"])
    constant = any(k in ("intercept", "drift") for k in model.model_["coef"])
    return Choice((p, d, q), (P, D, Q), constant, fc, seconds)


R_SCRIPT = r"""
suppressPackageStartupMessages(library(forecast))
args <- commandArgs(TRUE)
dir <- args[1]
cases <- read.csv(file.path(dir, "cases.csv"), stringsAsFactors = FALSE)
load_case <- function(k) ts(scan(file.path(dir, paste0(k$id, ".txt")), quiet = TRUE), frequency = k$m)
invisible(auto.arima(load_case(cases[1, ])))  # warm-up: byte compilation, compiled code
for (i in seq_len(nrow(cases))) {
  k <- cases[i, ]
  y <- load_case(k)
  fit <- NULL
  t <- system.time(fit <- tryCatch(auto.arima(y), error = function(e) NULL))
  if (is.null(fit)) { cat(k$id, "NA\n"); next }
  fc <- as.numeric(forecast(fit, h = k$h)$mean)
  writeLines(sprintf("%.17g", fc), file.path(dir, paste0(k$id, "_fc.txt")))
  a <- fit$arma  # p, q, P, Q, m, d, D
  constant <- any(c("intercept", "drift") %in% names(coef(fit)))
  cat(k$id, sprintf("%.6f", t[["elapsed"]]), a[1], a[6], a[2], a[3], a[7], a[4], if (constant) 1 else 0, "\n")
}
"""


def r_choices(cases: list[Case]) -> tuple[dict[str, Choice], float]:
    """R's choices, and the wall time of the whole R process."""
    out: dict[str, Choice] = {}
    with tempfile.TemporaryDirectory() as tmp:
        rows = ["id,m,h"]
        for i, case in enumerate(cases):
            np.savetxt(Path(tmp) / f"s{i}.txt", case.train, fmt="%.17g")
            rows.append(f"s{i},{case.m},{case.h}")
        (Path(tmp) / "cases.csv").write_text("\n".join(rows) + "\n")
        (Path(tmp) / "auto.R").write_text(R_SCRIPT)
        t0 = time.perf_counter()
        done = subprocess.run(["Rscript", str(Path(tmp) / "auto.R"), tmp], capture_output=True, text=True,
                              env=dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1"))
        process = time.perf_counter() - t0
        if done.returncode != 0:
            print(f"R failed:\n{done.stderr.strip()[-2000:]}")
            return out, process
        for line in done.stdout.splitlines():
            fields = line.split()
            if not fields or not fields[0].startswith("s"):
                continue
            case = cases[int(fields[0][1:])]
            if fields[1] == "NA":
                out[case.name] = Choice(note="failed")
                continue
            p, d, q, P, D, Q, constant = (int(v) for v in fields[2:9])
            fc = np.loadtxt(Path(tmp) / f"{fields[0]}_fc.txt", ndmin=1)
            out[case.name] = Choice((p, d, q), (P, D, Q), bool(constant), fc, float(fields[1]))
    return out, process


# --- report ------------------------------------------------------------------------


def bootstrap_interval(diff: np.ndarray, seed: int = 35) -> tuple[float, float]:
    rng = np.random.default_rng(seed)
    means = diff[rng.integers(0, len(diff), size=(BOOTSTRAP, len(diff)))].mean(axis=1)
    return float(np.percentile(means, 2.5)), float(np.percentile(means, 97.5))


def ratio_text(peer: float, ours: float, goal: float) -> str:
    r = peer / ours
    return f"{r:6.1f}x (goal >= {goal:g}x: {'met' if r >= goal else 'NOT met'})"


def run(cases: list[Case], use_r: bool, use_sf: bool, exhaustive: bool) -> None:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        velmora.sarimax_auto_fit(np.log(bench_auto.load("AirPassengers")), season_length=12)  # warm-up
    ours = {c.name: velmora_choice(c) for c in cases}
    plain = {c.name: velmora_choice(c, refine=False) for c in cases}
    full = {c.name: velmora_choice(c, stepwise=False) for c in cases} if exhaustive else {}
    sf: dict[str, Choice] = {}
    if use_sf:
        from statsforecast.models import AutoARIMA

        AutoARIMA(season_length=12).fit(np.log(bench_auto.load("AirPassengers")))  # warm-up
        sf = {c.name: statsforecast_choice(c) for c in cases}
    r, r_process = r_choices(cases) if use_r else ({}, math.nan)

    print(f"{'series':24} {'m':>3} {'n':>4} {'h':>3}  {'velmora':24} {'MASE':>6} {'AICc':>9}  "
          f"{'stepwise only':24} {'MASE':>6}  {'R auto.arima':24} {'MASE':>6} {'AICc*':>9}  "
          f"{'statsforecast':24} {'MASE':>6}  {'vm s':>6} {'R s':>6} {'sf s':>6}")
    rows = []
    for c in cases:
        o, pl, rc, sc = ours[c.name], plain[c.name], r.get(c.name, Choice()), sf.get(c.name, Choice())
        our_aicc = aicc_of(c.train, c.m, o.order, o.seasonal, o.constant)[0]
        r_aicc, r_root = (aicc_of(c.train, c.m, rc.order, rc.seasonal, rc.constant)
                          if rc.order is not None else (math.nan, math.nan))
        row = dict(name=c.name, ours=mase(c, o.forecast), plain=mase(c, pl.forecast), r=mase(c, rc.forecast),
                   sf=mase(c, sc.forecast), our_aicc=our_aicc, r_aicc=r_aicc, r_root=r_root,
                   t_ours=o.seconds, t_plain=pl.seconds, t_r=rc.seconds, t_sf=sc.seconds,
                   n_ours=o.extra["n_models"], n_plain=pl.extra["n_models"],
                   changed=o.text(c.m) != pl.text(c.m), plain_aicc=pl.extra["ic"], ours_ic=o.extra["ic"])
        if full:
            fo = full[c.name]
            row.update(full=mase(c, fo.forecast), t_full=fo.seconds, full_ic=fo.extra["ic"],
                       n_full=fo.extra["n_models"], full_model=fo.text(c.m))
        rows.append(row)
        flag = "" if not (r_aicc < our_aicc - AICC_TOLERANCE) else "  <- R's model lower"
        root = f" (R's roots {r_root:.3f})" if r_root < 1.01 else ""
        print(f"{c.name:24} {c.m:3d} {len(c.train):4d} {c.h:3d}  {o.text(c.m):24} {row['ours']:6.3f} "
              f"{our_aicc:9.2f}  {pl.text(c.m):24} {row['plain']:6.3f}  {rc.text(c.m):24} {row['r']:6.3f} "
              f"{r_aicc:9.2f}  {sc.text(c.m):24} {row['sf']:6.3f}  {o.seconds:6.2f} {rc.seconds:6.2f} "
              f"{sc.seconds:6.2f}{flag}{root}")
    print("  AICc*: R's model fitted by velmora's sarimax_fit (exact diffuse start), AICc with n - d - s*D")

    def mean(key):
        return float(np.nanmean([row[key] for row in rows]))

    print()
    print(f"mean MASE over {len(rows)} series: velmora {mean('ours'):.3f}, stepwise only {mean('plain'):.3f}"
          + (f", R {mean('r'):.3f}" if r else "") + (f", statsforecast {mean('sf'):.3f}" if sf else "")
          + (f", exhaustive {mean('full'):.3f}" if full else ""))
    ours_m = np.array([row["ours"] for row in rows])
    for label, key in [("stepwise only", "plain"), ("R", "r"), ("statsforecast", "sf")]:
        other = np.array([row[key] for row in rows])
        ok = np.isfinite(other) & np.isfinite(ours_m)
        if not ok.any():
            continue
        diff = ours_m[ok] - other[ok]
        lo, hi = bootstrap_interval(diff)
        print(f"  velmora - {label:14}: mean {diff.mean():+.4f}, 95 % bootstrap interval [{lo:+.4f}, {hi:+.4f}]"
              f" on {ok.sum()} series; lower on {(diff < -1e-9).sum()}, equal on {(abs(diff) <= 1e-9).sum()},"
              f" higher on {(diff > 1e-9).sum()}")
        # The mean MASE is dominated by a series whose in-sample naive error
        # is tiny (ArgentinaCPI's early years: MASE over 1,000 for all three);
        # the geometric mean of the ratios weighs every series alike.
        logs = np.log(ours_m[ok] / other[ok])
        glo, ghi = bootstrap_interval(logs)
        print(f"  {'':25}geometric mean of MASE ratios {math.exp(logs.mean()):.4f}, 95 % bootstrap interval"
              f" [{math.exp(glo):.4f}, {math.exp(ghi):.4f}]")
    if r and sf:
        better = "R" if mean("r") <= mean("sf") else "statsforecast"
        key = "r" if better == "R" else "sf"
        print(f"  the better peer is {better}: velmora's mean MASE {mean('ours'):.3f} against {mean(key):.3f}"
              f" ({'at or below: met' if mean('ours') <= mean(key) else 'above: NOT met'})")
    if r:
        worse = [row for row in rows if row["r_aicc"] < row["our_aicc"] - AICC_TOLERANCE]
        print(f"AICc: velmora's model at most R's model's (under velmora's fit) + {AICC_TOLERANCE} on "
              f"{len(rows) - len(worse)} of {len(rows)} series (goal: all but one: "
              f"{'met' if len(worse) <= 1 else 'NOT met'})")
        for row in worse:
            note = " (R's model fails the root rule under velmora's fit)" if row["r_root"] < 1.01 else ""
            print(f"  {row['name']}: velmora {row['our_aicc']:.2f}, R's model {row['r_aicc']:.2f}{note}")
    added = sum(row["n_ours"] - row["n_plain"] for row in rows)
    changed = [row for row in rows if row["changed"]]
    print(f"refinement: {added} fits added to {sum(row['n_plain'] for row in rows)} "
          f"({added / len(rows):.1f} a series); changed the model on {len(changed)} series")
    for row in changed:
        print(f"  {row['name']}: AICc {row['plain_aicc']:.2f} -> {row['ours_ic']:.2f}, "
              f"MASE {row['plain']:.3f} -> {row['ours']:.3f}")
    if full:
        lower = sum(row["full_ic"] < row["ours_ic"] - AICC_TOLERANCE for row in rows)
        print(f"exhaustive (stepwise=False): {sum(row['n_full'] for row in rows)} fits, "
              f"{sum(row['t_full'] for row in rows):.2f} s; lower AICc than the stepwise search with "
              f"refinement on {lower} series")
    t_ours, t_plain = sum(row["t_ours"] for row in rows), sum(row["t_plain"] for row in rows)
    print(f"time: velmora {t_ours:.2f} s (stepwise only {t_plain:.2f} s)")
    if r:
        t_r = float(np.nansum([row["t_r"] for row in rows]))
        print(f"  R auto.arima {t_r:.2f} s (the R process {r_process:.1f} s): {ratio_text(t_r, t_ours, GOAL_R_TOTAL)}")
    if sf:
        t_sf = float(np.nansum([row["t_sf"] for row in rows]))
        print(f"  statsforecast {t_sf:.2f} s: {ratio_text(t_sf, t_ours, GOAL_SF_TOTAL)}")


def batch() -> None:
    series = bench_auto.simulate_monthly(bench_auto.N_BATCH, bench_auto.N_BATCH_OBS, bench_auto.BATCH_SEED)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        velmora.sarimax_batch_auto_fit(series[:4], season_length=12)
        for refine in (True, False):
            t0 = time.perf_counter()
            fits = velmora.sarimax_batch_auto_fit(series, season_length=12, refine=refine)
            seconds = time.perf_counter() - t0
            errors = sum("error" in f for f in fits)
            print(f"sarimax_batch_auto_fit, {len(series)} monthly series of {bench_auto.N_BATCH_OBS}, "
                  f"refine={refine}: {seconds:.1f} s ({errors} errors)"
                  + (f" (goal <= {GOAL_BATCH_SECONDS:g} s: {'met' if seconds <= GOAL_BATCH_SECONDS else 'NOT met'})"
                     if refine else ""))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--set", choices=["heldout", "tuning"], default="heldout")
    parser.add_argument("--series", nargs="*")
    parser.add_argument("--no-r", action="store_true")
    parser.add_argument("--no-statsforecast", action="store_true")
    parser.add_argument("--exhaustive", action="store_true")
    parser.add_argument("--batch", action="store_true")
    args = parser.parse_args()
    cases = heldout_cases() if args.set == "heldout" else tuning_cases()
    if args.series:
        cases = [c for c in cases if c.name in args.series]
    use_r = not args.no_r and bench_auto.r_version() is not None
    sf_version = None if args.no_statsforecast else statsforecast_version()
    print(f"velmora {getattr(velmora, '__version__', '?')}  python {platform.python_version()}  "
          f"numpy {np.__version__}  cpus {os.cpu_count()}  load {os.getloadavg()[0]:.2f}")
    print(f"R: {bench_auto.r_version() if use_r else 'left out'}; statsforecast: {sf_version or 'left out'}")
    print(f"set: {args.set}, {len(cases)} series")
    print()
    run(cases, use_r, sf_version is not None, args.exhaustive)
    if args.batch:
        print()
        batch()
    print(f"load at end {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
