"""Fitting from Python: sarimax_fit, sarimax_batch_fit and sarimax_grid_search.

Quality is judged against statsmodels' SARIMAX on real series, computed in
the test: the default method must reach at least statsmodels' own optimum,
and statsmodels restarted from our estimate must not find a better one."""

from __future__ import annotations

import inspect
import json
import re
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
from statsmodels.tsa.statespace.sarimax import SARIMAX

import velmora
from fit_cases import fit_cases, load
from test_long_calls import progress_doc

METHODS = [
    "lbfgsb",
    "lbfgsb-multi",
    "lbfgsb-adaptive",
    "lbfgsb-hybrid",
    "lbfgsb-strict",
    "lbfgsb_single",
    "lbfgs",
    "bfgs",
    "trust-region",
    "profile-trust-region",
    "nelder-mead",
    "nm",
]
VALID_METHODS = ", ".join(METHODS)

FIT_KEYS = ["params", "loglike", "scale", "aic", "bic", "n_obs", "n_params", "n_iter", "converged", "method", "warnings"]

NEAR_CANCELLATION = (
    "near-cancellation detected in fitted ARMA({},{}) parameters (min inverted-root distance < 0.05). "
    "Model may be non-identifiable."
)


def white_noise(seed: int, n: int = 120) -> np.ndarray:
    return np.random.default_rng(seed).standard_normal(n)


@pytest.fixture(scope="module")
def cancelling():
    """A white-noise series on which the default ARMA(1,1) fit ends with AR
    and MA inverse roots within 0.05 of each other (φ ≈ 0.948, θ ≈ −0.909)."""
    return white_noise(7)


def statsmodels_model(case):
    return SARIMAX(case.y, order=case.order, seasonal_order=case.seasonal, trend_offset=0, **case.kwargs())


# ---- quality against statsmodels ------------------------------------------------------

@pytest.mark.filterwarnings("ignore:near-cancellation")
@pytest.mark.parametrize("case", fit_cases(), ids=lambda case: case.name)
def test_default_fit_reaches_statsmodels_optimum(case):
    ours = velmora.sarimax_fit(case.y, case.order, case.seasonal, **case.kwargs())
    assert ours["converged"]
    model = statsmodels_model(case)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = model.fit(disp=False)
        restarted = model.fit(start_params=np.array(ours["params"]), disp=False)
    # Both programs evaluate the same likelihood at our estimate.
    assert model.loglike(np.array(ours["params"])) == pytest.approx(ours["loglike"], abs=1e-6)
    assert ours["loglike"] >= theirs.llf - 1e-6
    assert restarted.llf <= ours["loglike"] + 1e-4


def test_airline_211_111_reaches_the_optimum_of_r(air):
    """R's arima(method = "ML") reaches 246.2063 under this likelihood, where
    statsmodels stops 0.38 below."""
    fit = velmora.sarimax_fit(air, (2, 1, 1), (1, 1, 1, 12))
    assert fit["loglike"] == pytest.approx(246.2063, abs=1e-4)
    assert fit["converged"]


# ---- reaching the maximum on level data and seasonal cancellation ---------------------------

# Log-likelihoods of R 4's arima(method = "ML") on R's own data sets (R's
# likelihood is this one for d = 0); the "ct" row is the best that R, the
# restarted statsmodels or any of our methods reach, R itself stopping at
# -101.1977.
MAXIMA = [
    pytest.param("LakeHuron", (2, 0, 0), (0, 0, 0, 0), "c", -103.633222538, id="lakehuron_200_c"),
    pytest.param("nottem", (1, 0, 0), (1, 0, 1, 12), "c", -564.253437698, id="nottem_100_101_c"),
    pytest.param("LakeHuron", (1, 0, 1), (0, 0, 0, 0), "ct", -101.1977, id="lakehuron_101_ct"),
    # R's arima fails on this one; the best is that of our trust-region method,
    # which statsmodels' likelihood confirms at its parameters. The quasi-Newton
    # run alone ended 1.03 below, not stationary.
    pytest.param("co2", (1, 0, 0), (1, 0, 1, 12), "ct", -131.928775910, id="co2_100_101_ct"),
]


