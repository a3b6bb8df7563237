// Placeholder until the binding layer lands.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
static PyModuleDef voxtrel_module = {PyModuleDef_HEAD_INIT, "_voxtrel", "", -1, nullptr};
PyMODINIT_FUNC PyInit__voxtrel(void) { return PyModule_Create(&voxtrel_module); }
