"""The module object, its function table, the call guard and the way errors
and concurrent use reach Python callers."""

import importlib
import inspect
import subprocess
import sys
import traceback

import numpy as np
import pytest

import _voxtrel
import sample_fields
from threads import run_together

NAMES = ["extract_mesh", "build_octree_uniform", "build_octree_adaptive", "test_batch_eval",
         "test_fd_gradients"]

DOCS = {
    "extract_mesh": (
        "(eval_fn, bbox_min, bbox_max, min_depth=3, max_depth=7, angle_threshold_deg=30.0, "
        "iso_value=0.0, adaptive=False)",
        "Isosurface extraction entry point.\n\n"
        "Builds an adaptive octree, runs Dual Contouring, and returns a triangle mesh."),
    "build_octree_uniform": ("(eval_fn, bbox_min, bbox_max, depth, iso_value=0.0)",
                             "Build a uniform octree and return statistics."),
    "build_octree_adaptive": ("(eval_fn, bbox_min, bbox_max, min_depth, max_depth, iso_value=0.0)",
                              "Build an adaptive octree and return statistics."),
    "test_batch_eval": ("(eval_fn, points)", "Test function to verify the batch evaluation bridge works."),
    "test_fd_gradients": ("(eval_fn, points, step=1e-5)",
                          "Test function for finite-difference gradient estimation."),
}


sphere = sample_fields.sphere(0.6, gradients=False)


BOX = ((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0))


class Boom(Exception):
    pass


def test_module_attributes():
    assert _voxtrel.__all__ == NAMES
    assert _voxtrel.__doc__ == ""
    public = [name for name in vars(_voxtrel) if not name.startswith("__")]
    assert public == NAMES
    assert not hasattr(_voxtrel, "InternalFailure")


@pytest.mark.parametrize("name", NAMES)
def test_function_objects(name):
    fn = getattr(_voxtrel, name)
    signature, doc = DOCS[name]
    assert type(fn).__name__ == "builtin_function_or_method"
    assert fn.__module__ == "_voxtrel"
    assert fn.__self__ is _voxtrel
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc
    params = inspect.signature(fn).parameters.values()
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)


def test_reimport_returns_the_same_module():
    first = sys.modules.pop("_voxtrel")
    try:
        again = importlib.import_module("_voxtrel")
        assert again is first
        assert again.__all__ == NAMES
    finally:
        sys.modules["_voxtrel"] = first