@pytest.mark.parametrize("series, order, seasonal, trend, best", MAXIMA)
def test_default_fit_reaches_the_maximum_on_level_data(series, order, seasonal, trend, best):
    """A constant on a series whose mean is far from zero (LakeHuron, 579),
    and a seasonal AR factor that nearly cancels its seasonal MA factor
    (nottem) once ended 54 and 162 below the maximum, reported as converged."""
    y = load(series)
    fit = velmora.sarimax_fit(y, order, seasonal, trend=trend)
    assert fit["loglike"] >= best - 0.01
    assert fit["converged"]
    assert not any(w.startswith("the fit did not reach") for w in fit["warnings"])


def test_finish_stops_once_stationary_on_a_valley_towards_the_boundary():
    """fdeaths (1,0,0)(1,0,1,12) with a constant: the quasi-Newton run stops
    at a seasonal AR of 0.99998 with a gradient component just above the
    tolerance, and the likelihood keeps rising by rounding-sized amounts
    towards the boundary. The trust-region finish once ran to the 500
    evaluation budget there (gaining 4.5e-5); it must stop once the point is
    stationary, within twice the evaluations of the same model on the
    demeaned series. The best is -427.6247576 (BFGS, Phi = 0.99999995)."""
    y = load("fdeaths")
    fit = velmora.sarimax_fit(y, (1, 0, 0), (1, 0, 1, 12), trend="c")
    demeaned = velmora.sarimax_fit(y - y.mean(), (1, 0, 0), (1, 0, 1, 12))
    assert fit["loglike"] >= -427.6247576 - 0.01
    assert fit["converged"]
    assert fit["n_iter"] <= 2 * demeaned["n_iter"]


# Models with four or more non-seasonal ARMA coefficients have several local
# maxima. The bests: UKgas, R 4's arima(method = "ML") and our "lbfgs"; WWWusage,
# statsmodels' fit from its own start, polished; LakeHuron, our multistart,
# with statsmodels' likelihood and a 60-digit evaluation agreeing to 1e-11.
# The single quasi-Newton run ended 1.58, 1.19 and 0.41 below.
MANY_ORDERS = [
    pytest.param("UKgas", True, (2, 1, 2), (1, 0, 1, 4), "n", 90.0611165, id="log_ukgas_212_101_4"),
    pytest.param("WWWusage", False, (3, 1, 3), (0, 0, 0, 0), "n", -249.0314928, id="wwwusage_313"),
    pytest.param("LakeHuron", False, (2, 0, 2), (0, 0, 0, 0), "c", -102.7941110, id="lakehuron_202_c"),
]


@pytest.mark.filterwarnings("ignore:near-cancellation")
@pytest.mark.parametrize("series, logged, order, seasonal, trend, best", MANY_ORDERS)
def test_default_fit_reaches_the_best_of_several_local_maxima(series, logged, order, seasonal, trend, best):
    y = np.log(load(series)) if logged else load(series)
    fit = velmora.sarimax_fit(y, order, seasonal, trend=trend)
    assert fit["loglike"] >= best - 0.01
    assert fit["converged"]


def test_start_keeps_a_stationary_autoregression_with_a_large_coefficient():
    """WWWusage (3,1,3): the two-stage regression gives AR (1.37, -1.16, 0.57),
    stationary though its first coefficient exceeds 0.99 (statsmodels starts
    from the same values). Kept, it starts the search in the basin of the
    best; zeroed, the search ended 1.19 below."""
    y = load("WWWusage")
    start = velmora.sarimax_fit(y, (3, 1, 3), (0, 0, 0, 0), maxiter=0)["params"]
    np.testing.assert_allclose(start[:3], [1.3705, -1.1646, 0.5737], atol=5e-5)


