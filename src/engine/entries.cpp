// The engine's functions: `mesh` (one options record in, arrays and
// statistics out) and `connected_parts`.

#include "engine/entries.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/arrays.hpp"
#include "binding/guard.hpp"
#include "binding/numpy_api.hpp"
#include "dc/extract.hpp"
#include "dc/largest_component.hpp"
#include "engine/observer.hpp"
#include "engine/unlocked.hpp"
#include "mesh/check.hpp"
#include "support/memory.hpp"
#include "support/parallel.hpp"
#include "volume/grid.hpp"
#include "octree/build.hpp"
#include "octree/stats.hpp"

namespace voxtrel {

namespace {

// The options record is a dict made by the package; a missing key is a
// KeyError naming it (a fault of the caller, not of the user).
PyObject* option(PyObject* options, const char* key) {
    // The reference is borrowed from the dict and stays valid as long as the dict holds the value.
    PyObject* value = PyDict_GetItemString(options, key);
    if (value == nullptr) {
        PyErr_Format(PyExc_KeyError, "options record has no '%s'", key);
        throw_python_error();
    }
    return value;
}

// The key serves both as the dict lookup and as the argument name handed to convert_argument().
// The return type follows from the converter, so one template reads floats, triples, depths and
// flags.
template <class Convert>
auto read_option(PyObject* options, const char* key, Convert&& convert) {
    return convert_argument(key, option(options, key), convert);
}

// All settings of one mesh() call, filled by read_request(). The two Python pointers own no
// reference, so the record must not outlive the options dict it was read from.
struct EngineRequest : MeshParameters {
    MeshOptions mesh;
    PyObject* progress = nullptr;  // borrowed from the options record
    // Called once the octree is built: how far the values the field returned
    // may be off by rounding (borrowed; null: none).
    PyObject* value_rounding = nullptr;
    std::size_t batch_limit = 0;   // 0: none
    double lipschitz = 0.0;        // 0: no bound
    // Empty when "value_ranges" is None; build_octree() then gets a null pointer in its place.
    std::optional<RangeMap> ranges;
    LatticeRequest lattice;
};

// The options record's "region": None, or ((x0, y0, z0), (x1, y1, z1)) in
// finest cells.
void read_region(PyObject* options, EngineRequest& request) {
    // Returning early leaves mesh.piece unset, so mesh_body() gives back four items instead of
    // five. A missing key and None mean the same here.
    PyObject* item = PyDict_GetItemString(options, "region");
    if (item == nullptr || item == Py_None) return;
    // Returns false either with a Python error set (a bad number) or without one (not a triple).
    // The caller fills in the general TypeError in the second case.
    const auto corner = [](PyObject* triple, std::array<std::uint32_t, 3>& out) {
        if (!PyTuple_Check(triple) || PyTuple_GET_SIZE(triple) != 3) return false;
        for (int a = 0; a < 3; ++a) {
            const long long v = PyLong_AsLongLong(PyTuple_GET_ITEM(triple, a));
            // -1 is both the error value and a possible input. A real -1 passes this line and gets
            // the range message below; a number too big for long long keeps Python's own error.
            if (v == -1 && PyErr_Occurred()) return false;
            if (v < 0 || v > 0xffffffffLL) {
                PyErr_Format(PyExc_ValueError, "region coordinates must lie in 0 .. 2**32 - 1, got %lld", v);
                return false;
            }
            out[a] = static_cast<std::uint32_t>(v);
        }
        return true;
    };
    // The tests run left to right, so the corners are read after the outer tuple is known to have
    // two items, and the second after the first has succeeded.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2 ||
        !corner(PyTuple_GET_ITEM(item, 0), request.lattice.region_lo) ||
        !corner(PyTuple_GET_ITEM(item, 1), request.lattice.region_hi)) {
        // An error set while reading a corner says more than this one, so it is kept.
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "region must be None or ((x0, y0, z0), (x1, y1, z1)) of integers");
        }
        throw_python_error();
    }
    // These refusals look at settings that read_request() has already stored. A tolerance of zero
    // or more has turned adaptive off by then, so a request with both is refused for the
    // simplification and not for adaptive.
    if (request.adaptive) {
        throw ValueError("a region of the lattice cannot be meshed with adaptive=True: balancing the octree "
                         "reaches across the whole box");
    }
    if (request.mesh.tolerance >= 0.0) {
        throw ValueError("a region of the lattice cannot be simplified: simplification blocks reach across tiles");
    }
    if (request.mesh.keep_largest) {
        throw ValueError("a region of the lattice keeps every part: the largest is chosen from the whole mesh");
    }
    request.lattice.has_region = true;
    // Economical evaluation takes a wider layer by default, three cells below and two above. Exact
    // evaluation keeps the defaults of LatticeRequest. A "halo" entry replaces either.
    if (request.mesh.evaluation == Evaluation::Economical) {
        request.lattice.halo_below = 3;
        request.lattice.halo_above = 2;
    }
    // Optional: (below, above), the layer a caller knows to be enough (one
    // cell each way when the field gives gradients, whatever the evaluation).
    PyObject* halo = PyDict_GetItemString(options, "halo");
    if (halo != nullptr && halo != Py_None) {
        // Both start out of range, so a value that is not a pair falls through to the same message
        // as a number outside 1 to 64.
        long below = -1, above = -1;
        if (PyTuple_Check(halo) && PyTuple_GET_SIZE(halo) == 2) {
            below = PyLong_AsLong(PyTuple_GET_ITEM(halo, 0));
            above = PyLong_AsLong(PyTuple_GET_ITEM(halo, 1));
            // A failed conversion returns -1, which the range test would report as a bad size.
            // Python's own error, such as one for a non-integer, is passed on first.
            if (PyErr_Occurred()) throw_python_error();
        }
        if (below < 1 || below > 64 || above < 1 || above > 64) {
            throw ValueError("halo must be (below, above), two integers from 1 to 64");
        }
        request.lattice.halo_below = static_cast<std::uint32_t>(below);
        request.lattice.halo_above = static_cast<std::uint32_t>(above);
    }
    // From here the request counts as a piece: mesh_body() adds the keys and ownership flags to
    // its result. The region goes to the mesh options as well as the lattice, since dual_contour()
    // receives the options and not the lattice request.
    request.mesh.piece = true;
    request.mesh.region_lo = request.lattice.region_lo;
    request.mesh.region_hi = request.lattice.region_hi;
}

