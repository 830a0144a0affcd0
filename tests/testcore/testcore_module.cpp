#include <Python.h>
PyMODINIT_FUNC PyInit__quillrun_testcore() { return nullptr; }
