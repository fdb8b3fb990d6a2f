"""Timing and reporting helpers shared by the benchmark scripts."""

from __future__ import annotations

import statistics
import time


def per_call(fn, *, number: int, repeats: int) -> tuple[float, float]:
    """(min, median) seconds per call over `repeats` rounds of `number` calls,
    after one warm-up call (lazy initialisation, caches)."""
    fn()
    rounds = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        rounds.append((time.perf_counter() - t0) / number)
    return min(rounds), statistics.median(rounds)


def fmt(seconds: float) -> str:
    if seconds < 1e-3:
        return f"{seconds * 1e6:9.1f} us"
    if seconds < 1.0:
        return f"{seconds * 1e3:9.3f} ms"
    return f"{seconds:9.3f} s "


def goal_text(ratio: float, goal: float) -> str:
    return f"goal >= {goal:g}x: {'met' if ratio >= goal else 'NOT met'}"
