// Outside the bridge, Python is not to be seen.
#include <Python.h>
