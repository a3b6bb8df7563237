#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace voxtrel {

// mesh(field, options) -> (vertices, faces, normals or None, statistics)
PyObject* engine_mesh_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
// connected_parts(faces, vertex_count) -> int64 part of every face
PyObject* engine_connected_parts_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

}  // namespace voxtrel
