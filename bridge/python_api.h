// The interpreter's functions, found at run time in the process that loaded the plug-in.
//
// The plug-in links no Python library: one binary serves every host Python from 3.9 on, and it
// loads in a renderer that has no Python at all. Each function is typed by its declaration in
// Python.h under the limited API of 3.9, so only stable-ABI functions can be named here.
#pragma once

#include <Python.h>

namespace orvend::bridge {

// Every function the bridge calls, as the process's interpreter library provides it.
struct PythonApi {
#define ORVEND_PYTHON_FUNCTION(name) decltype(&::name) name;
#include "bridge/python_functions.inc"
#undef ORVEND_PYTHON_FUNCTION
};

// The interpreter's functions, looked up at the first call and kept; null while the process has
// no interpreter library, in which case the next call looks again (a host may load Python after
// the renderer). Never loads a library itself. Safe to call from any thread.
const PythonApi* python_api() noexcept;

}  // namespace orvend::bridge
