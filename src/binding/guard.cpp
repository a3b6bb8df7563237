#include "binding/guard.hpp"

#include <exception>
#include <new>

#include "binding/bridge.hpp"
#include "support/errors.hpp"
#include "support/memory.hpp"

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

namespace {

// Lives for the process; the interpreter lock serialises the creation.
PyObject* failure_class = nullptr;

// The package's engine module, when it can be imported, made the class at
// its import; both modules raise that one.
PyObject* engine_internal_failure_class() noexcept {
    PyObject* engine = PyImport_ImportModule("voxtrel._engine");
    if (engine == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* cls = PyObject_GetAttrString(engine, "InternalFailure");
    Py_DECREF(engine);
    if (cls == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls),
                                                reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
        Py_DECREF(cls);
        return nullptr;
    }
    return cls;
}

}  // namespace

PyObject* new_internal_failure_class() noexcept {
    if (failure_class == nullptr) {
        PyObject* created = PyErr_NewExceptionWithDoc("voxtrel.InternalFailure", internal_failure_doc,
                                                      PyExc_BaseException, nullptr);
        // Creating a type can run Python code (a collection), which may let
        // another thread in to create the class first; keep the first one.
        if (failure_class == nullptr) {
            failure_class = created;
        } else {
            Py_XDECREF(created);
        }
    }
    return failure_class;
}

PyObject* internal_failure_class() noexcept {
    if (failure_class == nullptr) {
        PyObject* shared = engine_internal_failure_class();
        if (failure_class == nullptr) {
            failure_class = shared;
        } else {
            Py_XDECREF(shared);
        }
    }
    return new_internal_failure_class();
}

void set_python_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PythonError& error) {
        restore_python_error(error);
    } catch (const InternalFailure& failure) {
        raise_internal_failure(failure.what());
    } catch (const ValueError& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const MemoryLimit& limit) {
        PyErr_SetString(PyExc_MemoryError, limit.what());
    } catch (const std::bad_alloc&) {
        // Named after the step the budget last let through, when there is one.
        if (memory_step().empty()) {
            PyErr_NoMemory();
        } else {
            PyErr_Format(PyExc_MemoryError, "out of memory while %s", memory_step().c_str());
        }
    } catch (const std::exception& error) {
        raise_internal_failure(error.what());
    }
}

}  // namespace voxtrel
