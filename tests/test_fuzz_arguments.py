"""Generated calls of the five functions against a Python model of argument
binding and conversion.

Every generated call is run twice from the same description: once through the
model below, which predicts the outcome from the binding and conversion rules
(using CPython's own float, index, length and item operations for the pieces
the rules delegate to CPython), and once through _voxtrel. Values are rebuilt
for each run, so objects that count their calls behave the same both times.
Calls that pass conversion reach a field that raises a private exception at
its first evaluation, so no generated call does real work.
"""

import ctypes
import math
import operator
import warnings

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import _voxtrel
from fuzzing import Sentinel, assert_module_usable, fuzz_settings, outcome

_sequence_check = ctypes.pythonapi.PySequence_Check
_sequence_check.argtypes = [ctypes.py_object]
_sequence_check.restype = ctypes.c_int

SIGNATURES = {
    "extract_mesh": (
        [("eval_fn", "fn"), ("bbox_min", "triple"), ("bbox_max", "triple"), ("min_depth", "depth"),
         ("max_depth", "depth"), ("angle_threshold_deg", "float"), ("iso_value", "float"),
         ("adaptive", "flag")],
        3, {"min_depth": 3, "max_depth": 7}),
    "build_octree_uniform": (
        [("eval_fn", "fn"), ("bbox_min", "triple"), ("bbox_max", "triple"), ("depth", "depth"),
         ("iso_value", "float")],
        4, {}),
    "build_octree_adaptive": (
        [("eval_fn", "fn"), ("bbox_min", "triple"), ("bbox_max", "triple"), ("min_depth", "depth"),
         ("max_depth", "depth"), ("iso_value", "float")],
        5, {}),
    "test_batch_eval": ([("eval_fn", "fn"), ("points", "points")], 2, {}),
    "test_fd_gradients": ([("eval_fn", "fn"), ("points", "points"), ("step", "float")], 2, {}),
}


# ---------------------------------------------------------------------------
# Hostile objects. Each is built fresh from its description for every run.

class UserTypeError(TypeError):
    """A TypeError subclass: passes the wrapping rule unchanged."""


def _raise(kind, text):
    if kind == "TypeError-from":
        raise TypeError(text) from KeyError("the cause")
    raise {"TypeError": TypeError, "ValueError": ValueError, "RuntimeError": RuntimeError,
           "UserTypeError": UserTypeError, "OverflowError": OverflowError,
           "ZeroDivisionError": ZeroDivisionError, "IndexError": IndexError,
           "KeyError": KeyError}[kind](text)


class FloatLike:
    def __init__(self, behaviour):
        self.behaviour = behaviour

    def __float__(self):
        kind, payload = self.behaviour
        if kind == "return":
            return payload
        _raise(kind, "__float__ refused")

    def __repr__(self):
        return f"FloatLike({self.behaviour!r})"


class IndexLike:
    def __init__(self, behaviour):
        self.behaviour = behaviour

    def __index__(self):
        kind, payload = self.behaviour
        if kind == "return":
            return payload
        _raise(kind, "__index__ refused")

    def __repr__(self):
        return f"IndexLike({self.behaviour!r})"


class IntWithBadIndex(int):
    """An int subclass is used as it is; its __index__ is never consulted."""

    def __index__(self):
        raise RuntimeError("__index__ of an int subclass must not be called")


class FakeNumpyBool:
    """A type that claims to be NumPy's bool by module and name."""


FakeNumpyBool.__module__ = "numpy"
FakeNumpyBool.__name__ = "bool_"


class FakeNumpyBoolWithBool(FakeNumpyBool):
    def __init__(self, result):
        self.result = result

    def __bool__(self):
        if isinstance(self.result, tuple):
            _raise(*self.result)
        return self.result


FakeNumpyBoolWithBool.__module__ = "numpy"
FakeNumpyBoolWithBool.__name__ = "bool"


class HiddenModuleMeta(type):
    def __getattribute__(cls, name):
        if name == "__module__":
            raise RuntimeError("no module for you")
        return super().__getattribute__(name)


