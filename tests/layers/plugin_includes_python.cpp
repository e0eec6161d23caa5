// The plug-in module sees no Python.
#include <Python.h>
