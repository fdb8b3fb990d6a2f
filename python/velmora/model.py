"""A SARIMAX model object and its fitted results, on top of the functions.

``SARIMAX(y, order, seasonal_order, trend, exog, ...)`` holds a series and one
model; ``.fit()`` and ``auto_arima(y, season_length=...)`` return a
``SARIMAXResults`` that knows its parameters by name and answers every later
question (standard errors, summary, forecasts, residuals, diagnostics) from
what it holds, so that no call repeats the orders, trend, regressors or flags.
Each answer is one call of the compiled function of the same name, so the
numbers are exactly those the functions return.

pandas is optional.  With it, a Series keeps its index: parameters are a
Series indexed by name, forecasts a DataFrame indexed by the time stamps that
continue the series' own.  Without it, parameters are a dict of name to value
and forecasts a ``Table`` (a dict of columns with an ``index`` list).  pandas
is imported on first use, never by ``import velmora``.
"""

from __future__ import annotations

import decimal
import json
import math
import numbers
import os
import warnings
from typing import Any, Iterable, Literal, Mapping, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

import velmora as _ext  # the compiled functions, re-exported by the package
from velmora._velmora import _information_criteria  # type: ignore[import-not-found]  # private, no stub

_Vector = npt.NDArray[np.float64]
_Matrix = npt.NDArray[np.float64]
_Path = Union[str, "os.PathLike[str]"]

# The model flags, with the model's defaults; every call the results make
# passes the model's values of all of them.  The model starts the
# differencing states exactly diffuse, so that its estimates do not depend on
# the units or the level of the data; the functions keep statsmodels'
# approximate start as their default.
_FLAGS: dict[str, Any] = {
    "enforce_stationarity": True,
    "enforce_invertibility": True,
    "concentrate_scale": False,
    "simple_differencing": False,
    "diffuse": "exact",
    "missing": "skip",
}
_FORMAT = "velmora.SARIMAXResults"
# Column indexes of forecast frames by their names; a handful of entries
# (one per set of interval levels in use).
_COLUMN_INDEXES: dict[tuple[str, ...], Any] = {}
_FORMAT_VERSION = 1


def _pandas() -> Any:
    """pandas when installed, else None (imported here, on first use only)."""
    try:
        import pandas
    except ImportError:
        return None
    return pandas


def _is_pandas(obj: object) -> bool:
    # Looking at the type's module avoids importing pandas to ask isinstance.
    return type(obj).__module__.split(".")[0] == "pandas"


class Table(dict):  # type: ignore[type-arg]
    """Columns by name (NumPy arrays) and the row labels in ``index``.

    What forecasts are without pandas; ``pandas.DataFrame(t, index=t.index)``
    makes the DataFrame that they are with it.
    """

    def __init__(self, columns: Mapping[str, Any], index: Sequence[Any]) -> None:
        super().__init__(columns)
        self.index = list(index)

    def __repr__(self) -> str:
        return "Table({}, index={!r})".format(dict.__repr__(self), self.index)


# ---- conversion of what a user has at hand ----------------------------------


def _refuse_dtype(what: str, dtype: Any) -> TypeError:
    """The error for values of a kind that is not numbers (the caller raises it).

    Dates, durations, text and complex values are refused rather than
    converted: NumPy and pandas would turn dates into nanoseconds since 1970,
    parse numeric text and drop imaginary parts, each a silent wrong series.
    """
    kind = getattr(dtype, "kind", "O")
    text = str(dtype)
    if kind in "mM" or text.startswith(("period", "interval")):
        hint = ": dates and durations are not data (dates belong in the index, as in " \
               "pd.Series(values, index=dates))"
    elif kind == "c":
        hint = ": complex values are not a real series (take .real if that is what is meant)"
    elif kind in "OSU":
        hint = ": text is not parsed (convert it first, e.g. with pd.to_numeric)"
    else:
        hint = ""
    return TypeError("{} must hold real numbers, got dtype {}{}".format(what, dtype, hint))


def _object_numbers(arr: npt.NDArray[Any], what: str) -> _Vector:
    """An object array of numbers as float64, None and pandas' NA read as NaN.

    Each item is looked at: astype(float) would parse the text "1.5", and
    the docstrings promise that strings are refused, never parsed.
    """
    out = np.empty(arr.shape, dtype=np.float64)
    flat = out.reshape(-1)
    for i, v in enumerate(arr.reshape(-1)):
        if v is None or type(v).__name__ == "NAType":
            flat[i] = math.nan
        elif isinstance(v, (numbers.Real, decimal.Decimal, np.bool_)):
            flat[i] = float(v)
        else:
            raise TypeError("{} must hold real numbers, got {} {!r} at position {}".format(
                what, type(v).__name__, v, i))
    return out


def _numbers(values: Any, what: str) -> npt.NDArray[Any]:
    """values as an array of numbers, refusing text, dates and complex values.

    A list may hold None (read as NaN, which the library then refuses with
    its own message); strings are refused, never parsed.  Booleans are
    numbers (0 and 1), as in NumPy and statsmodels: a dummy regressor is
    often a boolean column.
    """
    arr = np.asarray(values)
    if arr.dtype.kind == "O":
        return _object_numbers(arr, what)
    if arr.dtype.kind not in "biuf":
        raise _refuse_dtype(what, arr.dtype)
    return arr


def _pandas_values(obj: Any, what: str) -> npt.NDArray[np.float64]:
    """The float64 values of a pandas Series or DataFrame; missing values as NaN."""
    dtypes = list(obj.dtypes) if hasattr(obj, "columns") else [obj.dtype]
    if all(dt == np.float64 for dt in dtypes):
        return np.asarray(obj.to_numpy(), dtype=np.float64)  # no missing-value mask to fill
    for dt in dtypes:
        if isinstance(dt, np.dtype) and dt.kind == "O":
            # Object columns are read item by item, so that text is refused.
            return _object_numbers(np.asarray(obj.to_numpy(dtype=object)), what)
        if getattr(dt, "kind", "O") not in "biuf":
            raise _refuse_dtype(what, dt)
    try:
        return np.asarray(obj.to_numpy(dtype=np.float64, na_value=np.nan), dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError("{} must hold real numbers".format(what)) from None


def _endog(y: Any) -> tuple[_Vector, Any, str]:
    """(contiguous float64 values, pandas index or None, name) of a series."""
    if _is_pandas(y) and hasattr(y, "columns"):
        if len(y.columns) != 1:
            raise TypeError("y must be one series, got a DataFrame of {} columns".format(len(y.columns)))
        y = y.iloc[:, 0]
    if _is_pandas(y) and hasattr(y, "index"):
        name = "y" if y.name is None else str(y.name)
        values = np.ascontiguousarray(_pandas_values(y, "y"))
        _check_time_order(y.index)
        return values, y.index, name
    arr = _numbers(y, "y")
    if arr.ndim == 2 and arr.shape[1] == 1:
        arr = arr[:, 0]
    if arr.ndim != 1:
        raise TypeError("y must be one-dimensional, got {} dimensions".format(arr.ndim))
    return np.ascontiguousarray(arr, dtype=np.float64), None, "y"


def _check_time_order(index: Any) -> None:
    """Refuses dates out of order or repeated: the series would be fitted in
    the order given and forecast on from whatever date came last."""
    pd = _pandas()
    if not isinstance(index, (pd.DatetimeIndex, pd.PeriodIndex)) or index.is_monotonic_increasing and \
            index.is_unique:
        return
    if not index.is_monotonic_increasing:
        i = int(np.argmax(index[1:] < index[:-1])) + 1
        raise ValueError("the dates of y are not in time order ({} comes after {}); sort the series "
                         "first: y = y.sort_index()".format(_label(index, i), _label(index, i - 1)))
    repeated = index[index.duplicated()]
    raise ValueError("the dates of y repeat {} ({} repeated date{}); a series has one value per date: "
                     "combine them first, e.g. y = y.groupby(level=0).mean()".format(
                         _label(repeated, 0), len(repeated), "s" if len(repeated) != 1 else ""))


def _check_aligned(index: Any, exog: Any) -> None:
    """Refuses a regressor frame whose index is not the series': its rows
    would be paired with observations by position, not by label.  A frame
    with pandas' default index (0, 1, ..., as a frame built from columns
    alone has) carries no labels and is paired by position, as an array is."""
    if index is None or not (_is_pandas(exog) and hasattr(exog, "index")) or exog.index.equals(index):
        return
    pd = _pandas()
    if isinstance(exog.index, pd.RangeIndex) and exog.index.start == 0 and exog.index.step == 1:
        return
    raise ValueError("the indices of y and exog are not aligned: exog's index must equal y's "
                     "(exog.reindex(y.index) aligns it, or pass arrays to pair rows by position)")


def _exog(exog: Any, what: str = "exog") -> tuple[_Matrix | None, list[str]]:
    """(float64 matrix, one row per observation, or None; column names).

    Names are a DataFrame's column labels (as text) or a Series' name; an
    array's columns are named x1, x2, ... as statsmodels names them.
    """
    if exog is None:
        return None, []
    if _is_pandas(exog) and hasattr(exog, "columns"):
        return _pandas_values(exog, what), [str(c) for c in exog.columns]
    if _is_pandas(exog) and hasattr(exog, "index"):
        name = "x1" if exog.name is None else str(exog.name)
        return _pandas_values(exog, what).reshape(-1, 1), [name]
    arr = _numbers(exog, what)
    if arr.ndim == 1:
        arr = arr.reshape(-1, 1)
    if arr.ndim != 2:
        raise TypeError("{} must be one- or two-dimensional, got {} dimensions".format(what, arr.ndim))
    return np.asarray(arr, dtype=np.float64), ["x{}".format(j + 1) for j in range(arr.shape[1])]


_ORDER_TERMS = {"order": ("p", "d", "q"), "seasonal_order": ("P", "D", "Q", "s")}


def _maxiter(maxiter: Any, least: int) -> int | None:
    """maxiter as an int (None kept), refused below `least` with the model
    layer's own message rather than the conversion's OverflowError."""
    if maxiter is None:
        return None
    if isinstance(maxiter, (bool, np.bool_)) or not isinstance(maxiter, (int, np.integer)):
        raise TypeError("maxiter must be an int or None, got {}".format(type(maxiter).__name__))
    if maxiter < least:
        raise ValueError("maxiter must be >= {}, got {}".format(least, maxiter))
    return int(maxiter)


def _order(value: Any, length: int, what: str) -> tuple[int, ...]:
    """An order as a tuple of ints, each item checked rather than passed to
    int(): int(1.9) is 1, int(True) is 1 and a text "110" would iterate to
    digits, each a different model from the one written."""
    if isinstance(value, (str, bytes)):
        raise TypeError("{} must be a tuple of {} integers, got {}".format(what, length, type(value).__name__))
    try:
        items = list(value)
    except TypeError:
        raise TypeError("{} must be a tuple of {} integers".format(what, length)) from None
    if len(items) != length:
        raise TypeError("{} must be a tuple of {} integers, got {}".format(what, length, len(items)))
    terms = _ORDER_TERMS.get(what, tuple("item {}".format(i) for i in range(length)))
    label = "{} ({})".format(what, ", ".join(terms))
    out = []
    for term, v in zip(terms, items):
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, (numbers.Real, decimal.Decimal)):
            raise TypeError("{} must hold integers, got {} = {!r} ({})".format(label, term, v, type(v).__name__))
        if not isinstance(v, (int, np.integer)) and not float(v).is_integer():
            raise ValueError("{} must hold whole numbers, got {} = {}".format(label, term, v))
        whole = int(v) if isinstance(v, (int, np.integer)) else int(float(v))
        if whole < 0:
            raise ValueError("{} must hold non-negative integers, got {} = {}".format(label, term, v))
        out.append(whole)
    return tuple(out)


