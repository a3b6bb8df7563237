/*
 * Turns calls from Python into octree, mesh and field-sampling work, and the results into Python
 * objects. An entry hands its raw arguments to a body inside run_entry; the body binds them to
 * numbered slots by its signature, converts the slots after the first, wraps slot 0, the callable,
 * in a FieldEvaluator, and runs the work. Two bodies share one path that builds an octree and
 * reports statistics, while the mesh body passes its octree on to dual contouring. Failures inside
 * a body travel as C++ exceptions, and finished results leave by releasing the owning PyRef.
 */
#include "module/entries.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/arrays.hpp"
#include "binding/guard.hpp"
#include "dc/extract.hpp"
#include "binding/bridge.hpp"
#include "binding/numpy_api.hpp"
#include "octree/build.hpp"
#include "octree/stats.hpp"

namespace voxtrel {

namespace {

// The five signatures. Each parameter list appears three times, on purpose:
// here (names and how many are required, for binding), in the docstrings of
// module.cpp (the fixed text signatures CPython shows) and in
// python/_voxtrel.pyi (for type checkers). The defaults live in the bodies
// below, next to their converters: a parameter left out keeps its default
// unconverted. tests/test_module.py checks that they agree.
constexpr FunctionSignature extract_mesh_signature{
    "extract_mesh",
    {"eval_fn", "bbox_min", "bbox_max", "min_depth", "max_depth", "angle_threshold_deg", "iso_value",
     "adaptive"},
    8,
    3};
// Five names, the first four required, so only iso_value may be left out. The bodies address
// parameters by position in these lists (eval_fn is slot 0, iso_value here slot 4), so inserting
// or reordering a name means renumbering the convert_slot calls.
constexpr FunctionSignature build_octree_uniform_signature{
    "build_octree_uniform", {"eval_fn", "bbox_min", "bbox_max", "depth", "iso_value"}, 5, 4};
constexpr FunctionSignature build_octree_adaptive_signature{
    "build_octree_adaptive",
    {"eval_fn", "bbox_min", "bbox_max", "min_depth", "max_depth", "iso_value"},
    6,
    5};
constexpr FunctionSignature test_batch_eval_signature{"test_batch_eval", {"eval_fn", "points"}, 2, 2};
constexpr FunctionSignature test_fd_gradients_signature{
    "test_fd_gradients", {"eval_fn", "points", "step"}, 3, 2};

// The octree statistics functions build with a fixed angle threshold.
constexpr double statistics_angle_threshold_deg = 30.0;

// Converts slot `index` of `slots` when the argument was given; otherwise
// keeps `value` (the parameter's default, which needs no conversion).
template <class T, class Convert>
void convert_slot(const FunctionSignature& signature, const ArgumentSlots& slots, std::size_t index,
                  T& value, Convert&& convert) {
    // A null slot means the parameter was not given.
    if (slots[index] != nullptr) {
        value = convert_argument(signature.parameter_names[index], slots[index], convert);
    }
}

// Fills a new tuple or list of known length item by item; an item that cannot
// be created ends the call with its error.
PyRef new_tuple(Py_ssize_t size) { return checked(PyTuple_New(size)); }
PyRef new_list(Py_ssize_t size) { return checked(PyList_New(size)); }
// Takes over the reference to item: PyTuple_SET_ITEM steals it, so the caller must not release it
// afterwards. The null test lets a creating call be passed in directly, its Python error becoming
// a C++ exception.
void set_tuple_item(const PyRef& tuple, Py_ssize_t i, PyObject* item) {
    if (item == nullptr) throw_python_error();
    PyTuple_SET_ITEM(tuple.get(), i, item);
}
void set_list_item(const PyRef& list, Py_ssize_t i, PyObject* item) {
    if (item == nullptr) throw_python_error();
    // Steals the reference too, and does not release an earlier occupant, so a slot is to be
    // filled just once. Slots start out null, so the list must not reach Python code before all
    // are set.
    PyList_SET_ITEM(list.get(), i, item);
}

// Python callers see these numbers by position only, so the order is part of the interface.
PyRef stats_to_tuple(const OctreeStats& stats) {
    PyRef tuple = new_tuple(6);
    set_tuple_item(tuple, 0, PyLong_FromUnsignedLongLong(stats.surface_leaves));
    set_tuple_item(tuple, 1, PyLong_FromUnsignedLongLong(stats.interior_nodes));
    set_tuple_item(tuple, 2, PyLong_FromUnsignedLongLong(stats.empty_leaves));
    set_tuple_item(tuple, 3, PyLong_FromUnsignedLongLong(stats.full_leaves));
    set_tuple_item(tuple, 4, PyLong_FromLong(stats.max_surface_depth));
    set_tuple_item(tuple, 5, PyLong_FromUnsignedLongLong(stats.evaluations));
    return tuple;
}

// Expects converted arguments; equal depths give the uniform tree.
PyRef octree_statistics(PyObject* eval_fn, const BoundingBox& box, std::uint8_t min_depth,
                        std::uint8_t max_depth, double iso_value) {
    FieldEvaluator evaluator(eval_fn);
    // The final false sits where extract_mesh passes its adaptive flag. Both statistics functions
    // use it, build_octree_adaptive included, which differs from the uniform one only in its depth
    // range.
    BuildResult built = build_octree(evaluator, box, min_depth, max_depth, iso_value,
                                     statistics_angle_threshold_deg, false);
    OctreeStats stats = collect_stats(built.octree);
    // collect_stats is given only the octree, so the evaluation count is copied over from the
    // build result before the tuple is made.
    stats.evaluations = built.evaluations;
    return stats_to_tuple(stats);
}

PyObject* extract_mesh_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const FunctionSignature& sig = extract_mesh_signature;
    const ArgumentSlots slots = parse_arguments(sig, args, nargs, kwnames);
    // Slots 3 to 7 are optional and keep the initial values of MeshParameters when absent.
    MeshParameters p;
    convert_slot(sig, slots, 1, p.box.bbox_min, extract_float_triple);
    convert_slot(sig, slots, 2, p.box.bbox_max, extract_float_triple);
    convert_slot(sig, slots, 3, p.min_depth, extract_depth);
    convert_slot(sig, slots, 4, p.max_depth, extract_depth);
    convert_slot(sig, slots, 5, p.angle_threshold_deg, extract_float);
    convert_slot(sig, slots, 6, p.iso_value, extract_float);
    convert_slot(sig, slots, 7, p.adaptive, extract_flag);

