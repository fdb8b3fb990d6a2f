"""sarimax_residuals, sarimax_diagnostics and sarimax_inference: agreement
with statsmodels on real series, the residual tests against statsmodels'
own tests and NumPy on the same residuals, and the functions' signatures,
check order and messages.

statsmodels is the oracle throughout, with ``trend_offset=0`` so that both
libraries count time from 0 and with its default initialisation, which is
this library's: approximate-diffuse differencing states (variance 1e6,
burnt), the ARMA block stationary.

- Residuals: ``filter_results.forecasts_error``, ``forecasts_error_cov`` and
  ``standardized_forecasts_error`` at the same parameters.
- Inference: the standard errors of a statsmodels results object at the
  same parameters, ``cov_type="opg"`` (outer product of per-observation
  scores by complex step) for the "opg" method, ``cov_type="approx"`` (the
  complex-step Hessian in constrained space) for "hessian". The Hessian in
  unconstrained space maps to the constrained one only at a stationary point
  of the likelihood, so the models are compared at statsmodels' maximum
  likelihood estimates, computed here by statsmodels' fit.
- Diagnostics: ``acorr_ljungbox`` with ``model_df`` and ``jarque_bera`` on
  statsmodels' standardized residuals after its burnt observations; the
  variance ratio (last third over first third, each about its own mean)
  with NumPy and SciPy's F distribution. statsmodels' own "breakvar" test
  uses uncentred sums and another split, so it is not the oracle here.
"""

from __future__ import annotations

import dataclasses
import functools
import inspect
import math
import warnings

import numpy as np
import pytest

import velmora
from conftest import load_series

sarimax = pytest.importorskip("statsmodels.tsa.statespace.sarimax")
diagnostic = pytest.importorskip("statsmodels.stats.diagnostic")
stattools = pytest.importorskip("statsmodels.stats.stattools")
scipy_stats = pytest.importorskip("scipy.stats")

NO_SEAS = (0, 0, 0, 0)


@functools.cache
def series(name: str) -> np.ndarray:
    loaders = {
        "logair": lambda: np.log(load_series("AirPassengers")),
        "logair100": lambda: 100.0 * np.log(load_series("AirPassengers")),
        "nile": lambda: load_series("Nile"),
        "loglynx": lambda: np.log(load_series("lynx")),
        "usacc": lambda: load_series("USAccDeaths"),
        "usacc32": lambda: load_series("USAccDeaths")[:32],
        "lakehuron": lambda: load_series("LakeHuron"),
        "nottem": lambda: load_series("nottem"),
    }
    return np.ascontiguousarray(loaders[name](), dtype=np.float64)


def regressors(kind: str | None, n: int) -> np.ndarray | None:
    """Deterministic regressors: the Nile's Aswan dam step (1 from 1899,
    observation 28, on) or an annual harmonic pair."""
    if kind is None:
        return None
    t = np.arange(n, dtype=np.float64)
    if kind == "dam":
        cols = [(t >= 28).astype(np.float64)]
    elif kind == "sincos":
        cols = [np.sin(2 * np.pi * t / 12), np.cos(2 * np.pi * t / 12)]
    else:  # pragma: no cover - table typo
        raise KeyError(kind)
    return np.ascontiguousarray(np.column_stack(cols))


@dataclasses.dataclass(frozen=True)
class Case:
    id: str
    series: str
    order: tuple
    seasonal: tuple
    trend: str = "n"
    exog: str | None = None
    concentrate_scale: bool = False
    simple_differencing: bool = False
    enforce_stationarity: bool = True

    def data(self):
        y = series(self.series)
        return y, regressors(self.exog, len(y))

    def flags(self) -> dict:
        return dict(
            concentrate_scale=self.concentrate_scale,
            simple_differencing=self.simple_differencing,
            enforce_stationarity=self.enforce_stationarity,
        )

    def statsmodels_model(self):
        y, x = self.data()
        return sarimax.SARIMAX(
            y, exog=x, order=self.order, seasonal_order=self.seasonal, trend=self.trend, trend_offset=0, **self.flags()
        )

    def velmora_args(self):
        y, x = self.data()
        return (y, self.order, self.seasonal), dict(exog=x, trend=self.trend, **self.flags())


AIRLINE = Case("airline-logair", "logair", (0, 1, 1), (0, 1, 1, 12))

