"""Estimation speed: the core's pieces of a fit against statsmodels' fit.

Times, in one run, the C++ benchmark ``velmora_bench_estimation`` (starting
values, CSS pre-fit, the start-or-candidate comparison and one bounded
L-BFGS-B run on the exact likelihood; see bench_estimation.cpp) and
``SARIMAX(y, order, seasonal_order, trend_offset=0).fit(disp=False)`` on log
AirPassengers, for the airline model (0,1,1)(0,1,1,12) and for
(2,1,1)(1,1,1,12).  Prints the times, the ratios, the log-likelihoods reached
and the objective evaluations each side used, and splits the core's time into
its pieces.

    python bench/bench_estimation.py [--rounds 5] [--reps 10]

Builds the C++ program first (in build/bench, configured with
VELMORA_BUILD_BENCH=ON) unless --binary names one.  Needs no installed module.
"""

from __future__ import annotations

import os

# statsmodels' filter works on small matrices through BLAS; one thread is its
# best setting and keeps its timings stable on a loaded machine.  Must
# precede the numpy import.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse  # noqa: E402
import platform  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
import statsmodels  # noqa: E402
from statsmodels.tsa.statespace.sarimax import SARIMAX  # noqa: E402

from benchlib import fmt  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
BUILD_DIR = ROOT / "build" / "bench"
TARGET = "velmora_bench_estimation"
PIECES = ("start", "css", "compare", "lbfgsb")


def build() -> Path:
    """Configures build/bench unless it already builds the benchmarks, then
    brings the target up to date (a no-op when it is)."""
    cache = BUILD_DIR / "CMakeCache.txt"
    if not cache.exists():
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(BUILD_DIR), "-DVELMORA_BUILD_PYTHON=OFF",
             "-DVELMORA_BUILD_BENCH=ON", "-G", "Ninja"],
            check=True, stdout=subprocess.DEVNULL,
        )
    elif "VELMORA_BUILD_BENCH:BOOL=ON" not in cache.read_text():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD_DIR), "-DVELMORA_BUILD_BENCH=ON"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD_DIR), "--target", TARGET], check=True, stdout=subprocess.DEVNULL)
    return BUILD_DIR / TARGET


def parse_record(line: str) -> dict[str, str]:
    return dict(field.split("=", 1) for field in line.split()[1:])


def run_core(binary: Path, reps: int) -> tuple[dict[str, list[dict]], dict[str, dict]]:
    """Per-model repetition records and the per-model summary record."""
    out = subprocess.run([str(binary), str(reps)], check=True, capture_output=True, text=True).stdout
    reps_by_model: dict[str, list[dict]] = {}
    summary: dict[str, dict] = {}
    for line in out.splitlines():
        if line.startswith("rep "):
            rec = parse_record(line)
            reps_by_model.setdefault(rec["model"], []).append({k: float(v) for k, v in rec.items() if k.endswith("_us")})
        elif line.startswith("model "):
            rec = parse_record(line)
            summary[rec["model"]] = rec
    return reps_by_model, summary


def statsmodels_fit(y: np.ndarray, order, seasonal):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # (2,1,1)(1,1,1,12) stops at statsmodels' maxiter of 50
        return SARIMAX(y, order=order, seasonal_order=seasonal, trend_offset=0).fit(disp=False)


def time_statsmodels(y: np.ndarray, order, seasonal, calls: int) -> tuple[list[float], list[float]]:
    """Wall and CPU seconds of `calls` fits, model construction included."""
    wall, cpu = [], []
    for _ in range(calls):
        w0, c0 = time.perf_counter(), time.process_time()
        statsmodels_fit(y, order, seasonal)
        cpu.append(time.process_time() - c0)
        wall.append(time.perf_counter() - w0)
    return wall, cpu


