"""Sphinx configuration of voxtrel's documentation: MyST markdown pages, the API
reference from the installed package's docstrings, the Furo theme.

Built by ``./run docs`` with warnings as errors."""

from __future__ import annotations

import os
from typing import Any

import voxtrel

HERE = os.path.dirname(os.path.abspath(__file__))

project = "voxtrel"
author = "the voxtrel developers"
copyright = "2026, the voxtrel developers"
release = voxtrel.__version__
version = release

extensions = ["myst_parser", "sphinx.ext.autodoc"]
source_suffix = {".md": "markdown"}
myst_enable_extensions = ["colon_fence", "deflist", "dollarmath"]
myst_heading_anchors = 3
exclude_patterns = ["_build", "_generated/*.py", "examples", "gallery/*.py", "README*"]

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True, "undoc-members": False}
# The fixed module's functions are C functions: their signatures come from
# their docstrings' first lines.
nitpicky = False

html_theme = "furo"
html_title = f"voxtrel {release}"
html_static_path: list[str] = []


# Pages and API entries that exist only once a feature has landed: the tiled
# meshing guide (docs/tiles.md) and voxtrel.mesh_tiled. Each is added when it
# is there, so the build never names a page or a function that is missing.
def _optional_parts(app: Any, docname: str, source: list[str]) -> None:
    if docname == "index" and os.path.exists(os.path.join(HERE, "tiles.md")):
        source[0] = source[0].replace("volumes\n", "volumes\ntiles\n", 1)
    if docname == "api":
        entry = ""
        if hasattr(voxtrel, "mesh_tiled"):
            entry = "```{eval-rst}\n.. autofunction:: voxtrel.mesh_tiled\n```\n"
        source[0] = source[0].replace("<!-- optional: mesh_tiled -->\n", entry)


def setup(app: Any) -> None:
    app.connect("source-read", _optional_parts)
