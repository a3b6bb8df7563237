#include "binding/guard.hpp"

#include <exception>
#include <new>

#include "eval/bridge.hpp"
#include "support/errors.hpp"

namespace voxtrel {

namespace {

constexpr const char* internal_failure_doc =
    "A broken internal invariant of voxtrel ended the call.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so\n"
    "that it normally propagates all the way up instead of being caught by a\n"
    "handler for ordinary errors.";

void raise_internal_failure(const char* message) noexcept {
    PyObject* cls = internal_failure_class();
    if (cls == nullptr) return;  // the error of creating the class is pending
    PyErr_SetString(cls, message);
}

}  // namespace

PyObject* internal_failure_class() noexcept {
    // Lives for the process; the interpreter lock serialises the creation.
    static PyObject* cls = nullptr;
    if (cls == nullptr) {
        PyObject* created = PyErr_NewExceptionWithDoc("voxtrel.InternalFailure", internal_failure_doc,
                                                      PyExc_BaseException, nullptr);
        // Creating a type can run Python code (a collection), which may let
        // another thread in to create the class first; keep the first one.
        if (cls == nullptr) {
            cls = created;
        } else {
            Py_XDECREF(created);
        }
    }
    return cls;
}

void set_python_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const FieldError& error) {
        restore_python_error(error);
    } catch (const InternalFailure& failure) {
        raise_internal_failure(failure.what());
    } catch (const ValueError& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const MemoryLimit& limit) {
        PyErr_SetString(PyExc_MemoryError, limit.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        raise_internal_failure(error.what());
    }
}

}  // namespace voxtrel