def _trend_names(trend: str | None) -> list[str]:
    """The names of the trend coefficients, as statsmodels gives them.

    An unknown trend is refused by the library itself, with its message; a
    one-observation call that fails at the trend check gives it.
    """
    names = {None: [], "n": [], "c": ["intercept"], "t": ["drift"], "ct": ["intercept", "drift"]}
    if trend in names:
        return names[trend]
    _ext.sarimax_loglike(np.zeros(1), (0, 0, 0), (0, 0, 0, 0), np.ones(1), trend=trend)
    raise ValueError("unknown trend {!r}".format(trend))  # not reached: the call above raises


def param_names(order: Sequence[int], seasonal_order: Sequence[int] = (0, 0, 0, 0),
                trend: str | None = None, exog_names: Sequence[str] = (),
                concentrate_scale: bool = False) -> list[str]:
    """The parameter names of a model, in the library's parameter order.

    trend, regressors, AR, MA, seasonal AR, seasonal MA, then the variance
    (absent when it is concentrated out): "intercept", "drift", the regressor
    names, "ar.L1", ..., "ma.L1", ..., "ar.S.L12", ..., "ma.S.L12", ...,
    "sigma2", the names statsmodels' SARIMAX gives the same parameters.
    """
    p, _, q = order
    P, _, Q, s = seasonal_order
    names = _trend_names(trend) + list(exog_names)
    names += ["ar.L{}".format(i) for i in range(1, p + 1)]
    names += ["ma.L{}".format(i) for i in range(1, q + 1)]
    names += ["ar.S.L{}".format(s * i) for i in range(1, P + 1)]
    names += ["ma.S.L{}".format(s * i) for i in range(1, Q + 1)]
    if not concentrate_scale:
        names.append("sigma2")
    return names


# ---- the time index and its continuation ------------------------------------


def _checked_index(index: Any, n: int) -> Any:
    """The index a model keeps: a DatetimeIndex gets its frequency when pandas
    can infer one; without one, forecasts fall back to positions (warned)."""
    if index is None:
        return None
    if len(index) != n:  # pragma: no cover - a Series' index has its length
        raise ValueError("index has {} labels for {} observations".format(len(index), n))
    pd = _pandas()
    if isinstance(index, pd.DatetimeIndex) and index.freq is None:
        freq = None
        if n >= 3:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                freq = pd.infer_freq(index)
        if freq is not None:
            return pd.DatetimeIndex(index, freq=freq)
        warnings.warn("the dates of y have no frequency and none can be inferred from them "
                      "(gaps, or fewer than three dates); forecasts are indexed by position",
                      stacklevel=4)
    return index


def _season_of(index: Any) -> int:
    """The season length a time index implies, as R reads it off a series'
    frequency: 12 for months, 4 for quarters, 52 for weeks, 7 for days, 5
    for business days, 1 for years; a step shorter than a day gives the
    steps in a day (24 hourly, 48 half-hourly).  A multiple of a step (two
    months: 6) divides the season when it can, else there is none.  1 for
    an index without a frequency, and for no index at all."""
    pd = _pandas()
    freq = getattr(index, "freq", None) if pd is not None else None
    if freq is None:
        return 1
    offsets = pd.tseries.offsets
    step = max(int(getattr(freq, "n", 1)), 1)

    def per(count: int) -> int:
        return count // step if count % step == 0 and count // step > 1 else 1

    if isinstance(freq, (offsets.BusinessDay, offsets.CustomBusinessDay)):
        return per(5)
    # pandas 3 makes a day a calendar offset of its own, no longer a Tick.
    if isinstance(freq, offsets.Day):
        return per(7)
    if isinstance(freq, offsets.Tick):
        nanos = int(freq.nanos)
        day = 86_400_000_000_000
        if nanos == day:
            return 7
        return day // nanos if nanos < day and day % nanos == 0 and day // nanos > 1 else 1
    if isinstance(freq, (offsets.Week, offsets.WeekOfMonth, offsets.LastWeekOfMonth)):
        return 52 if step == 1 else 1
    if isinstance(freq, (offsets.MonthBegin, offsets.MonthEnd, offsets.BusinessMonthBegin,
                         offsets.BusinessMonthEnd, offsets.CustomBusinessMonthBegin,
                         offsets.CustomBusinessMonthEnd)):
        return per(12)
    if isinstance(freq, (offsets.SemiMonthBegin, offsets.SemiMonthEnd)):
        return per(24)
    if isinstance(freq, (offsets.QuarterBegin, offsets.QuarterEnd, offsets.BQuarterBegin,
                         offsets.BQuarterEnd, offsets.FY5253Quarter)):
        return per(4)
    return 1


def _continues(index: Any) -> bool:
    """Whether forecasts can carry labels that continue this index."""
    pd = _pandas()
    if index is None or len(index) == 0:
        return False
    if isinstance(index, (pd.RangeIndex, pd.PeriodIndex)):
        return True
    if isinstance(index, pd.DatetimeIndex):
        return index.freq is not None
    if pd.api.types.is_integer_dtype(index.dtype) and len(index) >= 2:
        step = np.diff(index.to_numpy())
        return bool(step[0] > 0 and np.all(step == step[0]))
    return False


def _future_index(index: Any, n: int, first: int, count: int) -> Any:
    """Labels of periods first, ..., first + count - 1 (positions from 0),
    continuing the series' index past its end; positions when it cannot be."""
    pd = _pandas()
    if pd is None:
        return list(range(first, first + count))
    if not _continues(index):
        return pd.RangeIndex(first, first + count)
    if first + count <= n:
        return index[first:first + count]
    if isinstance(index, pd.RangeIndex):
        return pd.RangeIndex(index.start + first * index.step,
                             index.start + (first + count) * index.step, index.step)
    if isinstance(index, pd.PeriodIndex):
        return pd.period_range(start=index[0] + first, periods=count, freq=index.freq, name=index.name)
    if isinstance(index, pd.DatetimeIndex):
        beyond = _dates_after(index[-1], index.freq, first + count - n, index.name)
        if first > n:
            beyond = beyond[first - n:]
        return beyond if first >= n else index[first:].append(beyond)
    values = index.to_numpy()
    step = values[1] - values[0]
    return pd.Index(values[0] + step * np.arange(first, first + count, dtype=values.dtype), name=index.name)


# Future dates by (last date, frequency, count, name), for the few series ends
# in use; emptied when it grows past a handful of entries.
_DATES: dict[tuple[Any, ...], Any] = {}


