"""Draws the gallery: every built-in shape (docs/gallery/*.py) and every example
that writes a mesh, each pictured from the code shown beside it.

    .venv/bin/python docs/make_gallery.py [--out docs/_generated] [--readme-picture docs/images/voxtrel.png]

A built-in shape's snippet leaves its mesh in ``mesh``; an example is run as a
script in a scratch folder and every mesh it writes under out/ is pictured.
Writes the pictures and gallery.md (the page, code included) into --out.
Pictures come from voxtrel's own preview renderer (needs Pillow)."""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import runpy
import shutil
import sys
import tempfile
import time
from pathlib import Path

import trimesh

import voxtrel
from voxtrel.preview import render_preview

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent
SHAPES = ["sphere", "box", "rounded_box", "torus", "capsule", "gyroid", "csg"]
EXAMPLES = [
    DOCS / "examples" / "quickstart.py",
    DOCS / "examples" / "fields_csg.py",
    DOCS / "examples" / "network.py",
    DOCS / "examples" / "volume.py",
    ROOT / "examples" / "network_values.py",
]
SIZE = 360


def _docstring_line(path: Path) -> str:
    text = path.read_text()
    return text.split('"""')[1].strip().splitlines()[0] if text.startswith('"""') else path.stem


def _include(path: Path, out: Path) -> str:
    return os.path.relpath(path, out)


def shape_entry(name: str, out: Path) -> str:
    source = DOCS / "gallery" / f"{name}.py"
    mesh = runpy.run_path(str(source))["mesh"]
    picture = out / f"shape_{name}.png"
    render_preview(picture, mesh.vertices, mesh.faces, size=SIZE, closed=mesh.is_watertight)
    return (f"### {_docstring_line(source)}\n\n![{name}]({picture.name})\n\n"
            f"{len(mesh.faces):,} triangles, {mesh.stats['points']:,} field points.\n\n"
            f"```{{literalinclude}} {_include(source, out)}\n:language: python\n:lines: 3-\n```\n")


def example_entry(source: Path, out: Path) -> str:
    with tempfile.TemporaryDirectory() as scratch:
        here = os.getcwd()
        os.chdir(scratch)
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                runpy.run_path(str(source), run_name="__main__")
        finally:
            os.chdir(here)
        written = sorted(p for p in (Path(scratch) / "out").glob("*") if p.suffix in (".ply", ".stl", ".obj"))
        pictures = []
        for path in written:
            loaded = trimesh.load(path, process=False)
            picture = out / f"example_{source.stem}_{path.stem}.png"
            render_preview(picture, loaded.vertices, loaded.faces, size=SIZE, closed=loaded.is_watertight)
            pictures.append(f"![out/{path.name}]({picture.name})")
    where = os.path.relpath(source, ROOT)
    return (f"### `{where}`\n\n{_docstring_line(source)}\n\n" + " ".join(pictures) + "\n\n"
            f"```{{literalinclude}} {_include(source, out)}\n:language: python\n```\n")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=DOCS / "_generated")
    parser.add_argument("--readme-picture", type=Path, help="also copy the csg shape's picture here")
    args = parser.parse_args()
    out: Path = args.out.resolve()
    out.mkdir(parents=True, exist_ok=True)
    started = time.perf_counter()
    parts = ["# Gallery\n\nEach picture is drawn by `docs/make_gallery.py` with voxtrel's own preview renderer "
             "from the code beside it: the built-in shapes of the command line, then the examples, run as "
             "scripts (every mesh they write under `out/` is shown).\n\n## Built-in shapes\n"]
    parts += [shape_entry(name, out) for name in SHAPES]
    parts.append("## Examples\n")
    parts += [example_entry(source, out) for source in EXAMPLES]
    (out / "gallery.md").write_text("\n".join(parts))
    if args.readme_picture:
        shutil.copyfile(out / "shape_csg.png", args.readme_picture)
    print(f"gallery: {len(SHAPES)} shapes, {len(EXAMPLES)} examples in {time.perf_counter() - started:.1f} s "
          f"(voxtrel {voxtrel.__version__}) -> {out}", file=sys.stderr)


if __name__ == "__main__":
    main()