class HiddenModuleBool(metaclass=HiddenModuleMeta):
    def __bool__(self):
        return True


class Seq:
    """A sequence by __getitem__, with scripted __len__, item and iteration faults."""

    def __init__(self, items, length, bad_index, iter_mode):
        self.items = items
        self.length = length
        self.bad_index = bad_index
        self.iter_mode = iter_mode

    def __len__(self):
        kind, payload = self.length
        if kind == "return":
            return payload
        _raise(kind, "__len__ refused")

    def __getitem__(self, i):
        if self.bad_index is not None and i == self.bad_index[0]:
            _raise(self.bad_index[1], f"item {i} refused")
        if not isinstance(i, int):
            raise TypeError("int keys only")
        return self.items[i]

    def __repr__(self):
        return f"Seq({self.items!r}, {self.length!r}, {self.bad_index!r}, {self.iter_mode!r})"


class IterSeq(Seq):
    """As Seq, with its own __iter__ that may fail at a given step."""

    def __iter__(self):
        mode = self.iter_mode
        if mode == ("iter", "raise"):
            raise ValueError("__iter__ refused")
        if mode == ("iter", "not-an-iterator"):
            return 42

        def generate():
            for k, item in enumerate(self.items):
                if mode[0] == "next" and k == mode[1]:
                    raise RuntimeError(f"iteration stopped at {k}")
                yield item

        return generate()


# ---------------------------------------------------------------------------
# Value descriptions: (label, builder). The builder makes a fresh object.

class Desc:
    def __init__(self, label, build):
        self.label = label
        self.build = build

    def __repr__(self):
        return self.label


def const(value, label=None):
    return Desc(label or repr(value), lambda: value)


def desc_map(fmt, build, inner):
    return Desc(fmt.format(*(repr(x) for x in inner)), lambda: build(*(x.build() for x in inner)))


DTYPES = ["bool", "int8", "uint8", "int16", "int32", "int64", "uint64", "float16", "float32",
          "float64", ">f8", "<f4", "complex64", "complex128", "object", "U3", "S3",
          "datetime64[s]", "timedelta64[s]"]
SHAPES = [(), (0,), (1,), (2,), (3,), (4,), (3, 1), (1, 3), (2, 3), (3, 3), (0, 3), (4, 3), (2, 3, 3),
          (3, 2)]

finite = st.floats(-1e6, 1e6, allow_nan=False)
any_float = st.floats(allow_nan=True, allow_infinity=True)
special_ints = st.sampled_from([0, 1, -1, 2, 3, 31, 32, 255, 256, 259, 263, 288, 2**32 - 1, 2**32,
                                2**32 + 3, 2**63, 2**64 - 1, 2**64, -(2**64), 2**100])
small_ints = st.integers(-(2**70), 2**70)


def numpy_array(draw_dtype, shape, fill, non_contiguous):
    def build():
        size = int(np.prod(shape)) if shape else 1
        data = [fill[k % len(fill)] if fill else 0.0 for k in range(size * (2 if non_contiguous else 1))]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                base = np.array(data, dtype=np.float64).astype(draw_dtype)
            except (TypeError, ValueError):
                base = np.zeros(len(data), dtype=draw_dtype)
        if non_contiguous:
            base = base[::2]
        return base.reshape(shape)

    return Desc(f"np.array({draw_dtype}, {shape}, {fill!r}{', strided' if non_contiguous else ''})", build)


arrays = st.builds(numpy_array, st.sampled_from(DTYPES), st.sampled_from(SHAPES),
                   st.lists(any_float, max_size=4), st.booleans())

numpy_scalars = st.builds(
    lambda t, x: Desc(f"np.{t}({x!r})", lambda: _numpy_scalar(t, x)),
    st.sampled_from(["float64", "float32", "float16", "int64", "int8", "uint8", "uint64", "bool_",
                     "complex128", "str_", "bytes_", "datetime64"]),
    finite)


def _numpy_scalar(type_name, x):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if type_name == "str_":
            return np.str_(repr(x))
        if type_name == "bytes_":
            return np.bytes_(b"1")
        if type_name == "datetime64":
            return np.datetime64(0, "s")
        if type_name in ("int8", "uint8", "int64", "uint64"):
            return getattr(np, type_name)(int(abs(x)) % 100)
        return getattr(np, type_name)(x)


