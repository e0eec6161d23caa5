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

// The interpreter's functions for one use (one call into the module): a host may finalise its
// interpreter, unload its library and load it, or another version, again between two calls.
//
// The functions found are kept from one use to the next while they stay valid; they are looked
// up again when the library that supplied them has gone or its interpreter is no longer the one
// running. api() is null while the process has no interpreter library (a host may load Python
// after the renderer). Never loads a library itself. Safe to use from any thread, from several at
// once.
//
// On Linux with glibc a use costs the same however many libraries the process has: the full
// check (the libraries that supply the functions held until the use ends, the global namespace
// asked) runs only when the loader has loaded or unloaded something since the last one, and at
// the first use after look_up_python_again(); between those a use takes the kept functions and
// holds nothing. A use never takes functions made stale by an unload that finished before it
// began; a host that unloads its Python while another thread is inside a use (having finalised
// the interpreter under a running render) is not guarded against. Elsewhere on Linux every use
// makes the full check. On Windows the functions are found once and their DLLs kept loaded.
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

// The next use makes the full check whatever the loader's counts say: a render begins, and the
// host may have made a library global without loading anything (which moves no count).
void look_up_python_again() noexcept;

}  // namespace orvend::bridge
