"""Argument kinds, owned copies and the data checks made before a model is
built: series, exogenous matrices in any layout, order tuples, flags, the
trend and the model limits, and the setup of the batch lists."""

from __future__ import annotations

from collections import namedtuple

import numpy as np
import pytest

import velmora

AR1 = dict(order=(1, 0, 0), seasonal=(0, 0, 0, 0))
AR1_PARAMS = np.array([0.5, 1.0])
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def loglike(y, params=AR1_PARAMS, **kwargs):
    kw = dict(AR1)
    kw.update(kwargs)
    return velmora.sarimax_loglike(y, kw.pop("order"), kw.pop("seasonal"), params, **kw)


def misaligned(values: np.ndarray) -> np.ndarray:
    """A float64 view starting one byte into a buffer."""
    raw = np.zeros(values.size * 8 + 1, dtype=np.uint8)
    view = raw[1:].view(np.float64)
    view[:] = values
    assert not view.flags.aligned
    return view


# ---- series and parameter vectors -------------------------------------------


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda y: list(y), "argument 'y': expected a 1-dimensional numpy.ndarray of float64, got list"),
        (lambda y: tuple(y), "argument 'y': expected a 1-dimensional numpy.ndarray of float64, got tuple"),
        (lambda y: y.astype(np.int64), "argument 'y': expected an array of dtype float64, got dtype int64"),
        (lambda y: y.astype(np.float32), "argument 'y': expected an array of dtype float64, got dtype float32"),
        (lambda y: y.astype(">f8"), "argument 'y': expected an array of dtype float64, got dtype >f8"),
        (lambda y: y.reshape(-1, 1), "argument 'y': expected a 1-dimensional array, got 2 dimensions"),
        (lambda y: np.float64(y[0]), "argument 'y': expected a 1-dimensional numpy.ndarray of float64, got numpy.float64"),
        (lambda y: np.array(y[0]), "argument 'y': expected a 1-dimensional array, got 0 dimensions"),
    ],
)
def test_series_kind_errors(air, make, message):
    with pytest.raises(TypeError) as info:
        loglike(make(air))
    assert str(info.value) == message


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda p: list(p), "argument 'params': expected a 1-dimensional numpy.ndarray of float64, got list"),
        (lambda p: p.astype(np.int64), "argument 'params': expected an array of dtype float64, got dtype int64"),
    ],
)
def test_params_kind_errors(air, make, message):
    with pytest.raises(TypeError) as info:
        loglike(air, params=make(np.array([0.5, 1.0])))
    assert str(info.value) == message


@pytest.mark.parametrize(
    "y_of, params_of",
    [
        (lambda y: np.repeat(y, 2)[::2], None),  # every second element
        (lambda y: y[::-1], None),  # reversed view
        (misaligned, None),
        (None, lambda p: np.repeat(p, 2)[::2]),
        (None, misaligned),
    ],
)
def test_non_contiguous_or_misaligned_vectors(air, y_of, params_of):
    y = y_of(air) if y_of else air
    params = params_of(AR1_PARAMS) if params_of else AR1_PARAMS
    with pytest.raises(TypeError) as info:
        loglike(y, params=params)
    assert str(info.value) == NOT_CONTIGUOUS


def test_contiguous_copies_agree(air):
    base = loglike(air)
    fortran_1d = np.asfortranarray(air)
    assert loglike(fortran_1d) == base
    assert loglike(np.ascontiguousarray(np.repeat(air, 2)[::2])) == base
    readonly = air.copy()
    readonly.flags.writeable = False
    assert loglike(readonly) == base


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("where", [0, 1, -1])
def test_series_finiteness(bad, where):
    y = np.array([1.0, 0.5, -0.3, 0.8])
    y[where] = bad
    with pytest.raises(ValueError) as info:
        loglike(y)
    assert str(info.value) == "input time series contains NaN or Inf values"


def test_series_finiteness_comes_before_the_model_checks():
    with pytest.raises(ValueError, match="^input time series contains NaN or Inf values$"):
        velmora.sarimax_loglike(np.array([1.0, np.nan]), (21, 0, 0), (0, 0, 0, 0), AR1_PARAMS, trend="x")


# ---- exogenous matrices ------------------------------------------------------


@pytest.fixture(scope="module")
def exog_case(air):
    """Two deterministic regressors for log AirPassengers and a regression
    on them with AR(1) errors."""
    n = air.size
    t = np.arange(n, dtype=np.float64)
    X = np.column_stack([t / n, np.sin(2 * np.pi * t / 12)])
    params = np.array([0.9, 0.05, 0.8, 0.01])
    return X, params


