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

// Each raw pointer enters a scope through one of these two, which say who owned it before.
// A new reference, as an interpreter call returns it: the scope takes it over (null stays null).
inline Ref steal(const PythonApi& py, PyObject* object) { return Ref(object, DecRef{&py}); }
// A borrowed reference: the scope takes one of its own, through the interpreter's Py_IncRef so
// that a debug interpreter counts it as it counts the release.
inline Ref borrow(const PythonApi& py, PyObject* object) {
  if (object != nullptr) py.Py_IncRef(object);
  return Ref(object, DecRef{&py});
}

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
