"""Draws the gallery: every built-in shape (docs/gallery/*.py) and every example
that writes a mesh, each pictured from the code shown beside it.

    .venv/bin/python docs/make_gallery.py [--out docs/_generated] [--readme-picture docs/images/voxtrel.png]

A built-in shape's snippet leaves its mesh in ``mesh``; an example is run as a
script in a scratch folder and every mesh it writes under out/ is pictured.
Writes the pictures and gallery.md (the page, code included) into --out.
Pictures come from voxtrel's own preview renderer (needs Pillow).

An example that needs a package the project's environment lacks (PyTorch)
is run where that package is installed; `--keep-pictures` then stores its
pictures under docs/images/ with a line on the Python and package that drew
them. Where the package is missing, the stored pictures are shown instead,
with that line."""

from __future__ import annotations

import argparse
import contextlib
import importlib.metadata
import importlib.util
import io
import os
import platform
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
    ROOT / "examples" / "torch_sdf.py",
]
# Examples that need a package beyond the project's own: the package, and the
# arguments that make the example write its mesh under out/.
NEEDS_PACKAGE = {
    ROOT / "examples" / "torch_sdf.py": ("torch", "PyTorch", ["out/torch_sdf.ply"]),
}
KEPT = DOCS / "images"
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


def _run_example(source: Path, out: Path, argv: list[str]) -> list[tuple[Path, str]]:
    """Runs the example in a scratch folder and pictures every mesh it writes under out/."""
    with tempfile.TemporaryDirectory() as scratch:
        here = os.getcwd()
        saved_argv = sys.argv
        os.chdir(scratch)
        os.mkdir("out")
        sys.argv = [str(source), *argv]
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                runpy.run_path(str(source), run_name="__main__")
        finally:
            sys.argv = saved_argv
            os.chdir(here)
        written = sorted(p for p in (Path(scratch) / "out").glob("*") if p.suffix in (".ply", ".stl", ".obj"))
        pictures = []
        for path in written:
            loaded = trimesh.load(path, process=False)
            picture = out / f"example_{source.stem}_{path.stem}.png"
            render_preview(picture, loaded.vertices, loaded.faces, size=SIZE, closed=loaded.is_watertight)
            pictures.append((picture, f"out/{path.name}"))
    return pictures


def _needs_package(source: Path, out: Path, keep: bool) -> tuple[list[tuple[Path, str]], str]:
    """The pictures of an example that needs a package, and the line on what drew them: drawn here
    where the package is installed (and stored under docs/images/ when `keep`), else the stored ones."""
    module, package, argv = NEEDS_PACKAGE[source]
    note = KEPT / f"example_{source.stem}.txt"
    if importlib.util.find_spec(module) is not None:
        pictures = _run_example(source, out, argv)
        made = (f"Drawn with Python {platform.python_version()}, {package} "
                f"{importlib.metadata.version(module)} and voxtrel {voxtrel.__version__}.")
        if keep:
            for old in KEPT.glob(f"example_{source.stem}_*.png"):
                old.unlink()
            for picture, _ in pictures:
                shutil.copyfile(picture, KEPT / picture.name)
            note.write_text(made + "\n")
        return pictures, made
    kept = sorted(KEPT.glob(f"example_{source.stem}_*.png"))
    if not kept or not note.exists():
        raise SystemExit(f"{os.path.relpath(source, ROOT)} needs {package} ({module}), which is not installed, "
                         f"and no picture of it is stored under {os.path.relpath(KEPT, ROOT)}: run "
                         f"docs/make_gallery.py --keep-pictures where {package} is installed")
    for picture in kept:
        shutil.copyfile(picture, out / picture.name)
    made = note.read_text().strip()
    # The examples kept this way write .ply files.
    return ([(out / picture.name, f"out/{picture.stem.removeprefix(f'example_{source.stem}_')}.ply")
             for picture in kept],
            f"{made} {package} is not installed here: the stored picture is shown.")


def example_entry(source: Path, out: Path, keep: bool = False) -> str:
    made = ""
    if source in NEEDS_PACKAGE:
        pictures, made = _needs_package(source, out, keep)
        made += "\n\n"
    else:
        pictures = _run_example(source, out, [])
    shown = " ".join(f"![{written}]({picture.name})" for picture, written in pictures)
    where = os.path.relpath(source, ROOT)
    return (f"### `{where}`\n\n{_docstring_line(source)}\n\n{shown}\n\n{made}"
            f"```{{literalinclude}} {_include(source, out)}\n:language: python\n```\n")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=DOCS / "_generated")
    parser.add_argument("--readme-picture", type=Path, help="also copy the csg shape's picture here")
    parser.add_argument("--keep-pictures", action="store_true",
                        help="store the pictures of examples that need another package (PyTorch) under "
                        "docs/images/, where that package is installed")
    args = parser.parse_args()
    out: Path = args.out.resolve()
    out.mkdir(parents=True, exist_ok=True)
    started = time.perf_counter()
    parts = ["# Gallery\n\nEach picture is drawn by `docs/make_gallery.py` with voxtrel's own preview renderer "
             "from the code beside it: the built-in shapes of the command line, then the examples, run as "
             "scripts (every mesh they write under `out/` is shown).\n\n## Built-in shapes\n"]
    parts += [shape_entry(name, out) for name in SHAPES]
    parts.append("## Examples\n")
    parts += [example_entry(source, out, args.keep_pictures) for source in EXAMPLES]
    (out / "gallery.md").write_text("\n".join(parts))
    if args.readme_picture:
        shutil.copyfile(out / "shape_csg.png", args.readme_picture)
    print(f"gallery: {len(SHAPES)} shapes, {len(EXAMPLES)} examples in {time.perf_counter() - started:.1f} s "
          f"(voxtrel {voxtrel.__version__}) -> {out}", file=sys.stderr)


if __name__ == "__main__":
    main()