// The caller reads the data as one plain run of doubles, which is why element type and contiguity
// are both required. The pointer is valid while the array lives.
const double* ranges_array(PyObject* array, const char* what) {
    if (!PyArray_Check(array) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(array)) != 3 ||
        PyArray_TYPE(reinterpret_cast<PyArrayObject*>(array)) != NPY_FLOAT64 ||
        !PyArray_IS_C_CONTIGUOUS(reinterpret_cast<PyArrayObject*>(array))) {
        PyErr_Format(PyExc_TypeError, "value_ranges %s must be a C-contiguous float64 3-D array", what);
        throw_python_error();
    }
    return static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
}

// The options record's "value_ranges": None, or (lows, highs, origin, block,
// beyond_low, beyond_high), lows and highs float64 arrays of shape
// (nz, ny, nx).
std::optional<RangeMap> read_value_ranges(PyObject* options) {
    // This key is required: option() raises KeyError when it is absent, and None is the way to say
    // there are no ranges.
    PyObject* item = option(options, "value_ranges");
    if (item == Py_None) return std::nullopt;
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 6) {
        PyErr_SetString(PyExc_TypeError,
                        "value_ranges must be None or (lows, highs, origin, block, beyond_low, beyond_high)");
        throw_python_error();
    }
    PyObject* lows = PyTuple_GET_ITEM(item, 0);
    PyObject* highs = PyTuple_GET_ITEM(item, 1);
    const double* low_data = ranges_array(lows, "lows");
    const double* high_data = ranges_array(highs, "highs");
    auto* shape = reinterpret_cast<PyArrayObject*>(lows);
    // Both arrays are later described by the one set of dimensions taken from lows, so highs must
    // have exactly that shape.
    if (!PyArray_SAMESHAPE(shape, reinterpret_cast<PyArrayObject*>(highs))) {
        PyErr_SetString(PyExc_ValueError, "value_ranges lows and highs must have the same shape");
        throw_python_error();
    }
    RangeMap map;
    // NumPy's shape is (nz, ny, nx) and dims is (nx, ny, nz), so the axes are reversed: shape (4,
    // 5, 6) gives dims {6, 5, 4}. The values keep their order, with x varying fastest.
    map.dims = {static_cast<std::size_t>(PyArray_DIM(shape, 2)), static_cast<std::size_t>(PyArray_DIM(shape, 1)),
                static_cast<std::size_t>(PyArray_DIM(shape, 0))};
    // The values are copied, so Python code that runs during the build, such as the field, cannot
    // change the ranges by writing to the arrays.
    map.lows.assign(low_data, low_data + PyArray_SIZE(shape));
    map.highs.assign(high_data, high_data + PyArray_SIZE(shape));
    map.origin = convert_argument("value_ranges origin", PyTuple_GET_ITEM(item, 2), extract_float_triple);
    map.block = convert_argument("value_ranges block", PyTuple_GET_ITEM(item, 3), extract_float_triple);
    map.beyond_low = convert_argument("value_ranges beyond_low", PyTuple_GET_ITEM(item, 4), extract_float);
    map.beyond_high = convert_argument("value_ranges beyond_high", PyTuple_GET_ITEM(item, 5), extract_float);
    // Written as a negated "greater" so that a NaN block size is refused along with zero and
    // negative ones.
    if (!(map.block.x > 0.0 && map.block.y > 0.0 && map.block.z > 0.0)) {
        PyErr_SetString(PyExc_ValueError, "value_ranges block sizes must be positive");
        throw_python_error();
    }
    return map;
}