error_kinds = st.sampled_from(["TypeError", "TypeError-from", "ValueError", "RuntimeError",
                               "UserTypeError", "OverflowError", "ZeroDivisionError", "IndexError",
                               "KeyError"])
behaviours = st.one_of(
    st.tuples(st.just("return"), st.one_of(finite, st.just("3"), st.integers(-5, 40), st.none(),
                                           st.just(2**70))),
    st.tuples(error_kinds, st.none()))

hostile_numbers = st.one_of(
    st.builds(lambda b: Desc(f"FloatLike({b!r})", lambda: FloatLike(b)), behaviours),
    st.builds(lambda b: Desc(f"IndexLike({b!r})", lambda: IndexLike(b)), behaviours),
    st.builds(lambda n: Desc(f"IntWithBadIndex({n})", lambda: IntWithBadIndex(n)), st.integers(-3, 300)),
)

flags = st.one_of(
    st.sampled_from([const(True), const(False), const(np.True_, "np.True_"),
                     const(np.False_, "np.False_"), const(0), const(1), const(None), const(1.0),
                     const("True"), const(np.int64(1), "np.int64(1)"),
                     Desc("FakeNumpyBool()", FakeNumpyBool),
                     Desc("HiddenModuleBool()", HiddenModuleBool)]),
    st.builds(lambda r: Desc(f"FakeNumpyBoolWithBool({r!r})", lambda: FakeNumpyBoolWithBool(r)),
              st.one_of(st.booleans(), st.just(1), st.tuples(error_kinds, st.just("__bool__ refused")))),
)


def leaf_values():
    return st.one_of(
        st.builds(const, any_float), st.builds(const, small_ints), st.builds(const, special_ints),
        st.builds(const, st.booleans()), st.builds(const, st.text(max_size=3)),
        st.builds(const, st.binary(max_size=4)), st.builds(const, st.complex_numbers(max_magnitude=10)),
        st.sampled_from([const(None), const(Ellipsis), const(range(3)), const(range(5))]),
        numpy_scalars, arrays, hostile_numbers, flags)


def containers(inner):
    def seq_desc(items, kind):
        label = ("[{}]" if kind == "list" else "({},)").format(", ".join(map(repr, items)))

        def build():
            values = [x.build() for x in items]
            return values if kind == "list" else tuple(values)

        return Desc(label, build)

    def other_desc(items, kind):
        def build():
            values = [x.build() for x in items]
            if kind == "generator":
                return (v for v in values)
            if kind == "iterator":
                return iter(values)
            if kind == "dict":
                return dict(enumerate(values))
            if kind == "bytearray":
                return bytearray(b"\x01\x02\x03"[: len(values)])
            return memoryview(bytes(len(values)))

        return Desc(f"{kind}({items!r})", build)

    def hostile_seq(items, length, bad_index, iter_mode, with_iter):
        cls = IterSeq if with_iter else Seq

        def build():
            return cls([x.build() for x in items], length, bad_index, iter_mode)

        return Desc(f"{cls.__name__}({items!r}, len={length!r}, bad={bad_index!r}, iter={iter_mode!r})",
                    build)

    items = st.lists(inner, max_size=4)
    return st.one_of(
        st.builds(seq_desc, items, st.sampled_from(["list", "tuple"])),
        st.builds(other_desc, items, st.sampled_from(["generator", "iterator", "dict", "bytearray",
                                                      "memoryview"])),
        st.builds(hostile_seq, items,
                  st.one_of(st.tuples(st.just("return"), st.sampled_from([0, 2, 3, 4, -1, 2**70, "3"])),
                            st.tuples(error_kinds, st.none())),
                  st.one_of(st.none(), st.tuples(st.integers(0, 4), error_kinds)),
                  st.sampled_from([None, ("iter", "raise"), ("iter", "not-an-iterator"), ("next", 0),
                                   ("next", 1), ("next", 2)]),
                  st.booleans()),
    )


