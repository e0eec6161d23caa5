#include "bridge/bridge.h"

#include <Python.h>
#include <ai.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "bridge/contract.h"

namespace orvend::bridge {
namespace {

// A strong reference owned by a scope: released on every exit, early ones included.
struct DecRef {
  void operator()(PyObject* object) const { Py_DecRef(object); }
};
using Ref = std::unique_ptr<PyObject, DecRef>;

// Holds the interpreter lock for the life of the scope.
class InterpreterLock {
 public:
  InterpreterLock() : state_(PyGILState_Ensure()) {}
  ~InterpreterLock() { PyGILState_Release(state_); }
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// Ends an invocation with `message`. A pending Python error goes to the interpreter's unraisable
// hook first, while `context` (what the error is about, or null) is still alive: the traceback
// reaches the host's console and the error state is cleared. PyErr_Print would end the host on
// SystemExit.
[[noreturn]] void fail(const char* message, PyObject* context) {
  if (PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(context);
  throw std::runtime_error(message);
}

PyObject* build(const Arg& arg) {
  switch (arg.kind) {
    case Arg::Kind::Signed:
      return PyLong_FromLong(static_cast<long>(arg.number));
    case Arg::Kind::Unsigned:
      return PyLong_FromUnsignedLong(static_cast<unsigned long>(arg.number));
    case Arg::Kind::Flag:
      return PyBool_FromLong(static_cast<long>(arg.number));
    case Arg::Kind::Text:
      return PyUnicode_FromString(arg.pointer != nullptr ? static_cast<const char*>(arg.pointer) : "");
    case Arg::Kind::Address:
      return PyLong_FromVoidPtr(const_cast<void*>(arg.pointer));
  }
  return nullptr;
}

// PyTuple_Pack takes its items as C varargs; one packer per argument count.
using Packer = PyObject* (*)(PyObject* const* items);

template <std::size_t... I>
PyObject* pack_items(PyObject* const* items, std::index_sequence<I...>) {
  return PyTuple_Pack(static_cast<Py_ssize_t>(sizeof...(I)), items[I]...);
}

template <std::size_t N>
PyObject* pack(PyObject* const* items) {
  return pack_items(items, std::make_index_sequence<N>{});
}

template <std::size_t... N>
constexpr std::array<Packer, sizeof...(N)> make_packers(std::index_sequence<N...>) {
  return {&pack<N>...};
}

constexpr std::array<Packer, kMaxArgs + 1> kPackers = make_packers(std::make_index_sequence<kMaxArgs + 1>{});

void call(const char* callable, const Arg* args, std::size_t count) {
  Ref module;
  {
    const Ref name(PyUnicode_FromString(contract::kModule));
    if (name) module.reset(PyImport_Import(name.get()));
  }
  if (!module) fail(contract::kNoModule, nullptr);

  const Ref function(PyObject_GetAttrString(module.get(), callable));
  if (!function) fail(contract::kNoFunction, module.get());

  // Without arguments the callable gets no tuple at all.
  std::array<Ref, kMaxArgs> owned;
  Ref tuple;
  if (count > 0) {
    std::array<PyObject*, kMaxArgs> items{};
    for (std::size_t k = 0; k < count; ++k) {
      owned[k].reset(build(args[k]));
      if (!owned[k]) fail(contract::kBadArguments, function.get());
      items[k] = owned[k].get();
    }
    tuple.reset(kPackers[count](items.data()));
    if (!tuple) fail(contract::kBadArguments, function.get());
  }

  const Ref result(PyObject_CallObject(function.get(), tuple.get()));
  // The result is not examined; an exception raised by the callable is the module's own
  // business and goes to the interpreter's unraisable hook, so the host's console shows it.
  if (!result && PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(function.get());
}

}  // namespace

void report_failure(const char* message) noexcept { AiMsgError(ORVEND_ERROR_FORMAT, message); }

void invoke(const char* callable, const Arg* args, std::size_t count) noexcept {
  if (count > kMaxArgs) count = kMaxArgs;
  // A renderer process without Python: no lock to take.
  if (!Py_IsInitialized()) {
    report_failure(contract::kNoInterpreter);
    return;
  }
  const InterpreterLock lock;
  try {
    call(callable, args, count);
  } catch (const std::exception& failure) {
    report_failure(failure.what());
  }
}

}  // namespace orvend::bridge
