import os
import subprocess
import sys
import tempfile
import textwrap

import pytest

pytest.importorskip("mypy")
# voxtrel.export names trimesh types, so the check needs trimesh installed as it is in use.
pytest.importorskip("trimesh")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_typed_example_passes_strict_mypy_and_bad_calls_do_not(tmp_path):
    bad = tmp_path / "bad_usage.py"
    bad.write_text(textwrap.dedent("""
        import voxtrel
        from voxtrel import fields
        voxtrel.extract_mesh(fields.sphere(), (0, 0, 0), (1, 1, 1), min_depth=3.0)
        voxtrel.extract_mesh(fields.sphere(), (0, 0, 0), (1, 1, 1), adaptive=1)
        voxtrel.build_octree_uniform(fields.sphere(), (0, 0, 0), (1, 1, 1))
        count: str = voxtrel.test_batch_eval(fields.sphere(), [(0, 0, 0)])[2]
        voxtrel.mesh(fields.sphere(), (0, 0, 0), (1, 1, 1), keep="most")
        voxtrel.mesh(fields.sphere(), (0, 0, 0), (1, 1, 1), max_depth=7.5)
    """))
    env = dict(os.environ, MYPYPATH=os.path.join(ROOT, "python"))
    done = subprocess.run(
        # A cache outside the test's directory keeps later runs quick.
        [sys.executable, "-m", "mypy", "--strict",
         "--cache-dir", os.path.join(tempfile.gettempdir(), "voxtrel-mypy-cache"),
         os.path.join(ROOT, "examples", "typed_usage.py"), str(bad)],
        capture_output=True, text=True, env=env, cwd=tmp_path, check=False,
    )
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert all(line.startswith(bad.name) for line in errors), done.stdout
    assert [int(line.split(":")[1]) for line in errors] == [4, 5, 6, 7, 8, 9], done.stdout