    FieldEvaluator evaluator(slots[0]);
    BuildResult built =
        build_octree(evaluator, p.box, p.min_depth, p.max_depth, p.iso_value, p.angle_threshold_deg, p.adaptive);
    // The octree is moved out of built, which must not be used for it afterwards. The evaluator
    // that served the build is used again here, and so is the angle threshold.
    const Mesh mesh = dual_contour(evaluator, std::move(built.octree), p.angle_threshold_deg);
    return mesh_to_arrays(mesh).release();
}

// The two statistics entries differ only in their depth parameters: one
// depth (a uniform tree) or a min_depth and a max_depth, then iso_value.
PyObject* octree_statistics_body(const FunctionSignature& sig, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames, bool uniform) {
    const ArgumentSlots slots = parse_arguments(sig, args, nargs, kwnames);
    BoundingBox box;
    std::uint8_t min_depth = 0;
    std::uint8_t max_depth = 0;
    double iso_value = 0.0;
    convert_slot(sig, slots, 1, box.bbox_min, extract_float_triple);
    convert_slot(sig, slots, 2, box.bbox_max, extract_float_triple);
    convert_slot(sig, slots, 3, min_depth, extract_depth);
    // In the uniform list depth is slot 3 and iso_value slot 4; in the adaptive list max_depth
    // takes slot 4 and moves iso_value to 5.
    const std::size_t iso_slot = uniform ? 4 : 5;
    if (uniform) {
        // Must follow the conversion of slot 3: a depth of 5 gives the range 5 to 5.
        max_depth = min_depth;
    } else {
        convert_slot(sig, slots, 4, max_depth, extract_depth);
    }
    convert_slot(sig, slots, iso_slot, iso_value, extract_float);
    return octree_statistics(slots[0], box, min_depth, max_depth, iso_value).release();
}

// Signature and flag must agree, since the flag decides whether slot 4 is read as iso_value or as
// max_depth.
PyObject* build_octree_uniform_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return octree_statistics_body(build_octree_uniform_signature, args, nargs, kwnames, true);
}