// Reads the record in an order that matters at its end: tolerance may switch adaptive off, and
// read_region() judges the finished settings. Any bad entry leaves by an exception, so a returned
// request is complete.
EngineRequest read_request(PyObject* options) {
    if (!PyDict_Check(options)) {
        PyErr_SetString(PyExc_TypeError, "options must be a dict");
        throw_python_error();
    }
    EngineRequest request;
    request.box.bbox_min = read_option(options, "bbox_min", extract_float_triple);
    request.box.bbox_max = read_option(options, "bbox_max", extract_float_triple);
    request.min_depth = read_option(options, "min_depth", extract_depth);
    request.max_depth = read_option(options, "max_depth", extract_depth);
    request.angle_threshold_deg = read_option(options, "angle_threshold_deg", extract_float);
    request.iso_value = read_option(options, "iso_value", extract_float);
    request.adaptive = read_option(options, "adaptive", extract_flag);
    request.mesh.keep_largest = read_option(options, "keep_largest", extract_flag);
    request.mesh.normals = read_option(options, "normals", extract_flag);
    request.mesh.evaluation =
        read_option(options, "economical", extract_flag) ? Evaluation::Economical : Evaluation::Exact;
    request.mesh.manifold = read_option(options, "manifold", extract_flag);
    request.mesh.orient_quads = read_option(options, "orient_quads", extract_flag);
    // This has no key of its own. It reaches place_vertices(), where it limits the grown boxes to
    // vertices at corners.
    request.mesh.grow_at_corners_only = request.mesh.orient_quads;
    // Negative: no simplification. A tolerance asks for the finest-level
    // mesh, simplified: the tree is refined to max_depth at the surface.
    // (An optional key: records made before it existed still read.)
    if (PyDict_GetItemString(options, "tolerance") != nullptr) {
        // Without the key, the default of MeshOptions stands. Zero counts as a request to
        // simplify, since the tests on this value use >= 0.
        request.mesh.tolerance = read_option(options, "tolerance", extract_float);
    }
    if (request.mesh.tolerance >= 0.0) request.adaptive = false;
    PyObject* progress = option(options, "progress");
    request.progress = progress == Py_None ? nullptr : progress;
    // Optional: without it the values are taken as exact.
    PyObject* rounding = PyDict_GetItemString(options, "value_rounding");
    request.value_rounding = rounding == nullptr || rounding == Py_None ? nullptr : rounding;
    // The largest size_t doubles as the error value, so the error indicator decides. A negative
    // integer raises OverflowError in the conversion.
    const std::size_t limit = PyLong_AsSize_t(option(options, "batch_limit"));
    if (limit == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw_python_error();
    request.batch_limit = limit;
    request.lipschitz = read_option(options, "lipschitz", extract_float);
    // Zero passes and means that no bound is known. The negated comparison stops NaN, and
    // isfinite() stops infinity.
    if (!(request.lipschitz >= 0.0) || !std::isfinite(request.lipschitz)) {
        PyErr_SetString(PyExc_ValueError, "lipschitz must be a positive finite number or None");
        throw_python_error();
    }
    request.ranges = read_value_ranges(options);
    // Optional: records without it lay the lattice over the cube around the box.
    if (PyDict_GetItemString(options, "lattice_over_box") != nullptr) {
        request.lattice.over_box = read_option(options, "lattice_over_box", extract_flag);
    }
    // Read last, because it checks adaptive, tolerance, keep_largest and the evaluation mode.
    // Moved further up, it would judge default values in place of the caller's.
    read_region(options, request);
    return request;
}

// The peak resident memory of the process is reset at the start of a call
// (Linux: writing 5 to clear_refs) and read at its end, which gives the
// call's own peak. Elsewhere, or when the reset is refused, there is none.
bool reset_peak_memory() {
    // The text is buffered, so a refusal by the kernel may first show when fclose() flushes it.
    // Both results count, and the file is closed before the write result is looked at, so a failed
    // write does not leave it open.
    std::FILE* file = std::fopen("/proc/self/clear_refs", "w");
    if (file == nullptr) return false;
    const bool written = std::fputs("5", file) >= 0;
    return std::fclose(file) == 0 && written;
}


// Takes over the reference to value. PyDict_SetItemString() adds its own, so the one passed in has
// to be dropped here. A null value is accepted and becomes an exception, which lets callers pass
// the result of a Python constructor without testing it.
void set_item(PyObject* dict, const char* key, PyObject* value) {
    PyRef owned(value);
    if (!owned || PyDict_SetItemString(dict, key, owned.get()) < 0) throw_python_error();
}

// A dict of counts, one item per name, in the order given.
PyRef count_dict(std::initializer_list<std::pair<const char*, unsigned long long>> counts) {
    PyRef dict = checked(PyDict_New());
    for (const auto& [key, count] : counts) set_item(dict.get(), key, PyLong_FromUnsignedLongLong(count));
    return dict;
}

// Builds the dict of figures for one call, with nested dicts for the stages and the octree. A
// negative peak_bytes means the peak is not known and is reported as None.
PyRef statistics(const ObservedEvaluator& observer, const OctreeStats& octree, const Mesh& mesh,
                 long long peak_bytes, bool initial_grid_crossed) {
    PyRef stats = checked(PyDict_New());
    set_item(stats.get(), "calls", PyLong_FromUnsignedLongLong(observer.calls()));
    set_item(stats.get(), "points", PyLong_FromUnsignedLongLong(observer.points()));
    set_item(stats.get(), "field_seconds", PyFloat_FromDouble(observer.field_seconds()));
    set_item(stats.get(), "seconds", PyFloat_FromDouble(observer.seconds()));
    PyRef stage_seconds = checked(PyDict_New());
    PyRef stage_points = checked(PyDict_New());
    PyRef stage_peaks = checked(PyDict_New());
    // The stage name is the key in all three dicts, so the same name used twice would leave the
    // figures of the later stage.
    for (const ObservedEvaluator::Stage& stage : observer.stages()) {
        set_item(stage_seconds.get(), stage.name.c_str(), PyFloat_FromDouble(stage.seconds));
        set_item(stage_points.get(), stage.name.c_str(), PyLong_FromUnsignedLongLong(stage.points));
        // None needs a new reference here because set_item() gives one up.
        set_item(stage_peaks.get(), stage.name.c_str(),
                 stage.peak_bytes >= 0 ? PyLong_FromLongLong(stage.peak_bytes) : Py_NewRef(Py_None));
    }
    set_item(stats.get(), "stage_seconds", stage_seconds.release());
    set_item(stats.get(), "stage_points", stage_points.release());
    // The call's peak so far when each stage ended: where the peak was made.
    set_item(stats.get(), "stage_peak_memory_bytes", stage_peaks.release());
    set_item(stats.get(), "octree",
             count_dict({{"surface_leaves", octree.surface_leaves},
                         {"interior_nodes", octree.interior_nodes},
                         {"empty_leaves", octree.empty_leaves},
                         {"full_leaves", octree.full_leaves},
                         {"max_surface_depth", static_cast<unsigned long long>(octree.max_surface_depth)},
                         {"evaluations", octree.evaluations}})
                 .release());
    set_item(stats.get(), "initial_grid_crossed", PyBool_FromLong(initial_grid_crossed ? 1 : 0));
    set_item(stats.get(), "vertices", PyLong_FromSize_t(mesh.vertices.size()));
    set_item(stats.get(), "triangles", PyLong_FromSize_t(mesh.triangles.size()));
    // The key is left out when there is no positive value, so readers of the dict must treat it as
    // optional.
    if (mesh.finest_median_edge > 0.0) {
        set_item(stats.get(), "finest_median_edge", PyFloat_FromDouble(mesh.finest_median_edge));
    }
    set_item(stats.get(), "peak_memory_bytes",
             peak_bytes >= 0 ? PyLong_FromLongLong(peak_bytes) : Py_NewRef(Py_None));
    return stats;
}

// Runs one meshing call: reads the options, wraps the field in evaluators, builds the octree and
// contours it with the interpreter lock released, then packs the arrays with the lock held again.
// The result is (vertices, faces, normals or None, statistics), with a fifth item of keys and
// ownership when a region was asked for. Failures leave as exceptions, and the PyRef holders drop
// what was made so far.
PyObject* mesh_body(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "mesh() takes 2 positional arguments (field, options) but %zd were given",
                     nargs);
        throw_python_error();
    }
    const EngineRequest request = read_request(args[1]);
    // A tile's lists are small and short-lived: its freed memory is reused
    // within the call rather than handed back at every free.
    std::optional<FreedMemoryKept> kept;
    // The optional lets the object be made under a condition and still live to the end of the
    // function, past the building of the result arrays.
    if (request.lattice.has_region) kept.emplace();
    // Has to come before the field is first evaluated, or memory used earlier in the process would
    // count towards this call. If it fails, the peaks are reported as unknown instead of as a
    // wrong figure.
    const bool peak_known = reset_peak_memory();

    FieldEvaluator field(args[0]);
    // The evaluators are layered: field is given to observer, and observer to unlocked. Each is
    // handed the one before it, so this order of declaration also makes them go away in the right
    // order.
    ObservedEvaluator observer(field, request.progress);
    observer.track_peak_memory(peak_known);
    observer.limit_batches(request.batch_limit, request.mesh.evaluation == Evaluation::Economical);
    observer.begin_stage("octree");
    // The native stages run without the interpreter lock; the field, the
    // progress callback and the batches' arrays take it back (unlocked.hpp).
    UnlockedEvaluator unlocked(observer);
    // Declared outside the unlocked block because the mesh, the counts and the crossing flag are
    // read after it ends.
    BuildResult built;
    bool initial_grid_crossed = false;
    OctreeStats octree_stats;
    Mesh mesh;
    {
        // Within this block no Python object may be touched without first taking the lock back.
        // The block closes before observer.finish() and the array building, which run with the
        // lock held.
        LockReleased released;
        // The evaluator needs this object to take the lock back around the field's calls. It
        // points to a local of the block, so it is cleared again before the block ends.
        unlocked.set_lock(&released);
        built = build_octree(unlocked, request.box, request.min_depth, request.max_depth, request.iso_value,
                             request.angle_threshold_deg, request.adaptive, request.mesh.evaluation,
                             request.lipschitz, request.ranges ? &*request.ranges : nullptr, request.lattice);
        initial_grid_crossed = built.initial_grid_crossed;
        // The node counts come from extraction's own walk over the tree.
        octree_stats.evaluations = built.evaluations;
        // The request is const, so the options are copied to have a place for the rounding value,
        // which cannot be known until the field has been evaluated.
        MeshOptions mesh_options = request.mesh;
        if (request.value_rounding != nullptr) {
            // The lock is taken for the callback and for the object it returns. That object is
            // declared after this one and so is destroyed first, while the lock is still held.
            LockTaken taken(&released);
            // By now the field has returned its values over the whole cube.
            PyRef rounding = checked(PyObject_CallNoArgs(request.value_rounding));
            mesh_options.value_rounding = PyFloat_AsDouble(rounding.get());
            // -1.0 is the error value of PyFloat_AsDouble(), but a callback may also return it.
            // Without an error set it goes on to the next line.
            if (mesh_options.value_rounding == -1.0 && PyErr_Occurred()) throw_python_error();
            // A negative or NaN answer becomes 0, the same as taking the values as exact.
            if (!(mesh_options.value_rounding >= 0.0)) mesh_options.value_rounding = 0.0;
        }
        // The octree is moved out of built, which must not be used for it afterwards. octree_stats
        // already holds the evaluations and receives the node counts here.
        mesh = dual_contour(unlocked, std::move(built.octree), request.angle_threshold_deg, mesh_options,
                            &octree_stats);
        unlocked.set_lock(nullptr);
    }
    // Comes before statistics(), which reads the stage list and the total times from the observer.
    observer.finish();

    PyRef arrays = mesh_to_arrays(mesh);
    PyRef normals = request.mesh.normals ? new_row_array(mesh.normals.size(), NPY_FLOAT64, mesh.normals.data())
                                         : PyRef(Py_NewRef(Py_None));
    PyRef stats = statistics(observer, octree_stats, mesh, peak_known ? process_peak_bytes() : -1,
                             initial_grid_crossed);
    // PyTuple_SET_ITEM() takes over a reference. The two items borrowed from arrays therefore get
    // a new one, while objects held by a PyRef are released into the tuple.
    PyRef result = checked(PyTuple_New(request.mesh.piece ? 5 : 4));
    PyTuple_SET_ITEM(result.get(), 0, Py_NewRef(PyTuple_GET_ITEM(arrays.get(), 0)));
    PyTuple_SET_ITEM(result.get(), 1, Py_NewRef(PyTuple_GET_ITEM(arrays.get(), 1)));
    PyTuple_SET_ITEM(result.get(), 2, normals.release());
    PyTuple_SET_ITEM(result.get(), 3, stats.release());
    if (request.mesh.piece) {
        // (vertex keys uint64 (V, 3), owned bool (V,), face keys uint64 (F, 3))
        PyRef keys = new_row_array(mesh.vertex_keys.size(), NPY_UINT64, mesh.vertex_keys.data());
        npy_intp dims[1] = {static_cast<npy_intp>(mesh.owned.size())};
        PyRef owned = checked(PyArray_SimpleNew(1, dims, NPY_BOOL));
        // The flags are copied as bytes, one for each NPY_BOOL element. With no vertices the copy
        // is skipped, since data() of an empty list may be null.
        if (!mesh.owned.empty()) {
            std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(owned.get())), mesh.owned.data(),
                        mesh.owned.size());
        }
        PyRef face_keys = new_row_array(mesh.face_keys.size(), NPY_UINT64, mesh.face_keys.data());
        PyRef extra = checked(PyTuple_New(3));
        PyTuple_SET_ITEM(extra.get(), 0, keys.release());
        PyTuple_SET_ITEM(extra.get(), 1, owned.release());
        PyTuple_SET_ITEM(extra.get(), 2, face_keys.release());
        PyTuple_SET_ITEM(result.get(), 4, extra.release());
    }
    return result.release();
}

