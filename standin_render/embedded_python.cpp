#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "embedded_python.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace standin_render {
namespace {

using host_side::owned;
using host_side::PyRef;

// Errors handed to sys.unraisablehook, counted by an audit hook: the interpreter raises the
// audit event "sys.unraisablehook" before it calls whatever hook is installed, and an audit
// hook cannot be removed, so a module that replaces sys.unraisablehook is counted all the same.
std::atomic<long> g_unraisable{0};

int count_unraisable(const char* event, PyObject*, void*) {
  if (std::strcmp(event, "sys.unraisablehook") == 0)
    g_unraisable.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// The helpers this program runs in the interpreter's __main__, defined on first use.
//
// The kit's folder goes last on the path only while the set-up helper is imported and runs: the
// helper imports the renderer's `arnold` package, which stays imported, but a callbacks module
// missing from the module folder must not be found there.
const char* const kHelpers = R"(
import importlib, sys, traceback

class _StandinFallbackLast:
    def __init__(self, folder):
        self.folder = folder
        self.added = False
    def __enter__(self):
        self.added = self.folder not in sys.path
        if self.added:
            sys.path.append(self.folder)
    def __exit__(self, *exc):
        if self.added and self.folder in sys.path:
            sys.path.remove(self.folder)

def _standin_preimport(module):
    try:
        return getattr(importlib.import_module(module), "__file__", "") or ""
    except BaseException:
        traceback.print_exc()
        return None

def _standin_declare_user_values(nodes, alpha_mode, min_depth, max_depth, bg_color, fallback):
    try:
        with _StandinFallbackLast(fallback):
            import orvend_setup
            for node in nodes:
                orvend_setup.declare_user_values(node, alpha_mode=alpha_mode, min_depth=min_depth,
                                                 max_depth=max_depth, bg_color=bg_color)
            return getattr(orvend_setup, "__file__", "") or ""
    except BaseException:
        traceback.print_exc()
        return None

def _standin_check_installation(fallback):
    try:
        with _StandinFallbackLast(fallback):
            import orvend_setup
            try:
                import arnold
            except Exception:
                pass  # the check reports it
    except BaseException:
        traceback.print_exc()
        return None
    try:
        passed = bool(orvend_setup.check_installation())
    except BaseException:
        traceback.print_exc()
        return None
    sys.stdout.flush()
    return passed
)";

// A helper of kHelpers (borrowed from __main__), or null when they cannot be defined.
PyObject* helper(const char* name) {
  PyObject* dict = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyObject* function = PyDict_GetItemString(dict, name);
  if (function == nullptr && PyRun_SimpleString(kHelpers) == 0) {
    function = PyDict_GetItemString(dict, name);
  }
  return function;
}

PyRef fs_text(const std::string& text) { return owned(PyUnicode_DecodeFSDefault(text.c_str())); }

// A helper's str result (a file name) in the file system's encoding into `text`, with any error
// printed; false when the helper gave none.
bool result_text(const PyRef& result, std::string& text) {
  const PyRef bytes = result && PyUnicode_Check(result.get())
                          ? owned(PyUnicode_EncodeFSDefault(result.get()))
                          : nullptr;
  const char* data = bytes ? PyBytes_AsString(bytes.get()) : nullptr;
  text = data != nullptr ? data : "";
  if (PyErr_Occurred() != nullptr) PyErr_Print();
  return data != nullptr;
}

}  // namespace

EmbeddedPython::EmbeddedPython(const std::string& module_dir) {
  host_side::PythonStart start;
  start.path_first = {module_dir};
  start.audit_hook = count_unraisable;
  host_side::start_python(start);
}

EmbeddedPython::~EmbeddedPython() {
  reacquire_lock();
  host_side::stop_python();
}

bool EmbeddedPython::preimport(const std::string& module, std::string& origin) {
  PyObject* function = helper("_standin_preimport");
  const PyRef name = owned(PyUnicode_FromString(module.c_str()));
  PyRef result;
  if (function != nullptr && name) {
    result = owned(PyObject_CallFunctionObjArgs(function, name.get(), nullptr));
  }
  return result_text(result, origin);
}

bool EmbeddedPython::declare_user_values(const std::vector<std::string>& node_names,
                                         const UserValues& values, const std::string& fallback_dir,
                                         std::string& origin) {
  PyObject* function = helper("_standin_declare_user_values");
  const PyRef names = owned(PyList_New(0));
  bool ok = function != nullptr && names;
  for (size_t i = 0; ok && i < node_names.size(); ++i) {
    const PyRef name = fs_text(node_names[i]);
    ok = name && PyList_Append(names.get(), name.get()) == 0;
  }
  const PyRef bg = owned(Py_BuildValue("(ddd)", static_cast<double>(values.bg_color[0]),
                                       static_cast<double>(values.bg_color[1]),
                                       static_cast<double>(values.bg_color[2])));
  const PyRef fallback = fs_text(fallback_dir);
  PyRef result;
  if (ok && bg && fallback) {
    result = owned(PyObject_CallFunction(
        function, "OiddOO", names.get(), values.alpha_mode, static_cast<double>(values.min_depth),
        static_cast<double>(values.max_depth), bg.get(), fallback.get()));
  }
  return result_text(result, origin);
}

bool EmbeddedPython::check_installation(const std::string& fallback_dir, bool& passed) {
  PyObject* function = helper("_standin_check_installation");
  const PyRef fallback = fs_text(fallback_dir);
  PyRef result;
  if (function != nullptr && fallback) {
    result = owned(PyObject_CallFunctionObjArgs(function, fallback.get(), nullptr));
  }
  const bool ran = result && PyBool_Check(result.get());
  passed = ran && result.get() == Py_True;
  if (PyErr_Occurred() != nullptr) PyErr_Print();
  return ran;
}

void EmbeddedPython::release_lock() {
  if (!released_) released_.emplace();
}

void EmbeddedPython::reacquire_lock() { released_.reset(); }

long EmbeddedPython::unraisable_count() { return g_unraisable.load(std::memory_order_relaxed); }

}  // namespace standin_render
