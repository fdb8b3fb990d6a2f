"""Panels of series in one long table: fit and forecast them all at once.

A panel is a DataFrame with one row per (series id, time, value), by default
in the columns ``unique_id``, ``ds`` and ``y``, and optionally regressor
columns.  ``fit_panel`` groups it and fits every series with one call of
``sarimax_batch_fit`` (one model for all) or ``sarimax_batch_auto_fit``
(``auto=True``: each series chooses its own orders); ``forecast_panel``
forecasts every series from its fitted row with ``sarimax_batch_forecast``,
one call per distinct model.  The fitted frame records each series' model
(order, seasonal order, trend), so the forecast needs only the panel and the
fit.  A failure of one series never raises: it lands in that series' ``error``
column.

Both functions also accept a Dask DataFrame.  Every series must then lie
within one partition, which ``ddf.set_index("unique_id")`` or
``ddf.shuffle(on="unique_id")`` arranges (a series split across partitions
is refused when the result is computed); each partition is handed to the
batch functions on a worker and the result is a Dask DataFrame with the same
columns as the pandas result.  The extension's thread pool refuses to run in
a process forked after the pool started, so the workers must be processes
started with ``spawn`` or ``forkserver`` (dask.distributed's default is
``spawn``; keep ``distributed.worker.multiprocessing-method`` at ``spawn`` or
``forkserver``), never ``fork``.

pandas is imported here only; ``import velmora`` does not need it.
"""

import warnings
from typing import Any, Optional, Sequence

import numpy as np
import pandas as pd

import velmora
from velmora import _progress
from velmora.model import _alpha, _alpha_arg, _levels, _season_of

FIT_COLUMNS = ("order", "seasonal_order", "trend", "exog", "params", "loglike", "scale",
               "aic", "bic", "n_obs", "n_params", "n_iter", "converged",
               "method", "warnings", "error")
FORECAST_COLUMNS = ("step", "mean", "variance", "ci_lower", "ci_upper",
                    "error")

_FIT_OPTIONS = ("enforce_stationarity", "enforce_invertibility",
                "concentrate_scale", "method", "maxiter", "trend",
                "simple_differencing", "diffuse", "missing")
_FORECAST_OPTIONS = ("concentrate_scale", "trend", "simple_differencing",
                     "enforce_stationarity", "enforce_invertibility", "diffuse", "missing")
# Panels start the differencing states exactly diffuse, as the model layer
# does: a panel mixes series of every level and unit, and the approximate
# start's prior (variance 1e6 in the data's units) would weigh on each
# differently.
_DIFFUSE_DEFAULT = "exact"
# Panels take NaN in y, and the stamps a gap leaves out, as missing
# observations (as the model layer does): real panels have holes, and
# imputing them first would teach every model synthetic data.
_MISSING_DEFAULT = "skip"
_NO_PARAMS = "no fitted parameters for this series"


def _is_dask(df):
    return type(df).__module__.split(".")[0] in ("dask", "dask_expr")


def _stamp(value):
    """A time stamp as a message shows it: dates without a midnight time."""
    if isinstance(value, (np.datetime64, pd.Timestamp)):
        ts = pd.Timestamp(value)
        return str(ts.date()) if ts == ts.normalize() else str(ts)
    if isinstance(value, np.generic):
        return str(value.item())
    return str(value)


def _check_ds_kind(df, time_col):
    """Refuses time stamps that are neither numbers nor dates.

    Text stamps would be ordered as text ("10" before "2"); they are not
    guessed at: the caller converts them (pd.to_datetime or astype(int)).
    """
    dtype = df.dtypes[time_col] if time_col in df.columns else None
    if dtype is None:
        return
    if (pd.api.types.is_numeric_dtype(dtype) and not pd.api.types.is_bool_dtype(dtype)) \
            or pd.api.types.is_datetime64_any_dtype(dtype) or isinstance(dtype, pd.PeriodDtype):
        return
    raise TypeError(
        "column {!r} holds {} values: time stamps must be numbers or dates, since text is "
        "ordered as text (\"10\" before \"2\"); convert it first, e.g. "
        "df[{!r}] = pd.to_datetime(df[{!r}]) or df[{!r}].astype(int)".format(
            time_col, dtype, time_col, time_col, time_col))


