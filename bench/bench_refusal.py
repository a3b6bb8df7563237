"""How soon an impossible max_depth is refused: wall time, peak resident memory and the
message of `voxtrel SHAPE --max-depth 31 [--adaptive]`, one process per command.

    .venv/bin/python bench/bench_refusal.py
    .venv/bin/python bench/bench_refusal.py --voxtrel /other/venv/bin/voxtrel --limit-gb 6

--limit-gb puts an address-space limit (RLIMIT_AS) on each command, so that a
build that only refuses at the level that does not fit stops there instead of
filling the machine. Prints a Markdown table; each command runs once.
"""

from __future__ import annotations

import argparse
import datetime
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from machine import cpu_name, git_revision  # noqa: E402

COMMANDS = [
    ["gyroid", "--adaptive"],
    ["sphere", "--adaptive"],
    ["sphere", "--adaptive", "--exact"],
    ["box", "--adaptive"],
    ["csg", "--adaptive"],
    ["gyroid"],
    ["sphere"],
]


def run(voxtrel: str, args: list[str], limit: float | None) -> tuple[float, float, str]:
    """Seconds, peak resident GB and the outcome of one command."""

    def limited() -> None:
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_AS, (int(limit), resource.RLIM_INFINITY))

    with tempfile.TemporaryDirectory() as scratch:
        started = time.perf_counter()
        child = subprocess.Popen([voxtrel, *args, "--max-depth", "31", "-o", os.path.join(scratch, "out.ply")],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=limited)
        out, err = child.communicate()
        seconds = time.perf_counter() - started
        status = child.returncode
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024 / 1e9
    if status == 0:
        outcome = "meshed"
    else:
        outcome = (err.strip().splitlines() or ["exit status %d" % status])[-1]
        outcome = outcome.replace("voxtrel: error: ", "").replace(" (--debug shows the traceback)", "")
    return seconds, peak, outcome


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--voxtrel", default=str(Path(sys.executable).with_name("voxtrel")))
    parser.add_argument("--limit-gb", type=float, help="address-space limit of each command, in GB")
    args = parser.parse_args()
    limit = args.limit_gb * 1e9 if args.limit_gb else None
    print(f"{cpu_name()}, {os.cpu_count()} cores, {datetime.date.today()}, commit {git_revision(Path(__file__).parent)}, "
          f"{args.voxtrel}" + (f", address space limited to {args.limit_gb:g} GB" if limit else ""))
    print()
    print("| command | seconds | peak resident GB | outcome |")
    print("| --- | ---: | ---: | --- |")
    for extra in COMMANDS:
        # Peak resident memory of children is a running maximum: each command
        # runs in a fresh Python so that the figure is its own.
        code = ("import sys; sys.path.insert(0, %r); import bench_refusal as b; "
                "s, p, o = b.run(%r, %r, %r); print(repr((s, p, o)))") % (
            str(Path(__file__).resolve().parent), args.voxtrel, extra, limit)
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        seconds, peak, outcome = eval(done.stdout.strip().splitlines()[-1])
        print(f"| `voxtrel {' '.join(extra)} --max-depth 31` | {seconds:.2f} | {peak:.2f} | {outcome} |", flush=True)


if __name__ == "__main__":
    main()
