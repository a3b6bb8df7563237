"""The documentation's code and figures: the README's quick start prints what the
command prints, every example passes mypy --strict and runs, and the gallery's
built-in shapes are the command line's."""

import os
import re
import runpy
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

import voxtrel
from voxtrel.cli import SHAPES

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()
EXAMPLES = sorted((ROOT / "docs" / "examples").glob("*.py"))
GALLERY = sorted((ROOT / "docs" / "gallery").glob("*.py"))
# The time line is this machine's; the rest is the same everywhere.
COUNTED = ["vertices", "triangles", "parts", "field calls", "evaluations", "watertight", "flaws"]


def readme_python() -> str:
    blocks = re.findall(r"```python\n(.*?)```", README, re.S)
    assert len(blocks) == 1
    return blocks[0]


def summary(text):
    return {key: value.strip() for key, value in re.findall(r"^  (\w[\w ]*?)  +(.*)$", text, re.M)}


def test_readme_quick_start_prints_what_the_command_prints(tmp_path):
    shown = README.split("<!-- torus summary -->")[1].split("<!-- end torus summary -->")[0]
    command = re.search(r"^\.venv/bin/(voxtrel torus .*)$", README, re.M)[1].split()
    (tmp_path / "out").mkdir()
    done = subprocess.run([sys.executable, "-m", "voxtrel", *command[1:], "--no-progress"],
                          cwd=tmp_path, capture_output=True, text=True, check=True)
    printed, claimed = summary(done.stdout), summary(shown)
    assert {k: printed[k] for k in COUNTED} == {k: claimed[k] for k in COUNTED}
    assert done.stdout.splitlines()[0] == shown.strip().strip("`").strip().splitlines()[0]
    assert (tmp_path / "out" / "torus.ply").exists() and (tmp_path / "out" / "torus.png").stat().st_size > 0


def test_every_example_passes_strict_mypy(tmp_path):
    pytest.importorskip("mypy")
    pytest.importorskip("trimesh")
    readme = tmp_path / "readme_quick_start.py"
    readme.write_text(readme_python())
    env = dict(os.environ, MYPYPATH=str(ROOT / "python"))
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir",
         os.path.join(tempfile.gettempdir(), "voxtrel-mypy-cache"), str(readme), *map(str, EXAMPLES + GALLERY)],
        capture_output=True, text=True, env=env, cwd=tmp_path, check=False)
    assert done.returncode == 0, done.stdout


@pytest.mark.parametrize("example", [*EXAMPLES, "README"], ids=lambda p: getattr(p, "stem", p))
def test_examples_run_and_write_under_out(tmp_path, monkeypatch, example):
    monkeypatch.chdir(tmp_path)
    if example == "README":
        (tmp_path / "out").mkdir()  # the command before it made the folder
        exec(compile(readme_python(), "README.md", "exec"), {"__name__": "__main__"})
    else:
        runpy.run_path(str(example), run_name="__main__")
    written = [p for p in (tmp_path / "out").iterdir() if p.suffix in (".ply", ".stl")]
    assert written and all(p.stat().st_size > 0 for p in written)
    # Nothing was written beside out/.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]


@pytest.mark.parametrize("name", list(SHAPES))
def test_the_gallery_shows_the_command_lines_shapes(name):
    source = ROOT / "docs" / "gallery" / f"{name.replace('-', '_')}.py"
    shown = runpy.run_path(str(source))
    points = np.random.default_rng(3).uniform(-1.5, 1.5, size=(2000, 3))
    expected = SHAPES[name][0]()(points)[0]
    assert np.array_equal(shown["field"](points)[0], expected)
    assert isinstance(shown["mesh"], voxtrel.Mesh) and shown["mesh"].is_watertight
