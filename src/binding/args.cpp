/*
 * Binds a fast call's arguments to parameter slots and turns single Python objects into C++
 * values. The slots only borrow from the caller's argument array, so that array has to outlive
 * them. The converters share no state: a failure becomes the pending Python exception, which is
 * then taken and thrown as a PythonError. Parameter names are unknown to the converters;
 * wrap_argument_error adds them to the message afterwards.
 */
#include "binding/args.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace voxtrel {

namespace {

// Takes over the reference to message. Null means that building the message itself failed, so the
// error already pending is thrown instead. The exception state holds its own reference, which is
// why message is released before the throw.
[[noreturn]] void throw_type_error(PyObject* message) {
    if (message == nullptr) throw_python_error();
    PyErr_SetObject(PyExc_TypeError, message);
    Py_DECREF(message);
    throw_python_error();
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
PyObject* quoted_name_list(const std::vector<const char*>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // The comma needs at least three names: with three, the last is preceded by a comma,
            // "and" and a space; with two, only by "and" between spaces.
            if (names.size() > 2) text += ",";
            if (i + 1 == names.size()) text += " and";
            text += " ";
        }
        text += "'";
        text += names[i];
        text += "'";
    }
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The keyword's name as UTF-8, or an empty view when it cannot be encoded
// (such a name matches no parameter).
std::string_view keyword_utf8(PyObject* name) {
    Py_ssize_t size = 0;
    // The bytes belong to the str object, so the returned view is valid only while name is alive.
    // A lone surrogate, for example, cannot be encoded; the error is cleared so that the caller
    // can report an unexpected keyword instead.
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text == nullptr) {
        PyErr_Clear();
        return {};
    }
    return {text, static_cast<std::size_t>(size)};
}

}  // namespace

ArgumentSlots parse_arguments(const FunctionSignature& signature, PyObject* const* args,
                              Py_ssize_t n, PyObject* kwnames) {
    const char* f = signature.function_name;
    const auto p = static_cast<Py_ssize_t>(signature.parameter_count);
    const auto r = static_cast<Py_ssize_t>(signature.required_count);
    ArgumentSlots slots{};

    // Bounding by p as well as n keeps surplus arguments from being written past the parameters;
    // the surplus is reported just below. Slots from n on stay null, which later marks them as not
    // given.
    for (Py_ssize_t i = 0; i < n && i < p; ++i) slots[i] = args[i];

    if (n > p) {
        const char* verb = n == 1 ? "was" : "were";
        if (r == p) {
            throw_type_error(PyUnicode_FromFormat("%s() takes %zd positional arguments but %zd %s given",
                                                  f, p, n, verb));
        }
        throw_type_error(PyUnicode_FromFormat(
            "%s() takes from %zd to %zd positional arguments but %zd %s given", f, r, p, n, verb));
    }

    const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        const std::string_view key = keyword_utf8(name);
        Py_ssize_t index = -1;
        for (Py_ssize_t j = 0; j < p && !key.empty(); ++j) {
            if (key == signature.parameter_names[j]) {
                index = j;
                break;
            }
        }
        if (index < 0) {
            throw_type_error(
                PyUnicode_FromFormat("%s() got an unexpected keyword argument '%U'", f, name));
        }
        // A filled slot means that a positional argument or an earlier keyword already supplied
        // this parameter.
        if (slots[index] != nullptr) {
            throw_type_error(
                PyUnicode_FromFormat("%s() got multiple values for argument '%U'", f, name));
        }
        // With n = 2, the first keyword's value is args[2].
        slots[index] = args[n + k];
    }

    // With n >= r, the positional arguments fill every required slot. Otherwise only slots n to r
    // - 1 can be empty, and those a keyword filled are skipped: with r = 3, n = 1 and a keyword
    // for slot 2, only parameter 1 is reported.
    if (n < r) {
        std::vector<const char*> missing;
        for (Py_ssize_t i = n; i < r; ++i) {
            if (slots[i] == nullptr) missing.push_back(signature.parameter_names[i]);
        }
        if (!missing.empty()) {
            PyRef list(quoted_name_list(missing));
            if (!list) throw_python_error();
            throw_type_error(PyUnicode_FromFormat(
                "%s() missing %zu required positional argument%s: %U", f, missing.size(),
                missing.size() == 1 ? "" : "s", list.get()));
        }
    }
    return slots;
}

double extract_float(PyObject* object) {
    if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
    const double value = PyFloat_AsDouble(object);
    // -1.0 is both a legal value and the failure marker, so only a pending exception tells them
    // apart.
    if (value == -1.0 && PyErr_Occurred()) throw_python_error();
    return value;
}

