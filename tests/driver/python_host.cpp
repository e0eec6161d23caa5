/*
 * Runs the interpreter shared by the driver tests and turns what the Python fixtures recorded into
 * plain C++ values. start_python must come first: it fills the globals below, which the other
 * functions read, and stop_python releases the Python ones at the end. In between, a test picks a
 * variant with use_callbacks, renders, then reads the calls back. Each reader takes the
 * interpreter lock and copies what it needs, so its results hold no Python references and outlive
 * the lock. The macro must precede Python.h to take effect.
 */
#define PY_SSIZE_T_CLEAN
#include "python_host.h"

#include <Python.h>
#include <gtest/gtest.h>
#include <standin/host.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace orvend_test {
namespace {

namespace fs = std::filesystem;

fs::path g_temp_dir;            // on sys.path: the host's own module folder
PyObject* g_scratch = nullptr;  // globals of py_exec / py_int
// Written once by start_python, so reading it needs no interpreter lock.
unsigned long long g_test_thread = 0;

using host_side::owned;
using Owned = host_side::PyRef;

// The explicit size keeps text with embedded NULs whole. A str with lone surrogates has no UTF-8
// form: the error is cleared, so that a later fail_on_python_error does not report it, and a
// placeholder is returned.
std::string utf8(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "<not utf-8>";
  }
  return std::string(data, static_cast<size_t>(size));
}

// An absent key and a value that is not a str both give an empty string, which a caller cannot
// tell from an empty str.
std::string str_item(PyObject* dict, const char* key) {
  PyObject* value = PyDict_GetItemString(dict, key);  // borrowed
  return value != nullptr && PyUnicode_Check(value) ? utf8(value) : std::string();
}

// The recorder module; borrowed from sys.modules.
PyObject* recorder() {
  PyObject* module = PyImport_AddModule("orvend_fixture_recorder");
  if (module == nullptr) throw std::runtime_error("the fixture recorder is not loaded");
  return module;
}

// PyErr_Print also clears the error, so the next Python call starts without one.
void fail_on_python_error(const std::string& what) {
  if (!PyErr_Occurred()) return;
  PyErr_Print();
  ADD_FAILURE() << "Python error in: " << what;
}

// Returns a new reference, or null once the error has been reported. The same dict serves as
// globals and locals, so names that one py_exec defines are there for the next.
PyObject* run(const std::string& code, int start) {
  PyObject* result = PyRun_String(code.c_str(), start, g_scratch, g_scratch);
  if (result == nullptr) fail_on_python_error(code);
  return result;
}

// The renderer's log as the fixtures see it: the module orvend_test_log, built into the
// interpreter, whose info_lines() gives the driver's info lines captured since the last clear.
standin::LogCapture* g_log = nullptr;

PyObject* log_info_lines(PyObject*, PyObject*) {
  const std::vector<std::string> lines = g_log->lines(standin::LogLevel::Info, "[orvend_disp]");
  PyObject* list = PyList_New(0);
  for (const std::string& line : lines) {
    const Owned text =
        owned(PyUnicode_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size())));
    // The failing call has already set the Python error, so returning null raises it in the
    // caller. PyList_New is checked here too: with no lines to add, its null goes straight to the
    // return below.
    if (list == nullptr || !text || PyList_Append(list, text.get()) != 0) {
      Py_XDECREF(list);
      return nullptr;
    }
  }
  return list;
}

PyMethodDef g_log_methods[] = {
    {"info_lines", log_info_lines, METH_NOARGS, "The driver's info lines since the last clear."},
    {nullptr, nullptr, 0, nullptr}};
// The -1 says that the module keeps its state in C++ globals, so it does not support
// sub-interpreters.
PyModuleDef g_log_module = {PyModuleDef_HEAD_INIT,
                            "orvend_test_log",
                            nullptr,
                            -1,
                            g_log_methods,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr};
PyObject* init_log_module() { return PyModule_Create(&g_log_module); }

