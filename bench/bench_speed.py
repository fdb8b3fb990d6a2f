"""The speed figures in one run, each beside its peer and its goal.

    python bench/bench_speed.py [--gradient-bench PATH] [--seconds S] [--n N]
                                [--no-search] [--no-r] [--no-statsforecast]

1. Log-likelihood per call, velmora against statsmodels (one BLAS thread),
   for the airline model on log AirPassengers (n = 144) and for a weekly
   (1,0,1)(1,0,1,52) model on a simulated series of n = 1,000.
2. Value and gradient against value alone: the C++ benchmark
   velmora_bench_gradient (bench/README_gradient.md says how to build it)
   times objective_value_and_gradient against objective_loglike through one
   objective context, for the airline model and (2,1,1)(1,1,1,12). As its
   peer, statsmodels' own ratio: SARIMAX.score (numerical derivatives of the
   likelihood by default) against SARIMAX.loglike at the same point.
3. Automatic selection: `sarimax_auto_fit` against R's `auto.arima` on the
   24 held-out real series of bench_auto.py (its part 1, without
   statsforecast), total and median per-series ratio of wall times.
4. `sarimax_batch_auto_fit` on 1,000 (--n) simulated monthly series of 120,
   against statsforecast's AutoARIMA with 2 processes (bench_auto.py's part 2).

Without the C++ binary (not found, not given) part 2 says so and the rest
runs; without R or statsforecast, parts 3 and 4 print velmora's figures
alone. --no-search leaves parts 3 and 4 out (they take minutes: R's searches
about 90 s, statsforecast's batch several minutes).
"""

from __future__ import annotations

import os

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse  # noqa: E402
import glob  # noqa: E402
import platform  # noqa: E402
import subprocess  # noqa: E402
import warnings  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
from statsmodels.tsa.statespace.sarimax import SARIMAX  # noqa: E402

import velmora  # noqa: E402
from bench_loglike import load, seasonal_arma_sample, single_model  # noqa: E402
from benchlib import per_call  # noqa: E402

import bench_auto  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]

GOAL_LOGLIKE_VS_STATSMODELS = 30.0
# Seconds for 1,000 series (scaled with --n).
GOAL_BATCH_SECONDS = 100.0
# value+gradient / value, per model name printed by velmora_bench_gradient.
GOAL_GRADIENT_RATIO = {"airline (0,1,1)(0,1,1,12)": 3.0, "(2,1,1)(1,1,1,12)": 4.0}


def verdict(met: bool) -> str:
    return "met" if met else "NOT met"


def find_gradient_bench(given: str | None) -> str | None:
    if given:
        return given
    found = sorted(glob.glob(str(ROOT / "build" / "*" / "velmora_bench_gradient")))
    return found[0] if found else None


def statsmodels_gradient_ratio(y, order, seasonal, params) -> float:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = SARIMAX(y, order=order, seasonal_order=seasonal, trend="n")
        value = lambda: model.loglike(params)  # noqa: E731
        both = lambda: model.score(params)  # noqa: E731
        _, value_med = per_call(value, number=20, repeats=5)
        _, score_med = per_call(both, number=5, repeats=5)
    return score_med / value_med