@pytest.mark.filterwarnings("ignore:near-cancellation")
def test_search_never_ends_where_the_stationary_start_is_lost():
    """With the AR side within rounding of the unit circle the stationary
    covariance cannot be formed and the likelihood falls back to the diffuse
    start, which drops the first 13 observations. On USAccDeaths that value
    (-476.9 at phi = 0.9999997) lies far above the true one (below -3e5), and
    "lbfgs" once climbed to it. The fit's likelihood must be the stationary
    model's, which statsmodels confirms."""
    y = load("USAccDeaths")
    fit = velmora.sarimax_fit(y, (1, 0, 0), (1, 0, 1, 12), trend="c", method="lbfgs")
    params = np.asarray(fit["params"])
    model = SARIMAX(y, order=(1, 0, 0), seasonal_order=(1, 0, 1, 12), trend="c")
    assert fit["loglike"] == pytest.approx(model.loglike(params), rel=1e-7)
    assert fit["loglike"] < -500


def test_constant_costs_no_more_than_the_demeaned_fit():
    """In mean form the constant is one more well-scaled coordinate: the fit
    with trend "c" takes at most twice the evaluations of the same model on
    the demeaned series."""
    y = load("LakeHuron")
    with_constant = velmora.sarimax_fit(y, (2, 0, 0), (0, 0, 0, 0), trend="c")
    demeaned = velmora.sarimax_fit(y - y.mean(), (2, 0, 0), (0, 0, 0, 0))
    assert with_constant["n_iter"] <= 2 * demeaned["n_iter"]


STATIONARY_WARNING = re.compile(
    r"the fit did not reach a stationary point: largest projected gradient component (-?[0-9.]+) for "
    r"(ma\.L1|ma\.S\.L12|sigma2) \(tolerance 0\.05\)\. The estimate may not maximise the likelihood; "
    r'try method="lbfgsb-multi" or a larger maxiter\.'
)


@pytest.mark.parametrize("method", ["lbfgsb", "lbfgsb-strict", "bfgs", "nelder-mead"])
def test_fit_cut_by_maxiter_is_not_converged_and_warns(air, method):
    with pytest.warns(UserWarning, match="the fit did not reach a stationary point") as caught:
        fit = velmora.sarimax_fit(air, (0, 1, 1), (0, 1, 1, 12), method=method, maxiter=2)
    assert fit["converged"] is False
    (text,) = [w for w in fit["warnings"] if w.startswith("the fit did not reach")]
    match = STATIONARY_WARNING.fullmatch(text)
    assert match, text
    assert abs(float(match.group(1))) > 0.05
    assert text in [str(w.message) for w in caught]


# ---- methods and labels -------------------------------------------------------------------

LABELS = {
    "lbfgsb": r"lbfgsb",
    "lbfgsb-multi": r"lbfgsb-multi(\+nm){0,2}",
    "lbfgsb-adaptive": r"lbfgsb-adaptive|lbfgsb",
    "lbfgsb-hybrid": r"lbfgsb-hybrid",
    "lbfgsb-strict": r"lbfgsb-strict",
    "lbfgsb_single": r"lbfgsb-strict",
    "lbfgs": r"lbfgs(\+nm)?",
    "bfgs": r"bfgs",
    "trust-region": r"trust-region",
    "profile-trust-region": r"trust-region",  # without regressors it is the plain method
    "nelder-mead": r"nelder-mead",
    "nm": r"nelder-mead",
}


@pytest.mark.parametrize("method", METHODS)
def test_every_method_converges_with_its_label(nile, method):
    fit = velmora.sarimax_fit(nile, (1, 1, 1), (0, 0, 0, 0), method=method, maxiter=2000)
    assert re.fullmatch(LABELS[method], fit["method"]), fit["method"]
    assert fit["converged"]
    assert fit["n_iter"] > 0
    # statsmodels 0.14: SARIMAX(Nile, order=(1, 1, 1)).fit(disp=False).llf
    assert fit["loglike"] >= -630.6093487379975 - 1e-4


def test_profile_trust_region_with_regressors_has_its_own_label():
    case = next(c for c in fit_cases() if c.name == "drivers_law")
    fit = velmora.sarimax_fit(case.y, case.order, case.seasonal, method="profile-trust-region", **case.kwargs())
    assert fit["method"] == "profile-trust-region"
    default = velmora.sarimax_fit(case.y, case.order, case.seasonal, **case.kwargs())
    assert fit["loglike"] == pytest.approx(default["loglike"], abs=1e-3)


# ---- dictionaries, signatures -------------------------------------------------------------


