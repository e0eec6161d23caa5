/*
 * Runs Python snippets inside the process on behalf of a host. Each snippet is defined in
 * `__main__`, whose dictionary carries values in and results out, and catches its own exceptions,
 * so failures come back as a flag or None with the traceback printed. The constructor starts the
 * interpreter with an audit hook that feeds a process-wide counter. The methods that run Python
 * need the interpreter lock, so they must not be called between release_lock and reacquire_lock.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "embedded_python.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace demo {
namespace {

// Errors handed to sys.unraisablehook, counted by an audit hook: the interpreter raises the
// audit event "sys.unraisablehook" before it calls whatever hook is installed, and an audit
// hook cannot be removed, so a module that replaces sys.unraisablehook is counted all the same.
std::atomic<long> g_unraisable{0};

// Called for every audit event, so it only compares a name. Returning 0 lets the audited operation
// go on; any other value would abort it.
int count_unraisable(const char* event, PyObject*, void*) {
  if (std::strcmp(event, "sys.unraisablehook") == 0)
    g_unraisable.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// BaseException is caught so that a module calling sys.exit while being imported counts as a
// failed import; an uncaught SystemExit would make PyRun_SimpleString end the process.
const char* const kPreimport = R"(
import importlib, traceback
try:
    _standin_origin = getattr(importlib.import_module(_standin_module), "__file__", "") or ""
    _standin_ok = True
except BaseException:
    traceback.print_exc()
    _standin_origin = ""
    _standin_ok = False
)";

// The kit's folder goes last on the path only while the helper is imported and runs: the
// helper imports the renderer's `arnold` package, which stays imported, but a callbacks module
// missing from the module folder must not be found there.
const char* const kDeclareUserValues = R"(
def _standin_declare_user_values(nodes, alpha_mode, min_depth, max_depth, bg_color, fallback):
    import sys, traceback
    added = fallback not in sys.path
    if added:
        sys.path.append(fallback)
    try:
        import orvend_setup
        for node in nodes:
            orvend_setup.declare_user_values(node, alpha_mode=alpha_mode, min_depth=min_depth,
                                             max_depth=max_depth, bg_color=bg_color)
        return getattr(orvend_setup, "__file__", "") or ""
    except BaseException:
        traceback.print_exc()
        return None
    finally:
        if added and fallback in sys.path:
            sys.path.remove(fallback)
)";

// Here the fallback folder leaves the path before the check runs, so the check sees the same
// sys.path as a render would. `arnold` is imported while the folder is still reachable and then
// stays in sys.modules. The result is True or False when the check ran, None when it could not.
const char* const kCheckInstallation = R"(
def _standin_check_installation(fallback):
    import sys, traceback
    added = fallback not in sys.path
    if added:
        sys.path.append(fallback)
    try:
        import orvend_setup
        try:
            import arnold
        except Exception:
            pass  # the check reports it
    except BaseException:
        traceback.print_exc()
        return None
    finally:
        if added and fallback in sys.path:
            sys.path.remove(fallback)
    try:
        passed = bool(orvend_setup.check_installation())
    except BaseException:
        traceback.print_exc()
        return None
    sys.stdout.flush()
    return passed
)";

// A borrowed dictionary, kept alive by the interpreter's module table; callers must not release
// it.
PyObject* main_dict() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

}  // namespace

EmbeddedPython::EmbeddedPython(const std::string& module_dir) {
  orvend_support::PythonStart start;
  start.path_first = {module_dir};
  start.audit_hook = count_unraisable;
  orvend_support::start_python(start);
}

// Finalising needs the interpreter lock, so it is taken back first in case the caller still has it
// given up.
EmbeddedPython::~EmbeddedPython() {
  reacquire_lock();
  orvend_support::stop_python();
}

bool EmbeddedPython::preimport(const std::string& module, std::string& origin) {
  PyObject* dict = main_dict();
  PyObject* name = PyUnicode_FromString(module.c_str());
  // The module name travels as a dictionary value and is not pasted into the source, so quotes or
  // backslashes in it cannot break the snippet.
  if (name == nullptr || PyDict_SetItemString(dict, "_standin_module", name) != 0) {
    Py_XDECREF(name);
    PyErr_Print();
    return false;
  }
  Py_DECREF(name);
  if (PyRun_SimpleString(kPreimport) != 0) return false;
  PyObject* ok = PyDict_GetItemString(dict, "_standin_ok");  // borrowed
  PyObject* file = PyDict_GetItemString(dict, "_standin_origin");
  const char* text = file != nullptr ? PyUnicode_AsUTF8(file) : nullptr;
  origin = text != nullptr ? text : "";
  // A path that cannot be encoded as UTF-8 leaves an error set; it costs only the origin, not the
  // result of the import.
  PyErr_Clear();
  return ok != nullptr && PyObject_IsTrue(ok) == 1;
}

bool EmbeddedPython::declare_user_values(const std::vector<std::string>& node_names,
                                         const UserValues& values, const std::string& fallback_dir,
                                         std::string& origin) {
  PyObject* dict = main_dict();
  // The function is defined on the first call and found in `__main__` on later ones.
  if (PyDict_GetItemString(dict, "_standin_declare_user_values") == nullptr &&
      PyRun_SimpleString(kDeclareUserValues) != 0) {
    return false;
  }
  PyObject* function = PyDict_GetItemString(dict, "_standin_declare_user_values");  // borrowed
  PyObject* names = PyList_New(0);
  bool ok = function != nullptr && names != nullptr;
  for (size_t i = 0; ok && i < node_names.size(); ++i) {
    PyObject* name = PyUnicode_DecodeFSDefault(node_names[i].c_str());
    ok = name != nullptr && PyList_Append(names, name) == 0;
    // The list holds its own reference, so this one is dropped whether or not the append worked.
    Py_XDECREF(name);
  }
  PyObject* bg = Py_BuildValue("(ddd)", static_cast<double>(values.bg_color[0]),
                               static_cast<double>(values.bg_color[1]),
                               static_cast<double>(values.bg_color[2]));
  PyObject* fallback = PyUnicode_DecodeFSDefault(fallback_dir.c_str());
  PyObject* result = nullptr;
  if (ok && bg != nullptr && fallback != nullptr) {
    // The format follows the Python parameters in order: list, int, two doubles, colour tuple,
    // fallback folder.
    result = PyObject_CallFunction(function, "OiddOO", names, values.alpha_mode,
                                   static_cast<double>(values.min_depth),
                                   static_cast<double>(values.max_depth), bg, fallback);
  }
  Py_XDECREF(bg);
  Py_XDECREF(fallback);
  Py_XDECREF(names);
  const char* text =
      result != nullptr && PyUnicode_Check(result) ? PyUnicode_AsUTF8(result) : nullptr;
  // Copied before `result` is released, because `text` points into that string. None gives a null
  // `text` and so false, while a helper without a `__file__` gives "" and still counts as success.
  origin = text != nullptr ? text : "";
  ok = text != nullptr;
  Py_XDECREF(result);
  if (PyErr_Occurred() != nullptr) PyErr_Print();
  return ok;
}

bool EmbeddedPython::check_installation(const std::string& fallback_dir, bool& passed) {
  PyObject* dict = main_dict();
  if (PyDict_GetItemString(dict, "_standin_check_installation") == nullptr &&
      PyRun_SimpleString(kCheckInstallation) != 0) {
    return false;
  }
  PyObject* function = PyDict_GetItemString(dict, "_standin_check_installation");  // borrowed
  PyObject* fallback = PyUnicode_DecodeFSDefault(fallback_dir.c_str());
  PyObject* result = function != nullptr && fallback != nullptr
                         ? PyObject_CallFunctionObjArgs(function, fallback, nullptr)
                         : nullptr;
  Py_XDECREF(fallback);
  // Separates "ran" from "passed": a check that returns False gives true here with `passed` false,
  // and None gives false for both.
  const bool ran = result != nullptr && PyBool_Check(result);
  passed = ran && result == Py_True;
  Py_XDECREF(result);
  if (PyErr_Occurred() != nullptr) PyErr_Print();
  return ran;
}

void EmbeddedPython::release_lock() {
  // A second call while the lock is already given up does nothing.
  if (!released_) released_.emplace();
}

// Does nothing when the lock was not given up, which lets the destructor call it unconditionally.
void EmbeddedPython::reacquire_lock() { released_.reset(); }

long EmbeddedPython::unraisable_count() { return g_unraisable.load(std::memory_order_relaxed); }

}  // namespace demo
