"""The library never writes to the process's standard output or error.

A fit runs in a fresh interpreter whose file descriptors 1 and 2 point at a
temporary file: whatever any layer writes there (C stdio, C++ streams, a
Fortran runtime's unit 6, a raw write(2)) lands in the file. Before the
interpreter ends, the C streams are flushed through ctypes, and the
interpreter then exits normally, so that runtimes that flush their own
buffers only at exit do so too; the file is read after the child is gone.
The control case writes through buffered C stdio and must be seen, so that a
capture that catches nothing cannot pass.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from test_fit import METHODS

DATA_DIR = Path(__file__).resolve().parents[2] / "data"

# Runs in the child: fds 1 and 2 go to the capture file, each call's result
# (or exception) is recorded in the report file through an ordinary Python
# file object opened before the redirection.
CHILD = textwrap.dedent(
    """
    import ctypes, json, os, sys
    import numpy as np

    capture, report_path, data_dir, methods, control = sys.argv[1:6]
    methods = json.loads(methods)
    report = open(report_path, "w")
    libc = ctypes.CDLL(None)
    sink = os.open(capture, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    sys.stdout.flush(); sys.stderr.flush(); libc.fflush(None)
    os.dup2(sink, 1)
    os.dup2(sink, 2)

    if control == "1":
        libc.printf(b"control")
    else:
        import warnings
        import velmora

        # A fit's warnings reach the caller through Python's warnings, whose
        # display (on sys.stderr, once per place) the caller's filters decide;
        # the library itself must write nothing.
        warnings.simplefilter("ignore")

        def load(name):
            return np.loadtxt(os.path.join(data_dir, name + ".csv"), skiprows=1)

        air = np.log(load("AirPassengers"))
        nile = load("Nile")
        lynx = np.log10(load("lynx"))
        deaths = load("USAccDeaths")
        drivers = np.log(load("Seatbelts_DriversKilled"))
        freeny = load("freeny.y")
        law = np.zeros(192)
        law[169:] = 1.0
        fits = [
            ("freeny_212_101_4_c", freeny, (2, 1, 2), (1, 0, 1, 4), "c", None),
            ("air_airline", air, (0, 1, 1), (0, 1, 1, 12), "n", None),
            ("nile_111", nile, (1, 1, 1), (0, 0, 0, 0), "n", None),
            ("lynx_201_c", lynx, (2, 0, 1), (0, 0, 0, 0), "c", None),
            ("deaths_100_011_c", deaths, (1, 0, 0), (0, 1, 1, 12), "c", None),
            ("drivers_law", drivers, (1, 0, 0), (1, 0, 0, 12), "c", law[:, None]),
        ]
        for name, y, order, seasonal, trend, exog in fits:
            for method in methods:
                try:
                    fit = velmora.sarimax_fit(y, order, seasonal, trend=trend, exog=exog, method=method)
                    outcome = fit["method"]
                except Exception as e:  # recorded: a failure must be silent as well
                    outcome = "raised " + type(e).__name__ + ": " + str(e)
                report.write(json.dumps([name, method, outcome]) + "\\n")
        for name, y, s in [("air", air, 12), ("deaths", deaths, 12), ("nile", nile, 1),
                           ("lynx", lynx, 1), ("freeny", freeny, 4), ("drivers", drivers, 12)]:
            try:
                outcome = velmora.sarimax_auto_fit(y, season_length=s)["method"]
            except Exception as e:
                outcome = "raised " + type(e).__name__ + ": " + str(e)
            report.write(json.dumps([name, "auto", outcome]) + "\\n")
    report.close()
    sys.stdout.flush(); sys.stderr.flush(); libc.fflush(None)
    """
)


def run_child(tmp_path: Path, control: bool) -> tuple[bytes, list]:
    capture = tmp_path / "fd12.bin"
    report = tmp_path / "report.jsonl"
    env = dict(os.environ)
    # A Fortran runtime buffers its unit 6 when it is not a terminal; ask it
    # to write at once as well (the normal exit flushes it in any case).
    env["GFORTRAN_UNBUFFERED_PRECONNECTED"] = "y"
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, str(capture), str(report), str(DATA_DIR), json.dumps(METHODS),
         "1" if control else "0"],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=900,
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    # Nothing may reach the descriptors the child was started with either.
    assert proc.stdout == b"" and proc.stderr == b"", (proc.stdout, proc.stderr)
    rows = [json.loads(line) for line in report.read_text().splitlines()] if report.exists() else []
    return capture.read_bytes(), rows


def test_the_capture_sees_buffered_c_output(tmp_path):
    captured, _ = run_child(tmp_path, control=True)
    assert captured == b"control"


def test_fits_and_automatic_selections_write_nothing(tmp_path):
    captured, rows = run_child(tmp_path, control=False)
    assert captured == b"", captured[:2000]
    # Every call was made; a failed fit (the strict single run on the freeny
    # case ends abnormally, with nothing to fall back on) must be silent too.
    assert len(rows) == 6 * len(METHODS) + 6
    raised = [row for row in rows if row[2].startswith("raised ")]
    assert all("optimization failed" in row[2] for row in raised), raised
