// The interpreter embedded as the host application embeds it: started once on the main thread,
// its lock given up while the renderer's threads call into it, finalised at the end. References
// and the lock are owned by scopes written here against Python's own API, not the plug-in
// bridge's, so that a program checking the bridge does not share its faults.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <vector>

namespace host_side {

struct PythonStart {
  std::vector<std::string> path_first;  // folders put first on sys.path, in this order
  // Python objects straight from malloc, so that AddressSanitizer sees one used after release.
  bool malloc_allocator = false;
  bool write_bytecode = true;
  // Added before the interpreter starts, so it sees everything that runs in it.
  Py_AuditHookFunction audit_hook = nullptr;
  // The interpreter's program, from which it finds its home: the one the build was configured
  // with.
  std::string program_name = ORVEND_PYTHON_EXECUTABLE;
};

// Starts the interpreter without its signal handlers (the host owns the signals) and without
// parsing a command line. Throws std::runtime_error on failure.
void start_python(const PythonStart& start);
// Finalises the interpreter; the calling thread must hold the lock.
void stop_python();

// A new reference (or null), released at the end of its scope.
struct DecRef {
  void operator()(PyObject* object) const { Py_DecRef(object); }
};
using PyRef = std::unique_ptr<PyObject, DecRef>;
inline PyRef owned(PyObject* object) { return PyRef(object); }

// Holds the interpreter lock for the life of the scope, from any thread.
class PythonLock {
 public:
  PythonLock() : state_(PyGILState_Ensure()) {}
  ~PythonLock() { PyGILState_Release(state_); }
  PythonLock(const PythonLock&) = delete;
  PythonLock& operator=(const PythonLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// Gives the main thread's interpreter lock up for the life of the scope, so that the render
// threads can take it.
class MainThreadReleased {
 public:
  MainThreadReleased() : saved_(PyEval_SaveThread()) {}
  ~MainThreadReleased() { PyEval_RestoreThread(saved_); }
  MainThreadReleased(const MainThreadReleased&) = delete;
  MainThreadReleased& operator=(const MainThreadReleased&) = delete;

 private:
  PyThreadState* saved_;
};

}  // namespace host_side