# Models at their maximum-likelihood estimates: seasonal with d and D,
# stationary with a constant, regressors, a concentrated scale, simple
# differencing.
FITTED = [
    AIRLINE,
    dataclasses.replace(AIRLINE, id="airline-logair-conc", concentrate_scale=True),
    dataclasses.replace(AIRLINE, id="airline-logair-sdiff", simple_differencing=True),
    Case("ar1x011-usacc", "usacc", (1, 0, 0), (0, 1, 1, 12)),
    Case("ar2-loglynx-c", "loglynx", (2, 0, 0), NO_SEAS, trend="c"),
    Case("ar1-nile-c-dam", "nile", (1, 0, 0), NO_SEAS, trend="c", exog="dam"),
    Case("arima210-logair-c-sincos-conc", "logair", (2, 1, 0), NO_SEAS, trend="c", exog="sincos", concentrate_scale=True),
]


# The table of the two information-matrix methods: the fitted models above
# and level data whose mean is far from zero (LakeHuron, 579), where the
# information in the public coordinates is very ill-conditioned.
LEVEL = [
    Case("ar2-lakehuron-c", "lakehuron", (2, 0, 0), NO_SEAS, trend="c"),
    Case("arma11-lakehuron-c", "lakehuron", (1, 0, 1), NO_SEAS, trend="c"),
]
INFORMATION = FITTED + LEVEL


@functools.cache
def optimum(case: Case) -> np.ndarray:
    """statsmodels' maximum-likelihood estimate, refined to a gradient near zero.

    The default L-BFGS run stops with score entries of order 10 on some of
    these models (the sigma2 direction of the log airline model, say); a
    second run from there with tight tolerances gets close enough that the
    second-order term of the parameter transformation, which is proportional
    to the gradient, stays far below the 1 % compared.
    """
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = case.statsmodels_model()
        first = model.fit(disp=False)
        second = model.fit(start_params=first.params, disp=False, method="lbfgs", maxiter=500, pgtol=1e-10, factr=10.0)
        return np.asarray(second.params, dtype=np.float64)


def statsmodels_results(case: Case, params: np.ndarray, cov_type: str = "none"):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return case.statsmodels_model().filter(params, cov_type=cov_type)


def relative_error(got, expected) -> np.ndarray:
    got, expected = np.asarray(got, dtype=float), np.asarray(expected, dtype=float)
    return np.abs(got - expected) / np.abs(expected)


# ---- inference against statsmodels -------------------------------------------------


@pytest.mark.parametrize("case", FITTED, ids=[c.id for c in FITTED])
def test_opg_matches_statsmodels(case):
    params = optimum(case)
    expected = statsmodels_results(case, params, "opg")
    args, kwargs = case.velmora_args()

    got = velmora.sarimax_inference(*args, params, method="opg", **kwargs)

    assert got["method"] == "opg"
    assert got["status"] == "ok" and got["message"] is None
    assert got["n_params"] == len(params)
    assert relative_error(got["std_err"], expected.bse).max() <= 1e-4, (got["std_err"], list(expected.bse))
    # The whole covariance matrix, each entry relative to the scale of its
    # row and column.
    cov = np.asarray(got["cov_params"]).reshape(len(params), len(params))
    ref = np.asarray(expected.cov_params())
    scale = np.sqrt(np.outer(np.diag(ref), np.diag(ref)))
    assert np.max(np.abs(cov - ref) / scale) <= 1e-4


@pytest.mark.parametrize("case", INFORMATION, ids=[c.id for c in INFORMATION])
def test_hessian_matches_statsmodels_complex_step(case):
    params = optimum(case)
    expected = statsmodels_results(case, params, "approx")
    args, kwargs = case.velmora_args()

    got = velmora.sarimax_inference(*args, params, **kwargs)

    assert got["method"] == "hessian"
    assert got["status"] == "ok" and got["message"] is None
    assert relative_error(got["std_err"], expected.bse).max() <= 1e-2, (got["std_err"], list(expected.bse))


@pytest.mark.parametrize("case", INFORMATION, ids=[c.id for c in INFORMATION])
def test_oim_matches_statsmodels(case):
    """Harvey's observed information from the derivatives of the prediction
    errors and their variances: statsmodels' cov_type="oim" forms the same
    sum from numerical derivatives."""
    params = optimum(case)
    expected = statsmodels_results(case, params, "oim")
    args, kwargs = case.velmora_args()

    got = velmora.sarimax_inference(*args, params, method="oim", **kwargs)

    assert got["method"] == "oim"
    assert got["status"] == "ok" and got["message"] is None
    assert relative_error(got["std_err"], expected.bse).max() <= 1e-6, (got["std_err"], list(expected.bse))


