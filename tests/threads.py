"""Running test work on several Python threads at once."""

import threading


def run_together(count, work):
    """Runs work(i) for i in range(count), each on its own thread, all released
    at the same moment; returns the exceptions the threads raised."""
    start = threading.Barrier(count)
    errors = []

    def body(i):
        try:
            start.wait()
            work(i)
        except BaseException as exc:  # noqa: BLE001 - handed back to the test
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


def mesh_digest(call, one_core):
    """The triangle count and a hash of the arrays of ``voxtrel.mesh(...)`` written
    as ``call`` (an expression using ``fields``), run in a fresh process on one
    core or on all of them; for checking that results do not follow the threads."""
    import subprocess
    import sys

    script = (
        "import hashlib, os\n"
        + ("os.sched_setaffinity(0, {0})\n" if one_core else "")
        + "import voxtrel\nfrom voxtrel import fields\n"
        + f"m = voxtrel.mesh({call})\n"
        + "print(len(m.faces), hashlib.sha256(m.vertices.tobytes() + m.faces.tobytes()).hexdigest())\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    return out.stdout.split()