def _dates_after(last: Any, freq: Any, count: int, name: Any) -> Any:
    """The `count` dates after `last` at frequency `freq` (business days skip
    weekends, month starts stay month starts), with that frequency.

    pandas makes them one offset step at a time, which costs more than the
    forecast itself; they are kept, since an index is immutable and may be
    shared by the frames of repeated forecasts. (A slice of date_range keeps
    its frequency, where an index rebuilt with one would be checked against a
    second date_range.)
    """
    key = (last, freq, count, name)
    dates = _DATES.get(key)
    if dates is None:
        if len(_DATES) >= 64:
            _DATES.clear()
        dates = _DATES[key] = _pandas().date_range(start=last, periods=count + 1, freq=freq, name=name)[1:]
    return dates


def _label(index: Any, i: int) -> str:
    if index is None:
        return str(i)
    value = index[i]
    if hasattr(value, "strftime") and getattr(value, "time", None) is not None:
        t = value.time()
        if (t.hour, t.minute, t.second, t.microsecond) == (0, 0, 0, 0) and getattr(value, "nanosecond", 0) == 0:
            return value.strftime("%Y-%m-%d")
    return str(value)


# ---- the model ------------------------------------------------------------------


_MAXITER_0 = ("maxiter=0: nothing was fitted; no optimizer iteration ran and the parameters are the start values, "
              "not estimates (SARIMAX.filter(params) evaluates given parameters)")


class SARIMAX:
    """A seasonal ARIMA model with regressors and trend, for one series.

    y: a NumPy array, a list, or a pandas Series (whose index the results
    keep); integer and float32 values and non-contiguous views are converted.
    order (p, d, q) and seasonal_order (P, D, Q, s); trend None, "n", "c",
    "t" or "ct"; exog: regressors, one row per observation (a DataFrame's
    column names name their coefficients); the flags as the functions take
    them.  diffuse: how the d + s*D differencing states start, "exact" (the
    default: exactly diffuse, the likelihood of the differences, as R's
    ``arima``; estimates that do not depend on the units or the level of y)
    or "approximate" (mean 0 and variance 1e6 in the data's units, the
    functions' and statsmodels' default).  missing: "skip" (the default)
    takes NaN in y (None in a list, pandas' NA) as a missing observation,
    which the filter predicts through without an update or a likelihood
    term, as statsmodels and R's ``arima`` do; "raise" refuses it.
    Regressors must be finite.  Nothing is computed until ``fit`` (or
    ``filter``).
    """

    def __init__(self, y: Any, order: Sequence[int] = (1, 0, 0),
                 seasonal_order: Sequence[int] = (0, 0, 0, 0), trend: str | None = None,
                 exog: Any = None, *, enforce_stationarity: bool = True,
                 enforce_invertibility: bool = True, concentrate_scale: bool = False,
                 simple_differencing: bool = False, diffuse: str = "exact",
                 missing: str = "skip") -> None:
        self.endog, index, self.endog_name = _endog(y)
        self.order: tuple[int, int, int] = _order(order, 3, "order")  # type: ignore[assignment]
        self.seasonal_order: tuple[int, int, int, int] = _order(  # type: ignore[assignment]
            seasonal_order, 4, "seasonal_order")
        if trend is not None and not isinstance(trend, str):
            raise TypeError("trend must be a str or None, got {}".format(type(trend).__name__))
        self.trend = trend
        self.exog, self.exog_names = _exog(exog)
        _check_aligned(index, exog)
        self.flags: dict[str, Any] = {
            "enforce_stationarity": enforce_stationarity,
            "enforce_invertibility": enforce_invertibility,
            "concentrate_scale": concentrate_scale,
            "simple_differencing": simple_differencing,
        }
        for key, value in self.flags.items():
            if not isinstance(value, (bool, np.bool_)):
                raise TypeError("{} must be a bool, got {}".format(key, type(value).__name__))
            self.flags[key] = bool(value)
        self.flags["diffuse"] = _diffuse_arg(diffuse)
        self.flags["missing"] = _missing_arg(missing)
        self.param_names = param_names(self.order, self.seasonal_order, trend, self.exog_names,
                                       concentrate_scale)
        self.index = _checked_index(index, self.endog.size)

    @property
    def nobs(self) -> int:
        return int(self.endog.size)

    def _spec(self) -> dict[str, Any]:
        """The keyword arguments every function of the model takes."""
        return dict(self.flags, trend=self.trend)

    def _params_array(self, params: Any, what: str = "params") -> _Vector:
        """A parameter vector in the model's order: an array or list as it is,
        a mapping or Series by name (every name of the model, nothing else)."""
        if isinstance(params, Mapping) or (_is_pandas(params) and hasattr(params, "index")):
            keys = [str(k) for k in params.keys()]
            missing = [n for n in self.param_names if n not in keys]
            extra = [k for k in keys if k not in self.param_names]
            if missing or extra:
                raise ValueError("{} by name: missing {}, unknown {}".format(what, missing, extra))
            values = _numbers(list(params.values if _is_pandas(params) else params.values()), what)
            by_name = dict(zip(keys, np.asarray(values, dtype=np.float64).tolist()))
            return np.array([by_name[n] for n in self.param_names], dtype=np.float64)
        arr = _numbers(params, what)
        if arr.ndim != 1:
            raise TypeError("{} must be one-dimensional, got {} dimensions".format(what, arr.ndim))
        return np.ascontiguousarray(arr, dtype=np.float64)

    def fit(self, method: str | None = None, start_params: Any = None,
            maxiter: int | None = None, cov_type: str = "hessian") -> SARIMAXResults:
        """Estimates the parameters by exact maximum likelihood (``sarimax_fit``).

        method and maxiter as ``sarimax_fit`` takes them (None: its defaults);
        start_params an array in parameter order or a mapping by name;
        cov_type the method of ``sarimax_inference`` behind the standard
        errors, p-values and intervals of the results.
        """
        maxiter = _maxiter(maxiter, 0)
        start = None if start_params is None else self._params_array(start_params, "start_params")

        def run() -> Any:
            return _ext.sarimax_fit(self.endog, self.order, self.seasonal_order, start_params=start,
                                    exog=self.exog, method=method, maxiter=maxiter, **self._spec())

        if maxiter != 0:
            return SARIMAXResults(self, run(), cov_type=cov_type)
        # No iteration ran: sarimax_fit says that the "estimates" are the
        # start values (which converged=False alone does not) in the
        # functions' words; the model layer says it once, in its own words,
        # at the caller's line.  A start that needed no iteration (the
        # pure-autoregression estimate at a stationary point) is not warned.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fit = run()
        fit["warnings"] = [_MAXITER_0 if w.startswith("maxiter=0:") else w for w in fit["warnings"]]
        for text in fit["warnings"]:
            warnings.warn(text, stacklevel=2)
        return SARIMAXResults(self, fit, cov_type=cov_type)

    def filter(self, params: Any, cov_type: str = "hessian") -> SARIMAXResults:
        """Results at given parameters, without estimation: the likelihood is
        evaluated there (``sarimax_loglike``) and no optimizer runs."""
        values = self._params_array(params)
        llf = _ext.sarimax_loglike(self.endog, self.order, self.seasonal_order, values, exog=self.exog,
                                   **self._spec())
        n = _observations(self.endog, self.order, self.seasonal_order, self.flags)
        k = values.size + (1 if self.flags["concentrate_scale"] else 0)
        fit = {"params": values.tolist(), "loglike": llf,
               "scale": float("nan") if self.flags["concentrate_scale"] else float(values[-1]),
               "aic": -2.0 * llf + 2.0 * k, "bic": -2.0 * llf + k * math.log(n) if n > 0 else math.nan,
               "n_obs": n, "n_params": k, "n_iter": 0, "converged": True, "method": "filter",
               "warnings": []}
        return SARIMAXResults(self, fit, cov_type=cov_type)

    def loglike(self, params: Any) -> float:
        """The exact log-likelihood at params (``sarimax_loglike``)."""
        return float(_ext.sarimax_loglike(self.endog, self.order, self.seasonal_order,
                                          self._params_array(params), exog=self.exog, **self._spec()))

    def describe(self) -> str:
        """"SARIMAX(p, d, q)x(P, D, Q, s)", the seasonal part only when there is one."""
        text = "SARIMAX({}, {}, {})".format(*self.order)
        if any(self.seasonal_order[:3]):
            text += "x({}, {}, {}, {})".format(*self.seasonal_order)
        return text

    def __repr__(self) -> str:
        trend = "" if self.trend in (None, "n") else ", trend={!r}".format(self.trend)
        exog = "" if not self.exog_names else ", exog={}".format(self.exog_names)
        return "<velmora.SARIMAX {}{}{} on {} observations>".format(self.describe(), trend, exog, self.nobs)