Vector3 extract_float_triple(PyObject* object) {
    if (!PySequence_Check(object)) throw_cannot_convert(object, "Sequence");
    const Py_ssize_t length = PyObject_Length(object);
    if (length < 0) throw_python_error();
    if (length != 3) {
        PyErr_Format(PyExc_ValueError, "expected a sequence of length 3 (got %zd)", length);
        throw_python_error();
    }
    // Items are fetched by index through the generic protocol, so lists, tuples, arrays and
    // user-defined sequences all work. The first component that fails to convert ends the call
    // with its own error.
    double components[3];
    for (long i = 0; i < 3; ++i) {
        PyRef key = checked(PyLong_FromLong(i));
        PyRef item = checked(PyObject_GetItem(object, key.get()));
        components[i] = extract_float(item.get());
    }
    return {components[0], components[1], components[2]};
}

std::vector<Vector3> extract_point_list(PyObject* object) {
    // A str passes the sequence check below and would be iterated character by character, so it is
    // refused first.
    if (PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be converted to a list of points");
        throw_python_error();
    }
    if (!PySequence_Check(object)) throw_cannot_convert(object, "Sequence");

    // The length only sizes the first allocation. A user-defined __len__ may
    // claim anything, so the reservation is capped; a longer sequence simply
    // grows the vector.
    constexpr Py_ssize_t max_reserved_points = Py_ssize_t{1} << 20;
    std::vector<Vector3> points;
    const Py_ssize_t length = PySequence_Size(object);
    if (length < 0) {
        // A failing length is not fatal, since iteration alone decides the contents. The error
        // must be cleared, or the check after the loop would mistake it for a failed iteration.
        PyErr_Clear();
    } else {
        points.reserve(static_cast<std::size_t>(std::min(length, max_reserved_points)));
    }

    PyRef iterator = checked(PyObject_GetIter(object));
    while (PyObject* raw = PyIter_Next(iterator.get())) {
        PyRef item(raw);
        points.push_back(extract_float_triple(item.get()));
    }
    // The iterator returns null both at its end and on an error; without this check a failed
    // iteration would pass as a shorter list.
    if (PyErr_Occurred()) throw_python_error();
    return points;
}

std::uint8_t extract_depth(PyObject* object) {
    PyRef index;
    PyObject* integer = object;
    if (!PyLong_Check(object)) {
        // Objects that are not ints must offer __index__, so a float is refused rather than
        // truncated. The outer index variable keeps the new int alive while integer borrows it.
        index = checked(PyNumber_Index(object));
        integer = index.get();
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(integer);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
    // The limit applies before the wrap: 4294967295 passes and becomes 255, while 4294967296
    // raises OverflowError instead of becoming 0.
    if (value >= (1ULL << 32)) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        throw_python_error();
    }
    // The depth rule: depths are 8-bit, so a depth is taken modulo 256 here
    // (259 means 3) and refused above 31 later, when the build checks its
    // arguments. This is the only place the wrap happens.
    return static_cast<std::uint8_t>(value & 0xFFu);
}

bool extract_flag(PyObject* object) {
    if (Py_IS_TYPE(object, &PyBool_Type)) return object == Py_True;

    PyTypeObject* type = Py_TYPE(object);
    // NumPy's boolean scalar is recognised by its type's module and name, under either spelling.
    // Other objects, the ints 0 and 1 included, are refused instead of being tested for truth.
    bool numpy_bool = false;
    PyRef module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) {
        PyErr_Clear();
    } else if (PyUnicode_Check(module.get()) &&
               PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0) {
        PyRef name(PyType_GetName(type));
        if (!name) {
            PyErr_Clear();
        } else {
            numpy_bool = PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
                         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
        }
    }
    if (!numpy_bool) throw_cannot_convert(object, "PyBool");

    inquiry truth = type->tp_as_number != nullptr ? type->tp_as_number->nb_bool : nullptr;
    if (truth == nullptr) {
        PyErr_Format(PyExc_TypeError, "object of type '%S' does not define a '__bool__' conversion",
                     reinterpret_cast<PyObject*>(type));
        throw_python_error();
    }
    const int result = truth(object);
    if (result < 0) throw_python_error();
    return result == 1;
}

PythonError wrap_argument_error(const char* name, const PythonError& error) {
    PyObject* exception = carried_exception(error);
    // The exact type test lets subclasses of TypeError through unchanged, along with an error that
    // carries no exception.
    if (exception == nullptr || !Py_IS_TYPE(exception, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
        return error;
    }
    PyRef text = checked(PyObject_Str(exception));
    PyRef message = checked(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    PyRef wrapped = checked(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    // The getter returns a new reference and the setter steals it, so nothing is released here.
    if (PyObject* cause = PyException_GetCause(exception)) {
        PyException_SetCause(wrapped.get(), cause);  // steals the cause
    }
    return make_python_error(wrapped.release());
}

}  // namespace voxtrel
