// The bridge's own headers are not among its public ones.
#include "bridge/python_scope.h"