def auto_arima(y: Any, season_length: Optional[int] = None, exog: Any = None, *, cov_type: str = "hessian",
               diffuse: str = "exact", missing: str = "skip", **options: Any) -> SARIMAXResults:
    """Chooses the orders, differences and constant (``sarimax_auto_fit``, the
    stepwise search of R's ``forecast::auto.arima``) and returns the fit of the
    chosen model.  season_length None (the default) takes it from the
    frequency of y's index, as R takes it from the series' frequency: 12 for
    monthly dates or periods, 4 quarterly, 52 weekly, 7 daily, 5 for business
    days, 24 hourly (a sub-daily step: the steps in a day), 1 yearly and 1
    without a frequency (a plain array or a numbered index).  options are
    ``sarimax_auto_fit``'s (d, D, max_p, ..., information_criterion,
    stepwise, refine, method, maxiter, progress); diffuse the start of the
    differencing states of every candidate and of the model returned
    ("exact" by default, as ``SARIMAX``); missing as ``SARIMAX`` takes it
    ("skip" by default: the unit-root tests then use the observed values
    and the seasonal-strength test the series with its gaps interpolated);
    ``results.auto`` holds the search's own items (information criterion,
    its value, the number of models and every candidate)."""
    start = _diffuse_arg(diffuse)
    nan_means = _missing_arg(missing)
    if _maxiter(options.get("maxiter"), 0) == 0:
        raise ValueError("auto_arima: maxiter=0 would leave every candidate model at its start values, "
                         "so the search would rank models that were never fitted; give maxiter >= 1, "
                         "or None for the default")
    values, index, name = _endog(y)
    matrix, names = _exog(exog)
    _check_aligned(index, exog)
    checked = _checked_index(index, values.size)
    if season_length is None:
        season_length = _season_of(checked)
    fit = _ext.sarimax_auto_fit(values, season_length=season_length, exog=matrix, diffuse=start,
                                missing=nan_means, **options)
    model = SARIMAX.__new__(SARIMAX)
    model.endog, model.endog_name = values, name
    model.order, model.seasonal_order, model.trend = fit["order"], fit["seasonal_order"], fit["trend"]
    model.exog, model.exog_names = matrix, names
    model.flags = dict(_FLAGS, diffuse=start, missing=nan_means)
    model.param_names = param_names(model.order, model.seasonal_order, model.trend, names)
    model.index = checked
    auto = {k: fit[k] for k in ("information_criterion", "ic", "n_models", "candidates")}
    return SARIMAXResults(model, fit, cov_type=cov_type, auto=auto)


# ---- results -------------------------------------------------------------------


def _missing_arg(value: Any) -> Literal["raise", "skip"]:
    """What NaN in y means, as the functions take it: a missing observation
    ("skip": the model layer's and the panels' default, as in statsmodels and
    R's arima), or an error ("raise": the functions' default)."""
    if not isinstance(value, str):
        raise TypeError("missing must be a str, got {}".format(type(value).__name__))
    if value == "raise":
        return "raise"
    if value == "skip":
        return "skip"
    raise ValueError("missing must be 'raise' or 'skip', got {!r}".format(value))


def _observations(endog: _Vector, order: Sequence[int], seasonal_order: Sequence[int],
                  flags: Mapping[str, Any]) -> int:
    """The observations a fit counts (its n_obs, behind the BIC): the observed
    values of y, or under simple differencing its observed differences."""
    x = np.asarray(endog, dtype=np.float64)
    if flags["simple_differencing"]:
        for _ in range(order[1]):
            x = x[1:] - x[:-1]
        s = seasonal_order[3]
        for _ in range(seasonal_order[1] if s > 0 else 0):
            x = x[s:] - x[:-s]
    return int(x.size - np.count_nonzero(np.isnan(x))) if flags.get("missing") == "skip" else int(x.size)


def _diffuse_arg(value: Any) -> Literal["approximate", "exact"]:
    """The start of the differencing states, as the functions take it."""
    if not isinstance(value, str):
        raise TypeError("diffuse must be a str, got {}".format(type(value).__name__))
    if value == "approximate":
        return "approximate"
    if value == "exact":
        return "exact"
    raise ValueError("diffuse must be 'approximate' or 'exact', got {!r}".format(value))


def _levels(level: float | Iterable[float] | None) -> list[float]:
    """Interval levels in percent, the one reading of ``level`` in the
    package (results and panels alike).

    Levels are percentages, as in statsmodels' and statsforecast's
    level=[80, 95]; as in R's forecast(), levels that are all fractions
    below 1 are read as fractions (0.95 is 95 %).  A list that mixes the two
    (level=[0.8, 95]) is refused rather than read as a 0.8 % interval, and
    so is a level of exactly 1 among percentages.  Checked before any work.
    """
    if level is None:
        return []
    if isinstance(level, (str, bytes)) or not (_is_real(level) or isinstance(level, Iterable)):
        raise TypeError("level must be a number or a list of numbers (percent), got {}".format(
            type(level).__name__))
    given: Any = level
    items = [given] if _is_real(given) else list(given)
    for v in items:
        if not _is_real(v):
            raise TypeError("level must hold numbers (percent), got {!r} ({})".format(v, type(v).__name__))
    values = [float(v) for v in items]
    for v in values:
        if not 0.0 < v < 100.0:
            raise ValueError("level must be in (0, 100) percent, as in level=[80, 95]; got {:g}".format(v))
    if all(v < 1.0 for v in values):
        values = [100.0 * v for v in values]
    elif any(v <= 1.0 for v in values):
        shown = [int(v) if v.is_integer() else v for v in values]
        if len(values) == 1:
            raise ValueError("level=1 is ambiguous (a fraction of 1 or 1 %); give levels in percent, "
                             "as in level=[80, 95]")
        raise ValueError("level={} mixes fractions and percentages ({:g} would be a {:g} % interval); "
                         "give every level in percent, as in level=[80, 95]".format(
                             shown, min(values), min(values)))
    if len(set(values)) != len(values):
        raise ValueError("level repeats a level: {}".format([_level_name(v) for v in values]))
    return values


def _is_real(x: Any) -> bool:
    """A real number that is not a bool (True is no interval level or probability)."""
    return isinstance(x, (numbers.Real, np.integer, np.floating)) and not isinstance(x, (bool, np.bool_))


def _alpha_arg(alpha: Any) -> float:
    """alpha as a float in (0, 1), refused with a plain message before any call."""
    if not _is_real(alpha):
        raise TypeError("alpha must be a number in (0, 1), got {!r} ({})".format(alpha, type(alpha).__name__))
    value = float(alpha)
    if not 0.0 < value < 1.0:
        raise ValueError("alpha must be in (0, 1), got {:g}".format(value))
    return value


def _level_name(level: float) -> str:
    return "{:g}".format(level)


def _alpha(level: float) -> float:
    # (100 - level)/100 is exact for the usual levels (95 gives 0.05, where
    # 1 - 95/100 gives 0.05 + 4e-17), so that the intervals are those of
    # sarimax_forecast(alpha=0.05) to the last bit.
    return (100.0 - level) / 100.0


def _format_num(x: float) -> str:
    """Four decimals in the usual range; four significant digits in exponent
    form outside it, so that a variance of 1e-3 is not shown as 0.0010."""
    if not math.isfinite(x):
        return str(x)
    if x == 0.0 or 1e-2 <= abs(x) < 1e6:
        return "{:.4f}".format(x)
    return "{:.3e}".format(x)


class Summary:
    """The text table of ``SARIMAXResults.summary()``; ``str()`` gives it."""

    def __init__(self, text: str) -> None:
        self.text = text

    def as_text(self) -> str:
        return self.text

    def __str__(self) -> str:
        return self.text

    def __repr__(self) -> str:
        return self.text


