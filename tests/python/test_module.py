"""The module shell: definition, function table and docstrings, argument
binding, error mapping, the internal-fault guard and the release of the
interpreter lock."""

from __future__ import annotations

import importlib.metadata
import importlib.resources
import inspect
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import velmora
from test_long_calls import progress_doc

LOGLIKE_SIGNATURE = (
    "(y, order, seasonal, params, exog=None, concentrate_scale=False, "
    "enforce_stationarity=True, enforce_invertibility=True, trend=None, "
    "simple_differencing=False, diffuse='approximate', missing='raise')"
)
BATCH_LOGLIKE_SIGNATURE = (
    "(series_list, order, seasonal, params, exog_list=None, concentrate_scale=False, "
    "enforce_stationarity=False, enforce_invertibility=False, trend=None, "
    "simple_differencing=False, progress=None, diffuse='approximate', missing='raise')"
)

DOCS = [
    ("version", "()", "Smoke-test function: returns the version string."),
    (
        "sarimax_loglike",
        LOGLIKE_SIGNATURE,
        "Compute the SARIMAX concentrated (or full) log-likelihood.\n\n"
        "diffuse=\"exact\" starts the differencing states exactly diffuse: the value is then\n"
        "the likelihood of the differenced series and regressors, without the first d + s*D\n"
        "observations; \"approximate\" gives them the variance 1e6 about zero.\n\n"
        "missing=\"skip\" takes NaN in y as a missing observation (no update, no likelihood\n"
        "term, as statsmodels' likelihood with NaN); \"raise\" (the default) refuses NaN.",
    ),
    (
        "sarimax_batch_loglike",
        BATCH_LOGLIKE_SIGNATURE,
        "Compute log-likelihood for multiple time series in parallel (oneTBB).\n"
        "\n"
        "All series share the same model config and parameters.\n"
        'Returns a list of dicts, each with "loglike" key or "error" key.\n\n' + progress_doc("series"),
    ),
]


def test_module_definition():
    assert velmora.__name__ == "velmora"
    # Both docstrings say what the library is, not that a module is defined.
    for doc in (velmora.__doc__, velmora._velmora.__doc__):
        assert "SARIMAX" in doc and "Kalman" in doc


