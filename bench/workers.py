"""Running one benchmark configuration in a fresh process, so that its peak
memory is its own: the worker prints one JSON object as its last line."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time


def run_json_worker(cmd: list[str]) -> tuple[dict, float, float]:
    """The worker's JSON result, the load average when it started and its wall seconds.
    A failed worker ends the benchmark with its stderr shown."""
    load = os.getloadavg()[0]
    started = time.perf_counter()
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise SystemExit(f"worker failed: {' '.join(cmd)}")
    return json.loads(proc.stdout.strip().splitlines()[-1]), load, time.perf_counter() - started