class SARIMAXResults:
    """A fitted SARIMAX model: the fit of ``SARIMAX.fit`` or ``auto_arima``.

    Every figure comes from the library's functions at the fitted
    parameters, computed on first use and kept: standard errors, z and
    p-values, intervals and covariance from ``sarimax_inference`` (with
    ``cov_type``), forecasts from ``sarimax_forecast``, residuals and tests
    from ``sarimax_residuals`` and ``sarimax_diagnostics``.
    """

    def __init__(self, model: SARIMAX, fit: Mapping[str, Any], cov_type: str = "hessian",
                 auto: Mapping[str, Any] | None = None) -> None:
        self.model = model
        self.fit_result = dict(fit)
        self.cov_type = cov_type
        self.auto = None if auto is None else dict(auto)
        self._param_values = np.ascontiguousarray(fit["params"], dtype=np.float64)
        self._cache: dict[Any, Any] = {}

    # -- what the fit returned
    @property
    def llf(self) -> float:
        return float(self.fit_result["loglike"])

    def _criteria(self) -> dict[str, float]:
        """AIC, AICc and BIC as statsmodels' results define them, with k the
        estimated parameters (the variance included) and m = nobs_effective;
        computed by the function ``sarimax_auto_fit`` ranks candidates with."""
        if "criteria" not in self._cache:
            self._cache["criteria"] = _information_criteria(
                self.llf, int(self.fit_result["n_params"]), self.nobs_effective)
        return dict(self._cache["criteria"])

    @property
    def aic(self) -> float:
        """-2 llf + 2k, k the estimated parameters (the variance included):
        statsmodels' and the fit dictionary's ``aic``."""
        return float(self._criteria()["aic"])

    @property
    def bic(self) -> float:
        """-2 llf + k ln(m), k the estimated parameters (the variance
        included) and m = ``nobs_effective``, the observations left after
        differencing: statsmodels' definition, and the BIC ``auto_arima``
        ranks models by.  The fit dictionary's ``bic`` (``fit_result["bic"]``)
        keeps its documented n_obs in place of m."""
        return float(self._criteria()["bic"])

    @property
    def aicc(self) -> float:
        """AIC + 2k(k+1)/(m - k - 1), k the estimated parameters (the variance
        included), m = ``nobs_effective``: statsmodels' definition, and the
        criterion R's auto.arima and ``sarimax_auto_fit`` rank models by (inf
        where m - k - 1 <= 0)."""
        return float(self._criteria()["aicc"])

    @property
    def nobs(self) -> int:
        """The observations of the fit (``fit_result["n_obs"]``): all of y,
        less d + s*D under simple_differencing."""
        return int(self.fit_result["n_obs"])

    @property
    def nobs_effective(self) -> int:
        """The observations that carry likelihood, as statsmodels counts them:
        ``nobs`` less the d + s*D spent on the differencing states (under
        either diffuse start; simple_differencing has removed them already)."""
        m = self.nobs
        if not self.model.flags["simple_differencing"]:
            m -= self.model.order[1] + self.model.seasonal_order[1] * self.model.seasonal_order[3]
        return max(m, 0)

    @property
    def scale(self) -> float:
        return float(self.fit_result["scale"])

    @property
    def converged(self) -> bool:
        return bool(self.fit_result["converged"])

    @property
    def method(self) -> str:
        return str(self.fit_result["method"])

    @property
    def n_iter(self) -> int:
        return int(self.fit_result["n_iter"])

    @property
    def warnings(self) -> list[str]:
        return list(self.fit_result["warnings"])

    @property
    def param_names(self) -> list[str]:
        return list(self.model.param_names)

    @property
    def params(self) -> Any:
        """The estimates by name: a pandas Series, or a dict without pandas."""
        return self._by_name(self._param_values)

    def _by_name(self, values: Any) -> Any:
        names = self.model.param_names
        pd = _pandas()
        if pd is None:
            return dict(zip(names, (float(v) for v in values)))
        return pd.Series(np.asarray(values, dtype=np.float64), index=pd.Index(names), dtype=np.float64)

    # -- inference
    def inference(self, cov_type: str | None = None, alpha: float = 0.05) -> dict[str, Any]:
        """The dictionary of ``sarimax_inference`` at the fitted parameters."""
        method = self.cov_type if cov_type is None else cov_type
        alpha = _alpha_arg(alpha)
        key = ("inference", method, alpha)
        if key not in self._cache:
            m = self.model
            self._cache[key] = _ext.sarimax_inference(
                m.endog, m.order, m.seasonal_order, self._param_values, method=method, alpha=alpha,
                exog=m.exog, **m._spec())
        return dict(self._cache[key])

    @property
    def bse(self) -> Any:
        return self._by_name(self.inference()["std_err"])

    @property
    def zvalues(self) -> Any:
        return self._by_name(self.inference()["z_stat"])

    @property
    def pvalues(self) -> Any:
        return self._by_name(self.inference()["p_value"])

    def conf_int(self, alpha: float = 0.05, cov_type: str | None = None) -> Any:
        """The 1 - alpha intervals of the parameters: a DataFrame with columns
        "lower" and "upper" indexed by name, or {name: (lower, upper)}."""
        inf = self.inference(cov_type, alpha)
        pd = _pandas()
        if pd is None:
            return {n: (float(lo), float(hi))
                    for n, lo, hi in zip(self.model.param_names, inf["ci_lower"], inf["ci_upper"])}
        return pd.DataFrame({"lower": inf["ci_lower"], "upper": inf["ci_upper"]},
                            index=pd.Index(self.model.param_names), dtype=np.float64)

    def cov_params(self, cov_type: str | None = None) -> Any:
        """The covariance matrix of the estimates (a DataFrame by name, or an array)."""
        inf = self.inference(cov_type)
        k = int(inf["n_params"])
        cov = np.asarray(inf["cov_params"], dtype=np.float64).reshape(k, k)
        pd = _pandas()
        if pd is None:
            return cov
        names = pd.Index(self.model.param_names)
        return pd.DataFrame(cov, index=names, columns=names)

    # -- residuals and tests
    def _residuals(self) -> dict[str, list[float]]:
        if "residuals" not in self._cache:
            m = self.model
            self._cache["residuals"] = _ext.sarimax_residuals(
                m.endog, m.order, m.seasonal_order, self._param_values, exog=m.exog, **m._spec())
        return self._cache["residuals"]  # type: ignore[no-any-return]

    def _along_sample(self, values: Sequence[float]) -> Any:
        """values of the last len(values) periods, indexed like the series."""
        arr = np.asarray(values, dtype=np.float64)
        pd = _pandas()
        if pd is None:
            return arr
        n = self.model.nobs
        index = self.model.index if self.model.index is not None else pd.RangeIndex(n)
        return pd.Series(arr, index=index[n - arr.size:], name=self.model.endog_name)

    @property
    def resid(self) -> Any:
        """One-step-ahead forecast errors, indexed like the series."""
        return self._along_sample(self._residuals()["residuals"])

    @property
    def standardized_resid(self) -> Any:
        return self._along_sample(self._residuals()["standardized_residuals"])

    def diagnostics(self) -> dict[str, Any]:
        """Ljung–Box, Jarque–Bera and the variance-ratio test of the
        residuals (the dictionary of ``sarimax_diagnostics``)."""
        if "diagnostics" not in self._cache:
            m = self.model
            self._cache["diagnostics"] = _ext.sarimax_diagnostics(
                m.endog, m.order, m.seasonal_order, self._param_values, exog=m.exog, **m._spec())
        return dict(self._cache["diagnostics"])

    # -- forecasts
    def _future_exog(self, exog: Any, steps: int) -> _Matrix | None:
        """The regressors' future values as a matrix of `steps` rows, checked
        here so that the messages name this method's argument, exog."""
        regressors = self.model.exog_names
        if exog is None:
            if regressors:
                raise ValueError("exog is required: the model has regressors {}, so forecasts need their "
                                 "future values, one row per step".format(regressors))
            return None
        if not regressors:
            raise ValueError("exog given, but the model has no regressors")
        if _is_pandas(exog) and hasattr(exog, "columns") and self.model.exog_names:
            names = [str(c) for c in exog.columns]
            if names != self.model.exog_names:
                if sorted(names) != sorted(self.model.exog_names):
                    raise ValueError("exog columns {} are not the model's regressors {}".format(
                        names, self.model.exog_names))
                exog = exog[[exog.columns[names.index(n)] for n in self.model.exog_names]]
        matrix, _ = _exog(exog)
        assert matrix is not None  # exog is not None here
        if matrix.shape[1] != len(regressors):
            raise ValueError("exog has {} column{}, but the model has {} regressor{} {}".format(
                matrix.shape[1], "s" if matrix.shape[1] != 1 else "", len(regressors),
                "s" if len(regressors) != 1 else "", regressors))
        if _is_real(steps) and matrix.shape[0] != steps:
            raise ValueError("exog has {} row{} for {} step{}: give one row per forecast step".format(
                matrix.shape[0], "s" if matrix.shape[0] != 1 else "", steps, "s" if steps != 1 else ""))
        bad = ~np.isfinite(matrix)
        if bad.any():
            r, c = (int(i[0]) for i in np.nonzero(bad))
            raise ValueError("exog has a missing or infinite value ({}) in row {}, column {!r}".format(
                matrix[r, c], r, regressors[c]))
        return matrix

    def forecast(self, steps: int = 10, exog: Any = None,
                 level: float | Iterable[float] | None = (80, 95)) -> Any:
        """Forecasts for the next `steps` periods (``sarimax_forecast``).

        exog: the regressors' future values, steps rows (a DataFrame is
        matched to the model's regressors by column name).  level: interval
        levels in percent.  Returns a DataFrame indexed by the periods that
        continue the series' index (dates by its frequency, periods, a
        RangeIndex or positions) with the columns "mean", "variance" and
        "lower_<level>", "upper_<level>" for each level; a ``Table`` without
        pandas.
        """
        m = self.model
        levels = _levels(level)
        future = self._future_exog(exog, steps)
        columns: dict[str, Any] = {}
        for i, lev in enumerate(levels or [95.0]):
            fc = _ext.sarimax_forecast(m.endog, m.order, m.seasonal_order, self._param_values,
                                       steps=steps, alpha=_alpha(lev), exog=m.exog, future_exog=future,
                                       **m._spec())
            if i == 0:
                columns["mean"] = np.asarray(fc["mean"], dtype=np.float64)
                columns["variance"] = np.asarray(fc["variance"], dtype=np.float64)
            if levels:
                columns["lower_" + _level_name(lev)] = np.asarray(fc["ci_lower"], dtype=np.float64)
                columns["upper_" + _level_name(lev)] = np.asarray(fc["ci_upper"], dtype=np.float64)
        index = _future_index(m.index, m.nobs, m.nobs, steps)
        return self._table(columns, index)

    def _table(self, columns: dict[str, Any], index: Any) -> Any:
        pd = _pandas()
        if pd is None:
            return Table(columns, index)
        if all(np.asarray(c).dtype == np.float64 for c in columns.values()):
            # One float block under a column index made once per set of
            # names: pandas 3 builds an index of text through Arrow, which
            # cost more than the forecast itself.
            names = tuple(columns)
            if names not in _COLUMN_INDEXES:
                _COLUMN_INDEXES[names] = pd.Index(names, dtype=object)
            return pd.DataFrame(np.column_stack(list(columns.values())), index=index,
                                columns=_COLUMN_INDEXES[names], copy=False)
        return pd.DataFrame(columns, index=index)

    def rolling_forecast(self, start: int, step: int = 1, horizon: int = 1,
                         level: float | Iterable[float] | None = 95) -> Any:
        """Rolling-origin forecasts through the sample at the fitted
        parameters (``sarimax_rolling_forecast``): at origins start,
        start + step, ... (positions; the forecast from origin o uses
        observations before o), `horizon` steps each.

        One row per origin and horizon: "origin" (position), "horizon"
        (1, ...), "target" (the label of the forecast period), "actual" (the
        observation, NaN beyond the sample), "mean", "variance" and the
        interval bounds by level.  A DataFrame, or a ``Table`` without pandas.
        """
        m = self.model
        levels = _levels(level)
        rows: dict[str, Any] = {}
        for i, lev in enumerate(levels or [95.0]):
            r = _ext.sarimax_rolling_forecast(m.endog, m.order, m.seasonal_order, self._param_values,
                                              start=start, step=step, horizon=horizon, alpha=_alpha(lev),
                                              exog=m.exog, **m._spec())
            if i == 0:
                origins = np.repeat(np.asarray(r["origins"], dtype=np.int64), horizon)
                h = np.tile(np.arange(1, horizon + 1, dtype=np.int64), len(r["origins"]))
                rows["origin"], rows["horizon"] = origins, h
                pos = origins + h - 1
                labels = _future_index(m.index, m.nobs, 0, int(pos.max()) + 1 if pos.size else 0)
                rows["target"] = np.asarray(labels)[pos] if pos.size else np.asarray(labels)
                rows["actual"] = np.where(pos < m.nobs, m.endog[np.minimum(pos, m.nobs - 1)], np.nan)
                rows["mean"] = np.ravel(np.asarray(r["mean"], dtype=np.float64))
                rows["variance"] = np.ravel(np.asarray(r["variance"], dtype=np.float64))
            if levels:
                rows["lower_" + _level_name(lev)] = np.ravel(np.asarray(r["ci_lower"], dtype=np.float64))
                rows["upper_" + _level_name(lev)] = np.ravel(np.asarray(r["ci_upper"], dtype=np.float64))
        return self._table(rows, range(len(rows["origin"])))

    # -- presentation
    def summary(self, alpha: float = 0.05, cov_type: str | None = None) -> Summary:
        """A text table: the model, sample, likelihood and criteria; the
        estimates with standard errors, z, p and the 1 - alpha interval; the
        residual tests (Ljung–Box, Jarque–Bera, variance ratio); warnings.
        AIC, AICc and BIC are the results object's (statsmodels' definitions,
        with the observations left after differencing)."""
        m = self.model
        alpha = _alpha_arg(alpha)
        inf = self.inference(cov_type, alpha)
        diag = self.diagnostics()
        lo_name, hi_name = "[{:g}".format(alpha / 2), "{:g}]".format(1 - alpha / 2)
        name_w = max([14] + [len(s) + 2 for s in m.param_names])
        head = "".ljust(name_w) + "".join(s.rjust(11) for s in
                                          ("coef", "std err", "z", "P>|z|", lo_name, hi_name))
        rows = []
        for i, name in enumerate(m.param_names):
            cells = [_format_num(self._param_values[i]), _format_num(inf["std_err"][i]),
                     "{:.3f}".format(inf["z_stat"][i]), "{:.3f}".format(inf["p_value"][i]),
                     _format_num(inf["ci_lower"][i]), _format_num(inf["ci_upper"][i])]
            rows.append(name.ljust(name_w) + "".join(c.rjust(11) for c in cells))
        width = max(78, len(head))
        half = width // 2
        n = m.nobs
        if m.index is not None and n > 0:
            sample = (_label(m.index, 0), "- " + _label(m.index, n - 1))
        else:
            sample = ("0", "- {}".format(n))
        trend = {None: "none", "n": "none", "c": "constant", "t": "linear (drift)",
                 "ct": "constant and drift"}.get(m.trend, str(m.trend))
        k_diff = m.order[1] + m.seasonal_order[1] * m.seasonal_order[3]
        if k_diff == 0 or m.flags["simple_differencing"]:
            start = "none"
        else:
            start = {"exact": "exact diffuse", "approximate": "approx. (var 1e6)"}[m.flags["diffuse"]]
        left = [("Dep. Variable:", m.endog_name), ("Model:", m.describe()), ("Trend:", trend),
                ("Regressors:", ", ".join(m.exog_names) if m.exog_names else "none"),
                ("Sample:", sample[0]), ("", sample[1]), ("Method:", self.method),
                ("Covariance Type:", inf["method"]), ("Diffuse Start:", start)]
        right = [("No. Observations:", str(self.nobs)), ("Log Likelihood", "{:.3f}".format(self.llf)),
                 ("AIC", "{:.3f}".format(self.aic)), ("AICc", "{:.3f}".format(self.aicc)),
                 ("BIC", "{:.3f}".format(self.bic)), ("Scale", _format_num(self.scale)),
                 ("Converged:", str(self.converged)), ("Iterations:", str(self.n_iter)),
                 ("Diffuse Obs.:", str(k_diff if start != "none" else 0))]
        lines = ["SARIMAX Results".center(width).rstrip(), "=" * width]
        for (lk, lv), (rk, rv) in zip(left, right):
            a = (lk + " " + lv.rjust(half - 3 - len(lk))) if lk else lv.rjust(half - 2)
            lines.append(a.ljust(half) + rk + " " + rv.rjust(half - 1 - len(rk)))
        lines += ["=" * width, head, "-" * width] + rows
        lines.append("=" * width)
        tests = [("Ljung-Box (Q), df {}:".format(diag["ljung_box_df"]), diag["ljung_box_stat"],
                  "Jarque-Bera (JB):", diag["jarque_bera_stat"]),
                 ("Prob(Q):", diag["ljung_box_pvalue"], "Prob(JB):", diag["jarque_bera_pvalue"]),
                 ("Heteroskedasticity (H):", diag["het_stat"], "", None),
                 ("Prob(H) (two-sided):", diag["het_pvalue"], "", None)]
        for lk, lv, rk, rv in tests:
            a = lk + "{:.3f}".format(lv).rjust(half - 2 - len(lk))
            b = rk + "{:.3f}".format(rv).rjust(half - len(rk)) if rv is not None else ""
            lines.append((a.ljust(half) + b).rstrip())
        lines.append("=" * width)
        notes = list(self.warnings)
        if self.auto is not None:
            notes.append("Model chosen by automatic selection: {} {:.3f}, the best of {} candidate models."
                         .format(str(self.auto["information_criterion"]).upper().replace("AICC", "AICc"),
                                 self.auto["ic"], self.auto["n_models"]))
        if inf["status"] != "ok":
            notes.append("Inference {}: {}".format(inf["status"], inf["message"]))
        if notes:
            lines.append("Warnings:")
            lines += ["[{}] {}".format(i + 1, text) for i, text in enumerate(notes)]
        return Summary("\n".join(lines))

    def plot_forecast(self, steps: int = 24, level: float | Iterable[float] | None = (80, 95),
                      exog: Any = None, ax: Any = None, history: int | None = None) -> Any:
        """Draws the series (its last `history` periods, all by default) and
        the forecast with its intervals on a matplotlib Axes, which it
        returns.  Needs matplotlib (``pip install velmora[plot]``)."""
        try:
            import matplotlib.pyplot as plt
        except ImportError:
            raise ImportError("plot_forecast needs matplotlib: pip install velmora[plot]") from None
        fc = self.forecast(steps, exog=exog, level=level)
        m = self.model
        past = _future_index(m.index, m.nobs, 0, m.nobs)
        future = fc.index
        pd = _pandas()
        if pd is not None and isinstance(past, pd.PeriodIndex):
            past, future = past.to_timestamp(), future.to_timestamp()
        first = 0 if history is None else max(0, m.nobs - history)
        if ax is None:
            _, ax = plt.subplots()
        ax.plot(np.asarray(past)[first:], m.endog[first:], color="black", lw=1.2, label=m.endog_name)
        levels = sorted(_levels(level), reverse=True)
        for i, lev in enumerate(levels):
            name = _level_name(lev)
            ax.fill_between(np.asarray(future), np.asarray(fc["lower_" + name]),
                            np.asarray(fc["upper_" + name]), color="tab:blue",
                            alpha=0.15 + 0.2 * i / max(1, len(levels) - 1), lw=0,
                            label="{}% interval".format(name))
        ax.plot(np.asarray(future), np.asarray(fc["mean"]), color="tab:blue", lw=1.5, label="forecast")
        ax.set_title(m.describe())
        ax.legend(loc="upper left")
        return ax

    # -- saving
    def save(self, path: _Path) -> None:
        """Writes the model (orders, trend, flags, data, regressors, index),
        the fit and the library version as JSON; ``velmora.load`` reads it
        back to results whose forecasts are the same bit for bit (floats are
        written in the shortest form that reads back to the same double).

        The file is standard JSON: a non-finite number (the scale of results
        from ``filter`` with the scale concentrated out) is written as
        the text "nan", "inf" or "-inf", which ``load`` reads back as that
        number.  The text is written to a temporary file beside `path` and
        renamed over it, so that a save that fails midway leaves any
        earlier file as it was and no truncated one."""
        m = self.model
        doc = {
            "format": _FORMAT,
            "format_version": _FORMAT_VERSION,
            "library_version": _ext.version(),
            "model": {
                "order": list(m.order),
                "seasonal_order": list(m.seasonal_order),
                "trend": m.trend,
                "flags": dict(m.flags),
                "endog_name": m.endog_name,
                "endog": m.endog.tolist(),
                "exog_names": list(m.exog_names),
                "exog": None if m.exog is None else m.exog.tolist(),
                "index": _index_to_json(m.index),
            },
            "param_names": list(m.param_names),
            "fit": self.fit_result,
            "cov_type": self.cov_type,
            "auto": self.auto,
        }
        _write_replacing(path, json.dumps(_json_safe(doc), allow_nan=False))

    def __repr__(self) -> str:
        return "<velmora.SARIMAXResults {} llf={:.4f} aic={:.4f}>".format(
            self.model.describe(), self.llf, self.aic)


