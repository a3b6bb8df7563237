#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace voxtrel {

// mesh(field, options) -> (vertices, faces, normals or None, statistics)
PyObject* engine_mesh_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
// connected_parts(faces, vertex_count) -> int64 part of every face
PyObject* engine_connected_parts_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
// corner_normal_sums(vertices, faces) -> float64 (V, 3): each vertex's
// triangles' cross products summed, corner by corner
PyObject* engine_corner_normal_sums_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
// triangle_flags(vertices, faces, normals) -> uint8 (F,): 1 where a triangle
// faces against its corners' summed normals or has no area, 2 where it lies
// more than 45 degrees off one of its corners' normals
PyObject* engine_triangle_flags_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

// check_mesh(vertices, faces) -> dict of topology counts
PyObject* engine_check_mesh_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

// sample_grid(volume, points, origin, spacing, cubic, values, gradients):
// the interpolant of a sampled volume, written into values and gradients
PyObject* engine_sample_grid_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

// format_obj(vertices, faces) -> bytes: the "v" and "f" lines of an OBJ file
// (8 decimals, 1-based indices)
PyObject* engine_format_obj_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

}  // namespace voxtrel