// FailingAllocations: the interpreter's object allocator, wrapped.
PyMemAllocatorEx g_object_allocator{};
std::atomic<size_t> g_fail_min{0}, g_fail_max{0};
std::atomic<int> g_failed{0};

// Both bounds are inclusive: with 100 to 200, requests of 100 and 200 bytes fail and are counted,
// while 99 and 201 pass. The values are atomic because threads other than the test's may allocate.
bool fails(size_t size) {
  if (size < g_fail_min.load() || size > g_fail_max.load()) return false;
  g_failed.fetch_add(1);
  return true;
}
void* failing_malloc(void*, size_t size) {
  return fails(size) ? nullptr : g_object_allocator.malloc(g_object_allocator.ctx, size);
}
// The product is what is compared: 4 items of 32 bytes count as 128.
void* failing_calloc(void*, size_t count, size_t size) {
  return fails(count * size) ? nullptr
                             : g_object_allocator.calloc(g_object_allocator.ctx, count, size);
}
// On a refusal the old block is left untouched and still belongs to the caller, as realloc
// promises.
void* failing_realloc(void*, void* block, size_t size) {
  return fails(size) ? nullptr : g_object_allocator.realloc(g_object_allocator.ctx, block, size);
}
void passing_free(void*, void* block) { g_object_allocator.free(g_object_allocator.ctx, block); }

// The other variants are folders of the fixture directory named exactly as to_string spells them,
// so a name and its folder must change together.
fs::path variant_folder(Callbacks variant) {
  if (variant == Callbacks::Missing) return g_temp_dir / "empty";
  return fs::path(ORVEND_FIXTURE_DIR) / to_string(variant);
}

}  // namespace

const char* to_string(Callbacks variant) {
  switch (variant) {
    case Callbacks::Recording:
      return "recording";
    case Callbacks::Missing:
      return "missing";
    case Callbacks::NoReceiveBucket:
      return "no_receive_bucket";
    case Callbacks::Raising:
      return "raising";
    case Callbacks::Exiting:
      return "exiting";
    case Callbacks::ImportRaises:
      return "import_raises";
    case Callbacks::LazyCallables:
      return "lazy_callables";
    case Callbacks::DoNothing:
      return "do_nothing";
  }
  return "?";
}

void PrintTo(Callbacks variant, std::ostream* out) { *out << to_string(variant); }

bool PythonLock::error_pending() const { return PyErr_Occurred() != nullptr; }

// The range is global, not per object, so only one of these may live at a time. The minimum is
// stored first: going from 0..0 to 100..200 passes through 100..0, which matches no size.
FailingAllocations::FailingAllocations(size_t min_size, size_t max_size) {
  g_failed = 0;
  g_fail_min = min_size;
  g_fail_max = max_size;
}

FailingAllocations::~FailingAllocations() {
  g_fail_min = 0;
  g_fail_max = 0;
}

int FailingAllocations::failed() const { return g_failed.load(); }

void use_callbacks(Callbacks variant) {
  g_log->clear();
  const PythonLock lock;
  // The path returned by variant_folder is a temporary that lives to the end of this full
  // expression, so its characters stay valid during the call.
  const Owned done =
      owned(PyObject_CallMethod(recorder(), "use_variant", "s", variant_folder(variant).c_str()));
  fail_on_python_error("use_variant");
}

