#pragma once

// NumPy arrays made from the core's results: fresh, C-contiguous, writeable
// arrays that own their data.

#include <cstddef>

#include "binding/bridge.hpp"
#include "dc/extract.hpp"

namespace voxtrel {

// A new (rows, 3) array of NumPy `type` filled from `source`: rows * 3
// elements of 8 bytes each, in row order.
PyRef new_row_array(std::size_t rows, int type, const void* source);

// (vertices float64 (V, 3), faces int64 (F, 3)); the u64 indices are stored
// bit for bit.
PyRef mesh_to_arrays(const Mesh& mesh);

}  // namespace voxtrel