// Takes the faces and the vertex count and returns an int64 array with one number per face, in
// face order. The work is done by connected_parts() on a private copy.
PyObject* connected_parts_body(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError,
                     "connected_parts() takes 2 positional arguments (faces, vertex_count) but %zd were given",
                     nargs);
        throw_python_error();
    }
    PyObject* faces = args[0];
    // The rows are copied straight into Triangle records below, so three 64-bit columns without
    // gaps are required. The type test comes first, as the other macros may be used on an array
    // object only.
    if (!PyArray_Check(faces) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(faces)) != 2 ||
        PyArray_DIM(reinterpret_cast<PyArrayObject*>(faces), 1) != 3 ||
        PyArray_TYPE(reinterpret_cast<PyArrayObject*>(faces)) != NPY_INT64 ||
        !PyArray_IS_C_CONTIGUOUS(reinterpret_cast<PyArrayObject*>(faces))) {
        PyErr_SetString(PyExc_TypeError, "faces must be a C-contiguous int64 array of shape (F, 3)");
        throw_python_error();
    }
    const Py_ssize_t vertex_count = PyLong_AsSsize_t(args[1]);
    // Catches both a failed conversion, which returns -1 with an error set, and a negative number,
    // which has no error yet and gets one here.
    if (vertex_count < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "vertex_count must not be negative");
        throw_python_error();
    }
    auto* array = reinterpret_cast<PyArrayObject*>(faces);
    const auto count = static_cast<std::size_t>(PyArray_DIM(array, 0));
    TriangleList triangles(count);
    // Other Python threads may write to the array once the lock is released, which is why the
    // search does not read it directly.
    if (count > 0) std::memcpy(triangles.data(), PyArray_DATA(array), count * sizeof(Triangle));
    std::vector<std::uint64_t> parts;
    {
        // Plain C++ on a copy of the faces: no Python object is touched.
        LockReleased released;
        parts = connected_parts(triangles, static_cast<std::size_t>(vertex_count));
    }
    npy_intp dims[1] = {static_cast<npy_intp>(count)};
    PyRef out = checked(PyArray_SimpleNew(1, dims, NPY_INT64));
    if (count > 0) {
        // The numbers are copied bit for bit from unsigned to signed 64-bit elements, which keeps
        // any value below 2**63 unchanged.
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())), parts.data(),
                    count * sizeof(std::uint64_t));
    }
    return out.release();
}

