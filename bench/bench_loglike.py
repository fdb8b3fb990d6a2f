"""Log-likelihood evaluation speed: velmora against statsmodels, and batch against loop.

One run on one machine; prints per-call timings and the ratios next to their
goals.  statsmodels' model object is built once per model and only
``loglike(params)`` is timed, so its construction cost is not charged to it.

    python bench/bench_loglike.py
"""

from __future__ import annotations

import os

# statsmodels' filter works on small matrices through BLAS; a multi-threaded
# BLAS gains nothing there and, on a loaded 2-core machine, its spinning
# threads slow it down by an order of magnitude.  One thread is statsmodels'
# best setting and keeps its timings stable.  Must precede the numpy import.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import platform  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
from scipy.signal import lfilter  # noqa: E402
from statsmodels.tsa.statespace.sarimax import SARIMAX  # noqa: E402

import velmora  # noqa: E402
from benchlib import fmt, goal_text, per_call  # noqa: E402

DATA_DIR = Path(__file__).resolve().parents[1] / "data"

GOAL_AIRLINE_VS_STATSMODELS = 30.0
GOAL_BATCH_VS_LOOP = 1.7


def load(name: str) -> np.ndarray:
    return np.ascontiguousarray(np.loadtxt(DATA_DIR / f"{name}.csv", skiprows=1), dtype=np.float64)


def calls_for(fn, budget: float) -> int:
    """Calls per round so that one round takes about `budget` seconds."""
    t0 = time.perf_counter()
    fn()
    one = max(time.perf_counter() - t0, 1e-7)
    return max(1, int(budget / one))


def seasonal_arma_sample(n: int, phi: float, theta: float, Phi: float, Theta: float, s: int, seed: int) -> np.ndarray:
    """(1,0,1)(1,0,1,s) sample: (1 - phi L)(1 - Phi L^s) y = (1 + theta L)(1 + Theta L^s) e, e ~ N(0, 1)."""
    rng = np.random.default_rng(seed)
    burn = 20 * s
    ar = np.polymul([1.0, -phi], np.r_[1.0, np.zeros(s - 1), -Phi])
    ma = np.polymul([1.0, theta], np.r_[1.0, np.zeros(s - 1), Theta])
    e = rng.standard_normal(n + burn)
    return np.ascontiguousarray(lfilter(ma, ar, e)[burn:])


def single_model(label: str, y: np.ndarray, order, seasonal, params: np.ndarray, *, budget: float, repeats: int):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = SARIMAX(y, order=order, seasonal_order=seasonal, trend="n")
        sm_value = float(model.loglike(params))
        sm_fn = lambda: model.loglike(params)  # noqa: E731
        sm_min, sm_med = per_call(sm_fn, number=calls_for(sm_fn, budget), repeats=repeats)

    vm_value = velmora.sarimax_loglike(y, order, seasonal, params)
    vm_fn = lambda: velmora.sarimax_loglike(y, order, seasonal, params)  # noqa: E731
    vm_min, vm_med = per_call(vm_fn, number=calls_for(vm_fn, budget), repeats=repeats)

    rel = abs(vm_value - sm_value) / abs(sm_value)
    print(f"{label}  (n={len(y)})")
    print(f"  loglike            velmora {vm_value:.10f}   statsmodels {sm_value:.10f}   rel diff {rel:.1e}")
    print(f"  velmora     per call  min {fmt(vm_min)}   median {fmt(vm_med)}")
    print(f"  statsmodels per call  min {fmt(sm_min)}   median {fmt(sm_med)}")
    ratio_min, ratio_med = sm_min / vm_min, sm_med / vm_med
    print(f"  speed-up (statsmodels / velmora)  min {ratio_min:6.1f}x   median {ratio_med:6.1f}x")
    return ratio_min, ratio_med


def main() -> None:
    print(f"velmora {velmora.version()}  python {platform.python_version()}  numpy {np.__version__}")
    print(f"machine: {platform.machine()}  os.cpu_count() = {os.cpu_count()}", end="")
    print(f"  load average at start {os.getloadavg()[0]:.2f}  OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}")
    print()

    logair = np.log(load("AirPassengers"))
    airline_params = np.array([-0.4019, -0.5571, 0.001348])
    sarima_params = np.array([0.416, 0.1721, -0.8235, -0.07343, -0.5231, 0.001319])
    weekly_params = np.array([0.5, 0.3, 0.4, 0.2, 1.0])
    weekly = seasonal_arma_sample(1000, 0.5, 0.3, 0.4, 0.2, 52, seed=20240611)

    airline_min, airline_med = single_model(
        "(a) airline (0,1,1)(0,1,1,12), log AirPassengers",
        logair, (0, 1, 1), (0, 1, 1, 12), airline_params, budget=0.2, repeats=7,
    )
    print(f"  {goal_text(airline_med, GOAL_AIRLINE_VS_STATSMODELS)} (median ratio)")
    print()
    single_model(
        "(b) (2,1,1)(1,1,1,12), log AirPassengers",
        logair, (2, 1, 1), (1, 1, 1, 12), sarima_params, budget=0.2, repeats=7,
    )
    print()
    single_model(
        "(c) weekly (1,0,1)(1,0,1,52), synthetic, seed 20240611",
        weekly, (1, 0, 1), (1, 0, 1, 52), weekly_params, budget=0.5, repeats=5,
    )
    print()

    # Batch: 10,000 airline-like series, log AirPassengers with independent
    # N(0, 0.01^2) perturbations, all evaluated at the airline parameters.
    n_series = 10_000
    rng = np.random.default_rng(7)
    series = [np.ascontiguousarray(logair + 0.01 * rng.standard_normal(logair.size)) for _ in range(n_series)]
    flags = dict(enforce_stationarity=True, enforce_invertibility=True)
    order, seasonal = (0, 1, 1), (0, 1, 1, 12)

    def loop():
        return [velmora.sarimax_loglike(s, order, seasonal, airline_params, **flags) for s in series]

    def batch():
        return velmora.sarimax_batch_loglike(series, order, seasonal, airline_params, **flags)

    loop_values = loop()
    batch_values = [item["loglike"] for item in batch()]
    identical = loop_values == batch_values
    # Loop and batch rounds alternate so that a change in machine load hits
    # both; the ratio is also taken per round.
    loop_times, batch_times = [], []
    for _ in range(5):
        t0 = time.perf_counter()
        loop()
        loop_times.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        batch()
        batch_times.append(time.perf_counter() - t0)
    loop_min, loop_med = min(loop_times), statistics.median(loop_times)
    batch_min, batch_med = min(batch_times), statistics.median(batch_times)
    round_ratio = statistics.median(lt / bt for lt, bt in zip(loop_times, batch_times))
    print(f"(d) sarimax_batch_loglike vs loop of sarimax_loglike, {n_series} airline-like series (n=144)")
    print(f"  batch values identical to loop values: {identical}")
    print(f"  loop   total  min {fmt(loop_min)}   median {fmt(loop_med)}   ({n_series / loop_med:,.0f} series/s)")
    print(f"  batch  total  min {fmt(batch_min)}   median {fmt(batch_med)}   ({n_series / batch_med:,.0f} series/s)")
    print(
        f"  throughput ratio (batch / loop)  min {loop_min / batch_min:5.2f}x   median {loop_med / batch_med:5.2f}x"
        f"   median per round {round_ratio:5.2f}x"
    )
    print(f"  {goal_text(round_ratio, GOAL_BATCH_VS_LOOP)} on {os.cpu_count()} cores (median per-round ratio)")


if __name__ == "__main__":
    main()
