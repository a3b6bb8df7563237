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