_leaves = leaf_values()
weird = st.one_of(_leaves, containers(_leaves), containers(containers(_leaves)))

# Values tailored to each kind of parameter, so that calls get past the
# earlier parameters often enough to reach the later ones.
good_triples = st.builds(
    lambda xs, kind: Desc(f"{kind}{tuple(xs)!r}", lambda: {"tuple": tuple, "list": list,
                                                         "array": np.array}[kind](xs)),
    st.lists(st.one_of(finite, any_float, st.integers(-5, 5)), min_size=3, max_size=3),
    st.sampled_from(["tuple", "list", "array"]))
bbox_min_values = st.builds(lambda xs: const(tuple(xs)), st.lists(st.floats(-2, 0), min_size=3, max_size=3))
bbox_max_values = st.builds(lambda xs: const(tuple(xs)), st.lists(st.floats(0.5, 2), min_size=3, max_size=3))

depth_values = st.one_of(
    st.builds(const, st.integers(0, 5)), st.builds(const, special_ints),
    st.builds(lambda n: const(np.int64(n), f"np.int64({n})"), st.integers(-2, 300)),
    st.builds(lambda n: const(np.uint8(n), f"np.uint8({n})"), st.integers(0, 255)),
    st.builds(lambda n: const(np.array(n), f"np.array({n})"), st.integers(0, 5)),
    st.builds(lambda b: const(b), st.booleans()),
)
float_values = st.one_of(st.builds(const, any_float), st.builds(const, st.integers(-10, 10)),
                         st.builds(lambda x: const(np.float32(x), f"np.float32({x!r})"), finite))
points_values = st.one_of(
    st.builds(lambda rows: const([tuple(r) for r in rows]),
              st.lists(st.lists(finite, min_size=3, max_size=3), max_size=3)),
    st.builds(lambda n: Desc(f"np.zeros(({n}, 3))", lambda: np.zeros((n, 3))), st.integers(0, 3)),
    st.sampled_from([const([]), const(()), const("abc"), const(""), const(b""), Desc("np.str_('x')", lambda: np.str_("x"))]),
)
field_values = st.sampled_from(["sentinel", "sentinel", "sentinel", "none", "int"])

TAILORED = {
    "triple": st.one_of(good_triples, good_triples),
    "depth": depth_values,
    "float": float_values,
    "flag": flags,
    "points": points_values,
}


@st.composite
def calls(draw):
    name = draw(st.sampled_from(sorted(SIGNATURES)))
    params, required, _ = SIGNATURES[name]
    values = {}
    for pname, kind in params:
        if kind == "fn":
            values[pname] = draw(field_values)
            continue
        tailored = TAILORED[kind]
        if pname == "bbox_min":
            tailored = st.one_of(bbox_min_values, tailored)
        elif pname == "bbox_max":
            tailored = st.one_of(bbox_max_values, tailored)
        values[pname] = draw(st.one_of(tailored, tailored, tailored, weird))
    # Binding layout: how many positionally (possibly too many), the rest by
    # keyword or omitted, plus occasional duplicates and unknown names.
    n_positional = draw(st.integers(0, len(params) + 1))
    positional = [values[p] for p, _ in params[:n_positional]]
    if n_positional > len(params):
        positional = [values[p] for p, _ in params] + [const(0)]
    keywords = []
    for pname, _ in params[n_positional:]:
        mode = draw(st.sampled_from(["keyword", "keyword", "keyword", "omit"]))
        if mode == "keyword":
            keywords.append((pname, values[pname]))
    if draw(st.integers(0, 9)) == 0 and n_positional > 0:
        dup = draw(st.sampled_from([p for p, _ in params[:min(n_positional, len(params))]]))
        keywords.append((dup, values[dup]))
    if draw(st.integers(0, 9)) == 0:
        keywords.append((draw(st.sampled_from(["depth", "x", "Eval_fn", "bbox", "pointsé", "step_"])),
                         const(0)))
    keywords = draw(st.permutations(keywords))
    # A dict cannot hold a name twice; a duplicate of a positional one is kept.
    seen = set()
    keywords = [(k, v) for k, v in keywords if not (k in seen or seen.add(k))]
    return name, positional, keywords


