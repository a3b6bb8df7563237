#pragma once

// The NumPy C API as the extension's translation units see it. The API table
// is one symbol shared by the whole extension; exactly one file (the module
// init) defines VOXTREL_NUMPY_IMPORT before including this header and fills
// the table with import_numpy_api() at import time.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL voxtrel_ARRAY_API
#ifndef VOXTREL_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