def test_oim_matches_differences_of_the_prediction_errors():
    """nottem, (1,0,0)(1,0,1,12) with a constant, at its optimum: the
    seasonal AR coefficient 0.9987 puts the model at the edge of the
    stationary region, where statsmodels' complex-step Hessian is NaN and its
    numerical "oim" moves by 0.3 %. The oracle here is Harvey's sum formed
    from central differences of this library's own prediction errors and
    variances (sarimax_residuals), which shares nothing with the score pass."""
    y = series("nottem")
    order, seasonal = (1, 0, 0), (1, 0, 1, 12)
    params = np.array([0.04458733, 0.28234644, 0.99873406, -0.86380706, 5.44694141])

    def errors(p):
        r = velmora.sarimax_residuals(y, order, seasonal, p, trend="c")
        return np.array(r["residuals"]), np.array(r["prediction_variances"])

    v, F = errors(params)
    dv, dF = [], []
    for i in range(len(params)):
        h = 1e-6 * max(1.0, abs(params[i]))
        up, down = params.copy(), params.copy()
        up[i] += h
        down[i] -= h
        (vu, Fu), (vd, Fd) = errors(up), errors(down)
        dv.append((vu - vd) / (2 * h))
        dF.append((Fu - Fd) / (2 * h))
    dv, dF = np.array(dv), np.array(dF)
    info = 0.5 * (dF / F) @ (dF / F).T + (dv / np.sqrt(F)) @ (dv / np.sqrt(F)).T
    expected = np.sqrt(np.diag(np.linalg.inv(info)))

    got = velmora.sarimax_inference(y, order, seasonal, params, method="oim", trend="c")
    assert got["status"] == "ok"
    assert relative_error(got["std_err"], expected).max() <= 1e-5, (got["std_err"], list(expected))


def test_hessian_is_finite_on_lakehuron_at_the_rounded_estimate():
    """At statsmodels' estimate as printed, (124.949, 1.0384, -0.2542,
    0.4753), the Hessian in the public coordinates once had eigenvalues from
    1e-5 to 1.5e6 and NaN standard errors for both AR coefficients;
    statsmodels' complex-step Hessian gives 0.098 and 0.100."""
    case = LEVEL[0]
    params = np.array([124.949, 1.0384, -0.2542, 0.4753])
    expected = statsmodels_results(case, params, "approx")
    args, kwargs = case.velmora_args()
    got = velmora.sarimax_inference(*args, params, **kwargs)
    assert got["status"] == "ok"
    assert relative_error(got["std_err"], expected.bse).max() <= 1e-2, (got["std_err"], list(expected.bse))


def test_hessian_on_the_log_airline_model_matches_r():
    """The standard errors that R's arima() prints for this model, 0.0896 and
    0.0731 (to three digits), which second differences of the likelihood
    with its approximate-diffuse start miss by up to a third."""
    args, kwargs = AIRLINE.velmora_args()
    got = velmora.sarimax_inference(*args, optimum(AIRLINE), **kwargs)
    assert got["std_err"][0] == pytest.approx(0.0896, abs=6e-4)
    assert got["std_err"][1] == pytest.approx(0.0731, abs=6e-4)


def test_statistics_follow_from_the_standard_errors():
    """z, p and the limits for the parameters as passed, at the given alpha."""
    args, kwargs = AIRLINE.velmora_args()
    params = optimum(AIRLINE)
    got = velmora.sarimax_inference(*args, params, alpha=0.1, **kwargs)
    se = np.asarray(got["std_err"])
    z = params / se
    np.testing.assert_allclose(got["z_stat"], z, rtol=1e-15)
    np.testing.assert_allclose(got["p_value"], 2 * scipy_stats.norm.sf(np.abs(z)), rtol=1e-12)
    crit = scipy_stats.norm.ppf(0.95)
    np.testing.assert_allclose(got["ci_lower"], params - crit * se, rtol=1e-14)
    np.testing.assert_allclose(got["ci_upper"], params + crit * se, rtol=1e-14)
    cov = got["cov_params"]
    assert isinstance(cov, list) and len(cov) == 9 and all(isinstance(v, float) for v in cov)
    np.testing.assert_allclose(np.sqrt(np.diag(np.reshape(cov, (3, 3)))), se, rtol=1e-15)