std::vector<PyCall> recorded_calls() {
  const PythonLock lock;
  std::vector<PyCall> out;
  PyObject* calls = PyObject_GetAttrString(recorder(), "calls");
  const Owned calls_ref = owned(calls);
  // Copied first: render threads may append while we read.
  const Owned snapshot = owned(PySequence_List(calls));
  for (Py_ssize_t k = 0; k < PyList_Size(snapshot.get()); ++k) {
    PyObject* entry = PyList_GetItem(snapshot.get(), k);  // borrowed
    PyCall call;
    call.name = str_item(entry, "name");
    PyObject* args = PyDict_GetItemString(entry, "args");
    PyObject* types = PyDict_GetItemString(entry, "types");
    for (Py_ssize_t a = 0; a < PyTuple_Size(args); ++a) {
      PyObject* value = PyTuple_GetItem(args, a);
      PyArg arg;
      arg.type = utf8(PyTuple_GetItem(types, a));
      // A bool is an int to Python, so True comes this way too, with number 1 and text "True";
      // only the type tells them apart.
      if (PyLong_Check(value)) {
        arg.number = PyLong_AsLongLong(value);
        if (PyErr_Occurred()) {  // past 64 bits: only the decimal text holds it
          PyErr_Clear();
          // A real -1 gives the same number: 2**63 reads as -1 with the text
          // "9223372036854775808", so large values must be compared by text.
          arg.number = -1;
        }
        const Owned decimal = owned(PyObject_Str(value));
        arg.text = utf8(decimal.get());
      } else if (PyUnicode_Check(value)) {
        arg.text = utf8(value);
        // The "bytes" tuple runs parallel to "args", so the same index applies.
        PyObject* bytes = PyTuple_GetItem(PyDict_GetItemString(entry, "bytes"), a);
        if (bytes != nullptr && PyBytes_Check(bytes)) {
          arg.bytes.assign(PyBytes_AsString(bytes), static_cast<size_t>(PyBytes_Size(bytes)));
        }
      }
      call.args.push_back(arg);
    }
    PyObject* thread = PyDict_GetItemString(entry, "thread");
    call.thread = PyLong_AsUnsignedLongLong(thread);
    PyObject* log = PyDict_GetItemString(entry, "log");
    if (log != nullptr && PyList_Check(log)) {
      for (Py_ssize_t k = 0; k < PyList_Size(log); ++k) {
        call.log.push_back(utf8(PyList_GetItem(log, k)));
      }
    }
    PyObject* buffer = PyDict_GetItemString(entry, "buffer");
    if (buffer != nullptr && PyBytes_Check(buffer)) {
      call.buffer.assign(PyBytes_AsString(buffer), static_cast<size_t>(PyBytes_Size(buffer)));
    }
    out.push_back(std::move(call));
  }
  // Conversions in the loop are not checked one by one; an error still pending from them fails the
  // test here.
  fail_on_python_error("recorded_calls");
  return out;
}

std::vector<PyCall> recorded_calls(const std::string& name) {
  std::vector<PyCall> out;
  // The loop keeps the returned vector alive, so its elements can be moved out; recording order is
  // kept.
  for (PyCall& call : recorded_calls()) {
    if (call.name == name) out.push_back(std::move(call));
  }
  return out;
}

std::vector<Unraisable> unraisable_errors() {
  const PythonLock lock;
  std::vector<Unraisable> out;
  const Owned list = owned(PyObject_GetAttrString(recorder(), "unraisable"));
  const Owned snapshot = owned(PySequence_List(list.get()));
  for (Py_ssize_t k = 0; k < PyList_Size(snapshot.get()); ++k) {
    PyObject* entry = PyList_GetItem(snapshot.get(), k);
    PyObject* finalized = PyDict_GetItemString(entry, "finalized");
    // PyObject_IsTrue gives -1 on error, hence the comparison with 1.
    out.push_back({str_item(entry, "type"), str_item(entry, "message"), str_item(entry, "object"),
                   finalized != nullptr && PyObject_IsTrue(finalized) == 1});
  }
  fail_on_python_error("unraisable_errors");
  return out;
}

int fixture_imports() {
  const PythonLock lock;
  const Owned count = owned(PyObject_GetAttrString(recorder(), "imports"));
  return static_cast<int>(PyLong_AsLong(count.get()));
}

void reset_recorder() {
  g_log->clear();
  const PythonLock lock;
  const Owned done = owned(PyObject_CallMethod(recorder(), "reset", nullptr));
  fail_on_python_error("reset");
}

unsigned long long test_thread_ident() { return g_test_thread; }

void py_exec(const std::string& code) {
  const PythonLock lock;
  // Declared after the lock, so it is destroyed first and its reference is dropped while the lock
  // is still held. The other functions rely on the same order.
  const Owned result = owned(run(code, Py_file_input));
}

