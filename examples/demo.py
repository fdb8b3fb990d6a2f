"""velmora demo on the airline data (monthly international air passengers, 1949-1960).

Fits the airline model (0,1,1)(0,1,1,12) to log passenger numbers by maximum
likelihood and compares a few alternatives by a grid search, evaluates the
exact Gaussian log-likelihood of seasonal ARIMA models and the same for many
series at once in parallel, then forecasts two years ahead from the fitted
parameters with 95% intervals and evaluates the fitted model by rolling-origin
forecasts through the last four years.
"""
from pathlib import Path
import time

import numpy as np
import velmora

DATA = Path(__file__).resolve().parent.parent / "data"


def load(name):
    return np.loadtxt(DATA / f"{name}.csv", skiprows=1)


def main():
    print(f"velmora {velmora.version()}")
    y = np.log(load("AirPassengers"))
    print(f"log AirPassengers: {y.size} monthly observations\n")

    t0 = time.perf_counter()
    fit = velmora.sarimax_fit(y, (0, 1, 1), (0, 1, 1, 12))
    elapsed = time.perf_counter() - t0
    print(f"Airline model (0,1,1)(0,1,1,12) fitted by maximum likelihood in {elapsed * 1e3:.1f} ms:")
    for key, value in fit.items():
        print(f"  {key:10s} {value}")
    params = np.array(fit["params"])
    print()

    orders = [(0, 1, 1), (1, 1, 0), (1, 1, 1), (2, 1, 1)]
    grid = velmora.sarimax_grid_search(y, orders, [(0, 1, 1, 12)] * len(orders))
    print("Grid search over the non-seasonal orders with seasonal (0,1,1,12), in parallel:")
    for item in sorted(grid, key=lambda r: r.get("aic", np.inf)):
        print(f"  {str(item['order']):10s} aic {item['aic']:10.3f}  loglike {item['loglike']:9.3f}"
              f"  ({item['method']}, {item['n_iter']} evaluations)")
    print()

    models = [
        ("airline (0,1,1)(0,1,1,12)", (0, 1, 1), (0, 1, 1, 12), [-0.4, -0.56, 0.0013], None),
        ("(2,1,1)(1,1,1,12)", (2, 1, 1), (1, 1, 1, 12), [0.2, 0.1, -0.6, -0.1, -0.5, 0.0013], None),
        ("(1,1,0)(0,1,1,12) with drift", (1, 1, 0), (0, 1, 1, 12), [0.0001, -0.3, -0.55, 0.0014], "c"),
    ]
    print("Log-likelihood at given parameters")
    for label, order, seasonal, given, trend in models:
        ll = velmora.sarimax_loglike(y, order, seasonal, np.array(given), trend=trend)
        print(f"  {label:32s} {ll:12.4f}")

    conc = velmora.sarimax_loglike(y, (0, 1, 1), (0, 1, 1, 12), np.array([-0.4, -0.56]),
                                   concentrate_scale=True)
    print(f"  {'airline, scale concentrated':32s} {conc:12.4f}\n")

    rng = np.random.default_rng(0)
    series = [y + 0.01 * rng.standard_normal(y.size) for _ in range(2000)]
    t0 = time.perf_counter()
    results = velmora.sarimax_batch_loglike(series, (0, 1, 1), (0, 1, 1, 12), params,
                                            enforce_stationarity=True, enforce_invertibility=True)
    elapsed = time.perf_counter() - t0
    values = np.array([r["loglike"] for r in results])
    print(f"Batch: {len(series)} perturbed copies of the series evaluated in parallel "
          f"in {elapsed * 1e3:.1f} ms")
    print(f"  log-likelihood range {values.min():.2f} .. {values.max():.2f}\n")

    fc = velmora.sarimax_forecast(y, (0, 1, 1), (0, 1, 1, 12), params, steps=24, alpha=0.05)
    print("Fitted airline model: passengers (thousands) forecast for 1961-1962, 95% interval")
    months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
    for h, (m, lo, hi) in enumerate(zip(fc["mean"], fc["ci_lower"], fc["ci_upper"])):
        label = f"{months[h % 12]} {1961 + h // 12}"
        print(f"  {label}  {np.exp(m):7.1f}   [{np.exp(lo):7.1f}, {np.exp(hi):7.1f}]")

    start = y.size - 48
    roll = velmora.sarimax_rolling_forecast(y, (0, 1, 1), (0, 1, 1, 12), params, start=start,
                                            step=1, horizon=12)
    errors = []
    for origin, row in zip(roll["origins"], roll["mean"]):
        actual = y[origin:origin + len(row)]
        errors.extend(np.asarray(row[:actual.size]) - actual)
    rmse = float(np.sqrt(np.mean(np.square(errors))))
    print(f"\nRolling origins {start}..{y.size - 1} (one filter pass, horizon 12): "
          f"RMSE of log forecasts {rmse:.4f} over {len(errors)} forecast errors")


if __name__ == "__main__":
    main()
