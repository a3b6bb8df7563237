#pragma once

// The only code that calls the user's Python field, plus the small set of
// helpers every Python-facing file uses to hold references and to move a
// pending Python exception through C++ frames as a PythonError.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>
#include <vector>

#include "eval/evaluator.hpp"
#include "support/errors.hpp"
#include "support/vector3.hpp"

namespace voxtrel {

// An owned (strong) reference, released when it goes out of scope.
class PyRef {
public:
    PyRef() = default;
    explicit PyRef(PyObject* owned) : object_(owned) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(other.release()) {}
    PyRef& operator=(PyRef&& other) noexcept {
        PyObject* old = object_;
        object_ = other.release();
        Py_XDECREF(old);
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    PyObject* release() {
        PyObject* owned = object_;
        object_ = nullptr;
        return owned;
    }

private:
    PyObject* object_ = nullptr;
};

// Takes the pending Python exception (clearing it) and wraps it in a
// PythonError that owns it. When nothing is pending, the error carried is a
// SystemError saying so.
PythonError take_python_error();

// Throws take_python_error(): the way a C++ frame reports "a Python
// exception is set" after a C-API call failed.
[[noreturn]] void throw_python_error();

// Wraps an exception object (a new reference, stolen) in a PythonError.
PythonError make_python_error(PyObject* exception);

// The exception object a PythonError carries (borrowed).
PyObject* carried_exception(const PythonError& error);

// Makes the carried exception the pending one again: the same object, with
// the traceback it had.
void restore_python_error(const PythonError& error);

// Takes the new reference a C-API call returned, throwing the pending error
// when the call failed (returned null).
inline PyRef checked(PyObject* owned) {
    if (owned == nullptr) throw_python_error();
    return PyRef(owned);
}

// Throws TypeError "'T' object cannot be converted to '<target>'", T being the
// qualified name of the object's type.
[[noreturn]] void throw_cannot_convert(PyObject* object, const char* target);

// The field of one Python call. Holds a strong reference to eval_fn for its
// lifetime; usable only on the thread that holds the interpreter lock.
class FieldEvaluator final : public Evaluator {
public:
    explicit FieldEvaluator(PyObject* eval_fn) : eval_fn_(Py_NewRef(eval_fn)) {}
    FieldEvaluator(const FieldEvaluator&) = delete;
    FieldEvaluator& operator=(const FieldEvaluator&) = delete;
    ~FieldEvaluator() override = default;

    // One call of eval_fn on an (N, 3) float64 array holding the points;
    // copies the returned values and optional gradients out. Throws
    // PythonError when the call fails or its result breaks the contract, and
    // ValueError when a gradient array has rows but fewer than 3 columns.
    BatchResult evaluate_batch(const std::vector<Vector3>& points) override;

    // A NumPy-allocated (N, 3) float64 array per batch: the points are
    // written where the field reads them, and the field may keep the array.
    // An array is used again only when the field kept no reference to it
    // (nor a view of it, nor a weak reference).
    PointBatch new_point_batch(std::size_t n) override;
    // Hands the batch's own array to eval_fn and returns views of the
    // returned arrays (checked as above), which keep them referenced.
    BatchSamples evaluate_point_batch(PointBatch batch) override;

private:
    // A points array that nothing but this evaluator refers to after the
    // field returned: the next batch of the same size is written into it
    // instead of into fresh memory (fresh pages cost a fault each). At most
    // two are kept (a batch and its finite-difference stencil); a batch of
    // another size drops them before it allocates.
    struct SparePoints {
        PyRef array;
        std::size_t rows = 0;
    };
    void keep_spare(PyRef array, std::size_t rows);

    PyRef eval_fn_;
    SparePoints spares_[2];
};

}  // namespace voxtrel
