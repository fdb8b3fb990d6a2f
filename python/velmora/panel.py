"""Panels of series in one long table: fit and forecast them all at once.

A panel is a DataFrame with one row per (series id, time, value), by default
in the columns ``unique_id``, ``ds`` and ``y``.  ``fit_panel`` groups it and
fits one SARIMAX model to every series with a single call of
``sarimax_batch_fit``; ``forecast_panel`` forecasts every series from its
fitted parameters with a single call of ``sarimax_batch_forecast``.  A failure
of one series never raises: it lands in that series' ``error`` column.

Both functions also accept a Dask DataFrame.  Every series must then lie
within one partition, which ``ddf.set_index("unique_id")`` or
``ddf.shuffle(on="unique_id")`` arranges; each partition is handed to the
batch functions on a worker and the result is a Dask DataFrame with the same
columns as the pandas result.  The extension's thread pool refuses to run in
a process forked after the pool started, so the workers must be processes
started with ``spawn`` or ``forkserver`` (dask.distributed's default is
``spawn``; keep ``distributed.worker.multiprocessing-method`` at ``spawn`` or
``forkserver``), never ``fork``.

pandas is imported here only; ``import velmora`` does not need it.
"""

import warnings
from typing import Any, Sequence

import numpy as np
import pandas as pd

import velmora

FIT_COLUMNS = ("params", "loglike", "scale", "aic", "bic", "n_obs",
               "n_params", "n_iter", "converged", "method", "warnings",
               "error")
FORECAST_COLUMNS = ("step", "mean", "variance", "ci_lower", "ci_upper",
                    "error")

_FIT_OPTIONS = ("enforce_stationarity", "enforce_invertibility",
                "concentrate_scale", "method", "maxiter", "trend",
                "simple_differencing")
_FORECAST_OPTIONS = ("concentrate_scale", "trend", "simple_differencing",
                     "enforce_stationarity", "enforce_invertibility")


def _is_dask(df):
    return type(df).__module__.split(".")[0] in ("dask", "dask_expr")


def _series(df, id_col, time_col, target_col):
    """Split a long frame into (ids, ds arrays, y arrays), each series sorted by time.

    A frame indexed by the id column (as ``set_index`` on a Dask frame leaves
    its partitions) is accepted as well.
    """
    if id_col not in df.columns and df.index.name == id_col:
        df = df.reset_index()
    missing = [c for c in (id_col, time_col, target_col) if c not in df.columns]
    if missing:
        raise KeyError("panel has no column(s) {}".format(missing))
    # A stable sort keeps ties in ds in their original order, so the same
    # rows give the same series whichever partition they arrive in.
    df = df.sort_values([id_col, time_col], kind="mergesort")
    ids, ds, ys = [], [], []
    for uid, g in df.groupby(id_col, sort=True):
        ids.append(uid)
        ds.append(g[time_col].to_numpy())
        ys.append(np.ascontiguousarray(g[target_col].to_numpy(dtype=np.float64)))
    return ids, ds, ys


def _input_error(call, y, *args, **kwargs):
    """The message the batch function raises for this one series, or None.

    Non-finite values make the batch functions refuse the whole call; asking
    them about the offending series alone yields the library's own message
    for it without sacrificing the other series.
    """
    if np.all(np.isfinite(y)):
        return None
    try:
        call([y], *args, **kwargs)
    except (ValueError, TypeError) as exc:
        return str(exc)
    return None


def _fit_frame(df, order, seasonal, id_col, time_col, target_col, options):
    ids, _, ys = _series(df, id_col, time_col, target_col)
    errors = [_input_error(velmora.sarimax_batch_fit, y, order, seasonal,
                           **options) for y in ys]
    good = [i for i, e in enumerate(errors) if e is None]
    results = velmora.sarimax_batch_fit([ys[i] for i in good], order, seasonal,
                                        **options) if good else []
    by_index = dict(zip(good, results))
    rows = []
    for i, uid in enumerate(ids):
        r = by_index.get(i, {"error": errors[i], "converged": False})
        if "error" in r:
            rows.append((uid, None, np.nan, np.nan, np.nan, np.nan, -1, -1,
                         -1, False, None, [], r["error"]))
        else:
            rows.append((uid, list(r["params"]), r["loglike"], r["scale"],
                         r["aic"], r["bic"], r["n_obs"], r["n_params"],
                         r["n_iter"], bool(r["converged"]), r["method"],
                         list(r["warnings"]), None))
    return _fit_result(rows, id_col, _dtypes(df, id_col, time_col)[0])


def _dtypes(df, id_col, time_col):
    """The dtypes of the id and time columns, also when the ids are the index.

    Integer time stamps come back as pandas' nullable Int64, so that a series
    whose spacing cannot be continued has missing stamps without turning the
    whole column (and so one partition's) into objects; dates have NaT.
    """
    id_dtype = df[id_col].dtype if id_col in df.columns else df.index.dtype
    ds_dtype = df[time_col].dtype
    if pd.api.types.is_integer_dtype(ds_dtype):
        ds_dtype = pd.Int64Dtype()
    return id_dtype, ds_dtype