def layouts(X):
    n, k = X.shape
    wide = np.zeros((n, 2 * k))
    wide[:, ::2] = X
    tall = np.zeros((2 * n, k))
    tall[::2] = X
    return {
        "fortran": np.asfortranarray(X),
        "transposed": np.ascontiguousarray(X.T).T,
        "column-strided": wide[:, ::2],
        "row-strided": tall[::2],
        "reversed-rows": np.ascontiguousarray(X[::-1])[::-1],
        "misaligned": misaligned(X.ravel()).reshape(n, k),
    }


@pytest.mark.parametrize("layout", ["fortran", "transposed", "column-strided", "row-strided", "reversed-rows", "misaligned"])
def test_exog_layouts_agree_with_contiguous(air, exog_case, layout):
    X, params = exog_case
    base = loglike(air, params=params, exog=np.ascontiguousarray(X))
    assert np.isfinite(base)
    assert loglike(air, params=params, exog=layouts(X)[layout]) == base


def test_exog_agrees_with_statsmodels(air, exog_case):
    sm = pytest.importorskip("statsmodels.tsa.statespace.sarimax")
    X, params = exog_case
    model = sm.SARIMAX(air, exog=X, order=(1, 0, 0))
    assert loglike(air, params=params, exog=X) == pytest.approx(model.loglike(params), rel=1e-8)


def test_strided_column_is_a_valid_exog_but_not_a_valid_series(air):
    base = np.repeat(air, 2)
    column = base[::2]
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        loglike(column)
    as_matrix = np.lib.stride_tricks.as_strided(base, shape=(air.size, 1), strides=(16, 8))
    params = np.array([0.1, 0.5, 1.0])
    assert loglike(air, params=params, exog=as_matrix) == loglike(air, params=params, exog=air[:, None].copy())


def test_exog_with_no_columns_is_no_exog(air):
    assert loglike(air, exog=np.empty((air.size, 0))) == loglike(air)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda X: X.tolist(), "argument 'exog': expected a 2-dimensional numpy.ndarray of float64, got list"),
        (lambda X: X[:, 0].copy(), "argument 'exog': expected a 2-dimensional array, got 1 dimensions"),
        (lambda X: X[None], "argument 'exog': expected a 2-dimensional array, got 3 dimensions"),
        (lambda X: X.astype(np.float32), "argument 'exog': expected an array of dtype float64, got dtype float32"),
    ],
)
def test_exog_kind_errors(air, exog_case, make, message):
    X, params = exog_case
    with pytest.raises(TypeError) as info:
        loglike(air, params=params, exog=make(X))
    assert str(info.value) == message


def _exog_with(n, k, bad=()):
    X = np.ones((n, k))
    for row, col, value in bad:
        X[row, col] = value
    return X


@pytest.mark.parametrize(
    "rows_extra, bad, message",
    [
        # Columns are scanned first to last, rows within a column.
        (0, [(5, 1, np.nan), (7, 0, np.inf)], "exog contains NaN or Inf at column 0, row 7"),
        (0, [(0, 1, -np.inf)], "exog contains NaN or Inf at column 1, row 0"),
        (0, [(143, 0, np.nan), (0, 1, np.nan)], "exog contains NaN or Inf at column 0, row 143"),
        (1, [], "exog has 145 rows but endog has 144 observations; they must match"),
        (-1, [], "exog has 143 rows but endog has 144 observations; they must match"),
        # The shape is checked before any value is read.
        (1, [(144, 1, np.nan)], "exog has 145 rows but endog has 144 observations; they must match"),
    ],
)
def test_exog_checks(air, rows_extra, bad, message):
    X = _exog_with(air.size + rows_extra, 2, bad)
    with pytest.raises(ValueError) as info:
        loglike(air, params=np.array([0.1, 0.1, 0.5, 1.0]), exog=X)
    assert str(info.value) == message


def test_exog_is_checked_before_the_model_limits(air):
    X = _exog_with(air.size + 1, 2)
    with pytest.raises(ValueError, match="^exog has 145 rows"):
        velmora.sarimax_loglike(air, (21, 0, 0), (0, 0, 0, 0), AR1_PARAMS, exog=X)


def test_exog_column_count_sets_n_exog_for_the_limits(air):
    X = np.ones((air.size, 101))
    with pytest.raises(ValueError) as info:
        loglike(air, exog=X)
    assert str(info.value) == "n_exog=101 exceeds maximum 100"


# ---- order tuples --------------------------------------------------------------

Order = namedtuple("Order", "p d q")
Seasonal = namedtuple("Seasonal", "P D Q s")


