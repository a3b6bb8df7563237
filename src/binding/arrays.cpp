/*
 * Copies a mesh into two new NumPy arrays and returns them as a tuple. Each copy is a single
 * block, which relies on the three packed 8-byte elements per row asserted below.
 */
#include "binding/arrays.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "binding/numpy_api.hpp"

namespace voxtrel {

static_assert(sizeof(Vector3) == 3 * sizeof(double), "Vector3 must be three packed doubles");
static_assert(sizeof(std::array<std::uint64_t, 3>) == 3 * sizeof(std::uint64_t),
              "triangles must be three packed indices");

PyRef new_row_array(std::size_t rows, int type, const void* source) {
    npy_intp dims[2] = {static_cast<npy_intp>(rows), 3};
    PyRef array = checked(PyArray_SimpleNew(2, dims, type));
    // An empty vector may have a null data pointer, which memcpy must not be given; the result is
    // then a (0, 3) array.
    if (rows > 0) {
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), source,
                    rows * 3 * sizeof(std::uint64_t));
    }
    return array;
}

PyRef mesh_to_arrays(const Mesh& mesh) {
    PyRef vertices = new_row_array(mesh.vertices.size(), NPY_FLOAT64, mesh.vertices.data());
    PyRef faces = new_row_array(mesh.triangles.size(), NPY_INT64, mesh.triangles.data());
    PyRef tuple = checked(PyTuple_New(2));
    // The tuple steals both references, hence the releases.
    PyTuple_SET_ITEM(tuple.get(), 0, vertices.release());
    PyTuple_SET_ITEM(tuple.get(), 1, faces.release());
    return tuple;
}

}  // namespace voxtrel
