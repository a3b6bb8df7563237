"""voxtrel.mesh lets other Python threads run while its native stages work;
the field, the progress callback and the arrays are touched with the lock held.
_voxtrel.extract_mesh keeps the lock for the whole call."""

from __future__ import annotations

import sys
import threading
import time

import numpy as np
import pytest

import voxtrel
import _voxtrel
from voxtrel import fields as vf


class Counter:
    """A thread that runs as fast as the interpreter lets it and notes the time
    every 0.1 ms it gets to run."""

    def __init__(self) -> None:
        self.stamps: list[float] = []
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self) -> None:
        last = 0.0
        while not self.stop:
            now = time.perf_counter()
            if now - last > 1e-4:
                self.stamps.append(now)
                last = now

    def __enter__(self) -> Counter:
        self.thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop = True
        self.thread.join()


MARGIN = 0.03


def runs_between_field_calls(call):
    """How often the thread ran while the call was in native code, more than MARGIN
    after a field call returned and before the next began (a thread may take the lock
    as the field's Python code returns or starts, and must hand it back at the switch
    interval of 1 ms, though the calling thread may wait longer for a processor),
    the time that covers, and the field calls made."""
    field = vf.sphere(0.8)
    spans = []
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    try:
        with Counter() as counter:

            def timed(points):
                start = time.perf_counter()
                result = field(points)
                spans.append((start, time.perf_counter()))
                return result

            call(timed)
            end = time.perf_counter()
    finally:
        sys.setswitchinterval(interval)
    stamps = np.array(counter.stamps)
    runs = 0
    gaps = 0.0
    for (_, left), (right, _) in zip(spans, spans[1:] + [(end, end)]):
        if right - left > 2 * MARGIN:
            gaps += right - left - 2 * MARGIN
            runs += int(np.count_nonzero((stamps > left + MARGIN) & (stamps < right - MARGIN)))
    return runs, gaps, len(spans)


@pytest.mark.parametrize("evaluation", ["economical", "exact"])
def test_other_threads_run_while_the_engine_works(evaluation):
    runs, gaps, calls = runs_between_field_calls(
        lambda f: voxtrel.mesh(f, (-1, -1, -1), (1, 1, 1), min_depth=4, max_depth=9, evaluation=evaluation)
    )
    assert calls > 5
    assert gaps > 0.02
    # Noted every 0.1 ms it runs: here it ran for a fifth of the time or more with
    # three other builds on two cores; holding the lock it runs for none of it.
    assert runs > 0.03 * gaps / 1e-4


def test_extract_mesh_keeps_the_lock():
    runs, gaps, calls = runs_between_field_calls(
        lambda f: _voxtrel.extract_mesh(f, (-1, -1, -1), (1, 1, 1), 4, 9, 30.0, 0.0, False)
    )
    assert calls > 5
    assert gaps > 0.02
    # Only where a field call's start came late on a busy machine.
    assert runs < 0.01 * gaps / 1e-4


def test_a_failing_field_and_progress_still_end_the_call_cleanly():
    """Exceptions raised with the lock taken back leave the call as they were raised."""
    field = vf.sphere(0.8)
    seen = []

    def failing(points):
        seen.append(len(points))
        if len(seen) == 3:
            raise ZeroDivisionError("third batch")
        return field(points)

    with Counter(), pytest.raises(ZeroDivisionError, match="third batch"):
        voxtrel.mesh(failing, (-1, -1, -1), (1, 1, 1), min_depth=3, max_depth=7)

    def stop(stage, calls, points, seconds):
        return calls < 4

    with Counter(), pytest.raises(voxtrel.Cancelled):
        voxtrel.mesh(field, (-1, -1, -1), (1, 1, 1), min_depth=3, max_depth=7, progress=stop)
    # The engine works on afterwards.
    assert len(voxtrel.mesh(field, (-1, -1, -1), (1, 1, 1), min_depth=3, max_depth=6).faces) > 0


def test_connected_parts_from_threads():
    field = vf.union(vf.sphere(0.3, center=(-0.5, 0, 0)), vf.sphere(0.3, center=(0.5, 0, 0)))
    result = voxtrel.mesh(field, (-1, -1, -1), (1, 1, 1), min_depth=3, max_depth=6)
    answers = [None] * 4

    def parts(k):
        answers[k] = voxtrel._engine.connected_parts(result.faces, len(result.vertices))

    threads = [threading.Thread(target=parts, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(np.unique(answers[0])) == 2
    assert all(np.array_equal(a, answers[0]) for a in answers)
