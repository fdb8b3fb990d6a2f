"""What missing-value support costs a series that has none.

Times ``sarimax_loglike`` (and one ``sarimax_fit``, whose search runs the
score pass) on complete series with two builds of velmora: the one imported
by default (the candidate) and a baseline build staged in a directory given
by --baseline (the package directory's parent, e.g. a copy of main's
installed ``velmora``).  Each build runs in processes of its own, the two
alternating round by round so that a change in the machine's load falls on
both; the figure is the ratio of the medians over the rounds, candidate over
baseline (goal: at most 1.02, i.e. within 2 %), and, beside it, the ratio of
the fastest rounds, which a loaded machine disturbs least.  The candidate is also timed
with missing="skip" on the same complete series (the same path: the filter
looks for NaN only under "skip"), and, for information, on the series with
5 % of its values missing.

    python bench/bench_missing.py --baseline /tmp/velmora-main [--rounds 9] [--seconds 0.4]

Cases: (a) the airline model (0,1,1)(0,1,1,12) on log AirPassengers,
(b) (2,1,1)(1,1,1,12) on log AirPassengers, (c) (1,0,1)(1,0,1,52) on 1,000
seeded synthetic observations, (d) sarimax_fit of the airline model.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
GOAL = 1.02

# One process times one build: it imports velmora from the path it is given
# (first on sys.path), runs every case for about `seconds` each and prints
# the per-call medians as JSON.
WORKER = r"""
import json, sys, time, statistics
sys.path.insert(0, sys.argv[1])
import numpy as np
from scipy.signal import lfilter
import velmora
seconds = float(sys.argv[2])
with_missing = sys.argv[3] == "1"
data = sys.argv[4]

def load(name):
    return np.ascontiguousarray(np.loadtxt(data + "/" + name + ".csv", skiprows=1), dtype=np.float64)

def weekly():
    rng = np.random.default_rng(52)
    s, n = 52, 1000
    ar = np.polymul([1.0, -0.5], np.r_[1.0, np.zeros(s - 1), -0.3])
    ma = np.polymul([1.0, 0.3], np.r_[1.0, np.zeros(s - 1), 0.2])
    e = rng.standard_normal(n + 20 * s)
    return np.ascontiguousarray(lfilter(ma, ar, e)[20 * s:])

air = np.log(load("AirPassengers"))
cases = {
    "a_airline_loglike": (air, (0, 1, 1), (0, 1, 1, 12), np.array([-0.4, -0.6, 0.0014])),
    "b_sarima211_111_12_loglike": (air, (2, 1, 1), (1, 1, 1, 12), np.array([0.2, 0.1, -0.5, 0.3, -0.6, 0.0013])),
    "c_weekly_n1000_loglike": (weekly(), (1, 0, 1), (1, 0, 1, 52), np.array([0.5, 0.3, 0.3, 0.2, 1.0])),
}

def per_call(fn):
    fn()
    t0 = time.perf_counter(); fn(); one = max(time.perf_counter() - t0, 1e-7)
    number = max(1, int(seconds / 5 / one))
    rounds = []
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        rounds.append((time.perf_counter() - t0) / number)
    return statistics.median(rounds)

out = {}
kinds = [("raise", None), ("skip", None)] if "missing" in velmora.sarimax_loglike.__doc__ else [("raise", None)]
for name, (y, order, seasonal, params) in cases.items():
    for kind, _ in kinds:
        kw = {} if kind == "raise" else {"missing": "skip"}
        out[name + ("" if kind == "raise" else "/skip")] = per_call(
            lambda: velmora.sarimax_loglike(y, order, seasonal, params, **kw))
    if with_missing:
        holes = y.copy()
        holes[np.random.default_rng(5).choice(y.size, y.size // 20, replace=False)] = np.nan
        out[name + "/5%missing"] = per_call(
            lambda: velmora.sarimax_loglike(holes, order, seasonal, params, missing="skip"))
fit = lambda: velmora.sarimax_fit(air, (0, 1, 1), (0, 1, 1, 12))
t0 = time.perf_counter(); fit(); one = time.perf_counter() - t0
number = max(1, int(seconds / one))
t0 = time.perf_counter()
for _ in range(number):
    fit()
out["d_airline_fit"] = (time.perf_counter() - t0) / number
print(json.dumps(out))
"""


def run_worker(path: str, seconds: float, with_missing: bool) -> dict[str, float]:
    env = dict(os.environ)
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        env.setdefault(var, "1")
    done = subprocess.run([sys.executable, "-c", WORKER, path, str(seconds), "1" if with_missing else "0",
                           str(HERE.parent / "data")], check=True, capture_output=True, text=True, env=env)
    return json.loads(done.stdout)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--baseline", required=True, help="directory holding the baseline build's velmora package")
    ap.add_argument("--candidate", default="", help="directory holding the candidate's velmora package "
                    "(default: the velmora this Python imports)")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--seconds", type=float, default=0.4, help="time per case and round")
    args = ap.parse_args()
    candidate = args.candidate
    if not candidate:
        import velmora
        candidate = str(Path(velmora.__file__).resolve().parents[1])

    base_runs, cand_runs = [], []
    for r in range(args.rounds):
        # Alternate which build goes first.
        order = [(args.baseline, base_runs, False), (candidate, cand_runs, True)]
        for path, runs, with_missing in (order if r % 2 == 0 else order[::-1]):
            runs.append(run_worker(path, args.seconds, with_missing))
        print(f"round {r + 1}/{args.rounds} done", file=sys.stderr)

    def median(runs, key):
        return statistics.median(run[key] for run in runs)

    def fastest(runs, key):
        return min(run[key] for run in runs)

    print(f"baseline:  {args.baseline}\ncandidate: {candidate}\nrounds: {args.rounds}, "
          f"load average at the end: {os.getloadavg()[0]:.2f}\n")
    print(f"{'case (medians over the rounds)':34s} {'baseline':>11s} {'candidate':>11s} {'ratio':>7s}  "
          f"goal <= {GOAL:g}   {'fastest rounds':>14s}")
    worst = 0.0
    for key in base_runs[0]:
        b, c = median(base_runs, key), median(cand_runs, key)
        ratio = c / b
        best = fastest(cand_runs, key) / fastest(base_runs, key)
        worst = max(worst, ratio)
        print(f"{key:34s} {b * 1e6:9.1f}us {c * 1e6:9.1f}us {ratio:7.3f}  {'met' if ratio <= GOAL else 'NOT met':7s}"
              f"   {best:7.3f}")
    print()
    for key in cand_runs[0]:
        if "/" in key:
            base_key = key.split("/")[0]
            ratio = median(cand_runs, key) / median(cand_runs, base_key)
            print(f"candidate {key:40s} {median(cand_runs, key) * 1e6:9.1f}us  ({ratio:.3f}x the complete series)")
    print(f"\nworst ratio on complete series: {worst:.3f} (goal <= {GOAL:g}: {'met' if worst <= GOAL else 'NOT met'})")


if __name__ == "__main__":
    main()