@pytest.mark.parametrize(
    "order, seasonal, exc, message",
    [
        ([1, 0, 0], (0, 0, 0, 0), TypeError, "argument 'order': expected a tuple of 3 integers, got list"),
        ((1, 0), (0, 0, 0, 0), TypeError, "argument 'order': expected a tuple of 3 integers, got a tuple of length 2"),
        ((1, 0, 0, 0), (0, 0, 0, 0), TypeError, "argument 'order': expected a tuple of 3 integers, got a tuple of length 4"),
        (np.array([1, 0, 0]), (0, 0, 0, 0), TypeError, "argument 'order': expected a tuple of 3 integers, got numpy.ndarray"),
        ((1.0, 0, 0), (0, 0, 0, 0), TypeError, "argument 'order': expected an integer, got float"),
        ((1, "0", 0), (0, 0, 0, 0), TypeError, "argument 'order': expected an integer, got str"),
        ((1, -1, 0), (0, 0, 0, 0), OverflowError, "argument 'order': can't convert negative int to unsigned"),
        ((1, 0, -(2**70)), (0, 0, 0, 0), OverflowError, "argument 'order': can't convert negative int to unsigned"),
        ((1, 0, 2**64), (0, 0, 0, 0), OverflowError, "argument 'order': int too big to convert"),
        ((1, 0, 0), (0, 0, 0), TypeError, "argument 'seasonal': expected a tuple of 4 integers, got a tuple of length 3"),
        ((1, 0, 0), [0, 0, 0, 0], TypeError, "argument 'seasonal': expected a tuple of 4 integers, got list"),
        ((1, 0, 0), (0, 0, 0, -12), OverflowError, "argument 'seasonal': can't convert negative int to unsigned"),
    ],
)
def test_order_kind_errors(air, order, seasonal, exc, message):
    with pytest.raises(exc) as info:
        velmora.sarimax_loglike(air, order, seasonal, AR1_PARAMS)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_order_accepts_tuple_subclasses_and_index_objects(air):
    base = loglike(air)
    assert velmora.sarimax_loglike(air, Order(1, 0, 0), Seasonal(0, 0, 0, 0), AR1_PARAMS) == base
    assert velmora.sarimax_loglike(air, (np.int64(1), np.uint8(0), 0), (0, 0, 0, np.int32(0)), AR1_PARAMS) == base
    # The largest u64 converts (and then fails the limits, not the conversion).
    with pytest.raises(ValueError, match="^AR order p=18446744073709551615 exceeds maximum 20$"):
        velmora.sarimax_loglike(air, (2**64 - 1, 0, 0), (0, 0, 0, 0), AR1_PARAMS)


# ---- flags and names -----------------------------------------------------------


@pytest.mark.parametrize("flag", ["concentrate_scale", "enforce_stationarity", "enforce_invertibility", "simple_differencing"])
@pytest.mark.parametrize("value, type_name", [(1, "int"), (0, "int"), (1.0, "float"), ("True", "str"), (np.int64(1), "numpy.int64")])
def test_flags_refuse_non_bools(air, flag, value, type_name):
    with pytest.raises(TypeError) as info:
        loglike(air, **{flag: value})
    assert str(info.value) == f"argument '{flag}': expected bool, got {type_name}"


def test_numpy_bools_are_flags(air):
    kwargs = dict(concentrate_scale=True, enforce_stationarity=False)
    numpy_kwargs = {k: np.bool_(v) for k, v in kwargs.items()}
    assert loglike(air, params=np.array([0.5]), **numpy_kwargs) == loglike(air, params=np.array([0.5]), **kwargs)


def test_trend_must_be_a_string(air):
    with pytest.raises(TypeError) as info:
        loglike(air, trend=1)
    assert str(info.value) == "argument 'trend': expected str, got int"


# ---- model limits and trend ----------------------------------------------------

