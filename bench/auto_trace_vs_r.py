"""The stepwise search move for move against R's: `auto.arima(..., trace =
TRUE, approximation = FALSE)` (R then fits every candidate by CSS-ML, not by
CSS alone) beside `sarimax_auto_fit(..., refine=False)`, whose candidate list
is the walk in the order it visited the models.

For each series both searches use R's differencing orders (d and D given to
velmora), so that the walks start from the same models. Printed per series:
the two walks side by side (model, R's criterion, velmora's), the first step
at which they part and why (a criterion on the other side of the current
best, or a model one side rejected), and both choices with velmora's AICc of
each (R's model fitted by `sarimax_fit`).

    python bench/auto_trace_vs_r.py [NAME ...]

NAME is one of the tuning series below (default: all of them): the last 8,
18 or 6 values are dropped, as in bench_auto_heldout.py --set tuning.
"""

from __future__ import annotations

import os

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import math  # noqa: E402
import re  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import warnings  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

import velmora  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import bench_auto  # noqa: E402
from bench_auto_heldout import aicc_of, tuning_cases  # noqa: E402

DEFAULT = ["UKgas", "lh", "LakeHuron", "USAccDeaths", "nottem", "JohnsonJohnson", "freeny.y", "discoveries"]

R_TRACE = r"""
suppressPackageStartupMessages(library(forecast))
args <- commandArgs(TRUE)
y <- ts(scan(args[1], quiet = TRUE), frequency = as.integer(args[2]))
fit <- auto.arima(y, trace = TRUE, approximation = FALSE)
a <- fit$arma
cat("CHOSEN", a[1], a[6], a[2], a[3], a[7], a[4], any(c("intercept", "drift") %in% names(coef(fit))), "\n")
"""

# "ARIMA(p,d,q)(P,D,Q)[m] with drift : 942.29"; "with zero mean" is no constant.
LINE = re.compile(r"ARIMA\((\d+),(\d+),(\d+)\)(?:\((\d+),(\d+),(\d+)\)\[\d+\])?\s*"
                  r"(with drift|with non-zero mean|with zero mean)?\s*:\s*(\S+)")


def r_walk(y: np.ndarray, m: int):
    with tempfile.TemporaryDirectory() as tmp:
        np.savetxt(Path(tmp) / "y.txt", y, fmt="%.17g")
        (Path(tmp) / "trace.R").write_text(R_TRACE)
        done = subprocess.run(["Rscript", str(Path(tmp) / "trace.R"), str(Path(tmp) / "y.txt"), str(m)],
                              capture_output=True, text=True)
    walk, chosen = [], None
    for line in done.stdout.splitlines():
        if line.startswith("CHOSEN"):
            f = line.split()
            chosen = (int(f[1]), int(f[3]), int(f[4]), int(f[6]), f[7] == "TRUE"), int(f[2]), int(f[5])
            continue
        hit = LINE.search(line)
        if hit:
            p, d, q = int(hit[1]), int(hit[2]), int(hit[3])
            P, D, Q = (int(hit[4]), int(hit[5]), int(hit[6])) if hit[4] else (0, 0, 0)
            constant = hit[7] in ("with drift", "with non-zero mean")
            walk.append(((p, q, P, Q, constant), d, D, float(hit[8])))
    return walk, chosen


def key(c) -> tuple:
    (p, _, q), (P, _, Q, _), trend, _ = c
    return (p, q, P, Q, trend == "c")


def text(mdl) -> str:
    p, q, P, Q, c = mdl
    return f"({p},{q})({P},{Q}){' c' if c else ''}"


def main() -> None:
    names = sys.argv[1:] or DEFAULT
    cases = {c.name: c for c in tuning_cases()}
    for name in names:
        case = cases[name]
        y = case.train
        walk, chosen = r_walk(y, case.m)
        if chosen is None:
            print(f"{name}: R gave no model")
            continue
        r_model, d, D = chosen
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ours = velmora.sarimax_auto_fit(y, season_length=case.m, d=d, D=D if case.m > 1 else None,
                                            refine=False)
            refined = velmora.sarimax_auto_fit(y, season_length=case.m, d=d, D=D if case.m > 1 else None)
        mine = [(key(c), c[3]) for c in ours["candidates"]]
        print(f"== {name} (m = {case.m}, n = {len(y)}, d = {d}, D = {D}): R visited {len(walk)}, "
              f"velmora {len(mine)}")
        parted = None
        for i in range(max(len(walk), len(mine))):
            rm = walk[i] if i < len(walk) else None
            vm = mine[i] if i < len(mine) else None
            same = rm is not None and vm is not None and rm[0] == vm[0]
            if not same and parted is None:
                parted = i
            left = f"{text(rm[0]):16} {rm[3]:10.3f}" if rm else " " * 27
            right = f"{text(vm[0]):16} {vm[1]:10.3f}" if vm else ""
            print(f"  {i + 1:3d}  {left}   {'=' if same else '|'}  {right}")
        print(f"  walks {'identical' if parted is None else f'part at step {parted + 1}'}")
        our_model = key((ours["order"], ours["seasonal_order"], ours["trend"], 0))
        ref_model = key((refined["order"], refined["seasonal_order"], refined["trend"], 0))
        s = case.m if case.m > 1 else 0

        def aicc(mdl):
            p, q, P, Q, c = mdl
            return aicc_of(y, case.m, (p, d, q), (P, D if s else 0, Q), c)[0]

        print(f"  chosen: R {text(r_model)} (velmora's AICc {aicc(r_model):.3f}); velmora stepwise "
              f"{text(our_model)} ({aicc(our_model):.3f}); with the refinement {text(ref_model)} "
              f"({aicc(ref_model):.3f})")
        print()


if __name__ == "__main__":
    main()
