"""One version number: pyproject.toml's, in the installed metadata, voxtrel.__version__ and `voxtrel --version`."""

import importlib.metadata
import subprocess
import sys
import tomllib
from pathlib import Path

import voxtrel

PYPROJECT = Path(__file__).resolve().parent.parent / "pyproject.toml"


def test_every_version_is_pyprojects():
    written = tomllib.loads(PYPROJECT.read_text())["project"]["version"]
    assert importlib.metadata.version("voxtrel") == written
    assert voxtrel.__version__ == written
    out = subprocess.run([sys.executable, "-m", "voxtrel", "--version"], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == f"voxtrel {written}"