def search_figures(args) -> list[tuple[str, float, str, bool]]:
    """Parts 3 and 4, printed as bench_auto.py prints them; their figures for the summary."""
    figures = []
    r = None if args.no_r else bench_auto.r_version()
    print(f"(4) automatic selection, 24 held-out real series; R: {r or 'not run'}")
    found = bench_auto.real_series(bench_auto.real_cases(), r is not None, False)
    if "R total" in found:
        figures.append(("auto selection vs R auto.arima, total", found["R total"],
                        f">= {bench_auto.GOAL_R_TOTAL:g}x", found["R total"] >= bench_auto.GOAL_R_TOTAL))
        figures.append(("auto selection vs R auto.arima, median per series", found["R median"],
                        f">= {bench_auto.GOAL_R_MEDIAN:g}x", found["R median"] >= bench_auto.GOAL_R_MEDIAN))
    sf = None if args.no_statsforecast else bench_auto.statsforecast_available()
    print(f"(5) batch; statsforecast: {sf or 'not run'}")
    found = bench_auto.batch(args.n, sf is not None)
    figures.append((f"batch auto fit, {args.n} series of {bench_auto.N_BATCH_OBS}, seconds", found["seconds"],
                    f"<= {GOAL_BATCH_SECONDS * args.n / bench_auto.N_BATCH:g}s",
                    found["seconds"] <= GOAL_BATCH_SECONDS * args.n / bench_auto.N_BATCH))
    if "statsforecast ratio" in found:
        ratio = found["statsforecast ratio"]
        figures.append(("batch auto fit vs statsforecast (2 processes)", ratio,
                        f">= {bench_auto.GOAL_BATCH_VS_STATSFORECAST:g}x",
                        ratio >= bench_auto.GOAL_BATCH_VS_STATSFORECAST))
    return figures


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--gradient-bench", help="path of velmora_bench_gradient")
    parser.add_argument("--seconds", type=float, default=2.0, help="seconds per model in the gradient bench")
    parser.add_argument("--n", type=int, default=bench_auto.N_BATCH, help="series in the batch (default 1000)")
    parser.add_argument("--no-search", action="store_true", help="leave out automatic selection and the batch")
    parser.add_argument("--no-r", action="store_true", help="leave R out of the selection figures")
    parser.add_argument("--no-statsforecast", action="store_true", help="leave statsforecast out of the batch")
    args = parser.parse_args()

    print(f"velmora {velmora.version()}  python {platform.python_version()}  numpy {np.__version__}")
    print(f"machine: {platform.machine()}  os.cpu_count() = {os.cpu_count()}  "
          f"load average at start {os.getloadavg()[0]:.2f}  OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}")
    print()

    logair = np.log(load("AirPassengers"))
    airline_params = np.array([-0.4019, -0.5571, 0.001348])
    weekly_params = np.array([0.5, 0.3, 0.4, 0.2, 1.0])
    weekly = seasonal_arma_sample(1000, 0.5, 0.3, 0.4, 0.2, 52, seed=20240611)

    figures = []
    _, airline_med = single_model("(1) airline (0,1,1)(0,1,1,12), log AirPassengers", logair,
                                  (0, 1, 1), (0, 1, 1, 12), airline_params, budget=0.3, repeats=9)
    figures.append(("loglike airline vs statsmodels", airline_med, f">= {GOAL_LOGLIKE_VS_STATSMODELS:g}x",
                    airline_med >= GOAL_LOGLIKE_VS_STATSMODELS))
    print()
    _, weekly_med = single_model("(2) weekly (1,0,1)(1,0,1,52), synthetic, seed 20240611", weekly,
                                 (1, 0, 1), (1, 0, 1, 52), weekly_params, budget=0.5, repeats=7)
    figures.append(("loglike (1,0,1)(1,0,1,52) n=1000 vs statsmodels", weekly_med,
                    f">= {GOAL_LOGLIKE_VS_STATSMODELS:g}x", weekly_med >= GOAL_LOGLIKE_VS_STATSMODELS))
    print()

    print("(3) value+gradient / value")
    peers = {
        "airline (0,1,1)(0,1,1,12)": (logair, (0, 1, 1), (0, 1, 1, 12), airline_params),
        "(2,1,1)(1,1,1,12)": (logair, (2, 1, 1), (1, 1, 1, 12),
                              np.array([0.25, 0.1, -0.6, -0.1, -0.5, 0.00131])),
    }
    binary = find_gradient_bench(args.gradient_bench)
    if binary is None:
        print("  velmora_bench_gradient not found (see bench/README_gradient.md); skipped")
    else:
        out = subprocess.run([binary, str(args.seconds)], check=True, capture_output=True, text=True).stdout
        print("  " + out.replace("\n", "\n  ").rstrip())
        for line in out.splitlines():
            for name, goal in GOAL_GRADIENT_RATIO.items():
                if line.startswith(name):
                    ratio = float(line[len(name):].split()[4])
                    sm_ratio = statsmodels_gradient_ratio(*peers[name])
                    print(f"  {name}: velmora {ratio:.2f}x   statsmodels score/loglike {sm_ratio:.1f}x")
                    figures.append((f"value+gradient / value, {name}", ratio, f"<= {goal:g}x", ratio <= goal))
    print()

    if not args.no_search:
        figures += search_figures(args)
    print("summary")
    for label, value, goal, met in figures:
        unit = "s" if goal.endswith("s") else "x"
        print(f"  {label:<58} {value:7.2f}{unit}   goal {goal:<7} {verdict(met)}")


if __name__ == "__main__":
    main()
