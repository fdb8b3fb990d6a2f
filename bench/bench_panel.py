"""Panel throughput: 20,000 series through the local batch fit and through a Dask cluster.

Simulates 20,000 ARMA(1,1) series of 60 to 120 observations, fits ARIMA(1,0,1)
to all of them

1. with one call of `sarimax_batch_fit` in this process (its own thread pool),
2. through `velmora.panel.fit_panel` on a Dask DataFrame shuffled on the id
   column, on a `dask.distributed.LocalCluster` of spawned worker processes
   (by default one per core, one thread each; each worker's batch call uses
   that worker's thread pool),

and prints series per second for both, with the time of the cluster path
split into the shuffle (data moved into place and persisted) and the fit.
Both paths give the same numbers; the script checks that on every series.

    python bench/bench_panel.py [--series N] [--workers W]
"""

from __future__ import annotations

import argparse
import os
import time
import warnings

import numpy as np
import pandas as pd
from scipy.signal import lfilter

import velmora
from velmora import panel

ORDER, SEASONAL = (1, 0, 1), (0, 0, 0, 0)


def simulate(n_series: int, seed: int = 20) -> list[np.ndarray]:
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n_series):
        n = int(rng.integers(60, 121))
        phi, theta = rng.uniform(-0.8, 0.8), rng.uniform(-0.6, 0.6)
        out.append(lfilter([1.0, theta], [1.0, -phi], rng.standard_normal(n + 50))[50:])
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--series", type=int, default=20_000)
    ap.add_argument("--workers", type=int, default=os.cpu_count() or 2)
    args = ap.parse_args()

    import dask
    import dask.dataframe as dd
    import distributed

    # Some simulated series are close to white noise, and their fits warn of
    # nearly cancelling roots: thousands of lines that say nothing about speed.
    warnings.filterwarnings("ignore", message="near-cancellation")
    series = simulate(args.series)
    print(f"velmora {velmora.version()}, {args.series} series of 60..120 observations, "
          f"ARIMA{ORDER}, {os.cpu_count()} cores")

    t0 = time.perf_counter()
    local = velmora.sarimax_batch_fit(series, ORDER, SEASONAL)
    t_local = time.perf_counter() - t0
    print(f"local sarimax_batch_fit: {t_local:8.2f} s  {args.series / t_local:9.1f} series/s")

    df = pd.concat([pd.DataFrame({"unique_id": i, "ds": np.arange(len(y)), "y": y})
                    for i, y in enumerate(series)], ignore_index=True)
    with dask.config.set({"distributed.worker.multiprocessing-method": "spawn"}):
        with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1,
                                      processes=True, dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            # Workers warm (the import is not charged to the fit) and as quiet as this process.
            client.run(lambda: (__import__("velmora"),
                                warnings.filterwarnings("ignore", message="near-cancellation")))
            t0 = time.perf_counter()
            ddf = dd.from_pandas(df, npartitions=4 * args.workers)
            ddf = ddf.shuffle(on="unique_id", npartitions=4 * args.workers).persist()
            distributed.wait(ddf)
            t_shuffle = time.perf_counter() - t0
            t0 = time.perf_counter()
            fitted = panel.fit_panel(ddf, ORDER, SEASONAL).compute()
            t_fit = time.perf_counter() - t0
    total = t_shuffle + t_fit
    print(f"dask cluster ({args.workers} workers): {total:8.2f} s  {args.series / total:9.1f} series/s "
          f"(shuffle {t_shuffle:.2f} s, fit {t_fit:.2f} s: {args.series / t_fit:.1f} series/s)")

    fitted = fitted.sort_values("unique_id")
    same = all(r.get("params") == p for r, p in zip(local, fitted["params"]))
    print(f"cluster results identical to the local batch fit on every series: {same}")


if __name__ == "__main__":
    main()
