import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import voxtrel
from voxtrel.cli import main

# Small depths keep each run well under a second.
FAST = ["--min-depth", "2", "--max-depth", "4"]


def run(capsys, *argv):
    status = main([*argv])
    out, err = capsys.readouterr()
    return status, out, err


def summary_value(out, label):
    for line in out.splitlines():
        if line.strip().startswith(label):
            return line.strip()[len(label):].strip()
    raise AssertionError(f"no '{label}' line in:\n{out}")


def test_builtin_shape_to_file_with_summary(tmp_path, capsys):
    trimesh = pytest.importorskip("trimesh")
    path = tmp_path / "torus.stl"
    status, out, err = run(capsys, "torus", "-o", str(path), *FAST, "--angle", "40", "--iso", "0.05")
    assert status == 0 and err == ""
    mesh = trimesh.load(path)
    assert summary_value(out, "triangles") == f"{len(mesh.faces):,}"
    assert summary_value(out, "watertight") == "yes"
    assert int(summary_value(out, "field calls")) > 0
    assert "binary STL" in summary_value(out, "wrote")
    assert "depths 2..4, angle 40, iso 0.05" in out


def test_user_field_from_a_file_with_all_extraction_options(tmp_path, capsys):
    source = tmp_path / "shapes.py"
    source.write_text(textwrap.dedent("""
        import numpy as np
        calls = []
        def blob(points):
            calls.append(points.copy())
            return np.linalg.norm(points - 2.0, axis=1) - 0.5, None
    """))
    status, out, err = run(
        capsys, f"{source}:blob", "--bbox-min", "1", "1", "1", "--bbox-max", "3", "3", "3",
        "--min-depth", "3", "--max-depth", "5", "--adaptive", "--chunk-size", "1000",
    )
    assert status == 0, err
    assert "adaptive" in out.splitlines()[0]
    module = sys.modules["shapes"]
    # Every point lies in the box (give or take a finite-difference step), no
    # batch is larger than the chunk size, and the summary counts what the field saw.
    stacked = np.concatenate(module.calls)
    assert stacked.min() > 0.99 and stacked.max() < 3.01
    assert max(len(c) for c in module.calls) <= 1000
    assert summary_value(out, "field calls") == str(len(module.calls))
    assert summary_value(out, "evaluations") == f"{len(stacked):,} points"


def test_user_field_from_a_module(tmp_path, capsys, monkeypatch):
    (tmp_path / "my_fields.py").write_text(
        "from voxtrel import fields\nshapes = {}\nring = fields.torus(0.7, 0.2)\n"
    )
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    status, out, _ = run(capsys, "my_fields:ring", *FAST)
    assert status == 0
    assert summary_value(out, "watertight") == "yes"


@pytest.mark.parametrize(
    "argv, message",
    [
        (["blob"], "unknown shape 'blob': built-in shapes are sphere, box"),
        (["no_such_module_xyz:f"], "cannot import module 'no_such_module_xyz': ModuleNotFoundError"),
        (["missing.py:f"], "no such file: missing.py"),
        (["torus", "--bbox-min", "0", "0", "0", "--bbox-max", "1", "0", "1"], "bad bounds"),
        (["torus", "--bbox-max", "1", "inf", "1"], "bad bounds"),
        (["torus", "--min-depth", "5", "--max-depth", "4"],
         "min_depth (5) must not be greater than max_depth (4)"),
        (["torus", "--max-depth", "40"],
         "max_depth (40) must be at most 31: corner coordinates are 32-bit lattice indices"),
        (["torus", "--min-depth", "32", "--max-depth", "32"], "max_depth (32) must be at most 31"),
        (["torus", "--max-depth", "259"], "max_depth (259) must be at most 31"),
        (["torus", "--min-depth", "-1"], "min_depth (-1) must not be negative"),
        (["torus", "-o", "no_dir/t.ply"], "cannot write 'no_dir/t.ply': there is no folder 'no_dir'"),
        (["torus", "--preview", "no_dir/t.png"], "cannot write 'no_dir/t.png': there is no folder 'no_dir'"),
        (["torus", "-o", "t.ply", "--preview", "no_dir/t.png"], "there is no folder 'no_dir'"),
        (["torus", "--preview", "t.jpg"], "the preview is a PNG picture (.png)"),
        (["torus", "-o", "out.vtk"], ".vtk is not one of"),
        (["torus", "--bbox-min", "0", "x", "0"], "invalid float value: 'x'"),
    ],
)
def test_errors_are_one_line_with_status_2(tmp_path, monkeypatch, capsys, argv, message):
    monkeypatch.chdir(tmp_path)
    try:
        status = main(argv)
    except SystemExit as stop:  # argparse's own checks, such as a bad number
        status = stop.code
    out, err = capsys.readouterr()
    assert status == 2 and out == ""
    assert err.count("\n") == 1 and err.startswith("voxtrel: error: ") and message in err
    assert not os.listdir(tmp_path)