// A C-contiguous (rows, 3) array of the given NumPy type, or TypeError.
PyArrayObject* row_array(PyObject* object, int type, const char* what) {
    // The cast reads nothing. The fields of the array are looked at after PyArray_Check() has
    // passed, since the tests stop at the first that fails.
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (!PyArray_Check(object) || PyArray_NDIM(array) != 2 || PyArray_DIM(array, 1) != 3 ||
        PyArray_TYPE(array) != type || !PyArray_IS_C_CONTIGUOUS(array)) {
        PyErr_Format(PyExc_TypeError, "%s must be a C-contiguous %s array of shape (N, 3)", what,
                     type == NPY_INT64 ? "int64" : "float64");
        throw_python_error();
    }
    return array;
}

// The two arguments of an entry taking a mesh, (vertices, faces): a float64
// and an int64 C-contiguous (N, 3) array, or TypeError naming the function.
std::pair<PyArrayObject*, PyArrayObject*> mesh_arguments(const char* function, PyObject* const* args,
                                                         Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "%s() takes 2 positional arguments (vertices, faces) but %zd were given",
                     function, nargs);
        throw_python_error();
    }
    // The pointers are borrowed from the arguments, which the caller of the entry keeps alive for
    // the length of the call.
    return {row_array(args[0], NPY_FLOAT64, "vertices"), row_array(args[1], NPY_INT64, "faces")};
}

// (b - a) x (c - a) of triangle f: np.cross's products and differences, each
// rounded alone.
Vector3 triangle_cross(const Vector3* v, const std::array<std::int64_t, 3>& f) {
    // The indices are used unchecked, so check_face_indices() must have passed first. The length
    // is twice the area: (0, 0, 0), (1, 0, 0), (0, 1, 0) gives (0, 0, 1) for an area of 0.5.
    const Vector3& a = v[f[0]];
    const Vector3& b = v[f[1]];
    const Vector3& c = v[f[2]];
    const double u0 = b.x - a.x, u1 = b.y - a.y, u2 = b.z - a.z;
    const double w0 = c.x - a.x, w1 = c.y - a.y, w2 = c.z - a.z;
    return {u1 * w2 - u2 * w1, u2 * w0 - u0 * w2, u0 * w1 - u1 * w0};
}

// ValueError unless every corner of the faces names one of the vertices.
void check_face_indices(const std::array<std::int64_t, 3>* f, std::size_t face_count, std::size_t vertex_count) {
    for (std::size_t t = 0; t < face_count; ++t) {
        for (const std::int64_t index : f[t]) {
            // The sign is tested before the cast, which would turn a negative index into a huge
            // one. With 4 vertices, 0 to 3 pass and 4 is refused; with none, the first face is
            // refused.
            if (index < 0 || static_cast<std::uint64_t>(index) >= vertex_count) {
                PyErr_Format(PyExc_ValueError, "face %zu uses vertex %lld, which does not exist (%zu vertices)", t,
                             static_cast<long long>(index), vertex_count);
                throw_python_error();
            }
        }
    }
}

