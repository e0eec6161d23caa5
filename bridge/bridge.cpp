#include "bridge/bridge.h"

#include <ai.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "bridge/contract.h"
#include "bridge/python_api.h"
#include "bridge/python_scope.h"

namespace orvend::bridge {
namespace {

// Ends an invocation with `message`. A pending Python error goes to the interpreter's unraisable
// hook first, while `context` (what the error is about, or null) is still alive: the traceback
// reaches the host's console and the error state is cleared. PyErr_Print would end the host on
// SystemExit.
[[noreturn]] void fail(const PythonApi& py, const char* message, PyObject* context) {
  if (py.PyErr_Occurred() != nullptr) py.PyErr_WriteUnraisable(context);
  throw std::runtime_error(message);
}

// a × b for counts of 0 .. 2^32: a long when the product fits one (as every real window's bucket
// count does), else the product of the two factors as Python ints.
PyObject* build_product(const PythonApi& py, long long a, long long b) {
  constexpr unsigned long long kLongMax = static_cast<unsigned long long>(LONG_MAX);
  const unsigned long long ua = static_cast<unsigned long long>(a);
  const unsigned long long ub = static_cast<unsigned long long>(b);
  if (ua == 0 || ub <= kLongMax / ua) return py.PyLong_FromLong(static_cast<long>(ua * ub));
  const Ref left = steal(py, py.PyLong_FromLongLong(a));
  const Ref right = steal(py, py.PyLong_FromLongLong(b));
  if (!left || !right) return nullptr;
  return py.PyNumber_Multiply(left.get(), right.get());
}

PyObject* build(const PythonApi& py, const Arg& arg) {
  switch (arg.kind) {
    case Arg::Kind::Signed:
      return py.PyLong_FromLong(static_cast<long>(arg.number));
    case Arg::Kind::Unsigned:
      return py.PyLong_FromUnsignedLong(static_cast<unsigned long>(arg.number));
    case Arg::Kind::Flag:
      return py.PyBool_FromLong(static_cast<long>(arg.number));
    case Arg::Kind::Text: {
      // Bytes that are not UTF-8 become surrogate escapes, as in Python's own file-system
      // names: a bad name still arrives, and name.encode("utf-8", "surrogateescape") gives its
      // bytes back. Valid UTF-8 decodes as it always would.
      const char* text = arg.pointer != nullptr ? static_cast<const char*>(arg.pointer) : "";
      return py.PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)),
                                     "surrogateescape");
    }
    case Arg::Kind::Address:
      return py.PyLong_FromVoidPtr(const_cast<void*>(arg.pointer));
    case Arg::Kind::Product:
      return build_product(py, arg.number, arg.factor);
  }
  return nullptr;
}

// PyTuple_Pack takes its items as C varargs; one packer per argument count.
using Packer = PyObject* (*)(const PythonApi& py, PyObject* const* items);

template <std::size_t... I>
PyObject* pack_items(const PythonApi& py, PyObject* const* items, std::index_sequence<I...>) {
  return py.PyTuple_Pack(static_cast<Py_ssize_t>(sizeof...(I)), items[I]...);
}

template <std::size_t N>
PyObject* pack(const PythonApi& py, PyObject* const* items) {
  return pack_items(py, items, std::make_index_sequence<N>{});
}

template <std::size_t... N>
constexpr std::array<Packer, sizeof...(N)> make_packers(std::index_sequence<N...>) {
  return {&pack<N>...};
}

constexpr std::array<Packer, kMaxArgs + 1> kPackers =
    make_packers(std::make_index_sequence<kMaxArgs + 1>{});

void call(const PythonApi& py, const char* callable, const Arg* args, std::size_t count) {
  Ref module = steal(py, nullptr);
  {
    const Ref name = steal(py, py.PyUnicode_FromString(contract::kModule));
    if (name) module = steal(py, py.PyImport_Import(name.get()));
  }
  if (!module) fail(py, contract::kNoModule, nullptr);

  const Ref function = steal(py, py.PyObject_GetAttrString(module.get(), callable));
  if (!function) fail(py, contract::kNoFunction, module.get());

  // Without arguments the callable gets no tuple at all.
  std::array<Ref, kMaxArgs> owned;
  Ref tuple = steal(py, nullptr);
  if (count > 0) {
    std::array<PyObject*, kMaxArgs> items{};
    for (std::size_t k = 0; k < count; ++k) {
      owned[k] = steal(py, build(py, args[k]));
      if (!owned[k]) fail(py, contract::kBadArguments, function.get());
      items[k] = owned[k].get();
    }
    tuple = steal(py, kPackers[count](py, items.data()));
    if (!tuple) fail(py, contract::kBadArguments, function.get());
  }

  const Ref result = steal(py, py.PyObject_CallObject(function.get(), tuple.get()));
  // The result is not examined; an exception raised by the callable is the module's own
  // business and goes to the interpreter's unraisable hook, so the host's console shows it.
  if (!result && py.PyErr_Occurred() != nullptr) py.PyErr_WriteUnraisable(function.get());
}

// Whether this render has logged "not running" yet: a renderer without Python would otherwise
// log it at every recognised output of every bucket. Cleared when a driver opens.
std::atomic<bool> g_no_interpreter_logged{false};

}  // namespace

void begin_render() noexcept {
  g_no_interpreter_logged.store(false, std::memory_order_relaxed);
  look_up_python_again();
}

void report_failure(const char* message) noexcept { AiMsgError(ORVEND_ERROR_FORMAT, message); }

void invoke(const char* callable, const Arg* args, std::size_t count) noexcept {
  if (count > kMaxArgs) count = kMaxArgs;
  // A renderer process without Python, or with an interpreter not yet started: no lock to take.
  // The interpreter's libraries stay loaded until the use ends, after the lock is given back.
  const PythonUse use;
  const PythonApi* py = use.api();
  if (py == nullptr || !py->Py_IsInitialized()) {
    if (!g_no_interpreter_logged.load(std::memory_order_relaxed) &&
        !g_no_interpreter_logged.exchange(true, std::memory_order_relaxed)) {
      report_failure(contract::kNoInterpreter);
    }
    return;
  }
  const InterpreterLock lock(*py);
  try {
    call(*py, callable, args, count);
  } catch (const std::exception& failure) {
    report_failure(failure.what());
  }
}

}  // namespace orvend::bridge