# ---------------------------------------------------------------------------
# The model.

class Expect:
    """One acceptable outcome."""

    def __init__(self, kind, exc_type=None, message=None, cause=None, result=None, contains=()):
        self.kind, self.exc_type, self.message = kind, exc_type, message
        self.cause, self.result, self.contains = cause, result, contains

    def matches(self, actual):
        status, value = actual
        if self.kind == "result":
            return status == "ok" and _same(value, self.result)
        if status != "raise" or type(value) is not self.exc_type:
            return False
        if self.message is not None and str(value) != self.message:
            return False
        if any(piece not in str(value) for piece in self.contains):
            return False
        if self.cause is not None:
            cause = value.__cause__
            return type(cause) is self.cause[0] and str(cause) == self.cause[1]
        return True

    def __repr__(self):
        if self.kind == "result":
            return f"result {self.result!r}"
        return f"{self.exc_type.__name__}({self.message!r}) cause={self.cause!r} contains={self.contains!r}"


def _same(a, b):
    return repr(a) == repr(b)


class Fail(Exception):
    """Carries a predicted converter failure out of the model."""

    def __init__(self, exc):
        super().__init__()
        self.exc = exc


def model_float(obj):
    # CPython's double conversion of an object; ldexp(x, 0) hands it back unchanged.
    if type(obj) is float:
        return obj
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return math.ldexp(obj, 0)
    except BaseException as exc:  # noqa: BLE001
        raise Fail(exc) from None


def model_triple(obj, interleaved):
    if not _sequence_check(obj):
        raise Fail(TypeError(f"'{type(obj).__qualname__}' object cannot be converted to 'Sequence'"))
    try:
        length = len(obj)
    except BaseException as exc:  # noqa: BLE001
        raise Fail(exc) from None
    if length != 3:
        raise Fail(ValueError(f"expected a sequence of length 3 (got {length})"))
    items = []
    for i in range(3):
        try:
            items.append(obj[i])
        except BaseException as exc:  # noqa: BLE001
            raise Fail(exc) from None
        if interleaved:
            items[-1] = model_float(items[-1])
    return tuple(items) if interleaved else tuple(model_float(x) for x in items)


def model_points(obj, interleaved):
    if isinstance(obj, str):
        raise Fail(TypeError("str"))  # wording of this message is the module's own
    if not _sequence_check(obj):
        raise Fail(TypeError(f"'{type(obj).__qualname__}' object cannot be converted to 'Sequence'"))
    try:
        len(obj)
    except BaseException:  # noqa: BLE001 - only a size hint, errors are dropped
        pass
    try:
        iterator = iter(obj)
    except BaseException as exc:  # noqa: BLE001
        raise Fail(exc) from None
    points = []
    items = []
    while True:
        try:
            item = next(iterator)
        except StopIteration:
            break
        except BaseException as exc:  # noqa: BLE001
            raise Fail(exc) from None
        if interleaved:
            points.append(model_triple(item, True))
        else:
            items.append(item)
    return points if interleaved else [model_triple(x, True) for x in items]


def model_depth(obj):
    if isinstance(obj, int):
        value = int(obj)
    else:
        try:
            value = operator.index(obj)
        except BaseException as exc:  # noqa: BLE001
            raise Fail(exc) from None
    if value < 0 or value >= 2**64:
        raise Fail(OverflowError(None))  # CPython's own wording
    if value >= 2**32:
        raise Fail(OverflowError("out of range integral type conversion attempted"))
    return value % 256


def model_flag(obj):
    if type(obj) is bool:
        return obj
    try:
        module = type(obj).__module__
    except BaseException:  # noqa: BLE001 - a failed lookup means "not NumPy"
        module = None
    if isinstance(module, str) and module == "numpy" and type(obj).__name__ in ("bool_", "bool"):
        if not hasattr(type(obj), "__bool__"):
            raise Fail(TypeError(f"object of type '{type(obj)}' does not define a '__bool__' conversion"))
        try:
            return bool(obj)
        except BaseException as exc:  # noqa: BLE001
            raise Fail(exc) from None
    raise Fail(TypeError(f"'{type(obj).__qualname__}' object cannot be converted to 'PyBool'"))


