// Python where the map does not name it.
#include <Python.h>
