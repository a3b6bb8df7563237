#pragma once

// The five functions of the module, in CPython's fast-call-with-keywords form.
// Each binds and converts its arguments, runs its work inside the call guard
// and returns a new reference (or null with an exception set).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace voxtrel {

PyObject* extract_mesh_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
PyObject* build_octree_uniform_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames);
PyObject* build_octree_adaptive_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames);
PyObject* test_batch_eval_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
PyObject* test_fd_gradients_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);

}  // namespace voxtrel
