"""Type stubs of velmora: the compiled functions and their result dictionaries."""

from collections.abc import Callable, Sequence
from typing import Literal, TypedDict, final, type_check_only

import numpy as np
import numpy.typing as npt

# The result dictionaries exist for the type checker only: at run time the
# functions return plain dicts. Import them under `if TYPE_CHECKING:`. They
# are final, so that a test such as `"error" in item` tells a failed item of
# a batch from a successful one.
#
# Every array the functions take is a NumPy array of float64: no other dtype
# is converted, so the stubs say so.
_Vector = npt.NDArray[np.float64]  # 1-dimensional
_Matrix = npt.NDArray[np.float64]  # 2-dimensional, one column per regressor
_Order = tuple[int, int, int]
_SeasonalOrder = tuple[int, int, int, int]
# The progress argument of the batch functions: None or False (silent), True
# (a bar on stderr) or a callable receiving (done, total).
_Progress = bool | Callable[[int, int], object] | None
# How the differencing states start: "approximate" (mean 0, variance 1e6 in
# the data's units, statsmodels' default) or "exact" (exactly diffuse: the
# likelihood of the differences, independent of the data's units and level).
_Diffuse = Literal["approximate", "exact"]
# What a NaN in a series means: "raise" (an error) or "skip" (a missing
# observation, which the filter predicts through without an update).
_Missing = Literal["raise", "skip"]

# The model layer is written in Python with its types inline; its classes and
# functions are those of velmora.model.
from velmora.model import (
    SARIMAX as SARIMAX,
    SARIMAXResults as SARIMAXResults,
    Summary as Summary,
    Table as Table,
    auto_arima as auto_arima,
    load as load,
)

__version__: str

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

class InternalFault(BaseException): ...

# ---- result dictionaries, keys in the order the functions insert them --------

@final
@type_check_only
class LoglikeResult(TypedDict):
    loglike: float

@final
@type_check_only
class ErrorResult(TypedDict):
    error: str

@final
@type_check_only
class FitResult(TypedDict):
    params: list[float]
    loglike: float
    scale: float
    aic: float
    bic: float
    n_obs: int
    n_params: int
    n_iter: int
    converged: bool
    method: str
    warnings: list[str]

@final
@type_check_only
class FitFailure(TypedDict):
    error: str
    converged: Literal[False]

@final
@type_check_only
class GridFitResult(TypedDict):
    params: list[float]
    loglike: float
    scale: float
    aic: float
    bic: float
    n_obs: int
    n_params: int
    n_iter: int
    converged: bool
    method: str
    warnings: list[str]
    order: _Order
    seasonal_order: _SeasonalOrder

@final
@type_check_only
class GridFitFailure(TypedDict):
    order: _Order
    seasonal_order: _SeasonalOrder
    error: str
    converged: Literal[False]

@final
@type_check_only
class AutoFitResult(TypedDict):
    params: list[float]
    loglike: float
    scale: float
    aic: float
    bic: float
    n_obs: int
    n_params: int
    n_iter: int
    converged: bool
    method: str
    warnings: list[str]
    order: _Order
    seasonal_order: _SeasonalOrder
    trend: Literal["n", "c"]
    information_criterion: Literal["aicc", "aic", "bic"]
    ic: float
    n_models: int
    # Every candidate fitted, in search order: (order, seasonal_order, trend, ic).
    candidates: list[tuple[_Order, _SeasonalOrder, Literal["n", "c"], float]]

@final
@type_check_only
class ForecastResult(TypedDict):
    mean: list[float]
    variance: list[float]
    ci_lower: list[float]
    ci_upper: list[float]

@final
@type_check_only
class RollingForecastResult(TypedDict):
    origins: list[int]
    mean: list[list[float]]
    variance: list[list[float]]
    ci_lower: list[list[float]]
    ci_upper: list[list[float]]

@final
@type_check_only
class ResidualsResult(TypedDict):
    residuals: list[float]
    standardized_residuals: list[float]
    prediction_variances: list[float]

@final
@type_check_only
class DiagnosticsResult(TypedDict):
    ljung_box_stat: float
    ljung_box_pvalue: float
    ljung_box_df: int
    jarque_bera_stat: float
    jarque_bera_pvalue: float
    het_stat: float
    het_pvalue: float
    status: Literal["ok", "partial", "failed"]
    message: str | None

