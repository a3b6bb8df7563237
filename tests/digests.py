"""Short content digests used to pin results (meshes, batches) across refactorings.

A pinned digest changes only when results are meant to change (a different
refinement rule, say), never in a refactoring. To re-record one: make the
change in a commit of its own that says which results change and why, run
the case of the failing row with the same field and arguments (each pinned
file says how), and replace the row's numbers and digests with what it
prints. Re-record only the rows that the intended change explains; any other
failing row is a bug.
"""

import hashlib

import numpy as np


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
        h.update(b"|")
    return h.hexdigest()[:16]