def test_fit_dictionary(nile):
    fit = velmora.sarimax_fit(nile, (1, 1, 1), (0, 0, 0, 0), concentrate_scale=True)
    assert list(fit) == FIT_KEYS
    assert fit["n_obs"] == 100
    assert fit["n_params"] == 3  # the concentrated variance counts
    assert len(fit["params"]) == 2
    assert fit["aic"] == -2 * fit["loglike"] + 2 * 3
    assert fit["bic"] == -2 * fit["loglike"] + 3 * np.log(100)
    assert isinstance(fit["n_iter"], int) and isinstance(fit["converged"], bool)
    # The Nile's first flow (1120) lies beyond the approximate start's prior
    # standard deviation of 1000, and the fit says so.
    assert fit["warnings"] == [INFORMATIVE_START]
    assert velmora.sarimax_fit(nile, (1, 1, 1), (0, 0, 0, 0), concentrate_scale=True,
                               diffuse="exact")["warnings"] == []


def test_simple_differencing_reports_the_differenced_length(air):
    fit = velmora.sarimax_fit(air, (0, 1, 1), (0, 1, 1, 12), simple_differencing=True)
    assert fit["n_obs"] == 144 - 13
    model = SARIMAX(air, order=(0, 1, 1), seasonal_order=(0, 1, 1, 12), simple_differencing=True)
    assert model.loglike(np.array(fit["params"])) == pytest.approx(fit["loglike"], abs=1e-6)


INFORMATIVE_START = (
    "the approximate diffuse start of the differencing states (mean 0, variance 1e6) is informative for data "
    "at this level or scale, so the estimates depend on the units and the level of y; diffuse=\"exact\" gives "
    "estimates that do not"
)