// Returns one vector per vertex: the sum of the cross products of the triangles around it. They
// are not normalised, so larger triangles weigh more, and a vertex that no face uses keeps (0, 0,
// 0).
PyObject* corner_normal_sums_body(PyObject* const* args, Py_ssize_t nargs) {
    const auto [vertices, faces] = mesh_arguments("corner_normal_sums", args, nargs);
    const auto vertex_count = static_cast<std::size_t>(PyArray_DIM(vertices, 0));
    const auto face_count = static_cast<std::size_t>(PyArray_DIM(faces, 0));
    const auto* v = static_cast<const Vector3*>(PyArray_DATA(vertices));
    const auto* f = static_cast<const std::array<std::int64_t, 3>*>(PyArray_DATA(faces));
    check_face_indices(f, face_count, vertex_count);
    npy_intp dims[2] = {static_cast<npy_intp>(vertex_count), 3};
    // Starts from zeros because the three passes below add to it.
    PyRef out = checked(PyArray_ZEROS(2, dims, NPY_FLOAT64, 0));
    auto* summed = static_cast<Vector3*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    {
        // The interpreter lock is held: the arrays stay as checked. Corner by
        // corner, each vertex's sum over its triangles in face order (what
        // np.bincount adds up), added to the running total: the same additions
        // in the same order as summing three bincounts per coordinate.
        std::vector<Vector3> corner(vertex_count);
        for (int k = 0; k < 3; ++k) {
            std::fill(corner.begin(), corner.end(), Vector3{0.0, 0.0, 0.0});
            // The order of additions decides the last bits of the result. A vertex that is corner
            // 0 of faces 0 and 5 and corner 1 of face 2 gets (n0 + n5) + n2, so merging the passes
            // into a single loop over the faces could change the output.
            for (std::size_t t = 0; t < face_count; ++t) {
                const Vector3 own = triangle_cross(v, f[t]);
                Vector3& at = corner[static_cast<std::size_t>(f[t][k])];
                at.x += own.x;
                at.y += own.y;
                at.z += own.z;
            }
            for (std::size_t i = 0; i < vertex_count; ++i) {
                summed[i].x += corner[i].x;
                summed[i].y += corner[i].y;
                summed[i].z += corner[i].z;
            }
        }
    }
    return out.release();
}

// Returns one byte per triangle. Bit 1 is set when the triangle does not face the way its summed
// corner normals point, and bit 2 when at least one corner normal is 45 degrees or more away from
// the triangle's own normal. The angle holds for corner normals of unit length.
PyObject* triangle_flags_body(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError,
                     "triangle_flags() takes 3 positional arguments (vertices, faces, normals) but %zd were given",
                     nargs);
        throw_python_error();
    }
    // The count of three has been checked above, so the helper is told 2 and looks at the vertices
    // and faces alone.
    const auto [vertices, faces] = mesh_arguments("triangle_flags", args, 2);
    PyArrayObject* normals = row_array(args[2], NPY_FLOAT64, "normals");
    const auto vertex_count = static_cast<std::size_t>(PyArray_DIM(vertices, 0));
    const auto face_count = static_cast<std::size_t>(PyArray_DIM(faces, 0));
    // The faces index the normals as well as the vertices. With equal row counts, the one index
    // check below covers both.
    if (static_cast<std::size_t>(PyArray_DIM(normals, 0)) != vertex_count) {
        PyErr_Format(PyExc_ValueError, "normals has %zd rows for %zu vertices",
                     static_cast<Py_ssize_t>(PyArray_DIM(normals, 0)), vertex_count);
        throw_python_error();
    }
    const auto* v = static_cast<const Vector3*>(PyArray_DATA(vertices));
    const auto* n = static_cast<const Vector3*>(PyArray_DATA(normals));
    const auto* f = static_cast<const std::array<std::int64_t, 3>*>(PyArray_DATA(faces));
    check_face_indices(f, face_count, vertex_count);
    npy_intp dims[1] = {static_cast<npy_intp>(face_count)};
    PyRef out = checked(PyArray_SimpleNew(1, dims, NPY_UINT8));
    auto* flags = static_cast<std::uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    const auto dot = [](double x, double y, double z, const Vector3& w) { return (x * w.x + y * w.y) + z * w.z; };
    // The cosine of 45 degrees, the limit for the second flag.
    const double half = std::sqrt(0.5);
    // The interpreter lock is held: the arrays stay as checked. Comparisons
    // are written "not greater" so that a NaN counts as a fault.
    for (std::size_t t = 0; t < face_count; ++t) {
        const auto [x, y, z] = triangle_cross(v, f[t]);
        const Vector3& n0 = n[f[t][0]];
        const Vector3& n1 = n[f[t][1]];
        const Vector3& n2 = n[f[t][2]];
        // The sum is not divided by three, because the test below uses just the sign of the dot
        // product.
        const Vector3 expected{(n0.x + n1.x) + n2.x, (n0.y + n1.y) + n2.y, (n0.z + n1.z) + n2.z};
        std::uint8_t flag = 0;
        if (!(dot(x, y, z, expected) > 0.0)) flag |= 1;
        // Scaling the limit by the length of the cross product saves normalising it. For a cross
        // product (0, 0, 1) the limit is about 0.707: the normal (0, 0.6, 0.8) gives 0.8 and
        // passes, (0, 0.8, 0.6) gives 0.6 and sets bit 2. A triangle without area compares 0 > 0
        // and gets both bits, so its flag is 3.
        const double length = half * std::sqrt((x * x + y * y) + z * z);
        if (!(dot(x, y, z, n0) > length) || !(dot(x, y, z, n1) > length) || !(dot(x, y, z, n2) > length)) flag |= 2;
        flags[t] = flag;
    }
    return out.release();
}