LIMIT_CASES = [
    ((21, 0, 0), (0, 0, 0, 0), None, "AR order p=21 exceeds maximum 20"),
    ((21, 0, 25), (0, 0, 0, 0), None, "AR order p=21 exceeds maximum 20"),
    ((0, 0, 21), (0, 0, 0, 0), None, "MA order q=21 exceeds maximum 20"),
    ((0, 4, 0), (0, 0, 0, 0), None, "differencing order d=4 exceeds maximum 3"),
    ((0, 0, 0), (5, 0, 0, 12), None, "seasonal AR order P=5 exceeds maximum 4"),
    ((0, 0, 0), (0, 0, 5, 12), None, "seasonal MA order Q=5 exceeds maximum 4"),
    ((0, 0, 0), (0, 3, 0, 12), None, "seasonal differencing D=3 exceeds maximum 1"),
    ((0, 0, 0), (0, 2, 0, 12), None, "seasonal differencing D=2 exceeds maximum 1"),
    ((0, 0, 0), (0, 0, 0, 366), None, "seasonal period s=366 exceeds maximum 365"),
    ((0, 0, 0), (1, 0, 0, 366), None, "seasonal period s=366 exceeds maximum 365"),
    ((0, 0, 0), (0, 0, 1, 1), None, "seasonal order (P,D,Q) > 0 requires seasonal period s >= 2"),
    ((0, 0, 0), (1, 0, 0, 0), None, "seasonal order (P,D,Q) > 0 requires seasonal period s >= 2"),
    ((0, 0, 0), (0, 1, 0, 1), None, "seasonal order (P,D,Q) > 0 requires seasonal period s >= 2"),
    ((20, 3, 20), (4, 1, 4, 201), None, "model too large: k_states=1029 exceeds limit 1024"),
    ((0, 0, 0), (4, 0, 0, 365), None, "model too large: k_states=1460 exceeds limit 1024"),
    # A limit violation wins over an unknown trend.
    ((21, 0, 0), (0, 0, 0, 0), "bogus", "AR order p=21 exceeds maximum 20"),
    ((1, 0, 0), (0, 0, 0, 0), "", "unknown trend '', expected one of: 'n', 'c', 't', 'ct'"),
    ((1, 0, 0), (0, 0, 0, 0), "C", "unknown trend 'C', expected one of: 'n', 'c', 't', 'ct'"),
    ((1, 0, 0), (0, 0, 0, 0), " c", "unknown trend ' c', expected one of: 'n', 'c', 't', 'ct'"),
    ((1, 0, 0), (0, 0, 0, 0), "cc", "unknown trend 'cc', expected one of: 'n', 'c', 't', 'ct'"),
    ((1, 0, 0), (0, 0, 0, 0), "ctt", "unknown trend 'ctt', expected one of: 'n', 'c', 't', 'ct'"),
    ((1, 0, 0), (0, 0, 0, 0), "linear", "unknown trend 'linear', expected one of: 'n', 'c', 't', 'ct'"),
]


@pytest.mark.parametrize("order, seasonal, trend, message", LIMIT_CASES)
def test_model_limits_and_trend(air, order, seasonal, trend, message):
    with pytest.raises(ValueError) as info:
        velmora.sarimax_loglike(air, order, seasonal, AR1_PARAMS, trend=trend)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        velmora.sarimax_batch_loglike([air, air], order, seasonal, AR1_PARAMS, trend=trend)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "order, seasonal",
    [((20, 3, 20), (0, 0, 0, 0)), ((1, 0, 0), (0, 0, 0, 1)), ((1, 0, 0), (0, 0, 0, 12)), ((1, 0, 0), (0, 0, 0, 365))],
)
def test_models_within_the_limits_pass_them(air, order, seasonal):
    # Reaching the parameter count proves the limits were passed.
    with pytest.raises(ValueError, match="^parameter length mismatch"):
        velmora.sarimax_loglike(air, order, seasonal, np.zeros(0))


@pytest.mark.parametrize(
    "trend, params",
    [(None, [0.5, 1.0]), ("n", [0.5, 1.0]), ("c", [0.1, 0.5, 1.0]), ("t", [0.001, 0.5, 1.0]), ("ct", [0.1, 0.001, 0.5, 1.0])],
)
def test_accepted_trends(air, trend, params):
    assert np.isfinite(loglike(air, params=np.array(params), trend=trend))


def test_tc_is_ct(air):
    params = np.array([0.1, 0.001, 0.5, 1.0])
    assert loglike(air, params=params, trend="tc") == loglike(air, params=params, trend="ct")


# ---- batch lists ----------------------------------------------------------------


def batch(series_list, params=AR1_PARAMS, **kwargs):
    kw = dict(AR1)
    kw.update(kwargs)
    return velmora.sarimax_batch_loglike(series_list, kw.pop("order"), kw.pop("seasonal"), params, **kw)


