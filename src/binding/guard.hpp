#pragma once

// The call guard: every function of the module runs its body through
// run_entry, which turns the body's C++ outcome into CPython's convention
// (a new reference, or null with an exception set).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "support/memory.hpp"

namespace voxtrel {

// Sets the Python exception matching the C++ exception being handled. Must be
// called from inside a catch block.
void set_python_error_from_current_exception() noexcept;

// The InternalFailure class, kept for the process. On first need it is taken
// from the package's engine module (voxtrel._engine, which makes it at its
// import) so that both extension modules raise one class; without the
// package it is created here. Returns null (with the creation's error set)
// only if it cannot be created.
PyObject* internal_failure_class() noexcept;

// Creates the class now unless this module has it already (the engine's
// import does this).
PyObject* new_internal_failure_class() noexcept;

// Runs body(), which returns a new reference or throws:
//   PythonError        -> the carried Python exception, restored as it was
//   InternalFailure   -> Python InternalFailure with the message
//   ValueError        -> Python ValueError with the message
//   MemoryLimit       -> MemoryError with the message
//   std::bad_alloc    -> MemoryError, naming the step it happened in when
//                        the memory budget knows it
//   std::exception    -> Python InternalFailure with what()
template <class Body>
PyObject* run_entry(Body&& body) noexcept {
    clear_memory_step();
    try {
        return body();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace voxtrel