_NON_FINITE = {"nan": math.nan, "inf": math.inf, "-inf": -math.inf}


def _json_safe(obj: Any) -> Any:
    """obj with every non-finite float as the text "nan", "inf" or "-inf"
    (JSON has no such numbers; Python's bare NaN is not JSON)."""
    if isinstance(obj, float):
        if math.isfinite(obj):
            return obj
        return "nan" if math.isnan(obj) else ("inf" if obj > 0 else "-inf")
    if isinstance(obj, Mapping):
        return {k: _json_safe(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [_json_safe(v) for v in obj]
    return obj


def _json_restored(obj: Any) -> Any:
    """The inverse of _json_safe over the free-form parts of a saved file
    (the fit's and the search's own items)."""
    if isinstance(obj, str):
        return _NON_FINITE.get(obj, obj)
    if isinstance(obj, Mapping):
        return {k: _json_restored(v) for k, v in obj.items()}
    if isinstance(obj, list):
        return [_json_restored(v) for v in obj]
    return obj


def _write_replacing(path: _Path, text: str) -> None:
    """Writes text to a new file in path's directory, then renames it over
    path (an atomic replacement on POSIX and Windows alike).  The temporary
    file is created by os.open with mode 0o666, so it gets the permissions
    a plain open() would under the process' umask."""
    target = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(target))
    data = text.encode("utf-8")
    for _ in range(100):
        tmp = os.path.join(folder, ".{}.{}.{}.tmp".format(os.path.basename(target), os.getpid(),
                                                          os.urandom(4).hex()))
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o666)
            break
        except FileExistsError:
            continue
    else:  # pragma: no cover - 100 random names all taken
        raise FileExistsError("no free temporary name beside {}".format(target))
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _index_to_json(index: Any) -> dict[str, Any] | None:
    if index is None:
        return None
    pd = _pandas()
    name = index.name if isinstance(index.name, (str, int, float, type(None))) else str(index.name)
    if isinstance(index, pd.RangeIndex):
        return {"kind": "range", "start": int(index.start), "stop": int(index.stop),
                "step": int(index.step), "name": name}
    if isinstance(index, pd.DatetimeIndex):
        utc = index.tz_convert("UTC").tz_localize(None) if index.tz is not None else index
        return {"kind": "datetime", "values": [int(v) for v in utc.asi8], "unit": str(np.datetime_data(
            utc.dtype)[0]), "tz": None if index.tz is None else str(index.tz),
            "freq": None if index.freq is None else index.freqstr, "name": name}
    if isinstance(index, pd.PeriodIndex):
        return {"kind": "period", "values": [str(p) for p in index], "freq": index.freqstr, "name": name}
    values = index.tolist()
    try:
        json.dumps(values, allow_nan=False)
    except (TypeError, ValueError):
        values = [str(v) for v in values]
    return {"kind": "values", "values": values, "name": name}


