#include "eval/bridge.hpp"

#include <cstring>
#include <string>

#include "eval/numpy_api.hpp"

namespace voxtrel {

namespace {

// Stands in for a type name that cannot be obtained (only under memory
// exhaustion), so the conversion message can still be produced.
constexpr const char* unknown_type_name = "<unknown type>";

// How the conversion messages name the arrays the field must return.
constexpr const char* values_target = "1-D float64 array";
constexpr const char* gradients_target = "2-D float64 array";

bool is_float64_array(PyObject* object, int ndim, PyArray_Descr* float64) {
    if (!PyArray_Check(object)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    return PyArray_NDIM(array) == ndim && PyArray_EquivTypes(PyArray_DESCR(array), float64);
}

}  // namespace

FieldError make_field_error(PyObject* exception) {
    // The deleter runs where the FieldError dies: on the calling thread, which
    // holds the interpreter lock (FieldErrors never cross to worker threads).
    return FieldError(std::shared_ptr<void>(
        exception, [](void* object) { Py_XDECREF(static_cast<PyObject*>(object)); }));
}

FieldError take_python_error() {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exception = PyErr_GetRaisedException();
#else
    PyObject* type = nullptr;
    PyObject* exception = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &exception, &traceback);
    PyErr_NormalizeException(&type, &exception, &traceback);
    if (exception != nullptr && traceback != nullptr) PyException_SetTraceback(exception, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
#endif
    if (exception == nullptr) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return take_python_error();
    }
    return make_field_error(exception);
}

void throw_python_error() { throw take_python_error(); }

PyObject* carried_exception(const FieldError& error) {
    return static_cast<PyObject*>(error.python_error.get());
}

void restore_python_error(const FieldError& error) {
    PyObject* exception = carried_exception(error);
    if (exception == nullptr) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return;
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(Py_NewRef(exception));
#else
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), Py_NewRef(exception),
                  PyException_GetTraceback(exception));
#endif
}

void throw_cannot_convert(PyObject* object, const char* target) {
    PyRef name(PyType_GetQualName(Py_TYPE(object)));
    if (name) {
        PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name.get(), target);
    } else {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", unknown_type_name,
                     target);
    }
    throw_python_error();
}

BatchResult FieldEvaluator::evaluate_batch(const std::vector<Vector3>& points) {
    BatchResult result;
    const std::size_t n = points.size();
    if (n == 0) return result;

    npy_intp dims[2] = {static_cast<npy_intp>(n), 3};
    PyRef points_array = checked(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
    auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(points_array.get())));
    for (std::size_t i = 0; i < n; ++i) {
        out[3 * i] = points[i].x;
        out[3 * i + 1] = points[i].y;
        out[3 * i + 2] = points[i].z;
    }

    PyRef returned(PyObject_CallOneArg(eval_fn_.get(), points_array.get()));
    // take_python_error() turns a null result without a pending exception
    // into the SystemError that says so.
    if (!returned) throw_python_error();

    // Both items are taken before either is looked at.
    PyRef key0 = checked(PyLong_FromLong(0));
    PyRef values_item = checked(PyObject_GetItem(returned.get(), key0.get()));
    PyRef key1 = checked(PyLong_FromLong(1));
    PyRef gradients_item = checked(PyObject_GetItem(returned.get(), key1.get()));

    PyRef float64(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_DOUBLE)));
    if (!float64) throw_python_error();
    auto* float64_descr = reinterpret_cast<PyArray_Descr*>(float64.get());

    if (!is_float64_array(values_item.get(), 1, float64_descr)) {
        throw_cannot_convert(values_item.get(), values_target);
    }
    auto* values = reinterpret_cast<PyArrayObject*>(values_item.get());
    if (!PyArray_IS_C_CONTIGUOUS(values)) {
        PyErr_SetString(PyExc_TypeError, "The given array is not contiguous");
        throw_python_error();
    }
    const auto value_count = static_cast<std::size_t>(PyArray_DIM(values, 0));
    result.values.resize(value_count);
    if (value_count > 0) {
        std::memcpy(result.values.data(), PyArray_DATA(values), value_count * sizeof(double));
    }

    if (gradients_item.get() == Py_None) return result;

    if (!is_float64_array(gradients_item.get(), 2, float64_descr)) {
        throw_cannot_convert(gradients_item.get(), gradients_target);
    }
    auto* gradients = reinterpret_cast<PyArrayObject*>(gradients_item.get());
    const npy_intp rows = PyArray_DIM(gradients, 0);
    const npy_intp columns = PyArray_DIM(gradients, 1);
    if (rows > 0 && columns < 3) {
        throw ValueError("the field returned gradients with " + std::to_string(columns) +
                         " columns; 3 are needed (x, y, z)");
    }
    // Any layout is accepted (views, transposes, negative strides), so the
    // three components of each row are read through the strides; memcpy
    // because nothing promises the elements are aligned.
    const char* base = PyArray_BYTES(gradients);
    const npy_intp row_stride = PyArray_STRIDE(gradients, 0);
    const npy_intp column_stride = PyArray_STRIDE(gradients, 1);
    if (rows > 0 && row_stride == static_cast<npy_intp>(sizeof(Vector3)) &&
        column_stride == static_cast<npy_intp>(sizeof(double))) {
        // Rows of three packed doubles, the layout of Vector3: one copy.
        static_assert(sizeof(Vector3) == 3 * sizeof(double));
        result.gradients.resize(static_cast<std::size_t>(rows));
        std::memcpy(result.gradients.data(), base, static_cast<std::size_t>(rows) * sizeof(Vector3));
        result.has_gradients = true;
        return result;
    }
    result.gradients.reserve(n);
    for (npy_intp r = 0; r < rows; ++r) {
        const char* row = base + r * row_stride;
        Vector3 g;
        std::memcpy(&g.x, row, sizeof(double));
        std::memcpy(&g.y, row + column_stride, sizeof(double));
        std::memcpy(&g.z, row + 2 * column_stride, sizeof(double));
        result.gradients.push_back(g);
    }
    result.has_gradients = true;
    return result;
}

}  // namespace voxtrel
