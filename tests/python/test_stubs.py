"""The result dictionaries of the shipped stubs against what the functions
return: the same keys in the same order, for successes and failed items."""

from __future__ import annotations

import ast
import importlib.resources

import numpy as np
import pytest

import velmora


def stub_typed_dicts() -> dict[str, list[str]]:
    source = importlib.resources.files("velmora").joinpath("__init__.pyi").read_text()
    out = {}
    for node in ast.parse(source).body:
        if isinstance(node, ast.ClassDef) and any(
            isinstance(b, ast.Name) and b.id == "TypedDict" for b in node.bases
        ):
            out[node.name] = [
                s.target.id for s in node.body if isinstance(s, ast.AnnAssign) and isinstance(s.target, ast.Name)
            ]
    return out


AIRLINE = ((0, 1, 1), (0, 1, 1, 12))
# MA, seasonal MA, sigma2: near the maximum-likelihood estimates on log air.
PARAMS = np.array([-0.4, -0.56, 0.0013])


CASES = {
    "FitResult": lambda y, p: velmora.sarimax_fit(y, *AIRLINE),
    # An upper-case method name is unknown: the fit of each item fails.
    "FitFailure": lambda y, p: velmora.sarimax_batch_fit([y], *AIRLINE, method="LBFGSB")[0],
    "GridFitResult": lambda y, p: velmora.sarimax_grid_search(y, [AIRLINE[0]], [AIRLINE[1]])[0],
    "GridFitFailure": lambda y, p: velmora.sarimax_grid_search(
        y, [AIRLINE[0]], [AIRLINE[1]], method="LBFGSB"
    )[0],
    "AutoFitResult": lambda y, p: velmora.sarimax_auto_fit(y, season_length=12, d=1, D=1, max_order=2),
    "LoglikeResult": lambda y, p: velmora.sarimax_batch_loglike([y], *AIRLINE, p)[0],
    # A parameter vector one short is the item's error.
    "ErrorResult": lambda y, p: velmora.sarimax_batch_forecast([y], *AIRLINE, [p[:2]])[0],
    "ForecastResult": lambda y, p: velmora.sarimax_forecast(y, *AIRLINE, p),
    "RollingForecastResult": lambda y, p: velmora.sarimax_rolling_forecast(y, *AIRLINE, p, start=130),
    "ResidualsResult": lambda y, p: velmora.sarimax_residuals(y, *AIRLINE, p),
    "DiagnosticsResult": lambda y, p: velmora.sarimax_diagnostics(y, *AIRLINE, p),
    "InferenceResult": lambda y, p: velmora.sarimax_inference(y, *AIRLINE, p),
}


def test_every_result_dictionary_of_the_stubs_is_covered():
    assert sorted(stub_typed_dicts()) == sorted(CASES)


@pytest.mark.parametrize("name", sorted(CASES))
def test_stub_keys_are_the_returned_keys_in_order(air, name):
    result = CASES[name](air, PARAMS)
    assert list(result) == stub_typed_dicts()[name]