def _index_from_json(doc: Mapping[str, Any] | None) -> Any:
    if doc is None:
        return None
    pd = _pandas()
    if pd is None:
        raise ImportError("these results were saved with a pandas index; reading them needs pandas")
    kind = doc["kind"]
    if kind == "range":
        return pd.RangeIndex(doc["start"], doc["stop"], doc["step"], name=doc["name"])
    if kind == "datetime":
        values = np.asarray(doc["values"], dtype=np.int64).view("datetime64[{}]".format(doc["unit"]))
        index = pd.DatetimeIndex(values, name=doc["name"])
        if doc["tz"] is not None:
            index = index.tz_localize("UTC").tz_convert(doc["tz"])
        return pd.DatetimeIndex(index, freq=doc["freq"]) if doc["freq"] else index
    if kind == "period":
        return pd.PeriodIndex(doc["values"], freq=doc["freq"], name=doc["name"])
    return pd.Index(doc["values"], name=doc["name"])


class _BadFile(Exception):
    """A fault in a saved file; load turns it into one ValueError naming the file."""


_FLAG_CHOICES = {
    # Flags with a choice of values: the first value is what a file without
    # the flag was fitted with.
    "diffuse": ("approximate", "exact"),
    "missing": ("raise", "skip"),
}
_TRENDS = (None, "n", "c", "t", "ct")


def _item(doc: Mapping[str, Any], key: str, where: str) -> Any:
    if key not in doc:
        raise _BadFile("{}{} is missing".format(where, key))
    return doc[key]


def _object(value: Any, where: str) -> Mapping[str, Any]:
    if not isinstance(value, dict):
        raise _BadFile("{} must be an object, got {}".format(where, _json_type(value)))
    return value