CONVERTERS = {"triple": model_triple, "points": model_points}


def wrapped(pname, exc, kind):
    """The exception the caller sees for a converter failure of parameter pname."""
    if type(exc) is TypeError:
        cause = exc.__cause__
        cause = (type(cause), str(cause)) if cause is not None else None
        if kind == "points" and str(exc) == "str":
            return Expect("raise", TypeError, contains=(f"argument '{pname}': ",))
        return Expect("raise", TypeError, f"argument '{pname}': {exc}", cause)
    if type(exc) is OverflowError and exc.args == (None,):
        return Expect("raise", OverflowError)
    return Expect("raise", type(exc), str(exc))


def _names(missing):
    quoted = [f"'{m}'" for m in missing]
    if len(quoted) == 1:
        return quoted[0]
    if len(quoted) == 2:
        return f"{quoted[0]} and {quoted[1]}"
    return ", ".join(quoted[:-1]) + ", and " + quoted[-1]


def model_binding(name, n_positional, keyword_names):
    params, required, _ = SIGNATURES[name]
    names = [p for p, _ in params]
    P, R, n = len(names), required, n_positional
    if n > P:
        were = "was" if n == 1 else "were"
        if R == P:
            return Expect("raise", TypeError, f"{name}() takes {P} positional arguments but {n} {were} given")
        return Expect("raise", TypeError,
                      f"{name}() takes from {R} to {P} positional arguments but {n} {were} given")
    filled = set(names[:n])
    for key in keyword_names:
        if key not in names:
            return Expect("raise", TypeError, f"{name}() got an unexpected keyword argument '{key}'")
        if key in filled:
            return Expect("raise", TypeError, f"{name}() got multiple values for argument '{key}'")
        filled.add(key)
    missing = [p for p in names[n:R] if p not in filled]
    if missing:
        plural = "argument" if len(missing) == 1 else "arguments"
        return Expect("raise", TypeError,
                      f"{name}() missing {len(missing)} required positional {plural}: {_names(missing)}")
    return None


def model_call(name, slots, field_kind, interleaved):
    """Acceptable outcomes once binding succeeded; slots maps names to built objects."""
    params, _, defaults = SIGNATURES[name]
    converted = {}
    for pname, kind in params:
        if kind == "fn" or pname not in slots:
            continue
        obj = slots[pname]
        try:
            if kind == "triple":
                converted[pname] = model_triple(obj, interleaved)
            elif kind == "points":
                converted[pname] = model_points(obj, interleaved)
            elif kind == "depth":
                converted[pname] = model_depth(obj)
            elif kind == "float":
                converted[pname] = model_float(obj)
            else:
                converted[pname] = model_flag(obj)
        except Fail as failure:
            return [wrapped(pname, failure.exc, kind)]

    calling = {
        "sentinel": Expect("raise", Sentinel, "field reached"),
        "none": Expect("raise", TypeError, "'NoneType' object is not callable"),
        "int": Expect("raise", TypeError, "'int' object is not callable"),
    }[field_kind]
    if name in ("test_batch_eval", "test_fd_gradients"):
        if not converted["points"]:
            return [Expect("result", result=([], False, 0) if name == "test_batch_eval" else [])]
        return [calling]

    if name == "build_octree_uniform":
        lo = hi = converted["depth"]
    else:
        lo = converted.get("min_depth", defaults.get("min_depth"))
        hi = converted.get("max_depth", defaults.get("max_depth"))
    if hi > 31:
        return [Expect("raise", ValueError, contains=("max_depth", "31"))]
    if lo > hi:
        return [Expect("raise", ValueError, contains=("min_depth", "max_depth"))]
    a, b = converted["bbox_min"], converted["bbox_max"]
    extents = [b[k] - a[k] for k in range(3)]
    if all(e < 0 for e in extents):
        return [Expect("raise", ValueError, contains=("bbox_min", "bbox_max"))]
    if lo >= 12:
        return [Expect("raise", ValueError), Expect("raise", MemoryError)]
    if 8 <= lo:
        return None  # a real (large) initial grid: not a case for this test
    numbers = [e for e in extents if not math.isnan(e)]
    size = max(numbers) if numbers else math.nan
    if not all(map(math.isfinite, list(a) + list(b))) or not math.isfinite(size) or size <= 0:
        # A degenerate cube: the module may refuse it before any work.
        return [calling, Expect("raise", ValueError)]
    return [calling]


