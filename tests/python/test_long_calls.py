"""Long calls: Ctrl-C stops them, and the batch functions report progress.

The interrupt tests run each kind of long call in a child interpreter, send
it SIGINT once the call is under way and require KeyboardInterrupt within
two seconds of the signal, then a normal call in the same process. The
inputs are sized so that every call runs for many seconds uninterrupted,
also on a fast machine, so the signal always finds the work running.
"""

from __future__ import annotations

import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import velmora

CHILD = textwrap.dedent(
    """
    import sys, time
    import numpy as np
    import velmora

    kind = sys.argv[1]
    rng = np.random.default_rng(7)

    def walks(n, m):
        return [np.cumsum(rng.standard_normal(n)) + 10.0 for _ in range(m)]

    # A daily series with a yearly season: the state vector has over 700
    # entries, so a single filter pass takes a good fraction of a second.
    n = 3 * 365
    t = np.arange(n)
    y365 = 10 * np.sin(2 * np.pi * t / 365) + 0.3 * np.cumsum(rng.standard_normal(n)) + rng.standard_normal(n)
    p365 = np.array([0.3, 0.1, 0.2, 0.2, -0.3, 1.0])
    daily = ((2, 0, 1), (1, 1, 1, 365))

    def make(kind):
        if kind == "batch_fit":
            series = walks(120, 40000)
            return lambda: velmora.sarimax_batch_fit(series, (1, 1, 1), (0, 0, 0, 0))
        if kind == "grid_search":
            y = walks(200, 1)[0]
            orders = [(p, 1, q) for p in range(4) for q in range(4)] * 400
            return lambda: velmora.sarimax_grid_search(y, orders, [(0, 0, 0, 0)] * len(orders))
        if kind == "batch_auto_fit":
            series = walks(120, 400)
            return lambda: velmora.sarimax_batch_auto_fit(series, season_length=12, stepwise=False)
        if kind == "auto_fit":
            # About 10 s of work here; a shorter walk can finish before the signal.
            y = walks(2400, 1)[0]
            return lambda: velmora.sarimax_auto_fit(y, season_length=12, stepwise=False)
        if kind == "fit":
            return lambda: velmora.sarimax_fit(y365, *daily)
        if kind == "inference":
            return lambda: velmora.sarimax_inference(y365, *daily, p365)
        if kind == "rolling_forecast":
            return lambda: velmora.sarimax_rolling_forecast(y365, *daily, p365, start=300, step=3, horizon=365)
        if kind == "batch_loglike":
            return lambda: velmora.sarimax_batch_loglike([y365] * 40, *daily, p365)
        if kind == "batch_forecast":
            return lambda: velmora.sarimax_batch_forecast([y365] * 40, *daily, [p365] * 40, steps=30)
        raise ValueError(kind)

    call = make(kind)
    print("started", flush=True)
    start = time.monotonic()
    try:
        call()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    else:
        print("finished uninterrupted after %.1f s" % (time.monotonic() - start), flush=True)
        sys.exit(0)
    fit = velmora.sarimax_fit(walks(100, 1)[0], (1, 1, 0), (0, 0, 0, 0))
    print("next call", fit["converged"], len(fit["params"]), flush=True)
    """
)

KINDS = [
    "batch_fit",
    "grid_search",
    "batch_auto_fit",
    "auto_fit",
    "fit",
    "inference",
    "rolling_forecast",
    "batch_loglike",
    "batch_forecast",
]


