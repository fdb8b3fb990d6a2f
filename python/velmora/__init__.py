"""Python module definition."""

# The compiled functions live in the private extension velmora._velmora; the
# package re-exports the very same objects so that `velmora.sarimax_fit` and
# friends stay where they always were, and pure-Python helpers (velmora.panel)
# can live beside them without the extension knowing about them.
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

__all__ = [
    "InternalFault",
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
