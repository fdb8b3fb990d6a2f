"""Shared data and models for the binding-layer tests."""

from __future__ import annotations

import os

# statsmodels, the oracle of several tests, filters small matrices through
# BLAS; threads gain nothing there and, on a loaded machine, their spinning
# slows its fits by an order of magnitude. Must precede the numpy import.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import json
import signal
import subprocess
import sys
import textwrap
import time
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


def run_in_forked_child(work, timeout: float = 60):
    """Runs `work()` in a fork()ed child and returns (child pid, what it
    returned, passed through JSON).

    A child that reached a pool it does not own would hang instead of
    failing; it is given a deadline and killed rather than hang the suite.
    The child's exit status must be 0."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # child
        status = 1
        try:
            os.close(read_end)
            os.write(write_end, json.dumps(work()).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    deadline = time.monotonic() + timeout
    while True:
        done_pid, status = os.waitpid(pid, os.WNOHANG)
        if done_pid == pid:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the fork()ed child did not finish its work")
        time.sleep(0.01)
    with os.fdopen(read_end, "rb") as reader:
        data = reader.read()
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    return pid, json.loads(data)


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