def test_sub_interpreter_import_is_refused():
    code = (
        "import _voxtrel\n"
        "try:\n"
        "    import _xxsubinterpreters as sub\n"
        "    interp = sub.create(isolated=False)\n"
        "except (ImportError, TypeError):\n"
        "    print('unavailable'); raise SystemExit\n"
        "try:\n"
        "    sub.run_string(interp, 'import _voxtrel')\n"
        "except sub.RunFailedError as e:\n"
        "    print(e)\n"
        "else:\n"
        "    print('imported')\n"
        "sub.destroy(interp)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    if out.stdout.strip() == "unavailable":
        pytest.skip("this interpreter offers no legacy sub-interpreters")
    assert out.stdout.startswith("<class 'ImportError'>")
    assert "sub-interpreters are not supported" in out.stdout


def test_field_exception_is_the_same_object_with_its_traceback():
    raised = []

    def field(points):
        raised.append(Boom("from the field"))
        raise raised[-1]

    with pytest.raises(Boom) as info:
        _voxtrel.test_batch_eval(field, [(0, 0, 0)])
    assert info.value is raised[0]
    frames = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert "field" in frames


def count_calls(fn, *args, **kwargs):
    calls = [0]

    def field(points):
        calls[0] += 1
        return sphere(points)

    fn(field, *args, **kwargs)
    return calls[0]


@pytest.mark.parametrize("adaptive", [False, True])
def test_field_exception_from_every_batch_of_an_extraction(adaptive):
    # Raising from each batch in turn reaches every stage that evaluates the
    # field: construction, the finishing pass and the extraction stages.
    kwargs = dict(min_depth=1, max_depth=3, adaptive=adaptive)
    total = count_calls(_voxtrel.extract_mesh, *BOX, **kwargs)
    assert total > 3
    for failing in range(1, total + 1):
        calls = [0]
        error = Boom(failing)

        def field(points):
            calls[0] += 1
            if calls[0] == failing:
                raise error
            return sphere(points)

        with pytest.raises(Boom) as info:
            _voxtrel.extract_mesh(field, *BOX, **kwargs)
        assert info.value is error
        assert calls[0] == failing


def test_internal_failure_is_a_base_exception():
    # Every corner of a NaN box is NaN; a field that gives alternating signs
    # still produces surface cells, whose clamp boxes are then NaN.
    def field(points):
        return np.where(np.arange(len(points)) % 2 == 0, -1.0, 1.0), None

    nan_box = ((float("nan"),) * 3, (float("nan"),) * 3)
    caught = []
    for _ in range(2):
        try:
            try:
                _voxtrel.extract_mesh(field, *nan_box, 1, 2)
            except Exception:
                pytest.fail("InternalFailure was caught as an Exception")
        except BaseException as failure:  # noqa: B036 - that is the point
            caught.append(failure)
    cls = type(caught[0])
    assert type(caught[1]) is cls
    assert cls.__name__ == "InternalFailure"
    assert cls.__bases__ == (BaseException,)
    assert "SystemExit" in cls.__doc__
    assert len(caught[0].args) == 1 and isinstance(caught[0].args[0], str)
    assert not hasattr(_voxtrel, cls.__name__)
    # One class for the whole package: the one voxtrel offers from import on.
    import voxtrel

    assert cls is voxtrel.InternalFailure
    # The module stays usable afterwards.
    assert _voxtrel.test_batch_eval(sphere, [(0, 0, 0)])[2] == 1


def test_nested_calls():
    inner_results = []

    def outer(points):
        inner_results.append(_voxtrel.test_batch_eval(sphere, points.tolist()))
        stats = _voxtrel.build_octree_uniform(sphere, *BOX, 2)
        inner_results.append(stats)
        return sphere(points)

    result = _voxtrel.test_batch_eval(outer, [(0, 0, 0), (1, 0, 0)])
    expected = _voxtrel.test_batch_eval(sphere, [(0, 0, 0), (1, 0, 0)])
    assert result == expected
    assert inner_results == [expected, _voxtrel.build_octree_uniform(sphere, *BOX, 2)]


def test_nested_extraction_inside_a_field():
    mesh = _voxtrel.extract_mesh(sphere, *BOX, 1, 3)
    seen = []

    def field(points):
        if not seen:
            seen.append(_voxtrel.extract_mesh(sphere, *BOX, 1, 3))
        return sphere(points)

    outer = _voxtrel.extract_mesh(field, *BOX, 1, 3)
    for got in (outer, seen[0]):
        assert np.array_equal(got[0], mesh[0]) and np.array_equal(got[1], mesh[1])


def test_threads_get_their_own_results():
    radii = [0.3, 0.45, 0.6, 0.75]

    def field_for(radius):
        return sample_fields.sphere(radius, gradients=False)

    expected = [_voxtrel.extract_mesh(field_for(r), *BOX, 1, 3) for r in radii]
    results = [None] * len(radii)

    def work(i):
        for _ in range(3):
            results[i] = _voxtrel.extract_mesh(field_for(radii[i]), *BOX, 1, 3)

    assert run_together(len(radii), work) == []
    for got, want in zip(results, expected):
        assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])


def test_test_batch_eval_results():
    assert _voxtrel.test_batch_eval(sphere, []) == ([], False, 0)
    values = np.array([0.25, -1.5])
    assert _voxtrel.test_batch_eval(lambda p: (values, None), [(0, 0, 0), (1, 2, 3)]) == (
        [0.25, -1.5], False, 2)
    assert _voxtrel.test_batch_eval(lambda p: (values, np.zeros((2, 3))), [(0, 0, 0), (1, 2, 3)]) == (
        [0.25, -1.5], True, 2)
    # The count is what the field returned, not the number of points.
    assert _voxtrel.test_batch_eval(lambda p: (np.arange(3.0), None), [(0, 0, 0), (1, 2, 3)]) == (
        [0.0, 1.0, 2.0], False, 3)


def test_type_stubs_list_the_parameters_of_the_text_signatures():
    import ast
    import pathlib

    stub = pathlib.Path(__file__).resolve().parent.parent / "python" / "_voxtrel.pyi"
    declared = {node.name: node for node in ast.parse(stub.read_text()).body if isinstance(node, ast.FunctionDef)}
    assert sorted(declared) == sorted(NAMES)
    for name in NAMES:
        args = declared[name].args
        defaults = [None] * (len(args.args) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
        stubbed = [(a.arg, d) for a, d in zip(args.args, defaults)]
        shown = [(p.name, None if p.default is inspect.Parameter.empty else p.default)
                 for p in inspect.signature(getattr(_voxtrel, name)).parameters.values()]
        assert stubbed == shown, name


def test_internal_failure_is_the_package_class_even_before_the_package_is_imported():
    code = (
        "import sys, numpy as np, _voxtrel\n"
        "assert 'voxtrel' not in sys.modules\n"
        "field = lambda p: (np.where(np.arange(len(p)) % 2 == 0, -1.0, 1.0), None)\n"
        "try:\n"
        "    _voxtrel.extract_mesh(field, (float('nan'),) * 3, (float('nan'),) * 3, 1, 2)\n"
        "except BaseException as failure:\n"
        "    import voxtrel\n"
        "    print(type(failure) is voxtrel.InternalFailure)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False)
    assert done.stdout.strip() == "True", done.stderr