def _fit_result(rows, id_col, id_dtype):
    out = pd.DataFrame.from_records(rows, columns=(id_col,) + FIT_COLUMNS)
    return out.astype({id_col: id_dtype, "loglike": "float64", "scale": "float64",
                       "aic": "float64", "bic": "float64", "n_obs": "int64",
                       "n_params": "int64", "n_iter": "int64",
                       "converged": "bool", "params": "object",
                       "method": "object", "warnings": "object",
                       "error": "object"})


def _future_ds(ds, steps):
    """The next `steps` time stamps after a series' own, or an error text.

    Integer stamps continue with their common step; date stamps continue with
    the frequency pandas infers from them (which needs three stamps).
    """
    if len(ds) < 2:
        return None, "cannot continue ds: need at least two time stamps"
    if np.issubdtype(ds.dtype, np.integer):
        d = np.diff(ds)
        if d[0] <= 0 or np.any(d != d[0]):
            return None, "cannot continue ds: integer time stamps are not evenly spaced"
        return ds[-1] + d[0] * np.arange(1, steps + 1, dtype=ds.dtype), None
    if np.issubdtype(ds.dtype, np.datetime64):
        idx = pd.DatetimeIndex(ds)
        with warnings.catch_warnings():
            # pandas announces that infer_freq will return an offset instead
            # of a string; date_range takes either.
            warnings.filterwarnings("ignore", message=".*infer_freq")
            freq = pd.infer_freq(idx) if len(idx) >= 3 else None
        if freq is None:
            return None, "cannot continue ds: no frequency can be inferred from the time stamps"
        return pd.date_range(idx[-1], periods=steps + 1, freq=freq)[1:].to_numpy(), None
    return None, "cannot continue ds: time stamps are neither integers nor dates"


def _fit_table(fitted, id_col):
    """{id: (params, error)} from a fit_panel result.

    A plain dict travels to the workers as it is, where a DataFrame argument
    would be turned into a collection of its own by Dask.
    """
    if id_col not in fitted.columns and fitted.index.name == id_col:
        fitted = fitted.reset_index()
    table = {}
    for uid, params, error in zip(fitted[id_col], fitted["params"], fitted["error"]):
        # A missing error may come back as NaN from storage; only a text is one.
        if isinstance(error, str):
            table[uid] = (None, error)
        elif isinstance(params, (list, tuple, np.ndarray)):
            table[uid] = (params, None)
        else:
            table[uid] = (None, "no fitted parameters for this series")
    return table


def _forecast_frame(df, fit_rows, order, seasonal, steps, alpha, id_col,
                    time_col, target_col, options):
    ids, dss, ys = _series(df, id_col, time_col, target_col)
    id_dtype, ds_dtype = _dtypes(df, id_col, time_col)
    missing = (None, "no fitted parameters for this series")
    errors = [fit_rows.get(uid, missing)[1] for uid in ids]
    good = [i for i, e in enumerate(errors) if e is None]
    params = [np.asarray(fit_rows[ids[i]][0], dtype=np.float64) for i in good]
    for k, i in enumerate(good):
        errors[i] = _input_error(velmora.sarimax_batch_forecast, ys[i],
                                 order, seasonal, [params[k]], steps=steps,
                                 alpha=alpha, **options)
    keep = [k for k, i in enumerate(good) if errors[i] is None]
    good = [good[k] for k in keep]
    params = [params[k] for k in keep]
    results = velmora.sarimax_batch_forecast(
        [ys[i] for i in good], order, seasonal, params, steps=steps,
        alpha=alpha, **options) if good else []
    by_index = dict(zip(good, results))
    uid_col, ds_col, step_col, err_col = [], [], [], []
    values = {k: [] for k in ("mean", "variance", "ci_lower", "ci_upper")}
    nan = np.full(steps, np.nan)
    for i, uid in enumerate(ids):
        r = by_index.get(i, {"error": errors[i]})
        future, ds_error = _future_ds(dss[i], steps)
        error = r.get("error") or ds_error
        if future is None:
            future = np.full(steps, None, dtype=object)
        for k in values:
            values[k].append(nan if "error" in r else np.asarray(r[k], dtype=np.float64))
        uid_col.extend([uid] * steps)
        ds_col.append(future)
        step_col.append(np.arange(1, steps + 1, dtype=np.int64))
        err_col.extend([error] * steps)
    cat = (lambda parts, dt: np.concatenate(parts) if parts else np.empty(0, dt))
    out = pd.DataFrame({id_col: pd.Series(uid_col, dtype=id_dtype),
                        time_col: pd.Series(cat(ds_col, object)),
                        "step": cat(step_col, np.int64)})
    try:
        out[time_col] = out[time_col].astype(ds_dtype)
    except (TypeError, ValueError):
        pass  # stamps of no dtype this module continues stay objects
    for k in values:
        out[k] = cat(values[k], np.float64)
    out["error"] = pd.Series(err_col, dtype=object)
    return out