def _json_type(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return "the text {!r}".format(value)
    return {dict: "an object", list: "a list", int: "an integer", float: "a number"}.get(type(value), "a value")


def _text(value: Any, where: str) -> str:
    if not isinstance(value, str):
        raise _BadFile("{} must be a text, got {}".format(where, _json_type(value)))
    return value


def _integer(value: Any, where: str, least: int = 0) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise _BadFile("{} must be an integer, got {}".format(where, _json_type(value)))
    if value < least:
        raise _BadFile("{} must be >= {}, got {}".format(where, least, value))
    return value


def _number(value: Any, where: str) -> float:
    """A JSON number, or one of the texts save writes for non-finite numbers
    (files of earlier versions may hold Python's bare NaN, which json reads)."""
    if isinstance(value, str) and value in _NON_FINITE:
        return _NON_FINITE[value]
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise _BadFile("{} must be a number, got {}".format(where, _json_type(value)))
    return float(value)


def _list(value: Any, where: str, length: int | None = None) -> list[Any]:
    if not isinstance(value, list):
        raise _BadFile("{} must be a list, got {}".format(where, _json_type(value)))
    if length is not None and len(value) != length:
        raise _BadFile("{} has {} items, expected {}".format(where, len(value), length))
    return value


def _numbers_of(value: Any, where: str, length: int | None = None) -> list[float]:
    return [_number(v, "{}[{}]".format(where, i)) for i, v in enumerate(_list(value, where, length))]


def _saved_order(value: Any, where: str, length: int) -> tuple[int, ...]:
    return tuple(_integer(v, "{}[{}]".format(where, i)) for i, v in enumerate(_list(value, where, length)))


def _saved_flags(value: Any) -> dict[str, Any]:
    flags = _object(value, "model.flags")
    for key, v in flags.items():
        where = "model.flags.{}".format(key)
        if key in _FLAG_CHOICES:
            if v not in _FLAG_CHOICES[key]:
                raise _BadFile("{} must be one of {}, got {}".format(
                    where, " or ".join(repr(c) for c in _FLAG_CHOICES[key]), _json_type(v)))
            if key not in _FLAGS and v != _FLAG_CHOICES[key][0]:
                raise _BadFile("{} is {!r}, which this velmora ({}) does not provide".format(
                    where, v, _ext.version()))
        elif key in _FLAGS:
            if not isinstance(v, bool):
                raise _BadFile("{} must be true or false, got {}".format(where, _json_type(v)))
        else:
            raise _BadFile("{} is not a flag of this velmora ({})".format(where, _ext.version()))
    out = {}
    for key in _FLAGS:
        if key in flags:
            out[key] = flags[key]
        elif key in _FLAG_CHOICES:
            out[key] = _FLAG_CHOICES[key][0]
        else:
            raise _BadFile("model.flags.{} is missing".format(key))
    return out


def _saved_index(value: Any, n: int) -> Any:
    """The index of a saved model, checked against the n observations."""
    if value is None:
        return None
    doc = _object(value, "model.index")
    kind = _item(doc, "kind", "model.index.")
    name = _item(doc, "name", "model.index.")
    if name is not None and (isinstance(name, (bool, dict, list))):
        raise _BadFile("model.index.name must be a text, a number or null, got {}".format(_json_type(name)))
    if kind == "range":
        start, stop, step = (_integer(_item(doc, k, "model.index."), "model.index." + k, least=-2**63)
                             for k in ("start", "stop", "step"))
        if step == 0 or len(range(start, stop, step)) != n:
            raise _BadFile("model.index (range {}, {}, {}) does not have the {} labels of the series".format(
                start, stop, step, n))
    elif kind == "datetime":
        values = _list(_item(doc, "values", "model.index."), "model.index.values", n)
        for i, v in enumerate(values):
            _integer(v, "model.index.values[{}]".format(i), least=-2**63)
        if _item(doc, "unit", "model.index.") not in ("s", "ms", "us", "ns"):
            raise _BadFile("model.index.unit must be 's', 'ms', 'us' or 'ns', got {}".format(
                _json_type(doc["unit"])))
        for key in ("tz", "freq"):
            if _item(doc, key, "model.index.") is not None:
                _text(doc[key], "model.index." + key)
    elif kind == "period":
        for i, v in enumerate(_list(_item(doc, "values", "model.index."), "model.index.values", n)):
            _text(v, "model.index.values[{}]".format(i))
        _text(_item(doc, "freq", "model.index."), "model.index.freq")
    elif kind == "values":
        _list(_item(doc, "values", "model.index."), "model.index.values", n)
    else:
        raise _BadFile("model.index.kind must be 'range', 'datetime', 'period' or 'values', got {}".format(
            _json_type(kind)))
    try:
        index = _index_from_json(doc)
        _check_time_order(index)
    except (TypeError, ValueError, OverflowError, KeyError) as e:
        raise _BadFile("model.index cannot be rebuilt: {}".format(e)) from None
    return index


def _saved_results(doc: Any, path: _Path) -> SARIMAXResults:
    """Results from a parsed file, every part checked; _BadFile on a fault."""
    version = _item(doc, "format_version", "")
    if isinstance(version, bool) or not isinstance(version, int) or version < 1:
        raise _BadFile("format_version must be a positive integer, got {}; this velmora ({}) reads "
                       "format_version {}".format(_json_type(version), _ext.version(), _FORMAT_VERSION))
    saved_by = _text(_item(doc, "library_version", ""), "library_version")
    if version > _FORMAT_VERSION:
        raise _BadFile("it was written by a newer velmora ({}) in format_version {}, which this one ({}) "
                       "cannot read".format(saved_by, version, _ext.version()))
    spec = _object(_item(doc, "model", ""), "model")
    order = _saved_order(_item(spec, "order", "model."), "model.order", 3)
    seasonal = _saved_order(_item(spec, "seasonal_order", "model."), "model.seasonal_order", 4)
    trend = _item(spec, "trend", "model.")
    if trend not in _TRENDS or not isinstance(trend, (str, type(None))):
        raise _BadFile("model.trend must be null, 'n', 'c', 't' or 'ct', got {}".format(_json_type(trend)))
    flags = _saved_flags(_item(spec, "flags", "model."))
    endog_name = _text(_item(spec, "endog_name", "model."), "model.endog_name")
    endog = _numbers_of(_item(spec, "endog", "model."), "model.endog")
    n = len(endog)
    if n == 0:
        raise _BadFile("model.endog is empty")
    exog_names = [_text(v, "model.exog_names[{}]".format(i))
                  for i, v in enumerate(_list(_item(spec, "exog_names", "model."), "model.exog_names"))]
    exog_rows = _item(spec, "exog", "model.")
    if (exog_rows is None) != (not exog_names):
        raise _BadFile("model.exog must be null exactly when model.exog_names is empty")
    exog = None
    if exog_rows is not None:
        rows = _list(exog_rows, "model.exog", n)
        exog = np.array([_numbers_of(r, "model.exog[{}]".format(i), len(exog_names)) for i, r in enumerate(rows)],
                        dtype=np.float64).reshape(n, len(exog_names))
    index = _saved_index(_item(spec, "index", "model."), n)
    names = [_text(v, "param_names[{}]".format(i))
             for i, v in enumerate(_list(_item(doc, "param_names", ""), "param_names"))]
    expected = param_names(order, seasonal, trend, exog_names, bool(flags["concentrate_scale"]))
    if names != expected:
        raise _BadFile("param_names {} are not those of the saved model {}".format(names, expected))
    fit = _object(_item(doc, "fit", ""), "fit")
    params = _numbers_of(_item(fit, "params", "fit."), "fit.params", len(names))
    for i, v in enumerate(params):
        if not math.isfinite(v):
            raise _BadFile("fit.params[{}] ({}) must be finite, got {}".format(i, names[i], v))
    for key in ("loglike", "scale", "aic", "bic"):
        _number(_item(fit, key, "fit."), "fit." + key)
    for key in ("n_params", "n_iter"):
        _integer(_item(fit, key, "fit."), "fit." + key)
    differenced = order[1] + seasonal[1] * seasonal[3] if flags["simple_differencing"] else 0
    n_obs = _integer(_item(fit, "n_obs", "fit."), "fit.n_obs")
    observed = _observations(np.asarray(endog, dtype=np.float64), order, seasonal, flags)
    if n_obs != observed:
        raise _BadFile("fit.n_obs is {}, but the saved series gives {} ({} values{}{})".format(
            n_obs, observed, n, ", less {} by simple differencing".format(differenced)
            if differenced else "", ", less the missing ones" if observed != n - differenced else ""))
    if not isinstance(_item(fit, "converged", "fit."), bool):
        raise _BadFile("fit.converged must be true or false, got {}".format(_json_type(fit["converged"])))
    _text(_item(fit, "method", "fit."), "fit.method")
    for i, v in enumerate(_list(_item(fit, "warnings", "fit."), "fit.warnings")):
        _text(v, "fit.warnings[{}]".format(i))
    for key, value, length in (("order", order, 3), ("seasonal_order", seasonal, 4)):
        if key in fit and _saved_order(fit[key], "fit." + key, length) != value:
            raise _BadFile("fit.{} {} is not model.{} {}".format(key, fit[key], key, list(value)))
    if "trend" in fit and fit["trend"] != trend:
        raise _BadFile("fit.trend {!r} is not model.trend {!r}".format(fit["trend"], trend))
    cov_type = _text(_item(doc, "cov_type", ""), "cov_type")
    auto = _item(doc, "auto", "")
    if auto is not None:
        _object(auto, "auto")

    model = SARIMAX.__new__(SARIMAX)
    model.endog = np.ascontiguousarray(endog, dtype=np.float64)
    model.endog_name = endog_name
    model.order = order  # type: ignore[assignment]
    model.seasonal_order = seasonal  # type: ignore[assignment]
    model.trend = trend
    model.flags = flags
    model.exog_names = exog_names
    model.exog = exog
    model.index = index
    model.param_names = names
    # One evaluation of the likelihood: whatever this velmora refuses in the
    # saved model (orders past its limits, values it cannot filter) is
    # refused now, not at the first forecast.
    try:
        _ext.sarimax_loglike(model.endog, model.order, model.seasonal_order, np.asarray(params, dtype=np.float64),
                             exog=exog, **model._spec())
    except (TypeError, ValueError, OverflowError) as e:
        raise _BadFile("this velmora ({}) refuses the saved model: {}".format(_ext.version(), e)) from None
    if saved_by != _ext.version():
        warnings.warn("{} was saved by velmora {} and is read by velmora {}: the model and its estimates are "
                      "loaded as saved; a refit with this version may differ".format(
                          os.fspath(path), saved_by, _ext.version()), stacklevel=3)
    fit = dict(_json_restored(fit), params=params)
    return SARIMAXResults(model, fit, cov_type=cov_type, auto=None if auto is None else _json_restored(auto))


def load(path: _Path) -> SARIMAXResults:
    """Reads results written by ``SARIMAXResults.save``.

    The whole file is checked before anything is built: a file that is not
    saved velmora results, or whose parts do not fit together (types, the
    lengths of the series, regressors and index, the orders against the
    parameters, the format version), raises one ValueError that names the
    file and the first fault.  A file saved by another velmora version
    loads with a warning.
    """
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except ValueError as e:  # not JSON, or not UTF-8
        raise ValueError("{} is not a file of saved velmora results: {}".format(os.fspath(path), e)) from None
    if not isinstance(doc, dict) or doc.get("format") != _FORMAT:
        raise ValueError("{} is not a file of saved velmora results".format(os.fspath(path)))
    try:
        return _saved_results(doc, path)
    except _BadFile as e:
        raise ValueError("{} is not a valid file of saved velmora results: {}".format(os.fspath(path), e)) from None
