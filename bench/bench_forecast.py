"""Forecasting speed: single-pass rolling-origin forecasts against refiltering,
and the h-step forecast against statsmodels.

One run on one machine; prints timings and the ratios next to their goals.

    python bench/bench_forecast.py

(a) ``sarimax_rolling_forecast`` with horizon 12 over every origin from 100 on
    a 2,000-observation monthly series (airline model), against
    (a1) a Python loop of ``sarimax_forecast`` on the growing prefixes, and
    (a2) statsmodels doing the same evaluation by refiltering each prefix
         (model built per prefix, ``filter`` + ``get_forecast``).  statsmodels
         takes tens of milliseconds per origin, so it runs on an evenly spaced
         subsample of the origins and its time is scaled to all of them.
(b) ``sarimax_forecast`` (24 steps, 95% intervals) against statsmodels'
    ``filter(params).get_forecast(24)`` with mean, variance and intervals, on
    the airline model (0,1,1)(0,1,1,12) of log AirPassengers; statsmodels'
    model object is built once and not charged.
"""

from __future__ import annotations

import os

# statsmodels works on small matrices through BLAS; a multi-threaded BLAS only
# adds spinning threads on a 2-core machine. Must precede the numpy import.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import platform  # noqa: E402
import warnings  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
from scipy.signal import lfilter  # noqa: E402
from statsmodels.tsa.statespace.sarimax import SARIMAX  # noqa: E402

import velmora  # noqa: E402
from benchlib import fmt, goal_text, per_call  # noqa: E402

DATA_DIR = Path(__file__).resolve().parents[1] / "data"

GOAL_ROLLING_VS_LOOP = 50.0
GOAL_FORECAST_VS_STATSMODELS = 30.0

ORDER, SEASONAL = (0, 1, 1), (0, 1, 1, 12)
N_OBS, FIRST_ORIGIN, HORIZON = 2000, 100, 12
STATSMODELS_ORIGINS = 40


def airline_sample(n: int, theta: float, Theta: float, seed: int) -> np.ndarray:
    """(1 - L)(1 - L^12) y = (1 + theta L)(1 + Theta L^12) e, e ~ N(0, 0.01^2)."""
    rng = np.random.default_rng(seed)
    e = 0.01 * rng.standard_normal(n + 13)
    w = lfilter(np.polymul([1.0, theta], np.r_[1.0, np.zeros(11), Theta]), [1.0], e)
    y = np.zeros(n + 13)
    for t in range(13, n + 13):
        y[t] = w[t] + y[t - 1] + y[t - 12] - y[t - 13]
    return np.ascontiguousarray(y[13:] + 5.0)


def bench_rolling() -> None:
    params = np.array([-0.4, -0.6, 1e-4])
    y = airline_sample(N_OBS, -0.4, -0.6, seed=2024)
    origins = list(range(FIRST_ORIGIN, N_OBS))

    def rolling():
        return velmora.sarimax_rolling_forecast(y, ORDER, SEASONAL, params, FIRST_ORIGIN, horizon=HORIZON)

    def prefix_loop():
        return [velmora.sarimax_forecast(y[:o], ORDER, SEASONAL, params, steps=HORIZON) for o in origins]

    # The two give the same numbers: the rows are the prefix forecasts.
    r, loop = rolling(), prefix_loop()
    assert r["origins"] == origins
    assert all(r["mean"][i] == f["mean"] and r["variance"][i] == f["variance"] for i, f in enumerate(loop))

    sample = np.linspace(FIRST_ORIGIN, N_OBS - 1, STATSMODELS_ORIGINS).round().astype(int)

    def statsmodels_sample():
        for o in sample:
            model = SARIMAX(y[:o], order=ORDER, seasonal_order=SEASONAL, trend_offset=0)
            f = model.filter(params).get_forecast(HORIZON)
            f.predicted_mean, f.var_pred_mean, f.conf_int()

    roll_min, roll_med = per_call(rolling, number=1, repeats=20)
    loop_min, loop_med = per_call(prefix_loop, number=1, repeats=3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sm_min, sm_med = per_call(statsmodels_sample, number=1, repeats=2)
    scale = len(origins) / len(sample)
    sm_min, sm_med = sm_min * scale, sm_med * scale

    print(f"(a) rolling origins {FIRST_ORIGIN}..{N_OBS - 1} ({len(origins)} origins), horizon {HORIZON}, "
          f"airline model on {N_OBS} synthetic observations")
    print(f"    sarimax_rolling_forecast (one call)   min {fmt(roll_min)}  median {fmt(roll_med)}")
    print(f"    Python loop of sarimax_forecast       min {fmt(loop_min)}  median {fmt(loop_med)}")
    print(f"    statsmodels refiltering each prefix   min {fmt(sm_min)}  median {fmt(sm_med)}"
          f"  (timed on {len(sample)} evenly spaced origins, scaled x{scale:.1f})")
    ratio_loop = loop_min / roll_min
    print(f"    rolling vs prefix loop:  {ratio_loop:8.1f}x   {goal_text(ratio_loop, GOAL_ROLLING_VS_LOOP)}")
    print(f"    rolling vs statsmodels:  {sm_min / roll_min:8.1f}x")


def bench_forecast() -> None:
    y = np.ascontiguousarray(np.log(np.loadtxt(DATA_DIR / "AirPassengers.csv", skiprows=1)))
    params = np.array([-0.4, -0.56, 0.0013])
    steps = 24
    ours = velmora.sarimax_forecast(y, ORDER, SEASONAL, params, steps=steps)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = SARIMAX(y, order=ORDER, seasonal_order=SEASONAL, trend_offset=0)

        def statsmodels_call():
            f = model.filter(params).get_forecast(steps)
            return f.predicted_mean, f.var_pred_mean, f.conf_int(alpha=0.05)

        ref = statsmodels_call()
        sm_min, sm_med = per_call(statsmodels_call, number=20, repeats=7)
    np.testing.assert_allclose(ours["mean"], ref[0], rtol=1e-7)
    np.testing.assert_allclose(ours["variance"], ref[1], rtol=1e-7)

    def velmora_call():
        return velmora.sarimax_forecast(y, ORDER, SEASONAL, params, steps=steps)

    v_min, v_med = per_call(velmora_call, number=2000, repeats=7)
    print(f"(b) {steps}-step forecast, airline model on log AirPassengers (144 observations)")
    print(f"    velmora.sarimax_forecast              min {fmt(v_min)}  median {fmt(v_med)}")
    print(f"    statsmodels filter + get_forecast     min {fmt(sm_min)}  median {fmt(sm_med)}")
    ratio = sm_min / v_min
    print(f"    velmora vs statsmodels:  {ratio:8.1f}x   {goal_text(ratio, GOAL_FORECAST_VS_STATSMODELS)}")


def main() -> None:
    import statsmodels

    print(f"velmora {velmora.version()} ({velmora.__file__})")
    print(f"statsmodels {statsmodels.__version__}, numpy {np.__version__}, Python {platform.python_version()}, "
          f"{os.cpu_count()} CPUs")
    print("ratios use the minimum times")
    bench_rolling()
    bench_forecast()


if __name__ == "__main__":
    main()