@pytest.mark.parametrize(
    "series_list, exog_list, message",
    [
        ("abc", None, "argument 'series_list': Can't extract `str` to `Vec`"),
        (3, None, "argument 'series_list': expected a sequence, got int"),
        ({"a": np.zeros(3)}, None, "argument 'series_list': expected a sequence, got dict"),
        ([np.zeros(3), [1.0, 2.0]], None, "argument 'series_list': item 1: expected a 1-dimensional numpy.ndarray of float64, got list"),
        ([np.zeros(3), np.zeros(3, dtype=np.int32)], None, "argument 'series_list': item 1: expected an array of dtype float64, got dtype int32"),
        ([np.zeros(3)], "abc", "argument 'exog_list': Can't extract `str` to `Vec`"),
        ([np.zeros(3)], [np.zeros(3)], "argument 'exog_list': item 0: expected a 2-dimensional array, got 1 dimensions"),
    ],
)
def test_batch_list_kind_errors(series_list, exog_list, message):
    with pytest.raises(TypeError) as info:
        batch(series_list, exog_list=exog_list)
    assert str(info.value) == message


def test_batch_accepts_any_sequence(air):
    expected = batch([air, air[:100]])
    assert batch((air, air[:100])) == expected
    assert batch(np.vstack([air, air])) == batch([air, air])


def _series(k, n=50):
    return [np.sin(np.arange(n) * (0.3 + 0.01 * i)) for i in range(k)]


def test_batch_series_are_checked_one_after_another():
    strided = np.zeros(100)[::2]
    nan = np.full(50, np.nan)
    good = _series(6)
    first_strided = good[:3] + [strided, good[4], nan]
    with pytest.raises(TypeError) as info:
        batch(first_strided)
    assert str(info.value) == NOT_CONTIGUOUS
    first_nan = good[:3] + [nan, good[4], strided]
    with pytest.raises(ValueError) as info:
        batch(first_nan)
    assert str(info.value) == "input time series at index 3 contains NaN or Inf values"


def _ones(n, k, bad=None):
    X = np.ones((n, k))
    if bad is not None:
        X[bad] = np.nan
    return X


@pytest.mark.parametrize(
    "exog_list, message",
    [
        (lambda: [_ones(50, 1)] * 2, "exog_list length (2) must match series_list length (3)"),
        (lambda: [_ones(50, 1)] * 4, "exog_list length (4) must match series_list length (3)"),
        (lambda: [_ones(50, 2), _ones(50, 2), _ones(50, 3)], "exog at index 2 has 3 columns but expected 2 (from first series)"),
        (lambda: [_ones(50, 0), _ones(50, 1), _ones(50, 0)], "exog at index 1 has 1 columns but expected 0 (from first series)"),
        (lambda: [_ones(50, 2), _ones(50, 2, (9, 1)), _ones(50, 2, (3, 0))], "exog_list[1] contains NaN or Inf at column 1, row 9"),
        # Matrix by matrix: the column count, then the rows, then the values.
        (lambda: [_ones(50, 2), _ones(50, 3, (4, 2)), _ones(50, 2)], "exog at index 1 has 3 columns but expected 2 (from first series)"),
        (lambda: [_ones(50, 2), _ones(51, 2, (4, 1)), _ones(50, 2)], "exog_list[1] has 51 rows but series[1] has 50 observations; they must match"),
        (lambda: [_ones(50, 2), _ones(50, 2, (4, 1)), _ones(50, 3)], "exog_list[1] contains NaN or Inf at column 1, row 4"),
        (lambda: [_ones(50, 2), _ones(51, 3), _ones(50, 2)], "exog at index 1 has 3 columns but expected 2 (from first series)"),
        (lambda: [_ones(50, 2), _ones(51, 2), _ones(50, 2, (0, 0))], "exog_list[1] has 51 rows but series[1] has 50 observations; they must match"),
        (lambda: [_ones(50, 2), _ones(50, 2), _ones(49, 2)], "exog_list[2] has 49 rows but series[2] has 50 observations; they must match"),
    ],
)
def test_batch_exog_checks(exog_list, message):
    with pytest.raises(ValueError) as info:
        batch(_series(3), params=np.array([0.1, 0.1, 0.5, 1.0]), exog_list=exog_list())
    assert str(info.value) == message


def test_batch_series_are_checked_before_the_exog_list():
    series = _series(3)
    series[2] = series[2].copy()
    series[2][7] = np.inf
    with pytest.raises(ValueError, match=r"^input time series at index 2 contains NaN or Inf values$"):
        batch(series, exog_list=[_ones(50, 1)])


def test_batch_exog_list_is_checked_before_the_limits():
    with pytest.raises(ValueError, match=r"^exog_list length \(1\) must match series_list length \(3\)$"):
        batch(_series(3), order=(21, 0, 0), exog_list=[_ones(50, 1)])


def test_batch_limits_count_the_exog_columns():
    with pytest.raises(ValueError) as info:
        batch(_series(2), exog_list=[_ones(50, 101)] * 2)
    assert str(info.value) == "n_exog=101 exceeds maximum 100"