def build_call(name, positional, keywords, field_kind):
    def field(points):
        raise Sentinel("field reached")

    fn = {"sentinel": field, "none": None, "int": 7}[field_kind]
    params, _, _ = SIGNATURES[name]
    args = []
    for k, desc in enumerate(positional):
        args.append(fn if k == 0 else desc.build())
    kwargs = {}
    for key, desc in keywords:
        kwargs[key] = fn if key == "eval_fn" else desc.build()
    return args, kwargs


@fuzz_settings(weight=5)
@given(calls())
def test_generated_calls_follow_binding_and_conversion_rules(call):
    name, positional, keywords = call
    params, _, _ = SIGNATURES[name]
    field_kind = _field_kind(call)

    expected = model_binding(name, len(positional), [k for k, _ in keywords])
    if expected is not None:
        accepted = [expected]
    else:
        accepted = []
        for interleaved in (True, False):
            args, kwargs = build_call(name, positional, keywords, field_kind)
            slots = dict(zip([p for p, _ in params], args))
            slots.update(kwargs)
            slots.pop("eval_fn", None)
            predicted = model_call(name, slots, field_kind, interleaved)
            if predicted is None:
                return
            accepted.extend(predicted)

    args, kwargs = build_call(name, positional, keywords, field_kind)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        actual = outcome(getattr(_voxtrel, name), *args, **kwargs)
    assert any(e.matches(actual) for e in accepted), (actual, accepted)
    assert_module_usable()


def _field_kind(call):
    name, positional, keywords = call
    for k, desc in enumerate(positional):
        if k == 0:
            return desc
    for key, desc in keywords:
        if key == "eval_fn":
            return desc
    return "sentinel"


class Raising:
    """Raises the given exception object from every conversion hook."""

    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc

    __index__ = __float__
    __bool__ = __float__


def _field(points):
    raise Sentinel("field reached")


PASS_THROUGH = [
    ("iso_value", lambda v: _voxtrel.extract_mesh(_field, (0, 0, 0), (1, 1, 1), iso_value=v)),
    ("bbox_max", lambda v: _voxtrel.extract_mesh(_field, (0, 0, 0), (1, v, 1))),
    ("depth", lambda v: _voxtrel.build_octree_uniform(_field, (0, 0, 0), (1, 1, 1), v)),
    ("points", lambda v: _voxtrel.test_batch_eval(_field, [(0, 0, 0), (0, 0, v)])),
    ("step", lambda v: _voxtrel.test_fd_gradients(_field, [(0, 0, 0)], v)),
]


@pytest.mark.parametrize("name, call", PASS_THROUGH, ids=[p[0] for p in PASS_THROUGH])
@pytest.mark.parametrize("exc_type", [ValueError, UserTypeError, KeyboardInterrupt])
def test_exceptions_of_conversion_hooks_pass_through_as_the_same_object(name, call, exc_type):
    exc = exc_type("from the hook")
    with pytest.raises(exc_type) as info:
        call(Raising(exc))
    assert info.value is exc
    assert_module_usable()


@pytest.mark.parametrize("name, call", PASS_THROUGH, ids=[p[0] for p in PASS_THROUGH])
def test_a_type_error_of_a_hook_is_prefixed_and_keeps_its_cause(name, call):
    cause = KeyError("the cause")
    exc = TypeError("bad number")
    exc.__cause__ = cause
    with pytest.raises(TypeError) as info:
        call(Raising(exc))
    assert info.value is not exc
    assert str(info.value) == f"argument '{name}': bad number"
    assert info.value.__cause__ is cause