SIGNATURES = {
    "sarimax_fit": (
        "(y, order, seasonal, start_params=None, exog=None, concentrate_scale=False, "
        "enforce_stationarity=True, enforce_invertibility=True, method=None, maxiter=None, trend=None, "
        "simple_differencing=False, diffuse='approximate', missing='raise')",
        "Fit a SARIMAX model via MLE (L-BFGS-B default, with Nelder-Mead fallback).\n\n"
        "Returns a dict with: params, loglike, scale, aic, bic, n_obs, n_iter, converged, method.\n\n"
        "diffuse is the start of the d + s*D differencing states: \"approximate\" (mean 0,\n"
        "variance 1e6 in the data's units, statsmodels' default; a warning says when that\n"
        "prior is informative for the data) or \"exact\" (exactly diffuse, the likelihood of\n"
        "the differenced series and regressors, as R's arima: estimates that do not depend\n"
        "on the units or the level of y; the first d + s*D observations carry no likelihood).\n\n"
        "missing=\"skip\" takes NaN in y as a missing observation: the filter predicts through\n"
        "it without an update or a likelihood term, and n_obs counts the observed values;\n"
        "under an exact start (and simple_differencing) a difference that touches a missing\n"
        "value is missing. \"raise\" (the default) refuses NaN.",
    ),
    "sarimax_batch_fit": (
        "(series_list, order, seasonal, enforce_stationarity=True, enforce_invertibility=True, "
        "concentrate_scale=False, method=None, maxiter=None, exog_list=None, trend=None, "
        "simple_differencing=False, progress=None, diffuse='approximate', missing='raise')",
        "Fit SARIMAX models to multiple time series in parallel (oneTBB).\n\n"
        "Returns a list of dicts (one per series), each with the same keys as sarimax_fit.\n"
        'Failed series return a dict with "error" key instead.\n\n' + progress_doc("series"),
    ),
    "sarimax_grid_search": (
        "(y, order_list, seasonal_list, enforce_stationarity=True, enforce_invertibility=True, "
        "concentrate_scale=False, method=None, maxiter=None, exog=None, trend=None, simple_differencing=False, "
        "progress=None, diffuse='approximate', missing='raise')",
        "Fit a single time series with multiple (order, seasonal_order) combinations\n"
        "in parallel using oneTBB.\n\n"
        "Returns a list of dicts (one per combination), same structure as sarimax_fit.\n"
        'Failed combinations have an "error" key instead of fit results.\n\n' + progress_doc("combinations"),
    ),
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_signature_and_docstring(name):
    func = getattr(velmora, name)
    signature, description = SIGNATURES[name]
    assert func.__text_signature__ == signature
    assert str(inspect.signature(func)) == signature
    assert func.__doc__ == description
    assert {p.kind for p in inspect.signature(func).parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}


def test_positional_and_keyword_calls_agree(nile):
    x = np.arange(100.0)[:, None]
    positional = velmora.sarimax_fit(nile, (1, 0, 0), (0, 0, 0, 0), None, x, False, True, True, "lbfgsb", 300, "c", False)
    keywords = velmora.sarimax_fit(
        y=nile, order=(1, 0, 0), seasonal=(0, 0, 0, 0), start_params=None, exog=x, concentrate_scale=False,
        enforce_stationarity=True, enforce_invertibility=True, method="lbfgsb", maxiter=300, trend="c",
        simple_differencing=False,
    )
    assert positional == keywords


# ---- determinism ---------------------------------------------------------------------------


@pytest.mark.parametrize("method", [None, "lbfgsb-multi", "lbfgsb-hybrid", "lbfgsb-adaptive", "lbfgs"])
def test_same_call_twice_is_bit_identical(air, method):
    first = velmora.sarimax_fit(air, (2, 1, 1), (0, 1, 1, 12), method=method)
    second = velmora.sarimax_fit(air, (2, 1, 1), (0, 1, 1, 12), method=method)
    assert first == second


@pytest.mark.parametrize("method", [None, "lbfgsb-multi"])
def test_batch_equals_single_fits(air, method):
    series = [air, air[:100], air[20:], np.exp(air) / 100.0]
    batch = velmora.sarimax_batch_fit(series, (1, 1, 1), (0, 1, 1, 12), method=method)
    singles = [velmora.sarimax_fit(y, (1, 1, 1), (0, 1, 1, 12), method=method) for y in series]
    assert batch == singles


def test_grid_equals_single_fits(air):
    orders = [(0, 1, 1), (1, 1, 0), (2, 1, 1)]
    seasonals = [(0, 1, 1, 12), (1, 1, 0, 12), (0, 1, 1, 12)]
    grid = velmora.sarimax_grid_search(air, orders, seasonals)
    for item, o, s in zip(grid, orders, seasonals):
        single = velmora.sarimax_fit(air, o, s)
        assert item == {**single, "order": o, "seasonal_order": s}
        assert list(item)[-2:] == ["order", "seasonal_order"]


# ---- checks and their order ------------------------------------------------------------------


@pytest.mark.parametrize("method", ["LBFGSB", "lbfgsb ", "Nelder-Mead", "", "lbfgsb\0"])
def test_unknown_method(nile, method):
    message = f"optimization failed: unknown method: '{method}'. Valid methods: {VALID_METHODS}"
    with pytest.raises(RuntimeError) as err:
        velmora.sarimax_fit(nile, (1, 0, 0), (0, 0, 0, 0), method=method)
    assert str(err.value) == message
    # In a batch the same error is that series' result.
    assert velmora.sarimax_batch_fit([nile, nile], (1, 0, 0), (0, 0, 0, 0), method=method) == [
        {"error": message, "converged": False}
    ] * 2


def test_unknown_method_is_reported_before_length_and_observation_checks():
    with pytest.raises(RuntimeError, match="unknown method: 'NM'"):
        velmora.sarimax_fit(np.ones(3), (2, 1, 1), (1, 1, 1, 12), start_params=np.zeros(2), method="NM")


def test_start_params_length(nile):
    with pytest.raises(ValueError) as err:
        velmora.sarimax_fit(nile, (1, 0, 1), (0, 0, 0, 0), start_params=np.array([0.1, 0.2]), trend="c")
    assert str(err.value) == "invalid input: start_params length mismatch: expected 4, got 2"


@pytest.mark.filterwarnings("ignore:near-cancellation")
def test_observation_count_boundary(air):
    # (2,1,1)(1,1,1,12): min_obs = 1 + 12 + 14 + 1 = 28; a fit needs n > 28.
    with pytest.raises(ValueError) as err:
        velmora.sarimax_fit(air[:28], (2, 1, 1), (1, 1, 1, 12))
    assert str(err.value) == "data error: Not enough observations: n=28 <= minimum required 28 for model order"
    fit = velmora.sarimax_fit(air[:29], (2, 1, 1), (1, 1, 1, 12), maxiter=50)
    assert fit["n_obs"] == 29


@pytest.mark.parametrize("method", [None, "bfgs", "lbfgsb_single"])
def test_maxiter_zero_returns_the_start(nile, method):
    start = np.array([900.0, 0.4, -0.2, 20000.0])
    fit = velmora.sarimax_fit(nile, (1, 0, 1), (0, 0, 0, 0), start_params=start, trend="c", method=method, maxiter=0)
    assert fit["params"] == list(start)
    assert fit["n_iter"] == 0
    assert fit["converged"] is False
    assert fit["method"] == (method or "lbfgsb")
    assert fit["loglike"] == velmora.sarimax_loglike(nile, (1, 0, 1), (0, 0, 0, 0), start, trend="c")


@pytest.mark.parametrize("method", [None, "nm", "trust-region", "lbfgsb-hybrid"])
def test_white_noise_with_concentrated_scale(method):
    y = np.array([0.5, -1.25])  # two observations would fail the count (min_obs 2)
    fit = velmora.sarimax_fit(y, (0, 0, 0), (0, 0, 0, 0), concentrate_scale=True, method=method)
    assert fit["params"] == []
    assert fit["n_iter"] == 0
    assert fit["converged"] is True
    assert fit["n_params"] == 1
    assert fit["method"] == (method or "lbfgsb")
    s2 = np.mean(y**2)
    assert fit["scale"] == pytest.approx(s2, rel=1e-14)
    assert fit["loglike"] == pytest.approx(-(np.log(2 * np.pi) + np.log(s2) + 1.0), rel=1e-14)


@pytest.fixture(scope="module")
def long_ar3():
    """10,000 values of an AR(3) with coefficients 0.5, -0.2, 0.1."""
    y = np.random.default_rng(5).standard_normal(10_000)
    for t in range(3, y.size):
        y[t] += 0.5 * y[t - 1] - 0.2 * y[t - 2] + 0.1 * y[t - 3]
    return y


@pytest.mark.filterwarnings("ignore:near-cancellation")
@pytest.mark.parametrize(
    "order, kwargs, direct",
    [
        ((3, 0, 0), {}, True),
        ((4, 1, 0), {}, True),  # d is not restricted
        ((3, 0, 0), {"method": "lbfgsb"}, True),
        ((3, 0, 0), {"concentrate_scale": False}, False),
        ((3, 0, 0), {"method": "lbfgsb-strict"}, False),
        ((3, 0, 0), {"trend": "c"}, False),
        ((2, 0, 0), {}, False),
        ((3, 0, 1), {}, False),
    ],
)
def test_burg_direct_conditions(order, kwargs, direct, long_ar3):
    # The regression start stands only where it passes the fit's
    # stationarity check, as it does on a long series (on log10 lynx it is
    # 0.01 below the maximum, and the fit goes on from it).
    y = long_ar3 if order[1] == 0 else long_ar3.cumsum()
    options = {"concentrate_scale": True, **kwargs}
    fit = velmora.sarimax_fit(y, order, (0, 0, 0, 0), **options)
    if direct:
        start = velmora.sarimax_fit(y, order, (0, 0, 0, 0), maxiter=0, **options)
        assert fit["method"] == "burg-direct"
        assert fit["params"] == start["params"]
        assert (fit["n_iter"], fit["converged"], fit["n_params"]) == (0, True, order[0] + 1)
    else:
        assert fit["method"] != "burg-direct"
        assert fit["n_iter"] > 0


def test_burg_direct_needs_computed_starting_values():
    lynx = np.log10(load("lynx"))
    start = np.array([1.0, -0.3, 0.1])
    fit = velmora.sarimax_fit(lynx - lynx.mean(), (3, 0, 0), (0, 0, 0, 0), start_params=start, concentrate_scale=True)
    assert fit["method"] == "lbfgsb"


# ---- the near-cancellation warning ----------------------------------------------------------


def test_near_cancellation_is_warned_and_listed(cancelling):
    text = NEAR_CANCELLATION.format(1, 1)
    with pytest.warns(UserWarning) as record:
        fit = velmora.sarimax_fit(cancelling, (1, 0, 1), (0, 0, 0, 0))
    assert [str(w.message) for w in record] == [text]
    assert fit["warnings"] == [text]
    phi, theta = fit["params"][:2]
    assert abs(phi - -theta) < 0.05  # the inverse roots φ and −θ


def test_near_cancellation_names_the_orders():
    y = white_noise(8, 150)
    text = NEAR_CANCELLATION.format(1, 2)
    with pytest.warns(UserWarning, match=re.escape(text)):
        fit = velmora.sarimax_fit(y, (1, 0, 2), (0, 0, 0, 0))
    assert fit["warnings"] == [text]


@pytest.mark.parametrize("order", [(2, 0, 0), (0, 0, 2), (3, 1, 0), (0, 1, 1)])
def test_no_near_cancellation_warning_without_both_sides(cancelling, order):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fit = velmora.sarimax_fit(cancelling, order, (0, 0, 0, 0))
    assert fit["warnings"] == []


def test_raising_warnings_filter(cancelling, nile):
    text = NEAR_CANCELLATION.format(1, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=re.escape(text)):
            velmora.sarimax_fit(cancelling, (1, 0, 1), (0, 0, 0, 0))
        # One raising item discards the whole list.
        with pytest.raises(UserWarning, match=re.escape(text)):
            velmora.sarimax_batch_fit([nile, cancelling], (1, 0, 1), (0, 0, 0, 0))
        with pytest.raises(UserWarning, match=re.escape(text)):
            velmora.sarimax_grid_search(cancelling, [(1, 0, 0), (1, 0, 1)], [(0, 0, 0, 0)] * 2)


def test_batch_warnings_follow_the_item_order(cancelling):
    other = white_noise(14)
    with pytest.warns(UserWarning) as record:
        results = velmora.sarimax_batch_fit([cancelling, white_noise(1), other], (1, 0, 1), (0, 0, 0, 0))
    assert [len(r["warnings"]) for r in results] == [1, 0, 1]
    assert len(record) == 2


# ---- batch and grid ------------------------------------------------------------------------


def test_batch_fit_reports_failures_per_item(air):
    results = velmora.sarimax_batch_fit([air, air[:20], air], (0, 1, 1), (0, 1, 1, 12))
    assert results[1] == {
        "error": "data error: Not enough observations: n=20 <= minimum required 28 for model order",
        "converged": False,
    }
    assert results[0] == results[2] and list(results[0]) == FIT_KEYS


def test_batch_fit_with_regressors():
    case = next(c for c in fit_cases() if c.name == "drivers_law")
    halves = [(case.y[:120], case.exog[:120]), (case.y[72:], case.exog[72:])]
    batch = velmora.sarimax_batch_fit([y for y, _ in halves], case.order, case.seasonal, trend="c",
                                      exog_list=[x for _, x in halves])
    for item, (y, x) in zip(batch, halves):
        assert item == velmora.sarimax_fit(y, case.order, case.seasonal, exog=x, trend="c")


def test_empty_batch_and_grid(air):
    assert velmora.sarimax_batch_fit([], (1, 0, 0), (0, 0, 0, 0)) == []
    assert velmora.sarimax_grid_search(air, [], []) == []


def test_grid_item_too_short_for_its_model(air):
    y = air[:28]
    results = velmora.sarimax_grid_search(y, [(0, 1, 1), (2, 1, 1)], [(0, 0, 0, 0), (1, 1, 1, 12)])
    assert results[0]["converged"] and results[0]["order"] == (0, 1, 1)
    assert results[1] == {
        "order": (2, 1, 1),
        "seasonal_order": (1, 1, 1, 12),
        "error": "data error: Not enough observations: n=28 <= minimum required 28 for model order",
        "converged": False,
    }
    assert list(results[1]) == ["order", "seasonal_order", "error", "converged"]


def test_grid_checks(air):
    with pytest.raises(ValueError) as err:
        velmora.sarimax_grid_search(air, [(1, 0, 0), (2, 0, 0)], [(0, 0, 0, 0)])
    assert str(err.value) == "order_list length (2) must match seasonal_list length (1)"
    with pytest.raises(ValueError) as err:
        velmora.sarimax_grid_search(air, [(1, 0, 0), (25, 0, 0)], [(0, 0, 0, 0)] * 2)
    assert str(err.value) == "AR order p=25 exceeds maximum 20"
    # The series is checked before the orders, the trend before the limits.
    with pytest.raises(ValueError, match="input time series contains NaN or Inf values"):
        velmora.sarimax_grid_search(np.array([1.0, np.nan, 2.0]), [(9, 9, 9)], [(0, 0, 0, 0)])
    with pytest.raises(ValueError, match="unknown trend 'C'"):
        velmora.sarimax_grid_search(air, [(25, 0, 0)], [(0, 0, 0, 0)], trend="C")
    with pytest.raises(ValueError, match=re.escape("exog has 143 rows but endog has 144 observations")):
        velmora.sarimax_grid_search(air, [(1, 0, 0)], [(0, 0, 0, 0)], exog=np.ones((143, 1)))


def test_grid_with_regressors_and_trend():
    case = next(c for c in fit_cases() if c.name == "drivers_law")
    grid = velmora.sarimax_grid_search(case.y, [(1, 0, 0), (1, 0, 1)], [(1, 0, 0, 12), (0, 0, 0, 0)],
                                       exog=case.exog, trend="c")
    for item in grid:
        single = velmora.sarimax_fit(case.y, item["order"], item["seasonal_order"], exog=case.exog, trend="c")
        assert item == {**single, "order": item["order"], "seasonal_order": item["seasonal_order"]}


# ---- fork refusal -------------------------------------------------------------------------

_FORK_SCRIPT = textwrap.dedent(
    """
    import json, os, sys
    import numpy as np
    import velmora

    y = np.log(np.loadtxt(sys.argv[1], skiprows=1))
    velmora.sarimax_batch_fit([y, y], (0, 1, 1), (0, 1, 1, 12))  # starts the pool
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        out = {
            "pid": os.getpid(),
            "batch": velmora.sarimax_batch_fit([y, y[:100]], (0, 1, 1), (0, 1, 1, 12)),
            "multi": velmora.sarimax_fit(y, (1, 1, 1), (0, 1, 1, 12), method="lbfgsb-multi"),
            "hybrid": velmora.sarimax_fit(y, (1, 1, 1), (0, 1, 1, 12), method="lbfgsb-hybrid"),
        }
        os.write(write_end, json.dumps(out).encode())
        os._exit(0)
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 1 << 16):
        chunks.append(chunk)
    os.waitpid(pid, 0)
    child = json.loads(b"".join(chunks))
    child["parent"] = os.getpid()
    print(json.dumps(child))
    """
)


@pytest.mark.skipif(not hasattr(__import__("os"), "fork"), reason="needs os.fork")
def test_fork_after_the_pool_started_refuses_batch_items(tmp_path):
    from conftest import DATA_DIR

    script = tmp_path / "fork_fit.py"
    script.write_text(_FORK_SCRIPT)
    done = subprocess.run([sys.executable, str(script), str(DATA_DIR / "AirPassengers.csv")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    refusal = (
        f"invalid input: parallel API called in fork()ed child (pid {out['pid']}) but the oneTBB thread "
        f"pool belongs to parent pid {out['parent']}; running would deadlock. Use the 'spawn' "
        "multiprocessing context, or fork before the first parallel call."
    )
    assert out["batch"] == [{"error": refusal, "converged": False}] * 2
    # A single fit needs no pool: its multistart runs its extra starts one
    # after another, and the hybrid strategy drops its parallel candidates.
    assert out["multi"]["converged"] and out["multi"]["method"].startswith("lbfgsb-multi")
    assert out["hybrid"]["method"] == "lbfgsb-hybrid"
    assert out["hybrid"]["params"] == out["multi"]["params"]