def _gap_error(ds, time_col):
    """The message for dated stamps with holes in their own spacing, or None.

    The spacing is a fixed duration (the smallest step: hours, days, weeks)
    or a number of calendar months (month, quarter or year starts, ends or
    any fixed day), found with NumPy; other calendars (business days, ...)
    go to pandas' frequency inference.  Stamps off any such grid are not
    called gaps: they are irregular, and the forecast says it cannot
    continue them.

    Stamps with a time zone are looked at in wall-clock time (days and
    months keep their clock time across a change of clocks, when the
    instants are 23 or 25 hours apart), except stamps less than a day apart
    (hours, whose wall-clock times jump at a change of clocks), which are
    looked at as instants.
    """
    if isinstance(ds, pd.DatetimeIndex):
        if ds.tz is not None and ds.size >= 3:
            t = ds.as_unit("ns").asi8
            step = np.diff(t)
            base = step.min()
            if 0 < base < pd.Timedelta(days=1).value and np.all(step % base == 0):
                if np.all(step == base):
                    return None
                i = int(np.argmax(step > base))
                return _gap_text(time_col, int(np.sum(step // base - 1)), ds[i] + pd.Timedelta(int(base), "ns"),
                                 pd.tseries.frequencies.to_offset(pd.Timedelta(int(base), "ns")).freqstr)
        if ds.tz is not None:
            ds = ds.tz_localize(None)
        ds = ds.to_numpy()
    if not np.issubdtype(ds.dtype, np.datetime64) or ds.size < 3:
        return None
    t = ds.astype("datetime64[ns]")
    step = np.diff(t.astype(np.int64))
    base = step.min()
    if base > 0 and np.all(step == base):
        return None
    for shifted, back in ((t, np.timedelta64(0, "ns")), (t + np.timedelta64(1, "D"), np.timedelta64(1, "D"))):
        months = shifted.astype("datetime64[M]")
        offset = (shifted - months.astype("datetime64[ns]")).astype(np.int64)
        if np.all(offset == offset[0]):
            m = months.astype(np.int64)
            mstep = np.diff(m)
            mbase = mstep.min()
            if mbase <= 0 or np.any(mstep % mbase) or np.all(mstep == mbase):
                return None
            i = int(np.argmax(mstep > mbase))
            first = (np.datetime64(int(m[i] + mbase), "M").astype("datetime64[ns]")
                     + np.timedelta64(int(offset[0]), "ns") - back)
            return _gap_text(time_col, int(np.sum(mstep // mbase - 1)), first,
                             "{} month{}".format(mbase, "s" if mbase > 1 else ""))
    # Calendars of their own (business days, anchored weeks): the candidates
    # are the frequencies pandas infers from runs of three consecutive stamps
    # (and business days, when no stamp falls on a weekend); the spacing is
    # the candidate whose grid holds every stamp with the fewest holes.
    idx = pd.DatetimeIndex(t)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if pd.infer_freq(idx) is not None:
            return None
        candidates = {pd.infer_freq(idx[i:i + 3]) for i in range(min(8, idx.size - 2))} - {None}
    if not (idx.day_of_week >= 5).any():
        candidates.add("B")
    best = None
    for freq in sorted(candidates, key=str):
        grid = pd.date_range(idx[0], idx[-1], freq=freq)
        if idx.isin(grid).all():
            absent = grid[~grid.isin(idx)]
            if best is None or absent.size < best[0].size:
                best = (absent, freq)
    if best is not None:
        absent, freq = best
        return None if absent.size == 0 else _gap_text(time_col, absent.size, absent[0], str(freq))
    if base > 0 and np.all(step % base == 0):
        i = int(np.argmax(step > base))
        return _gap_text(time_col, int(np.sum(step // base - 1)), t[i] + np.timedelta64(int(base), "ns"),
                         str(pd.Timedelta(int(base), "ns")))
    return None


def _gap_text(time_col, missing, first, spacing):
    return "{} has gaps in its spacing ({}): {} time stamp{} missing, the first {}".format(
        time_col, spacing, missing, "s" if missing != 1 else "", _stamp(first))


def _stamp_grid(ds):
    """Every stamp of the series' own spacing from its first to its last, or
    None when the stamps have no gap: the dated stamps that _gap_error calls
    gappy (a fixed duration, a number of calendar months, a calendar pandas
    infers).  Integer stamps have no gaps, as there: unevenly spaced ones
    are irregular, and the forecast says it cannot continue them."""
    if isinstance(ds, pd.DatetimeIndex):
        if ds.tz is not None and ds.size >= 3:
            t = ds.as_unit("ns").asi8
            step = np.diff(t)
            base = step.min()
            if 0 < base < pd.Timedelta(days=1).value and np.all(step % base == 0):
                if np.all(step == base):
                    return None
                return pd.date_range(ds[0], ds[-1], freq=pd.Timedelta(int(base), "ns"))
        if ds.tz is not None:
            naive = ds.tz_localize(None)
            grid = _stamp_grid(naive.to_numpy())
            return None if grid is None else pd.DatetimeIndex(grid).tz_localize(
                ds.tz, ambiguous="NaT", nonexistent="NaT")
        ds = ds.to_numpy()
    if not np.issubdtype(ds.dtype, np.datetime64) or ds.size < 3:
        return None
    t = ds.astype("datetime64[ns]")
    step = np.diff(t.astype(np.int64))
    base = step.min()
    if base > 0 and np.all(step == base):
        return None
    for shifted, back in ((t, np.timedelta64(0, "ns")), (t + np.timedelta64(1, "D"), np.timedelta64(1, "D"))):
        months = shifted.astype("datetime64[M]")
        offset = (shifted - months.astype("datetime64[ns]")).astype(np.int64)
        if np.all(offset == offset[0]):
            m = months.astype(np.int64)
            mstep = np.diff(m)
            mbase = mstep.min()
            if mbase <= 0 or np.any(mstep % mbase) or np.all(mstep == mbase):
                return None
            grid_m = np.arange(m[0], m[-1] + mbase, mbase)
            return (grid_m.astype("datetime64[M]").astype("datetime64[ns]")
                    + np.timedelta64(int(offset[0]), "ns") - back).astype(ds.dtype)
    idx = pd.DatetimeIndex(t)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if pd.infer_freq(idx) is not None:
            return None
        candidates = {pd.infer_freq(idx[i:i + 3]) for i in range(min(8, idx.size - 2))} - {None}
    if not (idx.day_of_week >= 5).any():
        candidates.add("B")
    best = None
    for freq in sorted(candidates, key=str):
        grid = pd.date_range(idx[0], idx[-1], freq=freq)
        if idx.isin(grid).all() and (best is None or grid.size < best.size):
            best = grid
    if best is not None:
        return None if best.size == idx.size else best.to_numpy().astype(ds.dtype)
    if base > 0 and np.all(step % base == 0):
        return (t[0] + np.arange(0, (t[-1] - t[0]).astype(np.int64) + base, base).astype("timedelta64[ns]")
                ).astype(ds.dtype)
    return None


def _fill_gaps(ds, y, x):
    """(stamps, y, regressors, inserted count, first inserted stamp): the
    series on its full grid of stamps, NaN at the stamps a gap left out (in y
    and the regressors), or the series as it was when it has no gap."""
    grid = _stamp_grid(ds)
    if grid is None or len(grid) == len(ds) or (isinstance(grid, pd.DatetimeIndex) and grid.hasnans):
        return ds, y, x, 0, None
    at = np.asarray(grid.searchsorted(ds) if isinstance(grid, pd.DatetimeIndex) else np.searchsorted(grid, ds))
    if np.any(at >= len(grid)) or not np.all(np.asarray(grid[at] == ds)):
        return ds, y, x, 0, None
    full_y = np.full(len(grid), np.nan)
    full_y[at] = y
    full_x = None
    if x is not None:
        full_x = np.full((len(grid), x.shape[1]), np.nan)
        full_x[at] = x
    inserted = np.ones(len(grid), dtype=bool)
    inserted[at] = False
    return grid, full_y, full_x, len(grid) - len(ds), grid[int(np.argmax(inserted))]


def _series(df, id_col, time_col, target_col, exog_cols=(), missing=_MISSING_DEFAULT, notes=None):
    """Split a long frame into per-series records, each sorted by time.

    Returns (ids, ds arrays, y arrays, exog matrices or None, errors): the
    error of a series whose rows cannot be a series (missing id, repeated or
    all-equal stamps, missing regressor values; with missing="raise" also
    missing values in y and gaps in dated stamps) or None.  With
    missing="skip" a gap in a series' own spacing is filled: the stamps it
    leaves out are inserted as rows with y missing (NaN), and when `notes`
    (a list) is given, a note saying so (or None) is appended for every
    series.  A frame indexed by the id column (as ``set_index`` on a Dask
    frame leaves its partitions) is accepted as well.
    """
    if id_col not in df.columns and df.index.name == id_col:
        df = df.reset_index()
    absent = [c for c in (id_col, time_col, target_col, *exog_cols) if c not in df.columns]
    if absent:
        raise KeyError("panel has no column(s) {}".format(absent))
    _check_ds_kind(df, time_col)
    # A stable sort keeps ties in ds in their original order, so the same
    # rows give the same series whichever partition they arrive in.
    df = df.sort_values([id_col, time_col], kind="mergesort", na_position="last")
    ids, dss, ys, xs, errors = [], [], [], [], []
    for uid, g in df.groupby(id_col, sort=True, dropna=False):
        ds = _stamps(g[time_col])
        y = np.ascontiguousarray(g[target_col].to_numpy(dtype=np.float64, na_value=np.nan))
        x = None
        if exog_cols:
            x = np.asarray(g[list(exog_cols)].to_numpy(dtype=np.float64, na_value=np.nan))
        error = _rows_error(uid, ds, y, x, id_col, time_col, target_col, exog_cols, missing)
        note = None
        if error is None and missing == "skip":
            ds, y, x, inserted, first = _fill_gaps(ds, y, x)
            if inserted:
                note = "{} missing {} stamp{} inserted as missing values of {}, the first {}".format(
                    inserted, time_col, "s" if inserted != 1 else "", target_col, _stamp(first))
                if exog_cols:
                    error = ("{} has gaps in its spacing: {} stamp{} missing, the first {}, where the "
                             "regressors {} have no values (regressors must be given at every "
                             "stamp)".format(time_col, inserted, "s" if inserted != 1 else "",
                                             _stamp(first), list(exog_cols)))
        ids.append(uid)
        dss.append(ds)
        ys.append(y)
        xs.append(x)
        errors.append(error)
        if notes is not None:
            notes.append(note)
    return ids, dss, ys, xs, errors


def _stamps(column):
    """A series' time stamps: a NumPy array, or a DatetimeIndex for stamps
    with a time zone (NumPy has no zones: to_numpy() would give objects, on
    which neither the spacing nor the continuation can be found)."""
    if isinstance(column.dtype, pd.DatetimeTZDtype):
        return pd.DatetimeIndex(column)
    return column.to_numpy()


def _rows_error(uid, ds, y, x, id_col, time_col, target_col, exog_cols, missing="raise"):
    if pd.isna(uid):
        return "{} is missing for these {} rows: they belong to no series".format(id_col, y.size)
    if y.size > 1 and ds.size and np.all(ds == ds[0]):
        return "all {} rows have the same {} {}".format(y.size, time_col, _stamp(ds[0]))
    repeat = np.zeros(ds.size, dtype=bool)
    repeat[1:] = ds[1:] == ds[:-1]
    if repeat.any():
        return "{} rows repeat a ({}, {}) pair, the first at {} {}".format(
            int(repeat.sum()), id_col, time_col, time_col, _stamp(ds[int(np.argmax(repeat))]))
    # Under "skip" NaN in y is a missing observation; regressors must be
    # finite either way.
    checked = [] if missing == "skip" else [(target_col, y)]
    for name, values in checked + [(c, x[:, j]) for j, c in enumerate(exog_cols)]:
        nan = np.isnan(values)
        if nan.any():
            return "{} is missing at {} time stamp{}, the first at {} {}".format(
                name, int(nan.sum()), "s" if nan.sum() != 1 else "", time_col,
                _stamp(ds[int(np.argmax(nan))]))
    if missing == "skip":
        return None
    return _gap_error(ds, time_col)


def _input_error(call, y, *args, **kwargs):
    """The message the batch function raises for this one series, or None.

    Non-finite values make the batch functions refuse the whole call; asking
    them about the offending series alone yields the library's own message
    for it without sacrificing the other series.
    """
    arrays = [y] + [a[0] for k, a in kwargs.items() if k.endswith("_list") and a is not None]
    # Under missing="skip" a NaN in y is no fault (and the call would run
    # the whole computation for it): only the other non-finite values ask.
    skip = kwargs.get("missing") == "skip"
    if all(np.all(~np.isinf(a) if skip and k == 0 else np.isfinite(a)) for k, a in enumerate(arrays)):
        return None
    try:
        call([y], *args, **kwargs)
    except (ValueError, TypeError) as exc:
        return str(exc)
    return None


def _trend_of(options):
    trend = options.get("trend")
    return "n" if trend is None else trend


def _report_parts(progress, total):
    """One report over the batch calls of a panel call: a reporter for
    (done, total) with done counted over all calls, and a function giving the
    ``progress`` argument of the call that starts after `base` items.  None
    and None when no report was asked for."""
    if progress is None or progress is False:
        return None, lambda base: None
    reporter = _progress.reporter(progress, total)
    return reporter, lambda base: (lambda done, _total: reporter.update(base + done))


def _fit_frame(df, order, seasonal, id_col, time_col, target_col, exog_cols, auto, options,
               progress=None):
    notes = []
    ids, _, ys, xs, errors = _series(df, id_col, time_col, target_col, exog_cols,
                                     options.get("missing", _MISSING_DEFAULT), notes)
    for i, e in enumerate(errors):
        if e is None:
            exog = [xs[i]] if exog_cols else None
            if auto:
                errors[i] = _input_error(velmora.sarimax_batch_auto_fit, ys[i], exog_list=exog, **options)
            else:
                errors[i] = _input_error(velmora.sarimax_batch_fit, ys[i], order, seasonal,
                                         exog_list=exog, **options)
    good = [i for i, e in enumerate(errors) if e is None]
    exog_list = [xs[i] for i in good] if exog_cols else None
    reporter, part = _report_parts(progress, len(good))
    try:
        if not good:
            results = []
            if reporter is not None:
                reporter.update(0)
        elif auto:
            results = velmora.sarimax_batch_auto_fit([ys[i] for i in good], exog_list=exog_list,
                                                     progress=part(0), **options)
        else:
            results = velmora.sarimax_batch_fit([ys[i] for i in good], order, seasonal,
                                                exog_list=exog_list, progress=part(0), **options)
    finally:
        if reporter is not None:
            reporter.close()
    by_index = dict(zip(good, results))
    model = (None, None, None) if auto else (order, seasonal, _trend_of(options))
    rows = []
    for i, uid in enumerate(ids):
        r = by_index.get(i, {"error": errors[i], "converged": False})
        if "error" in r:
            rows.append((uid, *model, exog_cols, None, np.nan, np.nan, np.nan, np.nan, -1, -1,
                         -1, False, None, [], r["error"]))
        else:
            got = (tuple(r["order"]), tuple(r["seasonal_order"]), r["trend"]) if auto else model
            rows.append((uid, *got, exog_cols, list(r["params"]), r["loglike"], r["scale"],
                         r["aic"], r["bic"], r["n_obs"], r["n_params"],
                         r["n_iter"], bool(r["converged"]), r["method"],
                         list(r["warnings"]) + ([notes[i]] if notes[i] else []), None))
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
    return out.astype({id_col: id_dtype, "order": "object", "seasonal_order": "object",
                       "trend": "object", "exog": "object", "loglike": "float64", "scale": "float64",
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
    if isinstance(ds, pd.DatetimeIndex):
        # Stamps with a time zone continue in their zone (across changes of
        # clocks as pandas' calendar offsets do).
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message=".*infer_freq")
            freq = pd.infer_freq(ds) if len(ds) >= 3 else None
        if freq is None:
            return None, "cannot continue ds: no frequency can be inferred from the time stamps"
        return pd.date_range(ds[-1], periods=steps + 1, freq=freq)[1:].to_numpy(), None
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


def _model_columns(fitted):
    return all(c in fitted.columns for c in ("order", "seasonal_order", "trend"))


def _fit_table(fitted, id_col):
    """{id: (params, error, model)} from a fit_panel result; model is
    (order, seasonal_order, trend), or None for a frame that records none.

    A plain dict travels to the workers as it is, where a DataFrame argument
    would be turned into a collection of its own by Dask.
    """
    if id_col not in fitted.columns and fitted.index.name == id_col:
        fitted = fitted.reset_index()
    if fitted[id_col].duplicated().any():
        uid = fitted[id_col][fitted[id_col].duplicated()].iloc[0]
        raise ValueError("the fitted frame has several rows for {} {!r}".format(id_col, uid))
    if _model_columns(fitted):
        models = [None if not isinstance(o, (tuple, list, np.ndarray)) else
                  (tuple(int(v) for v in o), tuple(int(v) for v in s), t)
                  for o, s, t in zip(fitted["order"], fitted["seasonal_order"], fitted["trend"])]
    else:
        models = [None] * len(fitted)
    table = {}
    for uid, params, error, model in zip(fitted[id_col], fitted["params"], fitted["error"], models):
        # A missing error may come back as NaN from storage; only a text is one.
        if isinstance(error, str):
            table[uid] = (None, error, model)
        elif isinstance(params, (list, tuple, np.ndarray)):
            table[uid] = (params, None, model)
        else:
            table[uid] = (None, _NO_PARAMS, model)
    return table


def _resolve_models(table, order, seasonal, trend, id_col):
    """Each series' model: the one its fitted row records, which the parts
    of a model given by the caller must equal; the caller's for a frame
    that records none."""
    given = (None if order is None else tuple(order), None if seasonal is None else tuple(seasonal),
             trend)
    out = {}
    for uid, (params, error, model) in table.items():
        if model is None:
            if given[0] is None and params is not None:
                raise TypeError("forecast_panel needs order: the fitted frame records no model "
                                "for {} {!r}".format(id_col, uid))
            model = (given[0], given[1] or (0, 0, 0, 0), given[2] or "n")
        else:
            for what, a, b in zip(("order", "seasonal order", "trend"), given, model):
                if a is not None and a != b:
                    raise ValueError("forecast_panel: {} {} given, but {} {!r} was fitted with {}; "
                                     "leave the model out to use the fitted one".format(
                                         what, a, id_col, uid, b))
        out[uid] = (params, error, model)
    return out


def _recorded_exog(fitted, exog_cols):
    """The regressors of the fitted model, in the fit's column order, which
    a caller's exog_cols must equal; the caller's for a frame without them."""
    if "exog" not in fitted.columns:
        return None if exog_cols is None else tuple(exog_cols)
    recorded = {tuple(e) for e in fitted["exog"] if isinstance(e, (tuple, list, np.ndarray))}
    if len(recorded) > 1:
        raise ValueError("the fitted frame mixes regressor sets {}".format(sorted(recorded)))
    if not recorded:
        return None if exog_cols is None else tuple(exog_cols)
    names = recorded.pop()
    if exog_cols is not None and tuple(exog_cols) != names:
        raise ValueError("forecast_panel: exog_cols {} given, but the series were fitted with {}".format(
            list(exog_cols), list(names)))
    return names


def _future_rows(future, id_col, time_col, exog_cols):
    """{id: (ds, matrix)} of the regressors' future values, each sorted by time."""
    if future is None:
        return {}
    if id_col not in future.columns and future.index.name == id_col:
        future = future.reset_index()
    missing = [c for c in (id_col, time_col, *exog_cols) if c not in future.columns]
    if missing:
        raise KeyError("future_exog has no column(s) {}".format(missing))
    future = future.sort_values([id_col, time_col], kind="mergesort")
    return {uid: (g[time_col].to_numpy(), g[list(exog_cols)].to_numpy(dtype=np.float64, na_value=np.nan))
            for uid, g in future.groupby(id_col, sort=False)}


def _future_error(rows, expected, steps, time_col):
    """Why a series' future regressors cannot serve `steps` forecasts, or None."""
    if rows is None:
        return "future_exog has no rows for this series"
    ds, x = rows
    if ds.size < steps:
        return "future_exog has {} rows for this series but {} steps were asked".format(ds.size, steps)
    if expected is not None:
        bad = np.nonzero(ds[:steps] != expected)[0]
        if bad.size:
            return "future_exog {} {} where the series continues with {}".format(
                time_col, _stamp(ds[bad[0]]), _stamp(expected[bad[0]]))
    if np.isnan(x[:steps]).any():
        return "future_exog has missing values for this series"
    return None


def _levels_of(levels, alpha):
    """The levels (percent) of the statsforecast layout: those asked for,
    else the 1 - alpha level."""
    return [100.0 * (1.0 - alpha)] if levels is None else list(levels)


def _alphas(levels, alpha):
    """The alpha of each batch call: one per level asked for, else alpha
    itself; one call at alpha when no interval is asked for (level=[]), for
    the mean and variance."""
    return [alpha] if not levels else [_alpha(lv) for lv in levels]


def _long_interval_columns(levels):
    """The interval columns of the long layout: ci_lower and ci_upper at
    1 - alpha, or a pair ci_lower_<level>, ci_upper_<level> per level."""
    if levels is None:
        return [("ci_lower", "ci_upper")]
    return [("ci_lower_{:g}".format(lv), "ci_upper_{:g}".format(lv)) for lv in levels]


def _forecast_frame(df, table, steps, alpha, id_col, time_col, target_col, exog_cols,
                    future, layout, levels, alias, options, progress=None):
    ids, dss, ys, xs, row_errors = _series(df, id_col, time_col, target_col, exog_cols,
                                           options.get("missing", _MISSING_DEFAULT))
    id_dtype, ds_dtype = _dtypes(df, id_col, time_col)
    futures = [_future_ds(ds, steps) for ds in dss]
    future_x = _future_rows(future, id_col, time_col, exog_cols) if exog_cols else {}
    errors, models, params, fx = [], [], [], []
    for i, uid in enumerate(ids):
        p, error, model = table.get(uid, (None, _NO_PARAMS, None)) if not pd.isna(uid) \
            else (None, row_errors[i], None)
        error = error or row_errors[i]
        x_future = None
        if error is None and exog_cols:
            rows = future_x.get(uid)
            error = _future_error(rows, futures[i][0], steps, time_col)
            x_future = None if error else np.asarray(rows[1][:steps])
        if error is None:
            order, seasonal, trend = model
            error = _input_error(velmora.sarimax_batch_forecast, ys[i], order, seasonal,
                                 [np.asarray(p, dtype=np.float64)], steps=steps, alpha=alpha,
                                 exog_list=[xs[i]] if exog_cols else None,
                                 exog_forecast_list=[x_future] if exog_cols else None,
                                 **dict(options, trend=trend))
        errors.append(error)
        models.append(model)
        params.append(None if error else np.asarray(p, dtype=np.float64))
        fx.append(x_future)
    alphas = _alphas(levels, alpha)
    by_index = {}
    groups = {}
    for i, e in enumerate(errors):
        if e is None:
            groups.setdefault(models[i], []).append(i)
    # The report counts series forecast, once per level asked for.
    total = len(alphas) * sum(len(members) for members in groups.values())
    reporter, part = _report_parts(progress, total)
    base = 0
    try:
        for (order, seasonal, trend), members in groups.items():
            per_alpha = []
            for a in alphas:
                per_alpha.append(velmora.sarimax_batch_forecast(
                    [ys[i] for i in members], order, seasonal, [params[i] for i in members],
                    steps=steps, alpha=a,
                    exog_list=[xs[i] for i in members] if exog_cols else None,
                    exog_forecast_list=[fx[i] for i in members] if exog_cols else None,
                    progress=part(base), **dict(options, trend=trend)))
                base += len(members)
            for k, i in enumerate(members):
                by_index[i] = [r[k] for r in per_alpha]
        if reporter is not None and total == 0:
            reporter.update(0)
    finally:
        if reporter is not None:
            reporter.close()
    if layout == "statsforecast":
        return _statsforecast_frame(ids, futures, by_index, steps, id_col, time_col, id_dtype,
                                    ds_dtype, _levels_of(levels, alpha), alias)
    intervals = _long_interval_columns(levels)
    uid_col, ds_col, step_col, err_col = [], [], [], []
    values = {k: [] for k in ["mean", "variance"] + [name for pair in intervals for name in pair]}
    nan = np.full(steps, np.nan)
    for i, uid in enumerate(ids):
        results = by_index.get(i, [{"error": errors[i]}])
        r = results[0]
        future_ds, ds_error = futures[i]
        error = r.get("error") or ds_error
        if future_ds is None:
            future_ds = np.full(steps, None, dtype=object)
        for k in ("mean", "variance"):
            values[k].append(nan if "error" in r else np.asarray(r[k], dtype=np.float64))
        for (lower, upper), rj in zip(intervals, results if "error" not in r else [r] * len(intervals)):
            values[lower].append(nan if "error" in rj else np.asarray(rj["ci_lower"], dtype=np.float64))
            values[upper].append(nan if "error" in rj else np.asarray(rj["ci_upper"], dtype=np.float64))
        uid_col.extend([uid] * steps)
        ds_col.append(future_ds)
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


def _sf_columns(alias, levels):
    """statsforecast's column order: the mean, the lower bounds from the widest
    interval in, then the upper bounds from the narrowest out."""
    names = [alias]
    names += ["{}-lo-{:g}".format(alias, lv) for lv in sorted(levels, reverse=True)]
    names += ["{}-hi-{:g}".format(alias, lv) for lv in sorted(levels)]
    return names


def _statsforecast_frame(ids, futures, by_index, steps, id_col, time_col, id_dtype, ds_dtype,
                         levels, alias):
    uid_col, ds_col = [], []
    cols = {name: [] for name in _sf_columns(alias, levels)}
    nan = np.full(steps, np.nan)
    for i, uid in enumerate(ids):
        results = by_index.get(i)
        future_ds, _ = futures[i]
        uid_col.extend([uid] * steps)
        ds_col.append(future_ds if future_ds is not None else np.full(steps, None, dtype=object))
        cols[alias].append(nan if results is None else np.asarray(results[0]["mean"]))
        for lv, r in zip(levels, results or [None] * len(levels)):
            cols["{}-lo-{:g}".format(alias, lv)].append(nan if r is None else np.asarray(r["ci_lower"]))
            cols["{}-hi-{:g}".format(alias, lv)].append(nan if r is None else np.asarray(r["ci_upper"]))
    cat = (lambda parts, dt: np.concatenate(parts) if parts else np.empty(0, dt))
    out = pd.DataFrame({id_col: pd.Series(uid_col, dtype=id_dtype),
                        time_col: pd.Series(cat(ds_col, object))})
    try:
        out[time_col] = out[time_col].astype(ds_dtype)
    except (TypeError, ValueError):
        pass
    for name, parts in cols.items():
        out[name] = cat(parts, np.float64)
    return out


def _options(kwargs, allowed, what):
    unknown = sorted(set(kwargs) - set(allowed))
    if unknown:
        raise TypeError("{} got unexpected option(s) {}".format(what, unknown))
    return dict(kwargs)


def _first_repeated(frame):
    """The first id found in more than one partition's output, or None."""
    ids = frame.iloc[:, 0].dropna()  # rows without an id are error rows wherever they are
    repeated = ids[ids.duplicated()]
    return repeated.iloc[0] if len(repeated) else None


def _refuse_split(part, repeated, id_col):
    if repeated is not None:
        raise ValueError(
            "series {} {!r} lies in more than one partition of the Dask frame, so each part "
            "would be fitted as a series of its own; put every series in one partition first: "
            "ddf.shuffle(on={!r}) or ddf.set_index({!r})".format(id_col, repeated, id_col, id_col))
    return part


def _one_partition_per_id(out, id_col, meta):
    """out, refusing at compute time any id whose rows came from several
    partitions.  The check reads the per-partition ids of the result itself,
    which the same computation produces, so it costs no second pass."""
    ids = out[id_col].reduction(lambda s: pd.DataFrame({id_col: pd.unique(s)}),
                                aggregate=_first_repeated, meta=(id_col, "object"))
    return out.map_partitions(_refuse_split, ids, id_col, meta=meta)


def _refuse_dask_progress(progress, what):
    if progress is not None and progress is not False:
        raise TypeError("{}: progress is not taken with a Dask frame (its partitions run on "
                        "workers); use Dask's progress bar instead".format(what))


def _panel_season(df, time_col):
    """The season length the panel's time stamps imply (``_season_of``): the
    frequency pandas infers from all the distinct stamps of the panel, or that
    of period stamps; 1 for numbered stamps or stamps without a frequency."""
    if time_col not in df.columns:
        return 1
    dtype = df.dtypes[time_col]
    if isinstance(dtype, pd.PeriodDtype):
        return _season_of(pd.PeriodIndex([], freq=dtype.freq))
    if not pd.api.types.is_datetime64_any_dtype(dtype):
        return 1
    stamps = df[time_col].drop_duplicates()
    if _is_dask(df):
        stamps = stamps.compute()
    dates = pd.DatetimeIndex(stamps.dropna()).sort_values()
    if len(dates) < 3:
        return 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            freq = pd.infer_freq(dates)
        except (TypeError, ValueError):
            freq = None
    return 1 if freq is None else _season_of(pd.DatetimeIndex(dates, freq=freq))


def fit_panel(df: Any, order: Optional[Sequence[int]] = None,
              seasonal: Sequence[int] = (0, 0, 0, 0), *, auto: bool = False,
              season_length: Optional[int] = None, exog_cols: Sequence[str] = (),
              id_col: str = "unique_id", time_col: str = "ds",
              target_col: str = "y", progress: Any = None, **options: Any) -> Any:
    """Fit a SARIMAX model to every series of a long panel.

    df holds one row per (id_col, time_col, target_col) and the regressor
    columns named in exog_cols; each series is its rows sorted by time (time
    stamps are numbers or dates).  With an order, all series are fitted by
    one call of ``velmora.sarimax_batch_fit(series, order, seasonal,
    **options)`` (options: enforce_stationarity, enforce_invertibility,
    concentrate_scale, method, maxiter, trend, simple_differencing,
    diffuse).  With ``auto=True`` (and no order), each series chooses its own
    orders by one call of ``velmora.sarimax_batch_auto_fit(series,
    season_length=season_length, **options)`` (options as that function
    takes them: d, D, max_p, ..., information_criterion, refine, method,
    maxiter, diffuse); season_length None (the default) takes it from the
    frequency of the dated time stamps, as ``velmora.auto_arima`` does (12
    monthly, 4 quarterly, 52 weekly, 7 daily, 24 hourly; 1 for numbered
    stamps).  The differencing states start exactly diffuse
    (``diffuse="exact"``) unless asked otherwise, as in ``velmora.SARIMAX``:
    the estimates do not depend on each series' units or level.

    Returns a DataFrame with one row per series, sorted by id: id_col, then
    the model of the series (``order``, ``seasonal_order``, ``trend``),
    ``params`` (list of floats), ``loglike``, ``scale``, ``aic``, ``bic``,
    ``n_obs``, ``n_params``, ``n_iter``, ``converged``, ``method``,
    ``warnings`` and ``error`` (missing on success).  A series that cannot be
    fitted has its message in ``error``, NaN statistics, -1 counts and
    ``params`` missing; it never makes the call raise: too short, Inf in y,
    a missing id, repeated or all-equal time stamps, missing regressor
    values.  Errors that concern every series alike (a bad order, an unknown
    trend, time stamps that are text) still raise.

    Missing values (option missing, "skip" by default, as in
    ``velmora.SARIMAX``): NaN in y is a missing observation, and the stamps
    a gap in a series' own spacing leaves out are inserted as rows with y
    missing, which the series' ``warnings`` say ("3 missing ds stamps
    inserted as missing values of y, the first 2020-03-01"); its ``n_obs``
    counts the observed values.  A regressor must have a value at every
    stamp, so a series with regressors and a gap has an error.  With
    missing="raise" NaN in y and gaps in dated stamps are errors of the
    series.

    progress is that of the batch functions: None (silent), True (a bar on
    stderr) or a callable receiving (done, total), counting the series that
    reach the fit (those whose rows passed the checks above).  Ctrl-C stops
    the fit with KeyboardInterrupt.

    A Dask DataFrame is accepted when every series lies in one partition
    (``ddf.set_index(id_col)`` or ``ddf.shuffle(on=id_col)``; a series found
    in several partitions makes the computation raise); each partition is
    fitted on a worker and a Dask DataFrame with the same columns comes
    back.  Workers must be processes started by spawn or forkserver, never
    forked after the extension's thread pool started (the pool refuses to
    run in such a child).  progress is not taken there: Dask's own progress
    bars show the partitions.
    """
    exog_cols = tuple(exog_cols)
    if auto:
        if order is not None:
            raise TypeError("fit_panel: auto=True chooses the orders; give no order")
        if "trend" in options:
            raise TypeError("fit_panel: auto=True chooses the constant; give no trend")
        if season_length is None:
            season_length = _panel_season(df, time_col)
        options = dict(options, season_length=season_length)
        options.setdefault("diffuse", _DIFFUSE_DEFAULT)
        options.setdefault("missing", _MISSING_DEFAULT)
        model: tuple[Any, Any] = (None, None)
    else:
        if order is None:
            raise TypeError("fit_panel needs an order, or auto=True to choose one per series")
        if season_length not in (None, 1):
            raise TypeError("fit_panel: season_length is an option of auto=True; "
                            "give the seasonal order instead")
        options = _options(options, _FIT_OPTIONS, "fit_panel")
        options.setdefault("diffuse", _DIFFUSE_DEFAULT)
        options.setdefault("missing", _MISSING_DEFAULT)
        model = (tuple(order), tuple(seasonal))
    _check_ds_kind(df, time_col)
    if _is_dask(df):
        _refuse_dask_progress(progress, "fit_panel")
        meta = _fit_result([], id_col, _dtypes(df, id_col, time_col)[0])
        out = df.map_partitions(_fit_frame, *model, id_col, time_col, target_col, exog_cols,
                                auto, options, meta=meta, align_dataframes=False)
        return _one_partition_per_id(out, id_col, meta)
    return _fit_frame(df, *model, id_col, time_col, target_col, exog_cols, auto, options,
                      progress)


def forecast_panel(df: Any, fitted: Any, order: Optional[Sequence[int]] = None,
                   seasonal: Optional[Sequence[int]] = None, steps: int = 10,
                   alpha: Optional[float] = None, *, future_exog: Any = None,
                   exog_cols: Optional[Sequence[str]] = None, layout: str = "long",
                   level: Any = None, alias: str = "SARIMAX",
                   id_col: str = "unique_id", time_col: str = "ds",
                   target_col: str = "y", progress: Any = None, **options: Any) -> Any:
    """Forecast every series of a long panel from its fitted row.

    fitted is the result of ``fit_panel`` on the same panel: its id_col,
    model (``order``, ``seasonal_order``, ``trend``), ``params`` and
    ``error`` columns are used.  Series that share a model are forecast by
    one call of ``velmora.sarimax_batch_forecast``.  order, seasonal and the
    trend option may be left out; given, they must equal the fitted model of
    every series (a conflict raises).  options are the model flags given to
    the fit (concentrate_scale, trend, simple_differencing,
    enforce_stationarity, enforce_invertibility, diffuse: "exact" by default,
    as in ``fit_panel``).

    With regressors, future_exog is a second long frame with id_col,
    time_col and the regressor columns (exog_cols; by default every column
    of future_exog but the id and time) for at least `steps` periods after
    each series' end; a series whose future rows are short, missing, off its
    time stamps or incomplete gets the reason in ``error``.

    The intervals are given by alpha (0.05 when neither is given) or by
    level, the levels in percent as in statsforecast (level=[80, 95]; levels
    all below 1 are read as fractions, as ``SARIMAXResults.forecast`` reads
    them, and a mix of the two is refused), not both.  Invalid levels are
    refused before any work.

    layout "long" (the default) returns a long DataFrame with `steps` rows
    per series, sorted by id and step: id_col, time_col (the future time
    stamps; integer stamps as the nullable Int64), ``step`` (1..steps),
    ``mean``, ``variance``, ``ci_lower``, ``ci_upper`` (the 1 - alpha
    interval; with `level`, a pair ``ci_lower_<level>``, ``ci_upper_<level>``
    for each level instead) and ``error``.  layout "statsforecast" returns
    statsforecast's table instead: id_col, time_col, a column named `alias`
    with the mean and ``<alias>-lo-<level>``, ``<alias>-hi-<level>`` for
    each level in `level` (by default the 1 - alpha level); a failed series
    has NaN there.

    Time stamps with a time zone continue in their zone.

    The future time stamps continue each series' own spacing: integer
    stamps by their common step, dates by the frequency ``pd.infer_freq``
    finds in them.  A series whose fit or forecast failed has NaN values and
    its message in ``error``; a series whose stamps give no spacing keeps its
    forecasts, has missing future stamps and says why in ``error``.

    progress is that of the batch functions (None, True or a callable
    receiving (done, total)); one report covers every batch call, counting
    each series once per level forecast.

    With a Dask DataFrame (every series in one partition, as for
    ``fit_panel``) each partition is forecast on a worker (spawned or
    forkserver processes, never forked); fitted and future_exog may be
    pandas or Dask DataFrames (they are computed and sent whole to every
    partition).  progress is not taken there.
    """
    options = _options(options, _FORECAST_OPTIONS, "forecast_panel")
    options.setdefault("diffuse", _DIFFUSE_DEFAULT)
    options.setdefault("missing", _MISSING_DEFAULT)
    if layout not in ("long", "statsforecast"):
        raise ValueError("layout must be 'long' or 'statsforecast', got {!r}".format(layout))
    if alpha is not None and level is not None:
        raise TypeError("forecast_panel: give alpha or level, not both (alpha=0.05 is level=95)")
    levels = None if level is None else _levels(level)
    alpha = 0.05 if alpha is None else _alpha_arg(alpha)
    trend = options.pop("trend", None)
    if _is_dask(fitted):
        fitted = fitted.compute()
    if _is_dask(future_exog):
        future_exog = future_exog.compute()
    exog_cols = _recorded_exog(fitted, exog_cols)
    if exog_cols is None:
        exog_cols = () if future_exog is None else tuple(
            c for c in future_exog.columns if c not in (id_col, time_col))
    if exog_cols and future_exog is None:
        raise TypeError("forecast_panel: a model with regressors needs their future values (future_exog)")
    _check_ds_kind(df, time_col)
    table = _resolve_models(_fit_table(fitted, id_col), order, seasonal, trend, id_col)
    args = (steps, alpha, id_col, time_col, target_col, exog_cols, future_exog, layout, levels,
            alias, options)
    if _is_dask(df):
        _refuse_dask_progress(progress, "forecast_panel")
        id_dtype, ds_dtype = _dtypes(df, id_col, time_col)
        meta = pd.DataFrame({id_col: pd.Series([], dtype=id_dtype),
                             time_col: pd.Series([], dtype=ds_dtype)})
        if layout == "long":
            names = ["step", "mean", "variance"] + [c for pair in _long_interval_columns(levels) for c in pair]
            for name in names + ["error"]:
                meta[name] = pd.Series([], dtype=np.int64 if name == "step" else
                                       object if name == "error" else np.float64)
        else:
            for name in _sf_columns(alias, _levels_of(levels, alpha)):
                meta[name] = pd.Series([], dtype=np.float64)
        out = df.map_partitions(_forecast_frame, table, *args, meta=meta, align_dataframes=False)
        return _one_partition_per_id(out, id_col, meta)
    return _forecast_frame(df, table, *args, progress)
