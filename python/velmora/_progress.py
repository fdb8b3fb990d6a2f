"""Progress reports of the long batch calls.

The compiled batch functions take ``progress=True`` or a callable and turn it
into a reporter with :func:`reporter`.  While the work runs they call the
reporter's ``update(done)`` on the calling thread, about ten times a second
and only when the count moved, then ``update(total)`` once the work is done,
and ``close()`` when the call ends, whichever way it ends.  Nothing here runs
unless the caller asked for a report: the library is silent otherwise.
"""

import sys
from typing import Any, Callable, Optional, TextIO, Union

ProgressCallback = Callable[[int, int], Any]


class _Callback:
    """Hands (done, total) to the caller's function."""

    def __init__(self, function: ProgressCallback, total: int) -> None:
        self._function = function
        self._total = total

    def update(self, done: int) -> None:
        self._function(done, self._total)

    def close(self) -> None:
        pass


class _Counter:
    """``done/total (p%)`` on one line of stderr, rewritten in place with a
    carriage return, and ended with a newline when the call ends."""

    def __init__(self, total: int, stream: Optional[TextIO] = None) -> None:
        self._total = total
        self._stream = stream if stream is not None else sys.stderr
        self._written = False

    def update(self, done: int) -> None:
        percent = 100 * done // self._total if self._total else 100
        self._stream.write(f"\r{done}/{self._total} ({percent}%)")
        self._stream.flush()
        self._written = True

    def close(self) -> None:
        if self._written:
            self._stream.write("\n")
            self._stream.flush()


class _Bar:
    """A tqdm bar; tqdm counts increments, the library reports totals."""

    def __init__(self, tqdm: Any, total: int) -> None:
        self._bar = tqdm(total=total)

    def update(self, done: int) -> None:
        self._bar.update(done - self._bar.n)

    def close(self) -> None:
        self._bar.close()


Reporter = Union[_Callback, _Counter, _Bar]


def reporter(progress: Union[bool, ProgressCallback], total: int) -> Reporter:
    """The reporter of a call of ``total`` items for its ``progress`` argument
    (True or a callable taking (done, total)).  True gives a tqdm bar when
    tqdm can be imported, otherwise the counter on stderr."""
    if progress is True:
        try:
            from tqdm import tqdm
        except ImportError:
            return _Counter(total)
        return _Bar(tqdm, total)
    if callable(progress):
        return _Callback(progress, total)
    raise TypeError(f"progress must be None, a bool or a callable, got {type(progress).__name__}")
