// Python references and the interpreter lock, each owned by a scope, over the interpreter's
// functions as the process provides them: no early exit can leak a reference or keep the lock.
#pragma once

#include <memory>

#include "bridge/python_api.h"

namespace orvend::bridge {

// A strong reference owned by a scope: released on every exit, early ones included.
struct DecRef {
  const PythonApi* py = nullptr;
  void operator()(PyObject* object) const { py->Py_DecRef(object); }
};
using Ref = std::unique_ptr<PyObject, DecRef>;

// Holds the interpreter lock for the life of the scope, from any thread.
class InterpreterLock {
 public:
  explicit InterpreterLock(const PythonApi& py) : py_(py), state_(py.PyGILState_Ensure()) {}
  ~InterpreterLock() { py_.PyGILState_Release(state_); }
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;

 private:
  const PythonApi& py_;
  PyGILState_STATE state_;
};

}  // namespace orvend::bridge
