// The _voxtrel extension module: single-phase initialisation, the function
// table and its registration.

#define VOXTREL_NUMPY_IMPORT
#include "binding/numpy_api.hpp"

#include "module/entries.hpp"

namespace voxtrel {
namespace {

constexpr int fastcall_keywords = METH_FASTCALL | METH_KEYWORDS;

// CPython reads the text before "\n--\n\n" as the function's signature.
PyMethodDef method_table[] = {
    {"extract_mesh", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(extract_mesh_entry)),
     fastcall_keywords,
     "extract_mesh(eval_fn, bbox_min, bbox_max, min_depth=3, max_depth=7, angle_threshold_deg=30.0, "
     "iso_value=0.0, adaptive=False)\n--\n\n"
     "Isosurface extraction entry point.\n\n"
     "Builds an adaptive octree, runs Dual Contouring, and returns a triangle mesh."},
    {"build_octree_uniform",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build_octree_uniform_entry)),
     fastcall_keywords,
     "build_octree_uniform(eval_fn, bbox_min, bbox_max, depth, iso_value=0.0)\n--\n\n"
     "Build a uniform octree and return statistics."},
    {"build_octree_adaptive",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build_octree_adaptive_entry)),
     fastcall_keywords,
     "build_octree_adaptive(eval_fn, bbox_min, bbox_max, min_depth, max_depth, iso_value=0.0)\n--\n\n"
     "Build an adaptive octree and return statistics."},
    {"test_batch_eval",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(test_batch_eval_entry)),
     fastcall_keywords,
     "test_batch_eval(eval_fn, points)\n--\n\n"
     "Test function to verify the batch evaluation bridge works."},
    {"test_fd_gradients",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(test_fd_gradients_entry)),
     fastcall_keywords,
     "test_fd_gradients(eval_fn, points, step=1e-5)\n--\n\n"
     "Test function for finite-difference gradient estimation."},
};

// m_size 0 rather than -1: with -1 the import system would rebuild a fresh
// module from a copy of the first one's dict on re-import; with 0 it calls
// PyInit__voxtrel again, which hands back the one module object.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_voxtrel", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// The module object and the interpreter that created it, kept for the process.
PyObject* the_module = nullptr;
PyInterpreterState* owner_interpreter = nullptr;

// Creates the function object, appends its name to __all__, then sets the
// attribute. Returns -1 with an exception set on failure.
int register_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
    PyObject* function = PyCMethod_New(def, module, module_name, nullptr);
    if (function == nullptr) return -1;

    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            Py_DECREF(function);
            return -1;
        }
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            Py_DECREF(function);
            return -1;
        }
    }
    PyObject* name = PyUnicode_FromString(def->ml_name);
    const int appended = name == nullptr ? -1 : PyList_Append(all, name);
    Py_XDECREF(name);
    Py_DECREF(all);
    if (appended < 0) {
        Py_DECREF(function);
        return -1;
    }
    const int set = PyObject_SetAttrString(module, def->ml_name, function);
    Py_DECREF(function);
    return set;
}

PyObject* create_module() {
    if (_import_array() < 0) return nullptr;

    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    PyObject* module_name = PyModule_GetNameObject(module);
    if (module_name == nullptr) {
        Py_DECREF(module);
        return nullptr;
    }
    for (PyMethodDef& def : method_table) {
        if (register_function(module, module_name, &def) < 0) {
            Py_DECREF(module_name);
            Py_DECREF(module);
            return nullptr;
        }
    }
    Py_DECREF(module_name);
    return module;
}

}  // namespace
}  // namespace voxtrel

PyMODINIT_FUNC PyInit__voxtrel(void) {
    using namespace voxtrel;
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    if (the_module != nullptr) {
        if (interpreter != owner_interpreter) {
            PyErr_SetString(PyExc_ImportError,
                            "_voxtrel was already imported by another interpreter of this process; "
                            "sub-interpreters are not supported");
            return nullptr;
        }
        return Py_NewRef(the_module);
    }
    PyObject* module = create_module();
    if (module == nullptr) return nullptr;
    // One reference stays here for the life of the process.
    the_module = Py_NewRef(module);
    owner_interpreter = interpreter;
    return module;
}