@final
@type_check_only
class InferenceResult(TypedDict):
    method: str
    std_err: list[float]
    z_stat: list[float]
    p_value: list[float]
    ci_lower: list[float]
    ci_upper: list[float]
    cov_params: list[float]  # n_params x n_params, row by row
    n_params: int
    status: Literal["ok", "partial", "failed"]
    message: str | None

# ---- functions ----------------------------------------------------------------

def version() -> str: ...
def sarimax_loglike(
    y: _Vector,
    order: _Order,
    seasonal: _SeasonalOrder,
    params: _Vector,
    exog: _Matrix | None = None,
    concentrate_scale: bool = False,
    enforce_stationarity: bool = True,
    enforce_invertibility: bool = True,
    trend: str | None = None,
    simple_differencing: bool = False,
    diffuse: _Diffuse = "approximate",
    missing: _Missing = "raise",
) -> float: ...
def sarimax_batch_loglike(
    series_list: Sequence[_Vector],
    order: _Order,
    seasonal: _SeasonalOrder,
    params: _Vector,
    exog_list: Sequence[_Matrix] | None = None,
    concentrate_scale: bool = False,
    enforce_stationarity: bool = False,
    enforce_invertibility: bool = False,
    trend: str | None = None,
    simple_differencing: bool = False,
    progress: _Progress = None,
    diffuse: _Diffuse = "approximate",
    missing: _Missing = "raise",
) -> list[LoglikeResult | ErrorResult]: ...
def sarimax_forecast(
    y: _Vector,
    order: _Order,
    seasonal: _SeasonalOrder,
    params: _Vector,
    steps: int = 10,
    alpha: float = 0.05,
    exog: _Matrix | None = None,
    future_exog: _Matrix | None = None,
    concentrate_scale: bool = False,
    trend: str | None = None,
    simple_differencing: bool = False,
    enforce_stationarity: bool = True,
    enforce_invertibility: bool = True,
    diffuse: _Diffuse = "approximate",
    missing: _Missing = "raise",
) -> ForecastResult: ...
def sarimax_batch_forecast(
    series_list: Sequence[_Vector],
    order: _Order,
    seasonal: _SeasonalOrder,
    params_list: Sequence[_Vector],
    steps: int = 10,
    alpha: float = 0.05,
    concentrate_scale: bool = False,
    exog_list: Sequence[_Matrix] | None = None,
    exog_forecast_list: Sequence[_Matrix] | None = None,
    trend: str | None = None,
    simple_differencing: bool = False,
    enforce_stationarity: bool = True,
    enforce_invertibility: bool = True,
    progress: _Progress = None,
    diffuse: _Diffuse = "approximate",
    missing: _Missing = "raise",
) -> list[ForecastResult | ErrorResult]: ...
def sarimax_rolling_forecast(
    y: _Vector,
    order: _Order,
    seasonal: _SeasonalOrder,
    params: _Vector,
    start: int,
    step: int = 1,
    horizon: int = 1,
    alpha: float = 0.05,
    exog: _Matrix | None = None,
    concentrate_scale: bool = False,
    trend: str | None = None,
    simple_differencing: bool = False,
    enforce_stationarity: bool = True,
    enforce_invertibility: bool = True,
    diffuse: _Diffuse = "approximate",
    missing: _Missing = "raise",
) -> RollingForecastResult: ...
def sarimax_fit(
    y: _Vector,
    order: _Order,
    seasonal: _SeasonalOrder,
    start_params: _Vector | None = None,
    exog: _Matrix | None = None,
    concentrate_scale: bool = False,
    enforce_stationarity: bool = True,
    enforce_invertibility: bool = True,
    method: str | None = None,
    maxiter: int | None = None,
    trend: str | None = None,
    simple_differencing: bool = False,
    diffuse: _Diffuse = "approximate",
    missing: _Missing = "raise",
) -> FitResult: ...
def sarimax_batch_fit(
    series_list: Sequence[_Vector],
    order: _Order,
    seasonal: _SeasonalOrder,
    enforce_stationarity: bool = True,
    enforce_invertibility: bool = True,
    concentrate_scale: bool = False,
    method: str | None = None,
    maxiter: int | None = None,
    exog_list: Sequence[_Matrix] | None = None,
    trend: str | None = None,
    simple_differencing: bool = False,
    progress: _Progress = None,
    diffuse: _Diffuse = "approximate",
    missing: _Missing = "raise",
) -> list[FitResult | FitFailure]: ...
def sarimax_grid_search(
    y: _Vector,
    order_list: Sequence[_Order],
    seasonal_list: Sequence[_SeasonalOrder],
    enforce_stationarity: bool = True,
    enforce_invertibility: bool = True,
    concentrate_scale: bool = False,
    method: str | None = None,
    maxiter: int | None = None,
    exog: _Matrix | None = None,
    trend: str | None = None,
    simple_differencing: bool = False,
    progress: _Progress = None,
    diffuse: _Diffuse = "approximate",
    missing: _Missing = "raise",
) -> list[GridFitResult | GridFitFailure]: ...
def sarimax_residuals(
    y: _Vector,
    order: _Order,
    seasonal: _SeasonalOrder,
    params: _Vector,
    exog: _Matrix | None = None,
    concentrate_scale: bool = False,
    trend: str | None = None,
    simple_differencing: bool = False,
    enforce_stationarity: bool = True,
    enforce_invertibility: bool = True,
    diffuse: _Diffuse = "approximate",
    missing: _Missing = "raise",
) -> ResidualsResult: ...
def sarimax_diagnostics(
    y: _Vector,
    order: _Order,
    seasonal: _SeasonalOrder,
    params: _Vector,
    exog: _Matrix | None = None,
    concentrate_scale: bool = False,
    trend: str | None = None,
    simple_differencing: bool = False,
    enforce_stationarity: bool = True,
    enforce_invertibility: bool = True,
    diffuse: _Diffuse = "approximate",
    missing: _Missing = "raise",
) -> DiagnosticsResult: ...
# method: "hessian" (the negated Hessian, formed in the fit's own
# coordinates), "opg" (outer product of per-observation scores) or "oim"
# (Harvey's observed information from the derivatives of the prediction
# errors and their variances: one pass, positive semi-definite).
def sarimax_inference(
    y: _Vector,
    order: _Order,
    seasonal: _SeasonalOrder,
    params: _Vector,
    method: str = "hessian",
    alpha: float = 0.05,
    exog: _Matrix | None = None,
    concentrate_scale: bool = False,
    enforce_stationarity: bool = True,
    enforce_invertibility: bool = True,
    trend: str | None = None,
    simple_differencing: bool = False,
    diffuse: _Diffuse = "approximate",
    missing: _Missing = "raise",
) -> InferenceResult: ...
def sarimax_auto_fit(
    y: _Vector,
    season_length: int = 1,
    exog: _Matrix | None = None,
    d: int | None = None,
    D: int | None = None,
    max_p: int = 5,
    max_d: int = 2,
    max_q: int = 5,
    max_P: int = 2,
    max_D: int = 1,
    max_Q: int = 2,
    max_order: int = 5,
    stepwise: bool = True,
    information_criterion: str = "aicc",
    allow_constant: bool = True,
    method: str | None = None,
    maxiter: int | None = None,
    diffuse: _Diffuse = "exact",
    refine: bool = True,
    progress: _Progress = None,
    missing: _Missing = "raise",
) -> AutoFitResult: ...
def sarimax_batch_auto_fit(
    series_list: Sequence[_Vector],
    season_length: int = 1,
    exog_list: Sequence[_Matrix] | None = None,
    d: int | None = None,
    D: int | None = None,
    max_p: int = 5,
    max_d: int = 2,
    max_q: int = 5,
    max_P: int = 2,
    max_D: int = 1,
    max_Q: int = 2,
    max_order: int = 5,
    stepwise: bool = True,
    information_criterion: str = "aicc",
    allow_constant: bool = True,
    method: str | None = None,
    maxiter: int | None = None,
    progress: _Progress = None,
    diffuse: _Diffuse = "exact",
    refine: bool = True,
    missing: _Missing = "raise",
) -> list[AutoFitResult | FitFailure]: ...