long long py_int(const std::string& expression) {
  const PythonLock lock;
  const Owned result = owned(run(expression, Py_eval_input));
  // run has already failed the test, so this -1 is only a filler.
  if (result.get() == nullptr) return -1;
  const long long value = PyLong_AsLongLong(result.get());
  fail_on_python_error(expression);
  return value;
}

std::map<std::string, long long> py_int_dict(const std::string& expression) {
  const PythonLock lock;
  std::map<std::string, long long> out;
  const Owned result = owned(run(expression, Py_eval_input));
  if (result.get() == nullptr || !PyDict_Check(result.get())) {
    ADD_FAILURE() << expression << " gave no dict";
    return out;
  }
  // PyDict_Next lends the key and value without a new reference, and needs the position to start
  // at 0.
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(result.get(), &pos, &key, &value)) out[utf8(key)] = PyLong_AsLongLong(value);
  fail_on_python_error(expression);
  return out;
}

void start_python() {
  host_side::PythonStart start;
#if defined(ORVEND_SANITIZED)
  start.malloc_allocator = true;
#endif
  start.write_bytecode = false;       // keep the fixture folders in the source tree clean
  g_log = new standin::LogCapture();  // for the life of the process
  // The table of built-in modules can be extended only before the interpreter starts.
  if (PyImport_AppendInittab("orvend_test_log", init_log_module) != 0) {
    std::fprintf(stderr, "could not add the module orvend_test_log\n");
    std::exit(2);
  }
  try {
    host_side::start_python(start);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    std::exit(2);
  }

  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, which
  // afterwards holds the real folder name.
  std::string pattern = (fs::temp_directory_path() / "orvend_driver_tests_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  g_temp_dir = pattern;
  fs::create_directory(g_temp_dir / "empty");
  fs::copy_file(fs::path(ORVEND_FIXTURE_DIR) / "support" / "orvend_fixture_recorder.py",
                g_temp_dir / "orvend_fixture_recorder.py");

  // PyEval_GetBuiltins returns a borrowed reference and the dict takes its own.
  g_scratch = PyDict_New();
  PyDict_SetItemString(g_scratch, "__builtins__", PyEval_GetBuiltins());
  const std::string setup =
      "import sys, gc, importlib, tracemalloc, threading\n"
      "sys.path.insert(0, " +
      std::string("'") + g_temp_dir.string() +
      "')\n"
      "import orvend_fixture_recorder, orvend_test_log\n"
      "orvend_fixture_recorder.log_probe = orvend_test_log.info_lines\n"
      "sys.unraisablehook = orvend_fixture_recorder.unraisable_hook\n"
      "test_thread = threading.get_ident()\n";
  PyObject* done = PyRun_String(setup.c_str(), Py_file_input, g_scratch, g_scratch);
  // No test is running yet that could be failed, so an error here ends the program.
  if (done == nullptr) {
    PyErr_Print();
    std::exit(2);
  }
  Py_DECREF(done);
  PyObject* ident = PyDict_GetItemString(g_scratch, "test_thread");
  g_test_thread = PyLong_AsUnsignedLongLong(ident);

  // The object allocator, wrapped for FailingAllocations (which fails nothing until asked).
  PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &g_object_allocator);
  // The hooks call through g_object_allocator, so it must be filled before they are installed.
  // PyMem_SetAllocator copies this struct, so a local is enough.
  PyMemAllocatorEx failing = {nullptr, failing_malloc, failing_calloc, failing_realloc,
                              passing_free};
  PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &failing);
}

// Needs the interpreter lock, which main has back by then. The original allocator returns first,
// and the scratch dict must go while the interpreter still runs. A temporary folder that cannot be
// removed does not change the test result.
void stop_python() {
  PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &g_object_allocator);
  Py_CLEAR(g_scratch);
  host_side::stop_python();
  std::error_code ignored;
  fs::remove_all(g_temp_dir, ignored);
}

}  // namespace orvend_test
