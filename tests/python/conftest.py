"""Shared data and models for the binding-layer tests."""

from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

DATA_DIR = Path(__file__).resolve().parents[2] / "data"


def load_series(name: str) -> np.ndarray:
    """One column "value" under a header line."""
    return np.loadtxt(DATA_DIR / f"{name}.csv", skiprows=1, dtype=np.float64)


def run_python(script: str, timeout: float = 60) -> str:
    """Runs `script` in a fresh interpreter and returns what it printed.

    For calls that could crash the process or allocate gigabytes before they
    fail: the test process is not put at risk, and the timeout turns a call
    that works for minutes into a failure instead of a hang."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, timeout=timeout
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture(scope="session")
def air() -> np.ndarray:
    """log AirPassengers, 144 monthly observations."""
    return np.log(load_series("AirPassengers"))


@pytest.fixture(scope="session")
def nile() -> np.ndarray:
    return load_series("Nile")


@pytest.fixture(scope="session")
def airline():
    """(1,1,1)(0,1,1,12) on log AirPassengers: AR, MA, seasonal MA, sigma2."""
    return {
        "order": (1, 1, 1),
        "seasonal": (0, 1, 1, 12),
        "params": np.array([0.2, -0.4, -0.5, 0.0015]),
    }


@pytest.fixture(scope="session")
def slow_case():
    """A single evaluation that takes a good fraction of a second.

    The diffuse start of a 603-state model (the seasonal difference of period
    300 is carried in the state) keeps the covariance recursion out of its
    steady state for the whole burn-in, so the filter does real work on every
    observation.
    """
    rng = np.random.default_rng(20240611)
    y = np.cumsum(rng.standard_normal(1500))
    params = np.array([0.3, 0.1, -0.05, 0.2, 1.0])
    return {
        "y": y,
        "order": (3, 0, 0),
        "seasonal": (1, 1, 0, 300),
        "params": params,
        "enforce_stationarity": False,
    }