PyObject* check_mesh_body(PyObject* const* args, Py_ssize_t nargs) {
    const auto [vertices, faces] = mesh_arguments("check_mesh", args, nargs);
    // The spans look straight into the arrays' memory without a copy, so the arrays must stay
    // alive and unchanged until check_topology() returns.
    const std::span<const Vector3> v(static_cast<const Vector3*>(PyArray_DATA(vertices)),
                                     static_cast<std::size_t>(PyArray_DIM(vertices, 0)));
    const std::span<const std::array<std::int64_t, 3>> f(
        static_cast<const std::array<std::int64_t, 3>*>(PyArray_DATA(faces)),
        static_cast<std::size_t>(PyArray_DIM(faces, 0)));
    // The interpreter lock stays held: no other thread may change the
    // indices once they have been checked.
    const MeshTopology topology = check_topology(v, f);
    PyRef result = count_dict({{"vertices", topology.vertices},
                               {"edges", topology.edges},
                               {"triangles", topology.triangles},
                               {"boundary_edges", topology.boundary_edges},
                               {"non_manifold_edges", topology.non_manifold_edges},
                               {"non_manifold_vertices", topology.non_manifold_vertices},
                               {"inconsistent_edges", topology.inconsistent_edges},
                               {"degenerate_triangles", topology.degenerate_triangles},
                               {"parts", topology.parts}});
    return result.release();
}

// Describes the array to the sampler as a typed volume. Shape and strides keep NumPy's axis order,
// and the caller must have matched Sample to the element type and checked the strides.
template <class Sample>
void sample_typed(PyArrayObject* array, const Vector3& origin, const Vector3& spacing, Interpolation kind,
                  std::span<const Vector3> points, double* values, Vector3* gradients) {
    SampledVolume<Sample> volume;
    volume.data = static_cast<const Sample*>(PyArray_DATA(array));
    for (int a = 0; a < 3; ++a) {
        volume.shape[a] = PyArray_DIM(array, a);
        // NumPy counts strides in bytes, the volume in samples: a byte stride of 8 over float32
        // becomes 2. The cast keeps the division signed, so the negative stride of a reversed view
        // comes out right instead of turning into a huge unsigned number.
        volume.strides[a] = PyArray_STRIDE(array, a) / static_cast<npy_intp>(sizeof(Sample));
    }
    volume.origin = origin;
    volume.spacing = spacing;
    sample_volume(volume, kind, points, values, gradients);
}

// Samples the volume at the given points and writes into the caller's values and gradients arrays;
// the return value is None. The volume may be a strided view, while points, values and gradients
// must be contiguous because they are used as plain runs.
PyObject* sample_grid_body(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 7) {
        PyErr_Format(PyExc_TypeError,
                     "sample_grid() takes 7 positional arguments (volume, points, origin, spacing, cubic, "
                     "values, gradients) but %zd were given",
                     nargs);
        throw_python_error();
    }
    auto* array = reinterpret_cast<PyArrayObject*>(args[0]);
    // The samples are read through a typed pointer, which needs native byte order and proper
    // alignment.
    if (!PyArray_Check(args[0]) || PyArray_NDIM(array) != 3 || !PyArray_ISNOTSWAPPED(array) ||
        !PyArray_ISALIGNED(array)) {
        PyErr_SetString(PyExc_TypeError, "volume must be an aligned 3-D array in native byte order");
        throw_python_error();
    }
    for (int a = 0; a < 3; ++a) {
        // A byte stride that is not a whole number of elements, as in a field of a packed record
        // array, could not be expressed in samples by sample_typed().
        if (PyArray_DIM(array, a) < 2 || PyArray_STRIDE(array, a) % PyArray_ITEMSIZE(array) != 0) {
            PyErr_SetString(PyExc_ValueError, "volume needs at least 2 samples along every axis");
            throw_python_error();
        }
    }
    PyArrayObject* points = row_array(args[1], NPY_FLOAT64, "points");
    const Vector3 origin = extract_float_triple(args[2]);
    const Vector3 spacing = extract_float_triple(args[3]);
    const Interpolation kind = extract_flag(args[4]) ? Interpolation::Cubic : Interpolation::Linear;
    auto* values = reinterpret_cast<PyArrayObject*>(args[5]);
    PyArrayObject* gradients = row_array(args[6], NPY_FLOAT64, "gradients");
    const npy_intp n = PyArray_DIM(points, 0);
    // One value and one gradient are written per point, so both row counts must equal the number
    // of points, and both arrays must allow writing.
    if (!PyArray_Check(args[5]) || PyArray_NDIM(values) != 1 || PyArray_TYPE(values) != NPY_FLOAT64 ||
        !PyArray_IS_C_CONTIGUOUS(values) || !PyArray_ISWRITEABLE(values) || !PyArray_ISWRITEABLE(gradients) ||
        PyArray_DIM(values, 0) != n || PyArray_DIM(gradients, 0) != n) {
        PyErr_SetString(PyExc_TypeError, "values and gradients must be writeable float64 arrays, one row a point");
        throw_python_error();
    }
    const std::span<const Vector3> at(static_cast<const Vector3*>(PyArray_DATA(points)), static_cast<std::size_t>(n));
    auto* out_values = static_cast<double*>(PyArray_DATA(values));
    auto* out_gradients = static_cast<Vector3*>(PyArray_DATA(gradients));
    switch (PyArray_TYPE(array)) {
        // NumPy stores a boolean as one byte holding 0 or 1, so it is sampled as an 8-bit integer.
        case NPY_BOOL:
        case NPY_UINT8: sample_typed<std::uint8_t>(array, origin, spacing, kind, at, out_values, out_gradients); break;
        case NPY_INT8: sample_typed<std::int8_t>(array, origin, spacing, kind, at, out_values, out_gradients); break;
        case NPY_UINT16: sample_typed<std::uint16_t>(array, origin, spacing, kind, at, out_values, out_gradients); break;
        case NPY_INT16: sample_typed<std::int16_t>(array, origin, spacing, kind, at, out_values, out_gradients); break;
        case NPY_UINT32: sample_typed<std::uint32_t>(array, origin, spacing, kind, at, out_values, out_gradients); break;
        case NPY_INT32: sample_typed<std::int32_t>(array, origin, spacing, kind, at, out_values, out_gradients); break;
        case NPY_UINT64: sample_typed<std::uint64_t>(array, origin, spacing, kind, at, out_values, out_gradients); break;
        case NPY_INT64: sample_typed<std::int64_t>(array, origin, spacing, kind, at, out_values, out_gradients); break;
        case NPY_FLOAT32: sample_typed<float>(array, origin, spacing, kind, at, out_values, out_gradients); break;
        case NPY_FLOAT64: sample_typed<double>(array, origin, spacing, kind, at, out_values, out_gradients); break;
        // Reached before anything is written, so an element type not listed leaves the output
        // arrays as they were.
        default:
            PyErr_SetString(PyExc_TypeError, "volume must hold booleans, integers or floats of up to 64 bits");
            throw_python_error();
    }
    Py_RETURN_NONE;
}