def test_output_that_is_a_folder_is_refused_before_meshing(tmp_path, capsys):
    folder = tmp_path / "m.ply"
    folder.mkdir()
    source = tmp_path / "counted.py"
    source.write_text("import numpy as np\ncalls = []\ndef f(p):\n    calls.append(1)\n"
                      "    return np.linalg.norm(p, axis=1) - 1, None\n")
    status, out, err = run(capsys, f"{source}:f", "-o", str(folder))
    assert status == 2 and out == ""
    assert err == f"voxtrel: error: cannot write '{folder}': it is a folder\n"
    assert sys.modules["counted"].calls == []  # the field was never called


@pytest.mark.parametrize("failing", ["mesh", "preview"])
def test_a_failed_write_after_meshing_says_what_was_written(tmp_path, capsys, monkeypatch, failing):
    pytest.importorskip("matplotlib")
    from voxtrel import export, preview

    def refuse(path, *args, **kwargs):
        raise OSError(28, "No space left on device")

    if failing == "mesh":
        monkeypatch.setattr(export, "save_mesh", refuse)
    else:
        monkeypatch.setattr(preview, "render_preview", refuse)
    mesh_path, picture = tmp_path / "t.ply", tmp_path / "t.png"
    status, out, err = run(capsys, "torus", *FAST, "-o", str(mesh_path), "--preview", str(picture))
    assert status == 1
    lost, kept = (mesh_path, picture) if failing == "mesh" else (picture, mesh_path)
    assert summary_value(out, "not written") == str(lost)
    assert str(kept) in out and kept.exists() and not lost.exists()
    assert summary_value(out, "watertight") == "yes"  # the summary is still printed
    assert err == f"voxtrel: error: could not write {lost}: OSError: [Errno 28] No space left on device\n"


def test_broken_user_module_shows_traceback_only_with_debug(tmp_path, capsys):
    source = tmp_path / "broken.py"
    source.write_text("raise RuntimeError('oops in module')\n")
    status, _, err = run(capsys, f"{source}:f")
    assert status == 2
    assert err == f"voxtrel: error: cannot import {source}: RuntimeError: oops in module\n"
    status, _, err = run(capsys, f"{source}:f", "--debug")
    assert status == 2 and "Traceback" in err and "oops in module" in err


def test_failing_field_is_reported(tmp_path, capsys):
    source = tmp_path / "bad.py"
    source.write_text("def f(points):\n    raise ValueError('no values today')\n")
    status, out, err = run(capsys, f"{source}:f", *FAST)
    assert status == 1 and out == ""
    # The one line names the user's function, since it shows no traceback.
    assert err == f"voxtrel: error: {source}:f raised ValueError: no values today (--debug shows the traceback)\n"
    status, _, err = run(capsys, f"{source}:f", *FAST, "--debug")
    assert status == 1 and "Traceback" in err and 'bad.py", line 2, in f' in err
    assert err.endswith(f"voxtrel: error: {source}:f raised ValueError: no values today\n")


