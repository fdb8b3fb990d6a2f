"""The cost of the exact diffuse start of the differencing states, in one run.

    python bench/bench_diffuse.py [--approximate-fit] [--repeat R]

Prints, each beside its goal:

- (5,1,2)(0,1,0,365) on 2,000 seeded daily observations: the fit under
  diffuse="exact" against the same ARMA(5,2) fitted to the differenced series
  (goal: at most 3x), and one likelihood evaluation under "approximate",
  whose state vector carries the 366 differencing states (with
  --approximate-fit, the whole approximate fit too: minutes);
- (0,1,1)(0,1,1,52) on 1,000 seeded weekly observations: the fit under both
  starts;
- the airline model on log AirPassengers: the fit and one likelihood
  evaluation under both starts (goal: "exact" at most 5 % slower).

Times are the median of R repetitions of time.perf_counter around the call,
alternating the two starts so that load on the machine falls on both.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
import warnings
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.signal import lfilter  # noqa: E402

import velmora  # noqa: E402

DATA = Path(__file__).resolve().parents[1] / "data"


def integrated(w: np.ndarray, d: int, D: int, s: int) -> np.ndarray:
    """w integrated d times and D times seasonally (period s)."""
    x = w.copy()
    for _ in range(D):
        out = x.copy()
        for t in range(s, len(out)):
            out[t] += out[t - s]
        x = out
    for _ in range(d):
        x = np.cumsum(x)
    return x


def daily_series(n: int = 2000) -> np.ndarray:
    rng = np.random.default_rng(365)
    e = rng.standard_normal(n + 500)
    w = lfilter([1.0, 0.4, 0.2], [1.0, -0.5, 0.2, -0.1, 0.05, -0.05], e)[500:]
    return 100.0 + integrated(w, 1, 1, 365)


def weekly_series(n: int = 1000) -> np.ndarray:
    rng = np.random.default_rng(52)
    e = rng.standard_normal(n + 52)
    w = lfilter([1.0, -0.4], [1.0], e)
    w = lfilter([1.0] + [0.0] * 51 + [-0.6], [1.0], w)[52:]
    return 50.0 + integrated(w, 1, 1, 52)


def timed(call, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def paired(calls: dict, repeat: int) -> dict:
    """Median seconds of each call, the calls alternating round by round."""
    times = {k: [] for k in calls}
    for _ in range(repeat):
        for k, call in calls.items():
            t0 = time.perf_counter()
            call()
            times[k].append(time.perf_counter() - t0)
    return {k: statistics.median(v) for k, v in times.items()}


def fmt(seconds: float) -> str:
    return f"{seconds * 1e3:9.2f} ms" if seconds < 10 else f"{seconds:9.1f} s "


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--approximate-fit", action="store_true",
                        help="also fit (5,1,2)(0,1,0,365) under the approximate start (minutes)")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    print(f"velmora {velmora.version()}, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    summary = []

    # ---- a daily model whose seasonal part is only differencing
    y = daily_series()
    order, seasonal = (5, 1, 2), (0, 1, 0, 365)
    z = y[366:] - y[365:-1] - y[1:-365] + y[:-366]
    exact = velmora.sarimax_fit(y, order, seasonal, diffuse="exact")
    arma = velmora.sarimax_fit(z, (5, 0, 2), (0, 0, 0, 0))
    t = paired({"exact": lambda: velmora.sarimax_fit(y, order, seasonal, diffuse="exact"),
                "arma": lambda: velmora.sarimax_fit(z, (5, 0, 2), (0, 0, 0, 0))}, args.repeat)
    ratio = t["exact"] / t["arma"]
    print("\n(5,1,2)(0,1,0,365), n = 2000")
    print(f"  fit, diffuse='exact'                {fmt(t['exact'])}  loglike {exact['loglike']:.4f}")
    print(f"  fit, ARMA(5,2) on the differences   {fmt(t['arma'])}  loglike {arma['loglike']:.4f}")
    print(f"  ratio {ratio:.2f}x (goal <= 3x); coefficients differ by at most "
          f"{np.max(np.abs(np.array(exact['params']) - np.array(arma['params']))):.1e}")
    summary.append(("(5,1,2)(0,1,0,365) exact fit / ARMA(5,2) fit", ratio, "<= 3"))
    params = np.array(exact["params"])
    t_ll = paired({"exact": lambda: velmora.sarimax_loglike(y, order, seasonal, params, diffuse="exact"),
                   "approximate": lambda: velmora.sarimax_loglike(y, order, seasonal, params)}, args.repeat)
    print(f"  one likelihood, exact               {fmt(t_ll['exact'])}")
    print(f"  one likelihood, approximate         {fmt(t_ll['approximate'])}  "
          f"({t_ll['approximate'] / t_ll['exact']:.0f}x the exact one: 373 states against 7)")
    if args.approximate_fit:
        t0 = time.perf_counter()
        approx = velmora.sarimax_fit(y, order, seasonal)
        seconds = time.perf_counter() - t0
        print(f"  fit, diffuse='approximate'          {fmt(seconds)}  loglike {approx['loglike']:.4f}, "
              f"n_iter {approx['n_iter']}")

    # ---- a weekly airline model
    y = weekly_series()
    order, seasonal = (0, 1, 1), (0, 1, 1, 52)
    t = paired({"exact": lambda: velmora.sarimax_fit(y, order, seasonal, diffuse="exact"),
                "approximate": lambda: velmora.sarimax_fit(y, order, seasonal)}, args.repeat)
    print("\n(0,1,1)(0,1,1,52), n = 1000")
    print(f"  fit, exact        {fmt(t['exact'])}")
    print(f"  fit, approximate  {fmt(t['approximate'])}  ({t['approximate'] / t['exact']:.2f}x the exact fit)")
    summary.append(("(0,1,1)(0,1,1,52) exact fit / approximate fit", t["exact"] / t["approximate"], "report"))

    # ---- the airline model
    y = np.log(np.loadtxt(DATA / "AirPassengers.csv", skiprows=1))
    order, seasonal = (0, 1, 1), (0, 1, 1, 12)
    params = np.array(velmora.sarimax_fit(y, order, seasonal)["params"])
    reps = max(args.repeat, 200)
    t_fit = paired({"exact": lambda: velmora.sarimax_fit(y, order, seasonal, diffuse="exact"),
                    "approximate": lambda: velmora.sarimax_fit(y, order, seasonal)}, reps)

    def many(diffuse):
        def call():
            for _ in range(20):
                velmora.sarimax_loglike(y, order, seasonal, params, diffuse=diffuse)
        return call

    t_ll = paired({"exact": many("exact"), "approximate": many("approximate")}, reps)
    print("\nairline (0,1,1)(0,1,1,12), log AirPassengers")
    print(f"  fit, exact              {fmt(t_fit['exact'])}")
    print(f"  fit, approximate        {fmt(t_fit['approximate'])}  "
          f"exact/approximate {t_fit['exact'] / t_fit['approximate']:.3f} (goal <= 1.05)")
    print(f"  likelihood, exact       {t_ll['exact'] / 20 * 1e6:9.2f} us")
    print(f"  likelihood, approximate {t_ll['approximate'] / 20 * 1e6:9.2f} us  "
          f"exact/approximate {t_ll['exact'] / t_ll['approximate']:.3f} (goal <= 1.05)")
    summary.append(("airline fit, exact / approximate", t_fit["exact"] / t_fit["approximate"], "<= 1.05"))
    summary.append(("airline likelihood, exact / approximate", t_ll["exact"] / t_ll["approximate"], "<= 1.05"))

    print("\nsummary")
    for name, value, goal in summary:
        print(f"  {name:50s} {value:8.3f}  goal {goal}")


if __name__ == "__main__":
    main()