// Appends x with `decimals` digits after the point; a value that rounds to
// zero is written without a sign.
void append_fixed(std::string& out, double x, int decimals) {
    // Wide enough for any finite double with the 8 decimals used here: the largest has 309 digits
    // before the point, which makes 319 characters with sign and point.
    char text[400];
    auto result = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, decimals);
    if (result.ec != std::errc()) throw ValueError("a coordinate cannot be written as fixed-point text");
    const char* begin = text;
    const char* end = result.ptr;
    // -0.000000001 with 8 decimals comes out as "-0.00000000" and is written as "0.00000000". Text
    // with any other character after the sign, such as another digit, keeps it.
    if (*begin == '-' && std::all_of(begin + 1, end, [](char c) { return c == '0' || c == '.'; })) ++begin;
    out.append(begin, end);
}

// Builds the OBJ text as a bytes object: all vertex lines first, then all face lines. The workers
// read the raw array data and call no Python function, while this thread keeps the interpreter
// lock.
PyObject* format_obj_body(PyObject* const* args, Py_ssize_t nargs) {
    const auto [vertices, faces] = mesh_arguments("format_obj", args, nargs);
    const auto nv = static_cast<std::size_t>(PyArray_DIM(vertices, 0));
    const auto nf = static_cast<std::size_t>(PyArray_DIM(faces, 0));
    const auto* v = static_cast<const double*>(PyArray_DATA(vertices));
    const auto* f = static_cast<const std::int64_t*>(PyArray_DATA(faces));
    // Lines are made in runs on the worker pool, then joined in order.
    constexpr std::size_t kRun = 65536;
    const std::size_t lines = nv + nf;
    // Rounds up, so 65537 lines make two runs. An empty mesh makes none and yields empty bytes.
    std::vector<std::string> runs((lines + kRun - 1) / kRun);
    parallel_for_index(runs.size(), [&](std::size_t r) {
        std::string& out = runs[r];
        // Room for 40 characters a line. This is an estimate that saves regrowth, not a limit, as
        // the string grows when lines are longer.
        out.reserve(kRun * 40);
        char number[24];
        for (std::size_t line = r * kRun; line < std::min(lines, (r + 1) * kRun); ++line) {
            if (line < nv) {
                out += 'v';
                for (int k = 0; k < 3; ++k) {
                    out += ' ';
                    append_fixed(out, v[3 * line + k], 8);
                }
            } else {
                out += 'f';
                for (int k = 0; k < 3; ++k) {
                    const std::int64_t index = f[3 * (line - nv) + k];
                    // Checked here line by line instead of through check_face_indices(). That
                    // helper sets a Python error, which a worker must not do without the
                    // interpreter lock, so a C++ exception is thrown.
                    if (index < 0 || static_cast<std::uint64_t>(index) >= nv) {
                        throw ValueError("a face refers to a vertex that does not exist");
                    }
                    out += ' ';
                    // OBJ counts vertices from 1, so the face (0, 1, 2) is written as "f 1 2 3".
                    // The longest index has 19 digits and fits the buffer.
                    const auto written = std::to_chars(number, number + sizeof number, index + 1);
                    out.append(number, written.ptr);
                }
            }
            out += '\n';
        }
    });
    std::size_t total = 0;
    for (const std::string& run : runs) total += run.size();
    // Created at its full size with undefined content and filled below. Writing into a bytes
    // object is allowed here because no other code has seen it yet.
    PyRef bytes = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
    char* at = PyBytes_AS_STRING(bytes.get());
    for (const std::string& run : runs) {
        std::memcpy(at, run.data(), run.size());
        at += run.size();
    }
    return bytes.release();
}

}  // namespace

// The functions from here on have the fast-call form: an unused module object, then a borrowed
// argument array and its length. Each passes its body to run_entry(), since the bodies report
// failure by throwing and C++ exceptions must not reach the interpreter.
PyObject* engine_format_obj_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return run_entry([&] { return format_obj_body(args, nargs); });
}

// Success gives None; the samples are found in the two output arrays the caller passed in.
PyObject* engine_sample_grid_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return run_entry([&] { return sample_grid_body(args, nargs); });
}

PyObject* engine_check_mesh_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return run_entry([&] { return check_mesh_body(args, nargs); });
}

// The body may release and retake the interpreter lock and run Python callbacks, so other Python
// threads can run before this returns.
PyObject* engine_mesh_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return run_entry([&] { return mesh_body(args, nargs); });
}

PyObject* engine_connected_parts_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return run_entry([&] { return connected_parts_body(args, nargs); });
}

PyObject* engine_corner_normal_sums_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return run_entry([&] { return corner_normal_sums_body(args, nargs); });
}

PyObject* engine_triangle_flags_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return run_entry([&] { return triangle_flags_body(args, nargs); });
}

}  // namespace voxtrel
