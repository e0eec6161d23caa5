// The interpreter's functions, found at run time in the process that loaded the plug-in.
//
// The plug-in links no Python library: one binary serves every host Python from 3.9 on, and it
// loads in a renderer that has no Python at all. Each function is typed by its declaration in
// Python.h under the limited API of 3.9, so only stable-ABI functions can be named here.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

namespace orvend::bridge {

// Every function the bridge calls, as the process's interpreter library provides it.
struct PythonApi {
#define ORVEND_PYTHON_FUNCTION(name) decltype(&::name) name;
#include "bridge/python_functions.inc"
#undef ORVEND_PYTHON_FUNCTION
};

inline constexpr std::size_t kPythonFunctions = sizeof(PythonApi) / sizeof(void (*)());

// The interpreter's functions for one use (one call into the module), with the libraries that
// supply them kept loaded until the use ends: a host may finalise its interpreter, unload its
// library and load it, or another version, again between two renders.
//
// The functions found are kept from one use to the next while they stay valid; they are looked
// up again when the library that supplied them has gone or its interpreter is no longer the one
// running. api() is null while the process has no interpreter library (a host may load Python
// after the renderer). Never loads a library itself. Safe to use from any thread.
class PythonUse {
 public:
  PythonUse() noexcept;
  ~PythonUse();
  PythonUse(const PythonUse&) = delete;
  PythonUse& operator=(const PythonUse&) = delete;

  const PythonApi* api() const noexcept { return api_; }

 private:
  const PythonApi* api_ = nullptr;
  std::array<void*, kPythonFunctions> held_{};  // the libraries kept for this use
  std::size_t held_count_ = 0;
};

}  // namespace orvend::bridge
