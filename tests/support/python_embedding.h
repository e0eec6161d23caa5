// The interpreter embedded as the host application embeds it: started once on the main thread,
// its lock given up while the renderer's threads call into it, finalised at the end. Python
// references and the lock are held through the plug-in bridge's own scope types.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "bridge/python_scope.h"

namespace orvend_support {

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

// The interpreter's functions as the plug-in's bridge finds them in this process.
const orvend::bridge::PythonApi& python();

// A new reference, released at the end of its scope.
using PythonRef = orvend::bridge::Ref;
inline PythonRef owned(PyObject* object) { return PythonRef(object, {&python()}); }

// Holds the interpreter lock for the life of the scope, as a host thread that calls the
// renderer from Python would.
class PythonLock : public orvend::bridge::InterpreterLock {
 public:
  PythonLock() : InterpreterLock(python()) {}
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

}  // namespace orvend_support