PyObject* build_octree_adaptive_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return octree_statistics_body(build_octree_adaptive_signature, args, nargs, kwnames, false);
}

PyObject* test_batch_eval_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const FunctionSignature& sig = test_batch_eval_signature;
    const ArgumentSlots slots = parse_arguments(sig, args, nargs, kwnames);
    std::vector<Vector3> points;
    convert_slot(sig, slots, 1, points, extract_point_list);

    FieldEvaluator evaluator(slots[0]);
    // Of the batch, the values are returned in full, but for gradients only whether there were
    // any.
    const BatchResult batch = evaluator.evaluate_batch(points);

    const auto count = static_cast<Py_ssize_t>(batch.values.size());
    PyRef values = new_list(count);
    for (Py_ssize_t i = 0; i < count; ++i) set_list_item(values, i, PyFloat_FromDouble(batch.values[i]));
    PyRef tuple = new_tuple(3);
    set_tuple_item(tuple, 0, values.release());
    // Py_True and Py_False are borrowed here, while the tuple takes over a reference, so a new one
    // is made for it.
    set_tuple_item(tuple, 1, Py_NewRef(batch.has_gradients ? Py_True : Py_False));
    // Counts the values that came back, not the points sent.
    set_tuple_item(tuple, 2, PyLong_FromUnsignedLongLong(batch.values.size()));
    return tuple.release();
}

PyObject* test_fd_gradients_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const FunctionSignature& sig = test_fd_gradients_signature;
    const ArgumentSlots slots = parse_arguments(sig, args, nargs, kwnames);
    std::vector<Vector3> points;
    double step = 1e-5;
    convert_slot(sig, slots, 1, points, extract_point_list);
    convert_slot(sig, slots, 2, step, extract_float);

    FieldEvaluator evaluator(slots[0]);
    const std::vector<Vector3> gradients = estimate_gradients(evaluator, points, step);

    const auto count = static_cast<Py_ssize_t>(gradients.size());
    PyRef list = new_list(count);
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Each gradient becomes its own x, y, z list, filled completely before its reference
        // passes to the outer list.
        PyRef row = new_list(3);
        set_list_item(row, 0, PyFloat_FromDouble(gradients[i].x));
        set_list_item(row, 1, PyFloat_FromDouble(gradients[i].y));
        set_list_item(row, 2, PyFloat_FromDouble(gradients[i].z));
        set_list_item(list, i, row.release());
    }
    return list.release();
}

}  // namespace

// The body may throw, and a C++ exception must not unwind into CPython's C code, so it runs only
// through run_entry. The module argument is not used.
PyObject* extract_mesh_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_entry([&] { return extract_mesh_body(args, nargs, kwnames); });
}

PyObject* build_octree_uniform_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    return run_entry([&] { return build_octree_uniform_body(args, nargs, kwnames); });
}

PyObject* build_octree_adaptive_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
    return run_entry([&] { return build_octree_adaptive_body(args, nargs, kwnames); });
}

PyObject* test_batch_eval_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    return run_entry([&] { return test_batch_eval_body(args, nargs, kwnames); });
}

// nargs counts positional arguments only; keyword values follow them in args, with their names in
// kwnames. A call (f, pts, step=0.001) arrives as three args, nargs 2 and kwnames holding "step".
PyObject* test_fd_gradients_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    return run_entry([&] { return test_fd_gradients_body(args, nargs, kwnames); });
}

}  // namespace voxtrel
