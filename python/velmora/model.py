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

import json
import math
import os
import warnings
from typing import Any, Iterable, Mapping, Sequence, Union

import numpy as np
import numpy.typing as npt

import velmora as _ext  # the compiled functions, re-exported by the package

_Vector = npt.NDArray[np.float64]
_Matrix = npt.NDArray[np.float64]
_Path = Union[str, "os.PathLike[str]"]

# The model flags, with the functions' defaults; every call the results make
# passes the model's values of all four.
_FLAGS = {
    "enforce_stationarity": True,
    "enforce_invertibility": True,
    "concentrate_scale": False,
    "simple_differencing": False,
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


def _numbers(values: Any, what: str) -> npt.NDArray[Any]:
    """values as an array of numbers, refusing text, dates and complex values.

    A list may hold None (read as NaN, which the library then refuses with
    its own message); strings are refused, never parsed.
    """
    arr = np.asarray(values)
    if arr.dtype.kind == "O":
        try:
            arr = arr.astype(np.float64)
        except (TypeError, ValueError):
            raise TypeError("{} must hold numbers".format(what)) from None
    elif arr.dtype.kind not in "biuf":
        raise TypeError("{} must hold numbers, got dtype {}".format(what, arr.dtype))
    return arr


def _pandas_values(obj: Any, what: str) -> npt.NDArray[np.float64]:
    """The float64 values of a pandas Series or DataFrame; missing values as NaN."""
    if all(dt == np.float64 for dt in (obj.dtypes if hasattr(obj, "columns") else [obj.dtype])):
        return np.asarray(obj.to_numpy(), dtype=np.float64)  # no missing-value mask to fill
    try:
        return np.asarray(obj.to_numpy(dtype=np.float64, na_value=np.nan), dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError("{} must hold numbers".format(what)) from None


def _endog(y: Any) -> tuple[_Vector, Any, str]:
    """(contiguous float64 values, pandas index or None, name) of a series."""
    if _is_pandas(y) and hasattr(y, "columns"):
        if len(y.columns) != 1:
            raise TypeError("y must be one series, got a DataFrame of {} columns".format(len(y.columns)))
        y = y.iloc[:, 0]
    if _is_pandas(y) and hasattr(y, "index"):
        name = "y" if y.name is None else str(y.name)
        return np.ascontiguousarray(_pandas_values(y, "y")), y.index, name
    arr = _numbers(y, "y")
    if arr.ndim == 2 and arr.shape[1] == 1:
        arr = arr[:, 0]
    if arr.ndim != 1:
        raise TypeError("y must be one-dimensional, got {} dimensions".format(arr.ndim))
    return np.ascontiguousarray(arr, dtype=np.float64), None, "y"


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


def _order(value: Any, length: int, what: str) -> tuple[int, ...]:
    try:
        out = tuple(int(v) for v in value)
    except TypeError:
        raise TypeError("{} must be a tuple of {} integers".format(what, length)) from None
    if len(out) != length:
        raise TypeError("{} must be a tuple of {} integers, got {}".format(what, length, len(out)))
    return out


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


class SARIMAX:
    """A seasonal ARIMA model with regressors and trend, for one series.

    y: a NumPy array, a list, or a pandas Series (whose index the results
    keep); integer and float32 values and non-contiguous views are converted.
    order (p, d, q) and seasonal_order (P, D, Q, s); trend None, "n", "c",
    "t" or "ct"; exog: regressors, one row per observation (a DataFrame's
    column names name their coefficients); the flags as the functions take
    them.  Nothing is computed until ``fit`` (or ``filter``).
    """

    def __init__(self, y: Any, order: Sequence[int] = (1, 0, 0),
                 seasonal_order: Sequence[int] = (0, 0, 0, 0), trend: str | None = None,
                 exog: Any = None, *, enforce_stationarity: bool = True,
                 enforce_invertibility: bool = True, concentrate_scale: bool = False,
                 simple_differencing: bool = False) -> None:
        self.endog, index, self.endog_name = _endog(y)
        self.order: tuple[int, int, int] = _order(order, 3, "order")  # type: ignore[assignment]
        self.seasonal_order: tuple[int, int, int, int] = _order(  # type: ignore[assignment]
            seasonal_order, 4, "seasonal_order")
        if trend is not None and not isinstance(trend, str):
            raise TypeError("trend must be a str or None, got {}".format(type(trend).__name__))
        self.trend = trend
        self.exog, self.exog_names = _exog(exog)
        self.flags: dict[str, bool] = {
            "enforce_stationarity": enforce_stationarity,
            "enforce_invertibility": enforce_invertibility,
            "concentrate_scale": concentrate_scale,
            "simple_differencing": simple_differencing,
        }
        for key, value in self.flags.items():
            if not isinstance(value, (bool, np.bool_)):
                raise TypeError("{} must be a bool, got {}".format(key, type(value).__name__))
            self.flags[key] = bool(value)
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
            by_name = dict(zip(keys, (float(v) for v in params.values)
                               if _is_pandas(params) else (float(v) for v in params.values())))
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
        start = None if start_params is None else self._params_array(start_params, "start_params")
        fit = _ext.sarimax_fit(self.endog, self.order, self.seasonal_order, start_params=start,
                               exog=self.exog, method=method, maxiter=maxiter, **self._spec())
        return SARIMAXResults(self, fit, cov_type=cov_type)

    def filter(self, params: Any, cov_type: str = "hessian") -> SARIMAXResults:
        """Results at given parameters, without estimation: the likelihood is
        evaluated there (``sarimax_loglike``) and no optimizer runs."""
        values = self._params_array(params)
        llf = _ext.sarimax_loglike(self.endog, self.order, self.seasonal_order, values, exog=self.exog,
                                   **self._spec())
        n = self.nobs
        if self.flags["simple_differencing"]:
            n -= self.order[1] + self.seasonal_order[1] * self.seasonal_order[3]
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


def auto_arima(y: Any, season_length: int = 1, exog: Any = None, *, cov_type: str = "hessian",
               **options: Any) -> SARIMAXResults:
    """Chooses the orders, differences and constant (``sarimax_auto_fit``, the
    stepwise search of R's ``forecast::auto.arima``) and returns the fit of the
    chosen model.  options are ``sarimax_auto_fit``'s (d, D, max_p, ...,
    information_criterion, stepwise, method, maxiter); ``results.auto`` holds
    the search's own items (information criterion, its value, the number of
    models and every candidate)."""
    values, index, name = _endog(y)
    matrix, names = _exog(exog)
    fit = _ext.sarimax_auto_fit(values, season_length=season_length, exog=matrix, **options)
    model = SARIMAX.__new__(SARIMAX)
    model.endog, model.endog_name = values, name
    model.order, model.seasonal_order, model.trend = fit["order"], fit["seasonal_order"], fit["trend"]
    model.exog, model.exog_names = matrix, names
    model.flags = dict(_FLAGS)
    model.param_names = param_names(model.order, model.seasonal_order, model.trend, names)
    model.index = _checked_index(index, values.size)
    auto = {k: fit[k] for k in ("information_criterion", "ic", "n_models", "candidates")}
    return SARIMAXResults(model, fit, cov_type=cov_type, auto=auto)


# ---- results -------------------------------------------------------------------


def _levels(level: float | Iterable[float] | None) -> list[float]:
    """Interval levels in percent.  As R's forecast(), levels all in (0, 1)
    are read as fractions (0.95 is 95 %)."""
    if level is None:
        return []
    values = [float(level)] if isinstance(level, (int, float, np.number)) else [float(v) for v in level]
    if values and all(0.0 < v < 1.0 for v in values):
        values = [100.0 * v for v in values]
    for v in values:
        if not 0.0 < v < 100.0:
            raise ValueError("level must be in (0, 100) percent, got {:g}".format(v))
    return values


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

    @property
    def aic(self) -> float:
        return float(self.fit_result["aic"])

    @property
    def bic(self) -> float:
        return float(self.fit_result["bic"])

    @property
    def aicc(self) -> float:
        """AIC + 2k(k+1)/(m - k - 1), k the estimated parameters (the variance
        included), m the observations left after differencing: the criterion
        R's auto.arima and ``sarimax_auto_fit`` rank models by."""
        k = int(self.fit_result["n_params"])
        m = self.nobs
        if not self.model.flags["simple_differencing"]:
            m -= self.model.order[1] + self.model.seasonal_order[1] * self.model.seasonal_order[3]
        if m - k - 1 <= 0:
            return math.inf
        return self.aic + 2.0 * k * (k + 1) / (m - k - 1)

    @property
    def nobs(self) -> int:
        return int(self.fit_result["n_obs"])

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
        key = ("inference", method, float(alpha))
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
        if exog is None:
            return None
        if _is_pandas(exog) and hasattr(exog, "columns") and self.model.exog_names:
            names = [str(c) for c in exog.columns]
            if names != self.model.exog_names:
                if sorted(names) != sorted(self.model.exog_names):
                    raise ValueError("exog columns {} are not the model's regressors {}".format(
                        names, self.model.exog_names))
                exog = exog[[exog.columns[names.index(n)] for n in self.model.exog_names]]
        matrix, _ = _exog(exog)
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
        future = self._future_exog(exog, steps)
        levels = _levels(level)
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
        residual tests (Ljung–Box, Jarque–Bera, variance ratio); warnings."""
        m = self.model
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
        left = [("Dep. Variable:", m.endog_name), ("Model:", m.describe()), ("Trend:", trend),
                ("Regressors:", ", ".join(m.exog_names) if m.exog_names else "none"),
                ("Sample:", sample[0]), ("", sample[1]), ("Method:", self.method),
                ("Covariance Type:", inf["method"])]
        right = [("No. Observations:", str(self.nobs)), ("Log Likelihood", "{:.3f}".format(self.llf)),
                 ("AIC", "{:.3f}".format(self.aic)), ("AICc", "{:.3f}".format(self.aicc)),
                 ("BIC", "{:.3f}".format(self.bic)), ("Scale", _format_num(self.scale)),
                 ("Converged:", str(self.converged)), ("Iterations:", str(self.n_iter))]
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
        written in the shortest form that reads back to the same double)."""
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
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f, allow_nan=True)

    def __repr__(self) -> str:
        return "<velmora.SARIMAXResults {} llf={:.4f} aic={:.4f}>".format(
            self.model.describe(), self.llf, self.aic)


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
        json.dumps(values)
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


def load(path: _Path) -> SARIMAXResults:
    """Reads results written by ``SARIMAXResults.save``."""
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    if not isinstance(doc, dict) or doc.get("format") != _FORMAT:
        raise ValueError("{} is not a file of saved velmora results".format(os.fspath(path)))
    if doc.get("format_version", 0) > _FORMAT_VERSION:
        raise ValueError("{} was written by a newer velmora ({}) in a format this one ({}) cannot read"
                         .format(os.fspath(path), doc.get("library_version"), _ext.version()))
    spec = doc["model"]
    model = SARIMAX.__new__(SARIMAX)
    model.endog = np.ascontiguousarray(spec["endog"], dtype=np.float64)
    model.endog_name = spec["endog_name"]
    model.order = tuple(spec["order"])  # type: ignore[assignment]
    model.seasonal_order = tuple(spec["seasonal_order"])  # type: ignore[assignment]
    model.trend = spec["trend"]
    model.flags = {k: bool(spec["flags"].get(k, v)) for k, v in _FLAGS.items()}
    model.exog_names = list(spec["exog_names"])
    model.exog = None if spec["exog"] is None else np.asarray(spec["exog"], dtype=np.float64).reshape(
        len(spec["exog"]), len(model.exog_names))
    model.index = _index_from_json(spec["index"])
    model.param_names = list(doc["param_names"])
    return SARIMAXResults(model, doc["fit"], cov_type=doc.get("cov_type", "hessian"), auto=doc.get("auto"))