PUBLIC = [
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


# The model layer written in Python on top of the functions.
PYTHON_LAYER = ["SARIMAX", "SARIMAXResults", "Summary", "Table", "auto_arima", "load"]


def test_package_re_exports_the_extension():
    from velmora import _velmora, model

    assert sorted(velmora.__all__) == sorted(PUBLIC + PYTHON_LAYER)
    for name in PYTHON_LAYER:
        assert getattr(velmora, name) is getattr(model, name), name
    for name in PUBLIC:
        assert getattr(velmora, name) is getattr(_velmora, name), name
    assert velmora.InternalFault.__module__ == "velmora"
    assert velmora.InternalFault.__name__ == "InternalFault"


def test_package_ships_its_type_information():
    files = importlib.resources.files("velmora")
    assert files.joinpath("py.typed").is_file()
    assert "def sarimax_fit(" in files.joinpath("__init__.pyi").read_text()


def test_import_needs_no_optional_dependency():
    code = (
        "import sys, velmora\n"
        "print(sorted(m for m in ('pandas', 'dask', 'matplotlib') if m in sys.modules))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_version():
    assert velmora.version() == "0.3.0"
    # The installed distribution and the module carry the same number.
    assert importlib.metadata.version("velmora") == velmora.version()


@pytest.mark.parametrize(
    "call", [lambda: velmora.version(1), lambda: velmora.version(None), lambda: velmora.version(x=1)]
)
def test_version_takes_no_arguments(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("name, signature, description", DOCS)
def test_docstring_and_text_signature(name, signature, description):
    func = getattr(velmora, name)
    assert func.__text_signature__ == signature
    assert func.__doc__ == description
    assert str(inspect.signature(func)) == signature


@pytest.mark.parametrize("name", ["sarimax_loglike", "sarimax_batch_loglike"])
def test_parameters_are_positional_or_keyword(name):
    params = inspect.signature(getattr(velmora, name)).parameters.values()
    assert {p.kind for p in params} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert [p.default is inspect.Parameter.empty for p in params][:5] == [True] * 4 + [False]


# ---- argument binding --------------------------------------------------------


def test_binding_errors(air, airline):
    a = airline
    cases = [
        (
            lambda: velmora.sarimax_loglike(air, a["order"], a["seasonal"]),
            "sarimax_loglike() missing required argument 'params' (pos 4)",
        ),
        (
            lambda: velmora.sarimax_batch_loglike(order=a["order"]),
            "sarimax_batch_loglike() missing required argument 'series_list' (pos 1)",
        ),
        (
            lambda: velmora.sarimax_loglike(air, a["order"], a["seasonal"], a["params"], bogus=1),
            "sarimax_loglike() got an unexpected keyword argument 'bogus'",
        ),
        (
            lambda: velmora.sarimax_loglike(air, a["order"], a["seasonal"], a["params"], y=air),
            "sarimax_loglike() got multiple values for argument 'y'",
        ),
        (
            lambda: velmora.sarimax_loglike(
                air, a["order"], a["seasonal"], a["params"], None, False, True, True, None, False, "exact", "raise", 1
            ),
            "sarimax_loglike() takes at most 12 arguments (13 given)",
        ),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


def test_positional_and_keyword_calls_agree(air, airline):
    a = airline
    args = (air, a["order"], a["seasonal"], a["params"], None, False, True, False, "n", False, "exact", "raise")
    names = list(inspect.signature(velmora.sarimax_loglike).parameters)
    by_position = velmora.sarimax_loglike(*args)
    by_keyword = velmora.sarimax_loglike(**dict(zip(reversed(names), reversed(args))))
    mixed = velmora.sarimax_loglike(*args[:4], **dict(zip(names[4:], args[4:])))
    assert by_position == by_keyword == mixed


def test_explicit_none_is_absent_for_none_defaults(air, airline):
    a = airline
    base = velmora.sarimax_loglike(air, a["order"], a["seasonal"], a["params"])
    assert velmora.sarimax_loglike(air, a["order"], a["seasonal"], a["params"], trend=None) == base
    assert velmora.sarimax_loglike(air, a["order"], a["seasonal"], a["params"], exog=None) == base
    batch = velmora.sarimax_batch_loglike(
        [air], a["order"], a["seasonal"], a["params"], exog_list=None, trend=None
    )
    assert batch == velmora.sarimax_batch_loglike([air], a["order"], a["seasonal"], a["params"])


@pytest.mark.parametrize(
    "func, keyword, message",
    [
        ("sarimax_loglike", "concentrate_scale", "argument 'concentrate_scale': expected bool, got NoneType"),
        ("sarimax_loglike", "enforce_stationarity", "argument 'enforce_stationarity': expected bool, got NoneType"),
        ("sarimax_loglike", "enforce_invertibility", "argument 'enforce_invertibility': expected bool, got NoneType"),
        ("sarimax_loglike", "simple_differencing", "argument 'simple_differencing': expected bool, got NoneType"),
        ("sarimax_loglike", "params", "argument 'params': expected a 1-dimensional numpy.ndarray of float64, got NoneType"),
        ("sarimax_loglike", "order", "argument 'order': expected a tuple of 3 integers, got NoneType"),
        ("sarimax_batch_loglike", "seasonal", "argument 'seasonal': expected a tuple of 4 integers, got NoneType"),
        ("sarimax_batch_loglike", "concentrate_scale", "argument 'concentrate_scale': expected bool, got NoneType"),
    ],
)
def test_explicit_none_for_other_parameters_is_a_type_error(air, airline, func, keyword, message):
    kwargs = dict(order=airline["order"], seasonal=airline["seasonal"], params=airline["params"])
    first = [air] if func == "sarimax_batch_loglike" else air
    kwargs[keyword] = None
    with pytest.raises(TypeError) as info:
        getattr(velmora, func)(first, **kwargs)
    assert str(info.value) == message


def test_first_failing_argument_ends_the_call(air):
    # order and seasonal are both wrong; order comes first in the table.
    with pytest.raises(TypeError, match=r"^argument 'order'"):
        velmora.sarimax_loglike(air, [1, 0, 0], [0, 0, 0], np.array([0.5, 1.0]))
    # A conversion error comes before any check of the data: y is full of NaN.
    with pytest.raises(TypeError, match=r"^argument 'concentrate_scale'"):
        velmora.sarimax_loglike(
            np.full(5, np.nan), (1, 0, 0), (0, 0, 0, 0), np.array([0.5, 1.0]), concentrate_scale=0
        )


# ---- error mapping ----------------------------------------------------------


@pytest.mark.parametrize(
    "order, seasonal, params, message",
    [
        ((1, 1, 1), (0, 1, 1, 12), [0.2, -0.4, -0.5], "parameter length mismatch: expected 4, got 3"),
        ((1, 1, 1), (0, 1, 1, 12), [0.2, -0.4, -0.5, 1.0, 2.0], "parameter length mismatch: expected 4, got 5"),
        # The library carries one seasonal difference; its limit says so.
        ((1, 0, 0), (0, 2, 0, 4), [0.5, 1.0], "seasonal differencing D=2 exceeds maximum 1"),
        # Non-finite parameters are refused by name, as start_params are.
        ((1, 0, 0), (0, 0, 0, 0), [np.nan, 1.0], "invalid input: params: ar.L1 (index 0) must be finite, got NaN"),
        ((1, 0, 0), (0, 0, 0, 0), [0.5, np.inf], "invalid input: params: sigma2 (index 1) must be finite, got inf"),
    ],
)
def test_model_errors_are_value_errors_with_their_text(air, order, seasonal, params, message):
    with pytest.raises(ValueError) as info:
        velmora.sarimax_loglike(air, order, seasonal, np.array(params, dtype=np.float64))
    assert type(info.value) is ValueError
    assert str(info.value) == message


# ---- internal faults ---------------------------------------------------------


def test_internal_fault_is_a_base_exception_only():
    assert issubclass(velmora.InternalFault, BaseException)
    assert not issubclass(velmora.InternalFault, Exception)


# ---- the interpreter lock ---------------------------------------------------


def _largest_gap_in_ticks(call):
    """Runs `call` on this thread while another Python thread records a
    timestamp about every millisecond; returns the call's duration and the
    longest stretch of it in which the other thread recorded nothing."""
    stop = threading.Event()
    ticks: list[float] = []

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.02)
    start = time.perf_counter()
    result = call()
    end = time.perf_counter()
    stop.set()
    thread.join()
    marks = [start] + [t for t in ticks if start < t < end] + [end]
    gap = max(b - a for a, b in zip(marks, marks[1:]))
    return result, end - start, gap


@pytest.mark.parametrize("batch", [False, True])
def test_other_python_threads_run_during_a_computation(slow_case, batch):
    c = slow_case
    if batch:
        call = lambda: velmora.sarimax_batch_loglike([c["y"]], c["order"], c["seasonal"], c["params"])
    else:
        call = lambda: velmora.sarimax_loglike(
            c["y"], c["order"], c["seasonal"], c["params"], enforce_stationarity=False
        )
    result, duration, gap = _largest_gap_in_ticks(call)
    assert result is not None
    # A computation holding the lock would silence the ticker for its whole
    # duration.
    assert gap < 0.5 * duration


def test_two_threads_compute_at_once(slow_case):
    """Thread A runs one long evaluation; thread B meanwhile runs medium ones
    (about a hundredth of A's) until A is done. Had either call kept the
    lock, B could not complete a single evaluation while A's is running."""
    c = slow_case
    rng = np.random.default_rng(7)
    medium_y = np.cumsum(rng.standard_normal(3000))
    medium = dict(order=(2, 1, 1), seasonal=(1, 1, 1, 100), params=np.array([0.1, 0.1, 0.1, 0.2, 0.2, 1.0]))
    a_started = threading.Event()
    a_done = threading.Event()
    out: dict[str, object] = {}

    def thread_a():
        a_started.set()
        out["a"] = velmora.sarimax_loglike(
            c["y"], c["order"], c["seasonal"], c["params"], enforce_stationarity=False
        )
        a_done.set()

    def thread_b():
        a_started.wait()
        values = []
        while not a_done.is_set():
            values.append(velmora.sarimax_loglike(medium_y, **medium))
        out["b"] = values

    threads = [threading.Thread(target=thread_a), threading.Thread(target=thread_b)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert np.isfinite(out["a"])
    values = out["b"]
    assert len(values) >= 8
    assert len(set(values)) == 1 and np.isfinite(values[0])
