#pragma once

// Binding of fast-call arguments to parameters, and the converters that turn
// each argument into the value the work needs. Failures are thrown as
// PythonError carrying the Python exception, with CPython's wording.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "binding/bridge.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

// The parameters of one mesh, with the defaults of extract_mesh, which the
// engine's options record shares.
struct MeshParameters {
    BoundingBox box;
    std::uint8_t min_depth = 3;
    std::uint8_t max_depth = 7;
    double angle_threshold_deg = 30.0;
    double iso_value = 0.0;
    bool adaptive = false;
};

// The most parameters any function of the module has.
constexpr std::size_t max_parameters = 8;

struct FunctionSignature {
    const char* function_name;
    std::array<const char*, max_parameters> parameter_names;
    std::size_t parameter_count;
    std::size_t required_count;
};

// One slot per parameter: a borrowed reference to the argument, or null when
// the parameter was not given (its default applies).
using ArgumentSlots = std::array<PyObject*, max_parameters>;

// Binds n positional arguments and the keyword arguments named by kwnames
// (their values follow the positional ones in args) to the parameters of
// `signature`. Throws TypeError for too many positional arguments, unknown or
// repeated keywords and missing required arguments, in that order.
ArgumentSlots parse_arguments(const FunctionSignature& signature, PyObject* const* args,
                              Py_ssize_t n, PyObject* kwnames);

double extract_float(PyObject* object);
Vector3 extract_float_triple(PyObject* object);
std::vector<Vector3> extract_point_list(PyObject* object);
std::uint8_t extract_depth(PyObject* object);
bool extract_flag(PyObject* object);

// A conversion failure of parameter `name`: an exception whose type is exactly
// TypeError is replaced by TypeError "argument 'name': <message>" keeping the
// original's cause; every other exception passes unchanged.
PythonError wrap_argument_error(const char* name, const PythonError& error);

// Converts the argument of parameter `name` with `convert`, passing a failure
// through wrap_argument_error.
template <class Convert>
auto convert_argument(const char* name, PyObject* object, Convert&& convert) {
    try {
        return convert(object);
    } catch (const PythonError& error) {
        throw wrap_argument_error(name, error);
    }
}

}  // namespace voxtrel
