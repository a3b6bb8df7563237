// voxtrel._engine: the package's own entry point into the core, beside the
// fixed `_voxtrel`. The package's door (voxtrel.mesh) checks the arguments
// and builds the options record; this module trusts the record's shape but
// still converts every value.

#define VOXTREL_NUMPY_IMPORT
#include "binding/numpy_api.hpp"

#include "binding/guard.hpp"
#include "engine/entries.hpp"

namespace voxtrel {
namespace {

PyMethodDef engine_methods[] = {
    {"mesh", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_mesh_entry)), METH_FASTCALL,
     "mesh(field, options, /)\n--\n\n"
     "Mesh a level set with the options record made by voxtrel.mesh; returns\n"
     "(vertices, faces, normals or None, statistics)."},
    {"connected_parts",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_connected_parts_entry)), METH_FASTCALL,
     "connected_parts(faces, vertex_count, /)\n--\n\n"
     "The connected part of every face (int64), numbered by decreasing size."},
    {"corner_normal_sums",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_corner_normal_sums_entry)), METH_FASTCALL,
     "corner_normal_sums(vertices, faces, /)\n--\n\n"
     "Each vertex's triangles' cross products (b - a) x (c - a) summed, first corners\n"
     "first (float64 (V, 3)); vertices float64 (V, 3), faces int64 (F, 3), C-contiguous."},
    {"triangle_flags",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_triangle_flags_entry)), METH_FASTCALL,
     "triangle_flags(vertices, faces, normals, /)\n--\n\n"
     "Per triangle (uint8): 1 when it faces against its corners' summed normals or has\n"
     "no area, 2 when it lies more than 45 degrees off one of its corners' unit normals."},
    {"check_mesh", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_check_mesh_entry)),
     METH_FASTCALL,
     "check_mesh(vertices, faces, /)\n--\n\n"
     "Topology counts of a mesh (float64 (V, 3), int64 (F, 3), C-contiguous)."},
    {"sample_grid", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_sample_grid_entry)),
     METH_FASTCALL,
     "sample_grid(volume, points, origin, spacing, cubic, values, gradients, /)\n--\n\n"
     "Values and gradients of the interpolant of a 3-D array at the points, written in place."},
    {"format_obj", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_format_obj_entry)),
     METH_FASTCALL,
     "format_obj(vertices, faces, /)\n--\n\n"
     "The vertex and face lines of an OBJ file as bytes (8 decimals, 1-based indices)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef engine_def = {PyModuleDef_HEAD_INIT, "voxtrel._engine",
                          "The native engine behind voxtrel.mesh.", -1, engine_methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace voxtrel

PyMODINIT_FUNC PyInit__engine(void) {
    using namespace voxtrel;
    if (_import_array() < 0) return nullptr;
    PyObject* module = PyModule_Create(&engine_def);
    if (module == nullptr) return nullptr;
    // The one InternalFailure class of the process, made here at import so
    // that the package can offer it before anything has failed.
    PyObject* failure = new_internal_failure_class();
    if (failure == nullptr || PyModule_AddObjectRef(module, "InternalFailure", failure) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