def test_a_field_returning_the_wrong_thing_is_named_in_the_message(tmp_path, capsys):
    source = tmp_path / "odd.py"
    source.write_text("def lumpy(points):\n    return 'not values'\n")
    status, _, err = run(capsys, f"{source}:lumpy", *FAST)
    assert status == 1 and "field lumpy returned" in err and "FieldMonitor" not in err


def test_no_surface_writes_nothing(tmp_path, capsys):
    path = tmp_path / "none.ply"
    status, out, err = run(capsys, "sphere", *FAST, "--iso", "-5", "-o", str(path))
    assert status == 1 and summary_value(out, "triangles") == "0"
    assert err.startswith("voxtrel: error: no surface of level -5") and not path.exists()


def test_open_surface_is_reported_with_its_open_edges(tmp_path, capsys):
    trimesh = pytest.importorskip("trimesh")
    source = tmp_path / "slab.py"
    source.write_text("from voxtrel import fields\nfloor = fields.plane((0.2, 0.1, 1.0), 0.3)\n")
    path = tmp_path / "floor.ply"
    status, out, _ = run(capsys, f"{source}:floor", *FAST, "-o", str(path))
    assert status == 0
    loaded = trimesh.load(path, process=False)
    open_edges = voxtrel.check_mesh(loaded.vertices, loaded.faces).boundary_edges
    assert open_edges > 0
    assert summary_value(out, "watertight") == f"no ({open_edges:,} open edges)"


def test_status_line_only_when_asked(capsys):
    status, _, err = run(capsys, "sphere", *FAST)
    assert status == 0 and err == ""
    status, _, err = run(capsys, "sphere", *FAST, "--progress")
    assert status == 0
    assert "field call 1:" in err and "points" in err and err.endswith("\r\x1b[K")


def test_preview_png(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    path = tmp_path / "box.png"
    status, out, _ = run(capsys, "rounded-box", *FAST, "--preview", str(path))
    assert status == 0 and summary_value(out, "preview") == str(path)
    from matplotlib.image import imread

    image = imread(path)
    # The shaded mesh covers a good part of the white background with several tones.
    coloured = np.any(image[:, :, :3] < 0.9, axis=2)
    assert 0.05 < coloured.mean() < 0.9
    assert len(np.unique(image[coloured][:, :3].round(2), axis=0)) > 5


def test_python_dash_m():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        [sys.executable, "-m", "voxtrel", "sphere", *FAST],
        capture_output=True, text=True, env=env, check=False,
    )
    assert done.returncode == 0, done.stderr
    assert summary_value(done.stdout, "watertight") == "yes"


@pytest.mark.parametrize("extra, parts", [((), "2"), (("--largest",), "1"), (("--exact", "--largest"), "1")])
def test_every_part_is_kept_unless_only_the_largest_is_asked_for(tmp_path, capsys, extra, parts):
    (tmp_path / "pair.py").write_text(textwrap.dedent("""
        from voxtrel import fields
        pair = fields.sphere(0.5, center=(-0.8, 0, 0)) | fields.sphere(0.4, center=(0.8, 0, 0))
    """))
    status, out, err = run(capsys, f"{tmp_path / 'pair.py'}:pair", "--max-depth", "5", *extra)
    assert status == 0, err
    assert summary_value(out, "parts") == parts
    assert summary_value(out, "watertight") == "yes"
    if extra:
        assert ("largest part only" in out) and (("exact evaluation" in out) == ("--exact" in extra))


def test_a_depth_that_cannot_fit_is_refused_with_one_that_does(tmp_path, capsys):
    status, out, err = run(capsys, "sphere", "--max-depth", "31", "-o", str(tmp_path / "s.ply"), "--no-progress")
    assert status == 1 and out == "" and not (tmp_path / "s.ply").exists()
    assert re.match(r"voxtrel: error: MemoryError: max_depth 31 needs about \S+ TB; at most max_depth \d+ fits in the "
                    r"[0-9.]+ GB available \(", err), err
    assert err.endswith("(--debug shows the traceback)\n")