# ---- residuals against statsmodels ---------------------------------------------------

# The approximate-diffuse start puts variances of 1e6 beside the model's
# own: the covariance recursion then cancels entries of 1e6 down to the
# size of sigma2, and both libraries' results carry rounding noise of about
# 1e6/sigma2 times the machine epsilon relative. On the log airline model
# (sigma2 ≈ 0.0013) that is 1e-7, so the residual comparisons run on 100
# times the log series (sigma2 ≈ 13), where the noise is far below the
# 1e-8 compared.
AIRLINE100 = Case("airline-100logair", "logair100", (0, 1, 1), (0, 1, 1, 12))

RESIDUAL_CASES = [
    (AIRLINE100, [-0.4, -0.56, 13.0]),
    (dataclasses.replace(AIRLINE100, id="airline-100logair-conc", concentrate_scale=True), [-0.4, -0.56]),
    (dataclasses.replace(AIRLINE, id="airline-logair-sdiff", simple_differencing=True), [-0.4, -0.56, 0.0013]),
    (dataclasses.replace(AIRLINE100, id="airline-100logair-diffuse", enforce_stationarity=False), [-0.4, -0.56, 13.0]),
    (Case("ar1x011-usacc", "usacc", (1, 0, 0), (0, 1, 1, 12)), [0.33, -0.75, 86000.0]),
    (Case("ar2-loglynx-c", "loglynx", (2, 0, 0), NO_SEAS, trend="c"), [2.42, 1.38, -0.74, 0.27]),
    (Case("ar1-nile-c-dam", "nile", (1, 0, 0), NO_SEAS, trend="c", exog="dam"), [937.0, -261.4, 0.15, 17290.0]),
    (
        Case("arima210-logair-c-sincos-sdiff", "logair", (2, 1, 0), NO_SEAS, trend="c", exog="sincos", simple_differencing=True),
        [0.013, 0.025, -0.15, -0.06, -0.35, 0.0072],
    ),
]


@pytest.mark.parametrize("case, params", RESIDUAL_CASES, ids=[c.id for c, _ in RESIDUAL_CASES])
def test_residuals_match_statsmodels(case, params):
    params = np.asarray(params, dtype=np.float64)
    ref = statsmodels_results(case, params).filter_results
    args, kwargs = case.velmora_args()

    got = velmora.sarimax_residuals(*args, params, **kwargs)

    assert list(got) == ["residuals", "standardized_residuals", "prediction_variances"]
    # Every recorded innovation, the burnt ones included; under simple
    # differencing one per differenced observation.
    n = len(ref.forecasts_error[0])
    assert all(len(v) == n for v in got.values())
    if case.simple_differencing:
        d, (_, D, _, s) = case.order[1], case.seasonal
        assert n == len(args[0]) - d - s * D
    np.testing.assert_allclose(got["residuals"], ref.forecasts_error[0], rtol=1e-8, atol=1e-10 * np.std(args[0]))
    np.testing.assert_allclose(got["prediction_variances"], ref.forecasts_error_cov[0, 0], rtol=1e-8)
    np.testing.assert_allclose(got["standardized_residuals"], ref.standardized_forecasts_error[0], rtol=1e-8, atol=1e-10)


# ---- diagnostics against statsmodels and NumPy -------------------------------------------


def variance_ratio(r: np.ndarray) -> tuple[float, float]:
    """Last third over first third, sample variances about each block's mean;
    two-sided p-value under F(h - 1, h - 1)."""
    h = int(math.floor(len(r) / 3 + 0.5))
    first, last = r[:h], r[len(r) - h :]
    stat = np.var(last, ddof=1) / np.var(first, ddof=1)
    dist = scipy_stats.f(h - 1, h - 1)
    return stat, 2 * min(dist.cdf(stat), dist.sf(stat))


DIAGNOSTIC_CASES = RESIDUAL_CASES + [
    # Fitted parameters of a longer model: 4 or more parameters against
    # the Ljung–Box lag count.
    (Case("sarima211x111-100logair", "logair100", (2, 1, 1), (1, 1, 1, 12)), [0.416, 0.1721, -0.8235, -0.07343, -0.5231, 13.19]),
    # 32 months less 12 burnt: 20 residuals, L = 4 lags, and with 4
    # parameters the degrees of freedom stay 4 (model_df 0), not 0.
    (Case("arma11x011-usacc32", "usacc32", (1, 0, 1), (0, 1, 1, 12)), [0.3, -0.2, -0.6, 90000.0]),
]