class Child:
    """A child interpreter whose output lines are read by a thread, so that
    every read can have a deadline."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", script, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        self.lines: queue.Queue[str | None] = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            pytest.fail(f"no output from the child within {timeout} s")
        if line is None:
            pytest.fail("the child ended early: " + self.proc.stderr.read())
        return line

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.mark.parametrize("kind", KINDS)
def test_sigint_stops_the_call_within_two_seconds(kind):
    child = Child(CHILD, kind)
    try:
        assert child.line(timeout=120) == "started"
        time.sleep(1.0)  # the call is under way
        sent = time.monotonic()
        child.proc.send_signal(signal.SIGINT)
        outcome = child.line(timeout=60)
        elapsed = time.monotonic() - sent
        assert outcome == "interrupted"
        assert elapsed < 2.0, f"KeyboardInterrupt came {elapsed:.2f} s after the signal"
        # The process goes on, and the pool with it.
        assert child.line(timeout=60) == "next call True 2"
        assert child.proc.wait(timeout=60) == 0
    finally:
        child.close()


LEAK_CHILD = textwrap.dedent(
    """
    import os, signal, threading
    os.environ["OPENBLAS_NUM_THREADS"] = "1"  # no BLAS threads in the count
    import numpy as np
    import velmora

    def rss_mib():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

    def threads():
        return len(os.listdir("/proc/self/task"))

    rng = np.random.default_rng(3)
    series = [np.cumsum(rng.standard_normal(200)) for _ in range(4000)]
    interrupted = 0
    most_threads = 0
    marks = {}
    for i in range(50):
        # A real SIGINT to the process, from another thread, while the batch
        # (several seconds of work) runs.
        timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        try:
            velmora.sarimax_batch_fit(series, (1, 1, 1), (0, 0, 0, 0))
        except KeyboardInterrupt:
            interrupted += 1
        timer.join()
        most_threads = max(most_threads, threads())
        if i in (9, 49):
            marks[i] = rss_mib()
    print(interrupted, most_threads, os.cpu_count(), marks[9], marks[49])
    """
)


def test_cancelled_batches_leak_nothing():
    child = Child(LEAK_CHILD)
    try:
        interrupted, most_threads, cpus, rss_10, rss_50 = child.line(timeout=300).split()
    finally:
        child.close()
    # Every call was cancelled, and each cancelled computation ended with its
    # call: between calls the process has its main thread, at most one pool
    # worker per further core, and the one computing thread that is kept for
    # the next call (a computation still running would hold its thread, and
    # every later call would need a new one).
    assert int(interrupted) == 50
    assert int(most_threads) <= int(cpus) + 1
    # A call that kept its inputs (3.2 MB of copied series each) or its
    # partial results would grow the process by far more than this over the
    # last forty.
    assert float(rss_50) - float(rss_10) < 16.0, (rss_10, rss_50)


# ---- progress ----------------------------------------------------------------


def progress_doc(items):
    """The docstring paragraph of the functions taking progress."""
    return (
        "progress: None (silent, the default), True (a progress bar on stderr: tqdm when\n"
        "installed, otherwise a one-line counter) or a callable receiving (done, total), the\n"
        f"number of {items} finished and their count, on the calling thread about ten\n"
        "times a second; the last call is (total, total). A callable that raises ends the\n"
        "call with its exception."
    )



def walks(n, m, seed=11):
    rng = np.random.default_rng(seed)
    return [np.cumsum(rng.standard_normal(n)) + 10.0 for _ in range(m)]


AR1 = ((1, 1, 0), (0, 0, 0, 0))


def batch_call(name, n):
    """name's call over n items and the progress keyword, as a function of it."""
    series = walks(80, n)
    if name == "sarimax_batch_fit":
        return lambda progress: velmora.sarimax_batch_fit(series, *AR1, progress=progress)
    if name == "sarimax_grid_search":
        orders = [(0, 1, 0), (1, 1, 0), (0, 1, 1), (2, 1, 0)] * (n // 4)
        return lambda progress: velmora.sarimax_grid_search(
            series[0], orders, [(0, 0, 0, 0)] * len(orders), progress=progress
        )
    if name == "sarimax_batch_auto_fit":
        return lambda progress: velmora.sarimax_batch_auto_fit(series, max_p=2, max_q=2, progress=progress)
    params = np.array([0.3, 1.0])
    if name == "sarimax_batch_loglike":
        return lambda progress: velmora.sarimax_batch_loglike(series, *AR1, params, progress=progress)
    if name == "sarimax_batch_forecast":
        return lambda progress: velmora.sarimax_batch_forecast(series, *AR1, [params] * n, progress=progress)
    raise ValueError(name)


BATCH_FUNCTIONS = [
    "sarimax_batch_fit",
    "sarimax_grid_search",
    "sarimax_batch_auto_fit",
    "sarimax_batch_loglike",
    "sarimax_batch_forecast",
]


@pytest.mark.parametrize("name", BATCH_FUNCTIONS)
def test_progress_callable_sees_a_rising_count_ending_at_the_total(name):
    n = 40
    seen = []
    call = batch_call(name, n)
    results = call(lambda done, total: seen.append((threading.get_ident(), done, total)))
    assert len(results) == n
    assert {ident for ident, _, _ in seen} == {threading.get_ident()}
    assert {total for _, _, total in seen} == {n}
    counts = [done for _, done, _ in seen]
    assert counts == sorted(counts) and 0 <= counts[0]
    assert counts[-1] == n and counts.count(n) == 1
    # The report changes nothing in the results.
    assert call(None) == results


def test_progress_counts_series_not_the_fits_nested_in_them():
    # Each automatic search fits its candidates in a parallel map of its
    # own; the count is of series all the same, and it moves while the work
    # runs (the batch takes seconds here).
    n = 48
    seen = []
    series = walks(96, n, seed=5)
    velmora.sarimax_batch_auto_fit(series, season_length=12, progress=lambda d, t: seen.append(d))
    assert seen[-1] == n
    assert max(seen) == n
    assert any(0 < d < n for d in seen), seen


class Stop(Exception):
    pass


@pytest.mark.parametrize("n, raise_at", [(4000, "first report"), (2, "final report")])
def test_a_raising_callable_ends_the_call_with_its_exception(n, raise_at):
    calls = []

    def stop(done, total):
        calls.append(done)
        raise Stop(raise_at)

    series = walks(120, n)
    with pytest.raises(Stop, match=raise_at):
        velmora.sarimax_batch_fit(series, (1, 1, 1), (0, 0, 0, 0), progress=stop)
    assert len(calls) == 1
    if raise_at == "final report":
        assert calls == [n]
    # The pool is free for the next call.
    assert len(velmora.sarimax_batch_fit(walks(80, 3), *AR1)) == 3


@pytest.mark.parametrize("progress", [None, False])
def test_no_report_is_silent(progress, capfd):
    velmora.sarimax_batch_fit(walks(80, 30), *AR1, progress=progress)
    assert capfd.readouterr() == ("", "")


def test_bar_without_tqdm_is_a_counter_on_stderr(monkeypatch, capfd):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm now fails
    velmora.sarimax_batch_fit(walks(80, 30), *AR1, progress=True)
    out, err = capfd.readouterr()
    assert out == ""
    assert err.endswith("\r30/30 (100%)\n")
    # Nothing but counter updates, each rewriting the line.
    for update in err[:-1].split("\r")[1:]:
        done, rest = update.split("/")
        assert rest.startswith("30 (") and 0 <= int(done) <= 30


def test_bar_with_tqdm(capfd):
    pytest.importorskip("tqdm")
    velmora.sarimax_batch_fit(walks(80, 30), *AR1, progress=True)
    out, err = capfd.readouterr()
    assert out == ""
    assert "30/30" in err and "100%" in err


@pytest.mark.parametrize("name", BATCH_FUNCTIONS)
def test_progress_of_another_kind_is_a_type_error(name):
    with pytest.raises(TypeError, match=r"^argument 'progress': expected None, a bool or a callable, got str$"):
        batch_call(name, 4)("yes")
