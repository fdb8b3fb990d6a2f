"""Calls under way when the interpreter exits.

A daemon thread may be inside any call of the module when the main thread
ends. Once finalisation has begun, CPython no longer lets such a thread take
the interpreter lock: from 3.8 to 3.13 it ends the thread where it asks for
the lock, by unwinding its stack. The process must still exit normally
(status 0, nothing on stderr), whichever way the thread comes back for the
lock: from the wait for a computation on another thread, from a computation
it ran itself, from a progress callback or from Python code run by a
conversion.

Each child starts the call on a daemon thread and ends its main thread once
the call is under way. An object dropped during finalisation then holds the
shutdown for half a second, so the daemon thread certainly asks for the lock
after finalisation has begun (without it the process may be gone before the
thread wakes, and the fault shows in some runs only). Each kind runs a few
times.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import os, sys, threading, time, types, warnings
    import numpy as np
    import velmora

    warnings.simplefilter("ignore")
    kind = sys.argv[1]
    rng = np.random.default_rng(3)
    # Tens of seconds of work for a batch, so that it is never finished here.
    series = list(rng.standard_normal((40000, 120)).cumsum(axis=1) + 10.0)
    under_way = threading.Event()

    # A daily series with a yearly season: one likelihood takes a good part
    # of a second, computed on the calling thread itself.
    n = 3 * 365
    t = np.arange(n)
    y365 = 10 * np.sin(2 * np.pi * t / 365) + 0.3 * np.cumsum(rng.standard_normal(n)) + rng.standard_normal(n)
    p365 = np.array([0.3, 0.1, 0.2, 0.2, -0.3, 1.0])

    def sleepy_progress(done, total):
        under_way.set()
        time.sleep(0.2)  # the lock is given up here, and asked for again

    class SlowIndex:
        def __index__(self):
            under_way.set()
            time.sleep(0.05)
            return 1

    def run():
        if kind == "batch_fit":
            under_way.set()
            velmora.sarimax_batch_fit(series, (1, 1, 1), (0, 0, 0, 0))
        elif kind == "fit_loop":
            under_way.set()
            while True:
                velmora.sarimax_fit(series[0], (1, 1, 1), (0, 0, 0, 0))
        elif kind == "loglike_loop":
            under_way.set()
            while True:
                velmora.sarimax_loglike(y365, (2, 0, 1), (1, 1, 1, 365), p365)
        elif kind == "progress_callback":
            velmora.sarimax_batch_fit(series, (1, 1, 1), (0, 0, 0, 0), progress=sleepy_progress)
        elif kind == "conversion":
            while True:
                velmora.sarimax_fit(series[0], (SlowIndex(), 1, 1), (0, 0, 0, 0))
        print("finished", flush=True)

    class SlowShutdown:
        # Defaults, not globals: the globals may be cleared by now.
        def __del__(self, sleep=time.sleep, write=os.write, is_finalizing=sys.is_finalizing):
            write(1, b"finalizing %s\\n" % str(is_finalizing()).encode())
            sleep(0.5)

    # Held by a module of its own, which finalisation drops after it began.
    holder = types.ModuleType("_slow_shutdown")
    holder.keep = SlowShutdown()
    sys.modules[holder.__name__] = holder
    del holder

    threading.Thread(target=run, daemon=True).start()
    under_way.wait()
    time.sleep(0.05)
    print("main thread ends", flush=True)
    """
)

KINDS = ["batch_fit", "fit_loop", "loglike_loop", "progress_callback", "conversion"]
RUNS = 3


@pytest.mark.parametrize("kind", KINDS)
def test_daemon_thread_in_a_call_does_not_crash_the_exit(kind):
    for run in range(RUNS):
        done = subprocess.run([sys.executable, "-c", CHILD, kind], capture_output=True, text=True, timeout=120)
        where = f"run {run + 1} of {kind}: exit status {done.returncode}, stderr {done.stderr!r}"
        assert "terminate called" not in done.stderr, where
        assert done.returncode == 0, where
        assert done.stderr == "", where
        # The call was still running, and the shutdown was held while it was.
        assert done.stdout.splitlines() == ["main thread ends", "finalizing True"], where


FINALIZING_CHILD = textwrap.dedent(
    """
    import os, sys, types
    import numpy as np
    import velmora

    y = np.cumsum(np.random.default_rng(5).standard_normal(150)) + 10.0

    def answers(velmora=velmora, np=np, y=y):
        fit = velmora.sarimax_fit(y, (1, 1, 1), (0, 0, 0, 0))
        loglike = velmora.sarimax_loglike(y, (1, 1, 1), (0, 0, 0, 0), np.asarray(fit["params"]))
        return "%r %r" % (fit["loglike"], loglike)

    class AtShutdown:
        def __del__(self, answers=answers, write=os.write, is_finalizing=sys.is_finalizing):
            write(1, ("%s %s\\n" % (is_finalizing(), answers())).encode())

    holder = types.ModuleType("_at_shutdown")
    holder.keep = AtShutdown()
    sys.modules[holder.__name__] = holder
    del holder
    print("False", answers(), flush=True)
    """
)


def test_the_finalizing_thread_still_gets_its_answers():
    # The thread that runs the shutdown keeps the lock: a call from a
    # finaliser (a long call on a thread of its own, and one computed on the
    # calling thread) returns, with the same values as before the shutdown.
    done = subprocess.run([sys.executable, "-c", FINALIZING_CHILD], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    before, during = done.stdout.splitlines()
    assert before.startswith("False ")
    assert during.startswith("True ")
    assert during.split()[1:] == before.split()[1:]
