"""velmora demo on the airline data (monthly international air passengers, 1949-1960).

Fits the airline model (0,1,1)(0,1,1,12) to log passenger numbers by maximum
likelihood and prints its summary, lets the automatic selection choose a
model, compares a few alternatives by a grid search, evaluates the
exact Gaussian log-likelihood of seasonal ARIMA models and the same for many
series at once in parallel, then forecasts two years ahead from the fitted
parameters with 95% intervals and evaluates the fitted model by rolling-origin
forecasts through the last four years. With matplotlib installed
(`pip install velmora[plot]`) it draws the forecast as a fan chart, with the
rolling-origin errors by horizon beneath, and writes it as a PNG.
"""
from __future__ import annotations

from pathlib import Path
import time
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt
import velmora

if TYPE_CHECKING:
    from velmora import ForecastResult, GridFitResult

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "data"
PLOT = ROOT / "build" / "demo" / "airline_forecast.png"


def load(name: str) -> npt.NDArray[np.float64]:
    return np.loadtxt(DATA / f"{name}.csv", skiprows=1)


def plot_forecast(path: Path, y: npt.NDArray[np.float64], fc95: ForecastResult,
                  fc80: ForecastResult, horizons: npt.NDArray[np.int64],
                  errors: npt.NDArray[np.float64]) -> bool:
    """Fan chart of the forecast (passengers, back-transformed from logs) over
    the observed series, and beneath it the rolling-origin errors of the log
    forecasts by horizon. Returns False when matplotlib is not installed."""
    try:
        import matplotlib
    except ImportError:
        return False
    matplotlib.use("Agg")  # draws into a file; no screen needed
    import matplotlib.pyplot as plt

    t = 1949 + np.arange(y.size) / 12
    tf = 1949 + (y.size + np.arange(len(fc95["mean"]))) / 12
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(9, 7.5), height_ratios=[3, 2],
                                      layout="constrained")
    top.plot(t, np.exp(y), color="black", lw=1.2, label="observed")
    top.fill_between(tf, np.exp(fc95["ci_lower"]), np.exp(fc95["ci_upper"]),
                     color="tab:blue", alpha=0.2, lw=0, label="95% interval")
    top.fill_between(tf, np.exp(fc80["ci_lower"]), np.exp(fc80["ci_upper"]),
                     color="tab:blue", alpha=0.35, lw=0, label="80% interval")
    top.plot(tf, np.exp(fc95["mean"]), color="tab:blue", lw=1.5, label="forecast")
    top.set_title("Airline passengers: (0,1,1)(0,1,1,12) on logs, forecast 1961-1962")
    top.set_ylabel("passengers (thousands)")
    top.legend(loc="upper left")
    top.grid(alpha=0.3)

    by_h = [100 * errors[horizons == h] for h in range(1, horizons.max() + 1)]
    bottom.axhline(0, color="grey", lw=0.8)
    bottom.boxplot(by_h, positions=range(1, len(by_h) + 1), widths=0.5)
    rmse = [float(np.sqrt(np.mean(np.square(e)))) for e in by_h]
    bottom.plot(range(1, len(by_h) + 1), rmse, "o-", color="tab:red", label="RMSE")
    bottom.set_title("Rolling-origin forecast errors, origins through the last four years")
    bottom.set_xlabel("horizon (months ahead)")
    bottom.set_ylabel("error of log forecast (%)")
    bottom.legend(loc="upper left")
    bottom.grid(alpha=0.3)

    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


def main() -> None:
    print(f"velmora {velmora.version()}")
    y = np.log(load("AirPassengers"))
    print(f"log AirPassengers: {y.size} monthly observations\n")

    t0 = time.perf_counter()
    res = velmora.SARIMAX(y, (0, 1, 1), (0, 1, 1, 12)).fit()
    elapsed = time.perf_counter() - t0
    print(f"Airline model (0,1,1)(0,1,1,12) fitted by maximum likelihood in {elapsed * 1e3:.1f} ms:\n")
    print(res.summary())
    print()
    auto = velmora.auto_arima(y, season_length=12)
    print(f"Chosen by the automatic selection: {auto.model.describe()} with trend {auto.model.trend!r}, "
          f"AICc {auto.aicc:.3f} over {auto.auto['n_models'] if auto.auto else 0} candidate models\n")

    # The same fit as the function underneath returns it.
    fit = velmora.sarimax_fit(y, (0, 1, 1), (0, 1, 1, 12))
    print("The fit dictionary of sarimax_fit:")
    for key, value in fit.items():
        print(f"  {key:10s} {value}")
    params = np.array(fit["params"])
    print()

    orders = [(0, 1, 1), (1, 1, 0), (1, 1, 1), (2, 1, 1)]
    grid = velmora.sarimax_grid_search(y, orders, [(0, 1, 1, 12)] * len(orders))
    print("Grid search over the non-seasonal orders with seasonal (0,1,1,12), in parallel:")
    fitted: list[GridFitResult] = []
    for entry in grid:
        if "error" in entry:
            print(f"  {str(entry['order']):10s} failed: {entry['error']}")
        else:
            fitted.append(entry)
    for item in sorted(fitted, key=lambda r: r["aic"]):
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
    values = np.array([r["loglike"] if "loglike" in r else np.nan for r in results])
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
    errors: list[float] = []
    horizons: list[int] = []
    for origin, row in zip(roll["origins"], roll["mean"]):
        actual = y[origin:origin + len(row)]
        errors.extend(np.asarray(row[:actual.size]) - actual)
        horizons.extend(range(1, actual.size + 1))
    rmse = float(np.sqrt(np.mean(np.square(errors))))
    print(f"\nRolling origins {start}..{y.size - 1} (one filter pass, horizon 12): "
          f"RMSE of log forecasts {rmse:.4f} over {len(errors)} forecast errors")

    fc80 = velmora.sarimax_forecast(y, (0, 1, 1), (0, 1, 1, 12), params, steps=24, alpha=0.2)
    if plot_forecast(PLOT, y, fc, fc80, np.array(horizons), np.array(errors)):
        print(f"\nFan chart of the forecast and the rolling errors: {PLOT}")
    else:
        print("\nmatplotlib is not installed (pip install velmora[plot]): no chart drawn")


if __name__ == "__main__":
    main()
