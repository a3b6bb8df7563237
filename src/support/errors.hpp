#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace voxtrel {

// A Python exception on its way through C++ frames: the field failed or
// returned something that breaks the batch contract, an argument could not
// be converted, or a Python call of the binding failed. The exception travels
// inside as an opaque owner; only the binding creates one and only the call
// guard opens it, both on the thread that holds the interpreter lock.
struct PythonError : std::exception {
    std::shared_ptr<void> python_error;
    explicit PythonError(std::shared_ptr<void> error) : python_error(std::move(error)) {}
    const char* what() const noexcept override { return "a Python exception is pending"; }
};

// A broken internal invariant. Leaves the Python call as InternalFailure
// (a BaseException) carrying exactly this message.
struct InternalFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An ordinary mistake of the caller (or of the field's results) found by the
// native code; leaves the Python call as ValueError with this message.
struct ValueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A request whose working set could not be held (named in the message);
// leaves the Python call as MemoryError with this message, before any work.
struct MemoryLimit : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace voxtrel