def min_med(values) -> tuple[float, float]:
    return min(values), statistics.median(values)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5, help="alternating rounds of both sides (default 5)")
    parser.add_argument("--reps", type=int, default=10, help="core repetitions per model and round (default 10)")
    parser.add_argument("--fits", type=int, default=2, help="statsmodels fits per model and round (default 2)")
    parser.add_argument("--binary", type=Path, help="a built velmora_bench_estimation; skips the build")
    args = parser.parse_args()

    binary = args.binary or build()
    y = np.log(np.loadtxt(ROOT / "data" / "AirPassengers.csv", skiprows=1))

    print(f"python {platform.python_version()}  numpy {np.__version__}  statsmodels {statsmodels.__version__}")
    load = os.getloadavg()
    print(f"machine: {platform.machine()}  os.cpu_count() = {os.cpu_count()}  load average at start "
          f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f}  OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}")
    print(f"{args.rounds} rounds; per round and model {args.reps} core repetitions, then {args.fits} statsmodels fits")
    print()

    core_reps: dict[str, list[dict]] = {}
    summary: dict[str, dict] = {}
    sm_wall: dict[str, list[float]] = {}
    sm_cpu: dict[str, list[float]] = {}
    for _ in range(args.rounds):
        reps, summary = run_core(binary, args.reps)
        for name, recs in reps.items():
            core_reps.setdefault(name, []).extend(recs)
        for name, rec in summary.items():
            spec = [int(v) for v in rec["order"].split(",")]
            wall, cpu = time_statsmodels(y, tuple(spec[:3]), tuple(spec[3:]), args.fits)
            sm_wall.setdefault(name, []).extend(wall)
            sm_cpu.setdefault(name, []).extend(cpu)
    load_end = os.getloadavg()[0]

    for name, rec in summary.items():
        spec = [int(v) for v in rec["order"].split(",")]
        order, seasonal = tuple(spec[:3]), tuple(spec[3:])
        res = statsmodels_fit(y, order, seasonal)
        recs = core_reps[name]
        n_iter, css_evals = int(rec["n_iter"]), int(rec["css_evals"])
        k = int(rec["k_params"])
        loglike = float(rec["loglike"])

        print(f"{order}{seasonal}  log AirPassengers (n={len(y)}, k_params={k})")
        print(f"  loglike    velmora {loglike:.8f} (converged {rec['converged'] == '1'})   "
              f"statsmodels {res.llf:.8f} (converged {res.mle_retvals['converged']})   "
              f"difference {loglike - res.llf:+.2e}")
        print(f"  params     velmora     {rec['params'].replace(',', ', ')}")
        print(f"             statsmodels {', '.join(f'{v:.10g}' for v in res.params)}")
        print(f"  start      loglike {float(rec['loglike_start']):.6f}; CSS candidate {float(rec['loglike_css']):.6f} "
              f"({'kept' if rec['css_kept'] == '1' else 'not kept'})")
        print(f"  evaluations  velmora: CSS pre-fit {rec['css_requests']} L-BFGS-B requests = {css_evals} CSS costs "
              f"(central differences), exact L-BFGS-B {n_iter} requests = {rec['passes']} value+gradient passes")
        print(f"               statsmodels: {res.mle_retvals['fcalls']} log-likelihood evaluations "
              f"(forward-difference gradients) in {res.mle_retvals['iterations']} iterations")

        core_cpu = [r["total_cpu_us"] * 1e-6 for r in recs]
        core_wall = [r["total_us"] * 1e-6 for r in recs]
        c_min, c_med = min_med(core_cpu)
        w_min, w_med = min_med(core_wall)
        s_min, s_med = min_med(sm_cpu[name])
        sw_min, sw_med = min_med(sm_wall[name])
        print(f"  time (CPU)   velmora     min {fmt(c_min)}  median {fmt(c_med)}   ({len(recs)} runs)")
        print(f"               statsmodels min {fmt(s_min)}  median {fmt(s_med)}   ({len(sm_cpu[name])} fits)")
        print(f"  time (wall)  velmora     min {fmt(w_min)}  median {fmt(w_med)}")
        print(f"               statsmodels min {fmt(sw_min)}  median {fmt(sw_med)}")
        print(f"  speed-up (statsmodels / velmora)  CPU: min {s_min / c_min:6.1f}x  median {s_med / c_med:6.1f}x   "
              f"wall: min {sw_min / w_min:6.1f}x  median {sw_med / w_med:6.1f}x")

        print("  where the core's time goes (CPU, median per piece):")
        piece_med = {p: statistics.median(r[f"{p}_cpu_us"] for r in recs) for p in PIECES}
        total = sum(piece_med.values())
        labels = {
            "start": "start_params",
            "css": "css_prefit (budget 300)",
            "compare": "compare start/candidate",
            "lbfgsb": "run_lbfgsb_single (budget 500)",
        }
        for p in PIECES:
            print(f"    {labels[p]:<32} {piece_med[p]:9.1f} us  {100 * piece_med[p] / total:5.1f} %")
        lbfgsb_min = min(r["lbfgsb_cpu_us"] for r in recs)
        css_min = min(r["css_cpu_us"] for r in recs)
        print(f"    per exact request  in the run: min {lbfgsb_min / n_iter:7.1f} us  median "
              f"{piece_med['lbfgsb'] / n_iter:7.1f} us;  alone, best: value+gradient "
              f"{float(rec['objective_cpu_us']):7.1f} us, log-likelihood {float(rec['loglike_cpu_us']):6.1f} us")
        replay_n = int(rec.get("replay_requests", 0))
        if replay_n:
            per_request = float(rec["optimizer_cpu_us"]) / replay_n
            print(f"    the optimizer alone (the run replayed on recorded answers): {float(rec['optimizer_cpu_us']):.1f} us "
                  f"for {replay_n} requests = {per_request:.3f} us per request, "
                  f"{100 * per_request / float(rec['objective_cpu_us']):.2f} % of one value+gradient")
        if css_evals:
            print(f"    per CSS cost       in the pre-fit: min {css_min / css_evals:6.2f} us  median "
                  f"{piece_med['css'] / css_evals:6.2f} us;  alone, best: {float(rec['css_cost_cpu_us']):6.3f} us")
        print()

    print(f"load average at end {load_end:.2f}.  CPU time is the process's (Python: time.process_time; C++: "
          f"CLOCK_PROCESS_CPUTIME_ID),\nwhich preemption by other work on a shared machine does not inflate; "
          f"compare wall times only on an idle machine.")


if __name__ == "__main__":
    sys.exit(main())