@pytest.mark.parametrize("case, params", DIAGNOSTIC_CASES, ids=[c.id for c, _ in DIAGNOSTIC_CASES])
def test_diagnostics_match_statsmodels(case, params):
    params = np.asarray(params, dtype=np.float64)
    res = statsmodels_results(case, params)
    # statsmodels' own tests start after the burnt observations too.
    r = res.filter_results.standardized_forecasts_error[0, res.loglikelihood_burn :]
    m, k = len(r), len(params)
    lags = min(10, max(1, m // 5))
    model_df = k if k < lags else 0
    lb = diagnostic.acorr_ljungbox(r, lags=[lags], model_df=model_df)
    jb, jb_p, _, _ = stattools.jarque_bera(r)
    het, het_p = variance_ratio(r)
    args, kwargs = case.velmora_args()

    got = velmora.sarimax_diagnostics(*args, params, **kwargs)

    assert list(got) == [
        "ljung_box_stat",
        "ljung_box_pvalue",
        "ljung_box_df",
        "jarque_bera_stat",
        "jarque_bera_pvalue",
        "het_stat",
        "het_pvalue",
        "status",
        "message",
    ]
    # Every test computed from residuals of a real fit.
    assert (got["status"], got["message"]) == ("ok", None)
    assert type(got["ljung_box_df"]) is int and got["ljung_box_df"] == lags - model_df
    assert all(type(v) is float for key, v in got.items() if key not in ("ljung_box_df", "status", "message"))
    assert got["ljung_box_stat"] == pytest.approx(lb["lb_stat"].iloc[0], rel=1e-8)
    assert got["ljung_box_pvalue"] == pytest.approx(lb["lb_pvalue"].iloc[0], rel=1e-8, abs=1e-12)
    assert got["jarque_bera_stat"] == pytest.approx(jb, rel=1e-8)
    assert got["jarque_bera_pvalue"] == pytest.approx(jb_p, rel=1e-8, abs=1e-12)
    assert got["het_stat"] == pytest.approx(het, rel=1e-8)
    assert got["het_pvalue"] == pytest.approx(het_p, rel=1e-8, abs=1e-12)


# ---- signatures, check order and messages --------------------------------------------------

RESIDUALS_SIGNATURE = (
    "(y, order, seasonal, params, exog=None, concentrate_scale=False, trend=None, "
    "simple_differencing=False, enforce_stationarity=True, enforce_invertibility=True, diffuse='approximate', missing='raise')"
)
INFERENCE_SIGNATURE = (
    '(y, order, seasonal, params, method="hessian", alpha=0.05, exog=None, concentrate_scale=False, '
    "enforce_stationarity=True, enforce_invertibility=True, trend=None, simple_differencing=False, diffuse='approximate', missing='raise')"
)

DOCS = [
    (
        "sarimax_residuals",
        RESIDUALS_SIGNATURE,
        "Compute residuals and standardized residuals for a SARIMAX model.\n"
        "\n"
        "Returns a dict with: residuals, standardized_residuals, prediction_variances.",
    ),
    (
        "sarimax_diagnostics",
        RESIDUALS_SIGNATURE,
        "Compute residual diagnostic tests (Ljung-Box, Jarque-Bera, heteroskedasticity).\n"
        "\n"
        "Returns a dict with: ljung_box_stat, ljung_box_pvalue, ljung_box_df,\n"
        "jarque_bera_stat, jarque_bera_pvalue, het_stat, het_pvalue, status, message.",
    ),
    (
        "sarimax_inference",
        INFERENCE_SIGNATURE,
        "Compute inference statistics (standard errors, z, p-values, CI) for fitted parameters.\n"
        "\n"
        "Returns a dict with: method, std_err, z_stat, p_value, ci_lower, ci_upper,\n"
        "cov_params, n_params, status, message.",
    ),
]


@pytest.mark.parametrize("name, signature, description", DOCS, ids=[d[0] for d in DOCS])
def test_docstring_and_signature(name, signature, description):
    func = getattr(velmora, name)
    assert func.__text_signature__ == signature
    assert func.__doc__ == description
    params = list(inspect.signature(func).parameters.values())
    assert {p.kind for p in params} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert [p.default is inspect.Parameter.empty for p in params] == [True] * 4 + [False] * (len(params) - 4)
    if name == "sarimax_inference":
        assert params[4].default == "hessian" and params[5].default == 0.05


@pytest.fixture
def airline_call():
    y = series("logair")
    return y, (0, 1, 1), (0, 1, 1, 12), np.array([-0.4, -0.56, 0.0013])


@pytest.mark.parametrize("alpha, shown", [(1.0, "1"), (0.0, "0"), (-0.5, "-0.5"), (float("nan"), "NaN"), (1.5, "1.5")])
def test_inference_alpha_is_checked_before_the_data(airline_call, alpha, shown):
    y, order, seasonal, params = airline_call
    # A y that is not contiguous and holds NaN: neither is reported.
    bad_y = np.repeat(np.r_[y[:-1], np.nan], 2)[::2]
    with pytest.raises(ValueError) as info:
        velmora.sarimax_inference(bad_y, order, seasonal, params, alpha=alpha)
    assert str(info.value) == f"alpha must be in (0, 1), got {shown}"


@pytest.mark.parametrize("method", ["hessian", "opg", "Hessian", "bogus"])
def test_inference_parameter_length_before_the_method(airline_call, method):
    y, order, seasonal, params = airline_call
    with pytest.raises(ValueError) as info:
        velmora.sarimax_inference(y, order, seasonal, params[:2], method=method)
    assert str(info.value) == "parameter length mismatch: expected 3, got 2"


@pytest.mark.parametrize("method", ["Hessian", "OPG", "", "hessian "])
def test_inference_unknown_method(airline_call, method):
    y, order, seasonal, params = airline_call
    with pytest.raises(ValueError) as info:
        velmora.sarimax_inference(y, order, seasonal, params, method=method)
    assert str(info.value) == (
        f"invalid input: unknown inference method '{method}', expected 'hessian', 'opg' or 'oim'"
    )


def test_inference_without_parameters_is_ok_whatever_the_method(airline_call):
    y = airline_call[0]
    got = velmora.sarimax_inference(y, (0, 1, 0), (0, 0, 0, 0), np.array([]), method="anything", concentrate_scale=True)
    assert got == {
        "method": "anything",
        "std_err": [],
        "z_stat": [],
        "p_value": [],
        "ci_lower": [],
        "ci_upper": [],
        "cov_params": [],
        "n_params": 0,
        "status": "ok",
        "message": None,
    }


def test_inference_on_a_singular_information_matrix_reports_it():
    """AR and MA factors that cancel exactly leave the likelihood flat along
    the line φ = −θ: the statistics still come back, graded, with a message."""
    y = series("nile")
    got = velmora.sarimax_inference(y, (1, 0, 1), NO_SEAS, np.array([0.5, -0.5, 20000.0]), method="hessian")
    assert got["status"] in ("partial", "failed")
    assert isinstance(got["message"], str) and got["message"]
    assert len(got["std_err"]) == 3


@pytest.mark.parametrize(
    "func, kwargs",
    [
        ("sarimax_residuals", {}),
        ("sarimax_diagnostics", {}),
        ("sarimax_inference", {"method": "hessian"}),
        ("sarimax_inference", {"method": "opg"}),
    ],
)
@pytest.mark.parametrize("sigma2, shown", [(0.0, "0"), (-0.0013, "-0.0013")])
def test_non_positive_sigma2_is_refused(airline_call, func, kwargs, sigma2, shown):
    y, order, seasonal, params = airline_call
    with pytest.raises(ValueError) as info:
        getattr(velmora, func)(y, order, seasonal, np.r_[params[:2], sigma2], **kwargs)
    assert str(info.value) == f"data error: variance sigma2 must be positive, got {shown}"


@pytest.mark.parametrize("func", ["sarimax_residuals", "sarimax_diagnostics", "sarimax_inference"])
def test_check_order_of_the_data(airline_call, func):
    y, order, seasonal, params = airline_call
    strided = np.repeat(params, 2)[::2]
    with_nan = np.r_[y[:-1], np.nan]
    # params is copied before y is checked for NaN ...
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        getattr(velmora, func)(with_nan, order, seasonal, strided)
    # ... and y is checked before the parameter length.
    with pytest.raises(ValueError) as info:
        getattr(velmora, func)(with_nan, order, seasonal, params[:1])
    assert str(info.value) == "input time series contains NaN or Inf values"
    with pytest.raises(ValueError) as info:
        getattr(velmora, func)(y, order, seasonal, params[:1])
    assert str(info.value) == "parameter length mismatch: expected 3, got 1"