def _options(kwargs, allowed, what):
    unknown = sorted(set(kwargs) - set(allowed))
    if unknown:
        raise TypeError("{} got unexpected option(s) {}".format(what, unknown))
    return dict(kwargs)


def fit_panel(df: Any, order: Sequence[int],
              seasonal: Sequence[int] = (0, 0, 0, 0), *,
              id_col: str = "unique_id", time_col: str = "ds",
              target_col: str = "y", **options: Any) -> Any:
    """Fit one SARIMAX model to every series of a long panel.

    df holds one row per (id_col, time_col, target_col); each series is its
    rows sorted by time.  All series are fitted by one call of
    ``velmora.sarimax_batch_fit(series, order, seasonal, **options)``
    (options: enforce_stationarity, enforce_invertibility, concentrate_scale,
    method, maxiter, trend, simple_differencing).

    Returns a DataFrame with one row per series, sorted by id: id_col, then
    ``params`` (list of floats), ``loglike``, ``scale``, ``aic``, ``bic``,
    ``n_obs``, ``n_params``, ``n_iter``, ``converged``, ``method``,
    ``warnings`` and ``error`` (missing on success).  A series that cannot be fitted (too short,
    NaN in y, ...) has its message in ``error``, NaN statistics, -1 counts
    and ``params`` missing; it never makes the call raise.  Errors that concern
    every series alike (a bad order, an unknown trend) still raise.

    A Dask DataFrame is accepted when every series lies in one partition
    (``ddf.set_index(id_col)`` or ``ddf.shuffle(on=id_col)``); each partition
    is fitted on a worker and a Dask DataFrame with the same columns comes
    back.  Workers must be processes started by spawn or forkserver, never
    forked after the extension's thread pool started (the pool refuses to
    run in such a child).
    """
    options = _options(options, _FIT_OPTIONS, "fit_panel")
    order, seasonal = tuple(order), tuple(seasonal)
    if _is_dask(df):
        meta = _fit_result([], id_col, _dtypes(df, id_col, time_col)[0])
        return df.map_partitions(_fit_frame, order, seasonal, id_col,
                                 time_col, target_col, options, meta=meta,
                                 align_dataframes=False)
    return _fit_frame(df, order, seasonal, id_col, time_col, target_col,
                      options)


def forecast_panel(df: Any, fitted: Any, order: Sequence[int],
                   seasonal: Sequence[int] = (0, 0, 0, 0), steps: int = 10,
                   alpha: float = 0.05, *, id_col: str = "unique_id",
                   time_col: str = "ds", target_col: str = "y",
                   **options: Any) -> Any:
    """Forecast every series of a long panel from its fitted parameters.

    fitted is the result of ``fit_panel`` on the same panel (its id_col,
    ``params`` and ``error`` columns are used).  All series are forecast by
    one call of ``velmora.sarimax_batch_forecast``; options are the model
    flags given to the fit (concentrate_scale, trend, simple_differencing,
    enforce_stationarity, enforce_invertibility).

    Returns a long DataFrame with `steps` rows per series, sorted by id and
    step: id_col, time_col (the future time stamps; integer stamps as the
    nullable Int64), ``step`` (1..steps),
    ``mean``, ``variance``, ``ci_lower``, ``ci_upper`` (the 1 - alpha
    interval) and ``error``.  The future time stamps continue each series'
    own spacing: integer stamps by their common step, dates by the frequency
    ``pd.infer_freq`` finds in them.  A series whose fit or forecast failed
    has NaN values and its message in ``error``; a series whose stamps give
    no spacing keeps its forecasts, has missing future stamps and says why in
    ``error``.

    With a Dask DataFrame (every series in one partition, as for
    ``fit_panel``) each partition is forecast on a worker (spawned or
    forkserver processes, never forked); fitted may be a pandas or a Dask
    DataFrame (it is one row per series and is computed and sent whole to
    every partition).
    """
    options = _options(options, _FORECAST_OPTIONS, "forecast_panel")
    order, seasonal = tuple(order), tuple(seasonal)
    if _is_dask(df):
        if _is_dask(fitted):
            fitted = fitted.compute()
        id_dtype, ds_dtype = _dtypes(df, id_col, time_col)
        meta = pd.DataFrame({id_col: pd.Series([], dtype=id_dtype),
                             time_col: pd.Series([], dtype=ds_dtype),
                             "step": pd.Series([], dtype=np.int64),
                             "mean": pd.Series([], dtype=np.float64),
                             "variance": pd.Series([], dtype=np.float64),
                             "ci_lower": pd.Series([], dtype=np.float64),
                             "ci_upper": pd.Series([], dtype=np.float64),
                             "error": pd.Series([], dtype=object)})
        return df.map_partitions(_forecast_frame, _fit_table(fitted, id_col), order, seasonal,
                                 steps, alpha, id_col, time_col, target_col,
                                 options, meta=meta, align_dataframes=False)
    return _forecast_frame(df, _fit_table(fitted, id_col), order, seasonal, steps, alpha, id_col,
                           time_col, target_col, options)
