"""Cost of the model layer over the functions it wraps.

1. The airline model (0,1,1)(0,1,1,12) on log AirPassengers, as a pandas
   Series with monthly dates: `velmora.SARIMAX(y, ...).fit()` followed by
   `res.forecast(24)` against the calls it makes, `sarimax_fit` and one
   `sarimax_forecast` per interval level, on the same array; both with one
   level (95) and with the default two (80, 95). Goal: the object costs at
   most 5 % more. The forecast's dates are kept for the series ends in use;
   the first forecast from an end also pays for pandas making them, shown
   as a third figure.
2. A panel of monthly series: `velmora.panel.fit_panel(df, season_length=12,
   auto=True)` against one `sarimax_batch_auto_fit` call on the same series
   (already split into arrays), and, when statsforecast is installed,
   `StatsForecast([AutoARIMA(season_length=12)]).fit(df)` on the same frame.
   Goal: the panel within 10 % of the batch call's throughput.

    python bench/bench_model.py [--series N] [--repeats R]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import fmt  # noqa: E402

import velmora  # noqa: E402
from velmora import panel  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
AIRLINE = ((0, 1, 1), (0, 1, 1, 12))


def cpu_per_call(fn, number: int) -> float:
    """Processor time per call (all threads of this process): on a machine
    shared with other work, wall time measures the neighbours' load as much
    as ours, while these calls' own work is what the ratio is about."""
    fn()
    t0 = time.process_time()
    for _ in range(number):
        fn()
    return (time.process_time() - t0) / number


def object_overhead(repeats: int) -> None:
    y = np.log(np.loadtxt(ROOT / "data" / "AirPassengers.csv", skiprows=1))
    series = pd.Series(y, index=pd.date_range("1949-01-01", periods=y.size, freq="MS"))

    def functions(levels: tuple[float, ...]) -> object:
        fit = velmora.sarimax_fit(y, *AIRLINE)
        params = np.array(fit["params"])
        return [velmora.sarimax_forecast(y, *AIRLINE, params, steps=24, alpha=1 - lv / 100) for lv in levels]

    def layer(levels: tuple[float, ...]) -> object:
        return velmora.SARIMAX(series, *AIRLINE).fit().forecast(24, level=levels)

    def layer_first(levels: tuple[float, ...]) -> object:
        # As the first forecast from this series end: the future dates are
        # made anew by pandas instead of being taken from the cache.
        velmora.model._DATES.clear()
        return layer(levels)

    print("1. airline model, fit + 24-step forecast (processor time, min over rounds of 50 calls)")
    for levels in ((95.0,), (80.0, 95.0)):
        # Interleaved rounds, so that a change in the machine's load reaches all alike.
        f_min, o_min, n_min = [], [], []
        for _ in range(repeats):
            f_min.append(cpu_per_call(lambda: functions(levels), 50))
            o_min.append(cpu_per_call(lambda: layer(levels), 50))
            n_min.append(cpu_per_call(lambda: layer_first(levels), 50))
        f, o, first = min(f_min), min(o_min), min(n_min)
        ratio = o / f
        print(f"   levels {levels}: functions {fmt(f)}, object {fmt(o)}, object / functions {ratio:.3f} "
              f"(goal <= 1.05: {'met' if ratio <= 1.05 else 'NOT met'}); first forecast from this end "
              f"{fmt(first)}, ratio {first / f:.3f}")


def monthly_panel(n_series: int, seed: int = 24) -> tuple[pd.DataFrame, list[np.ndarray]]:
    rng = np.random.default_rng(seed)
    frames, arrays = [], []
    for i in range(n_series):
        n = int(rng.integers(60, 145))
        season = rng.normal(0, 1, 12)
        e = np.zeros(n)
        for t in range(1, n):
            e[t] = 0.6 * e[t - 1] + rng.standard_normal()
        y = 20 + 0.03 * np.arange(n) + np.tile(season, n // 12 + 1)[:n] + 0.5 * e
        arrays.append(y)
        frames.append(pd.DataFrame({"unique_id": i, "ds": pd.date_range("2010-01-01", periods=n, freq="MS"),
                                    "y": y}))
    return pd.concat(frames, ignore_index=True), arrays


def panel_throughput(n_series: int) -> None:
    df, arrays = monthly_panel(n_series)
    print(f"2. automatic selection on {n_series} monthly series of 60..144 observations (one run each)")
    t0 = time.perf_counter()
    direct = velmora.sarimax_batch_auto_fit(arrays, season_length=12)
    t_batch = time.perf_counter() - t0
    t0 = time.perf_counter()
    fitted = panel.fit_panel(df, season_length=12, auto=True)
    t_panel = time.perf_counter() - t0
    same = all(r.get("params") == (p if isinstance(p, list) else None) for r, p in zip(direct, fitted["params"]))
    print(f"   sarimax_batch_auto_fit {n_series / t_batch:9.1f} series/s ({fmt(t_batch)})")
    print(f"   panel.fit_panel        {n_series / t_panel:9.1f} series/s ({fmt(t_panel)}), "
          f"panel / batch time {t_panel / t_batch:.3f} (goal <= 1.10: "
          f"{'met' if t_panel <= 1.10 * t_batch else 'NOT met'}); same parameters: {same}")
    try:
        from statsforecast import StatsForecast
        from statsforecast.models import AutoARIMA
    except ImportError:
        print("   statsforecast is not installed: its AutoARIMA is not run")
        return
    sf = StatsForecast(models=[AutoARIMA(season_length=12)], freq="MS", n_jobs=os.cpu_count() or 1)
    sf.fit(df.iloc[:0 + df["unique_id"].searchsorted(min(20, n_series))])  # numba compiles here, untimed
    t0 = time.perf_counter()
    sf.fit(df)
    t_sf = time.perf_counter() - t0
    print(f"   statsforecast AutoARIMA {n_series / t_sf:8.1f} series/s ({fmt(t_sf)}), "
          f"statsforecast / panel time {t_sf / t_panel:.2f}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--series", type=int, default=2000)
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--skip-panel", action="store_true")
    args = ap.parse_args()
    warnings.filterwarnings("ignore", message="near-cancellation")
    print(f"velmora {velmora.version()}, pandas {pd.__version__}")
    object_overhead(args.repeats)
    if not args.skip_panel:
        panel_throughput(args.series)


if __name__ == "__main__":
    main()
