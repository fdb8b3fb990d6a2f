"""velmora: seasonal ARIMA models with regressors (SARIMAX), estimated,
evaluated and forecast by exact Kalman-filter maximum likelihood in a native
C++ core.

``velmora.SARIMAX(y, order, seasonal_order).fit()`` and
``velmora.auto_arima(y, season_length=12)`` return a results object with
named parameters, standard errors, ``summary()``, ``forecast()``,
diagnostics and ``save()``/``velmora.load()``; the ``sarimax_*`` functions
underneath take and return plain arrays and dictionaries, and their batch
forms fit thousands of series in parallel.  ``velmora.panel`` fits and
forecasts long pandas or Dask tables of many series.
"""

# The compiled functions live in the private extension velmora._velmora; the
# package re-exports the very same objects so that `velmora.sarimax_fit` and
# friends stay where they always were, and pure-Python helpers (velmora.model,
# velmora.panel) can live beside them without the extension knowing about them.
from velmora._velmora import (
    InternalFault,
    sarimax_auto_fit,
    sarimax_batch_auto_fit,
    sarimax_batch_fit,
    sarimax_batch_forecast,
    sarimax_batch_loglike,
    sarimax_diagnostics,
    sarimax_fit,
    sarimax_forecast,
    sarimax_grid_search,
    sarimax_inference,
    sarimax_loglike,
    sarimax_residuals,
    sarimax_rolling_forecast,
    version,
)
from velmora.model import SARIMAX, SARIMAXResults, Summary, Table, auto_arima, load

__version__ = version()

__all__ = [
    "InternalFault",
    "SARIMAX",
    "SARIMAXResults",
    "Summary",
    "Table",
    "auto_arima",
    "load",
    "sarimax_auto_fit",
    "sarimax_batch_auto_fit",
    "sarimax_batch_fit",
    "sarimax_batch_forecast",
    "sarimax_batch_loglike",
    "sarimax_diagnostics",
    "sarimax_fit",
    "sarimax_forecast",
    "sarimax_grid_search",
    "sarimax_inference",
    "sarimax_loglike",
    "sarimax_residuals",
    "sarimax_rolling_forecast",
    "version",
]
