#include "binding/bridge.hpp"

#include <cstring>
#include <string>

#include "binding/numpy_api.hpp"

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

PythonError make_python_error(PyObject* exception) {
    // The deleter runs where the PythonError dies: on the calling thread, which
    // holds the interpreter lock (PythonErrors never cross to worker threads).
    return PythonError(std::shared_ptr<void>(
        exception, [](void* object) { Py_XDECREF(static_cast<PyObject*>(object)); }));
}

PythonError take_python_error() {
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
    return make_python_error(exception);
}

void throw_python_error() { throw take_python_error(); }

PyObject* carried_exception(const PythonError& error) {
    return static_cast<PyObject*>(error.python_error.get());
}

void restore_python_error(const PythonError& error) {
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

namespace {

// A points array made by new_point_batch: NumPy-allocated, (N, 3) float64.
struct PointsArray final : BatchStorage {
    PyRef array;
};

// The returned object and its two items, read in place until released.
struct ReturnedArrays final : BatchStorage {
    PyRef returned;
    PyRef values;
    PyRef gradients;
};

PyRef new_points_array(std::size_t n) {
    npy_intp dims[2] = {static_cast<npy_intp>(n), 3};
    return checked(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
}

double* points_data(const PyRef& array) {
    return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

// True when nothing but the caller's one reference holds the points array
// and it is still the array that was made for these rows: no other
// reference, no view (a view refers to its base), no weak reference, and the
// field did not resize, reshape, retype, restride or lock it in place.
bool reusable_points(PyObject* object, const double* data, std::size_t rows) {
    if (Py_REFCNT(object) != 1) return false;
    if (reinterpret_cast<PyArrayObject_fields*>(object)->weakreflist != nullptr) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    constexpr int needed = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_WRITEABLE | NPY_ARRAY_OWNDATA;
    return PyArray_DATA(array) == data && PyArray_NDIM(array) == 2 &&
           PyArray_DIM(array, 0) == static_cast<npy_intp>(rows) && PyArray_DIM(array, 1) == 3 &&
           PyArray_STRIDE(array, 0) == 3 * static_cast<npy_intp>(sizeof(double)) &&
           PyArray_STRIDE(array, 1) == static_cast<npy_intp>(sizeof(double)) && PyArray_TYPE(array) == NPY_DOUBLE &&
           PyArray_ISNOTSWAPPED(array) && (PyArray_FLAGS(array) & needed) == needed;
}

}  // namespace

void FieldEvaluator::keep_spare(PyRef array, std::size_t rows) {
    SparePoints* slot = !spares_[0].array ? &spares_[0] : (!spares_[1].array ? &spares_[1] : nullptr);
    if (slot == nullptr) {
        // The older one goes.
        spares_[0] = std::move(spares_[1]);
        slot = &spares_[1];
    }
    slot->array = std::move(array);
    slot->rows = rows;
}

PointBatch FieldEvaluator::new_point_batch(std::size_t n) {
    if (n == 0) return {};
    auto storage = std::make_unique<PointsArray>();
    for (SparePoints& spare : spares_) {
        if (spare.array && spare.rows == n) {
            storage->array = std::move(spare.array);
            spare.rows = 0;
            double* rows = points_data(storage->array);
            return PointBatch(rows, n, std::move(storage));
        }
    }
    // A batch of another size: the spares' memory is given back first.
    for (SparePoints& spare : spares_) spare = {};
    storage->array = new_points_array(n);
    double* rows = points_data(storage->array);
    return PointBatch(rows, n, std::move(storage));
}

BatchSamples FieldEvaluator::evaluate_point_batch(PointBatch batch) {
    const std::size_t n = batch.size();
    if (n == 0) return {};

    // A batch of another evaluator's making is copied into an array first.
    PyRef points_array;
    const double* points_rows = nullptr;
    if (auto* own = dynamic_cast<PointsArray*>(batch.storage())) {
        points_array = std::move(own->array);
    } else {
        points_array = new_points_array(n);
        double* out = points_data(points_array);
        for (std::size_t i = 0; i < n; ++i) {
            const Vector3 p = batch.get(i);
            out[3 * i] = p.x;
            out[3 * i + 1] = p.y;
            out[3 * i + 2] = p.z;
        }
    }
    batch = {};
    points_rows = points_data(points_array);

    auto kept = std::make_unique<ReturnedArrays>();
    kept->returned = PyRef(PyObject_CallOneArg(eval_fn_.get(), points_array.get()));
    // take_python_error() turns a null result without a pending exception
    // into the SystemError that says so.
    if (!kept->returned) throw_python_error();
    // The field may keep the array; this call is done with it. When the
    // field kept nothing of it, it serves the next batch of its size.
    if (reusable_points(points_array.get(), points_rows, n)) {
        keep_spare(std::move(points_array), n);
    } else {
        points_array = {};
    }

    // Both items are taken before either is looked at.
    PyRef key0 = checked(PyLong_FromLong(0));
    kept->values = checked(PyObject_GetItem(kept->returned.get(), key0.get()));
    PyRef key1 = checked(PyLong_FromLong(1));
    kept->gradients = checked(PyObject_GetItem(kept->returned.get(), key1.get()));

    PyRef float64(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_DOUBLE)));
    if (!float64) throw_python_error();
    auto* float64_descr = reinterpret_cast<PyArray_Descr*>(float64.get());

    PyObject* values_item = kept->values.get();
    if (!is_float64_array(values_item, 1, float64_descr)) throw_cannot_convert(values_item, values_target);
    auto* values = reinterpret_cast<PyArrayObject*>(values_item);
    if (!PyArray_IS_C_CONTIGUOUS(values)) {
        PyErr_SetString(PyExc_TypeError, "The given array is not contiguous");
        throw_python_error();
    }
    const auto value_count = static_cast<std::size_t>(PyArray_DIM(values, 0));
    const char* value_bytes = PyArray_BYTES(values);

    PyObject* gradients_item = kept->gradients.get();
    const bool has_gradients = gradients_item != Py_None;
    PyArrayObject* gradients = nullptr;
    if (has_gradients) {
        if (!is_float64_array(gradients_item, 2, float64_descr)) {
            throw_cannot_convert(gradients_item, gradients_target);
        }
        gradients = reinterpret_cast<PyArrayObject*>(gradients_item);
        const npy_intp rows = PyArray_DIM(gradients, 0);
        const npy_intp columns = PyArray_DIM(gradients, 1);
        if (rows > 0 && columns < 3) {
            throw ValueError("the field returned gradients with " + std::to_string(columns) +
                             " columns; 3 are needed (x, y, z)");
        }
    }

    // Nothing is copied: the arrays stay referenced by the samples, and the
    // caller reads them before it calls the field again (the only Python
    // code that could reuse their memory). Any gradient layout is read
    // through its strides (views, transposes, negative strides).
    BatchSamples samples(value_bytes, value_count, std::move(kept));
    if (has_gradients) {
        samples.set_gradients(PyArray_BYTES(gradients), static_cast<std::size_t>(PyArray_DIM(gradients, 0)),
                              PyArray_STRIDE(gradients, 0), PyArray_STRIDE(gradients, 1));
    }
    return samples;
}

BatchResult FieldEvaluator::evaluate_batch(const std::vector<Vector3>& points) {
    BatchResult result;
    const std::size_t n = points.size();
    if (n == 0) return result;

    PointBatch batch = new_point_batch(n);
    for (std::size_t i = 0; i < n; ++i) batch.set(i, points[i]);
    const BatchSamples samples = evaluate_point_batch(std::move(batch));

    // Copies, so that the result outlives the field's arrays.
    result.values.resize(samples.value_count());
    for (std::size_t i = 0; i < samples.value_count(); ++i) result.values[i] = samples.value(i);
    if (samples.has_gradients()) {
        result.has_gradients = true;
        result.gradients.resize(samples.gradient_rows());
        for (std::size_t r = 0; r < samples.gradient_rows(); ++r) result.gradients[r] = samples.gradient(r);
    }
    return result;
}

}  // namespace voxtrel
