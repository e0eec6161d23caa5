/*
 * Turns requests from C++ into calls of the Python helper module and turns the results back into
 * bools, strings and lists. Arguments are built as owned Python objects and passed through call(),
 * which prints what was raised and gives null; the method then checks the result's type, so a
 * failed conversion, a failed call and an unsuitable result all end in its failure value. The
 * constructor starts the interpreter before it loads the helpers, and the destructor undoes this
 * in reverse. Whatever touches Python objects needs the interpreter lock, so such calls must not
 * fall between release_lock and reacquire_lock.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "embedded_python.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace standin_render {
namespace {

using host_side::owned;
using host_side::PyRef;

constexpr const char* kHelpersFile = "standin_host.py";
constexpr const char* kBindingsFolder = "standin_python";

// Errors handed to sys.unraisablehook, counted by an audit hook: the interpreter raises the
// audit event "sys.unraisablehook" before it calls whatever hook is installed, and an audit
// hook cannot be removed, so a module that replaces sys.unraisablehook is counted all the same.
std::atomic<long> g_unraisable{0};

// Audit hooks receive every event by name, hence the comparison; the counter is atomic because
// events can come from different threads.
int count_unraisable(const char* event, PyObject*, void*) {
  if (std::strcmp(event, "sys.unraisablehook") == 0)
    g_unraisable.fetch_add(1, std::memory_order_relaxed);
  // A nonzero return would make the audited operation fail.
  return 0;
}

// standin_host.py from beside the program, run as the module "standin_host".
PyRef load_helpers() {
  const fs::path file = fs::path(program_folder()) / kHelpersFile;
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + file.string() + " (it belongs beside the program)");
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compiling under the file's path makes tracebacks name it.
  const PyRef code = owned(Py_CompileString(source.c_str(), file.c_str(), Py_file_input));
  PyRef module =
      code ? owned(PyImport_ExecCodeModuleEx("standin_host", code.get(), file.c_str())) : nullptr;
  if (!module) {
    PyErr_Print();
    throw std::runtime_error("could not load " + file.string());
  }
  return module;
}

// Appends `folder` to sys.path.
void append_path(const std::string& folder) {
  // Not wrapped in owned(), which would drop a reference that is not ours. PyList_Append takes its
  // own reference, so `entry` can still release its one.
  PyObject* path = PySys_GetObject("path");  // borrowed
  const PyRef entry = owned(PyUnicode_DecodeFSDefault(folder.c_str()));
  if (path == nullptr || !entry || PyList_Append(path, entry.get()) != 0) {
    PyErr_Print();
    throw std::runtime_error("could not put " + folder + " on the Python path");
  }
}

PyRef fs_text(const std::string& text) { return owned(PyUnicode_DecodeFSDefault(text.c_str())); }

// A str in the file system's encoding into `text`; false (any error printed) when it is none.
bool text_of(PyObject* object, std::string& text) {
  // Null or a non-str, such as None, skips the encoding and ends as false with `text` emptied,
  // without a message of its own.
  const PyRef bytes = object != nullptr && PyUnicode_Check(object)
                          ? owned(PyUnicode_EncodeFSDefault(object))
                          : nullptr;
  const char* data = bytes ? PyBytes_AsString(bytes.get()) : nullptr;
  // Copied while `bytes` is alive, since `data` points into that object.
  text = data != nullptr ? data : "";
  if (PyErr_Occurred() != nullptr) PyErr_Print();
  return data != nullptr;
}

}  // namespace

std::string program_folder() {
  std::error_code ec;
  // The link names the running executable whatever the working directory or argv[0].
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot tell where the program is: " + ec.message());
  return self.parent_path().string();
}

EmbeddedPython::EmbeddedPython(const std::vector<std::string>& path_first) {
  host_side::PythonStart start;
  start.path_first = path_first;
  start.audit_hook = count_unraisable;
  host_side::start_python(start);
  append_path((fs::path(program_folder()) / kBindingsFolder).string());
  helpers_ = load_helpers();
}

// The lock comes first because dropping the module touches its reference count. The explicit reset
// is needed because members are destroyed after this body, when the interpreter has already
// stopped.
EmbeddedPython::~EmbeddedPython() {
  reacquire_lock();
  helpers_.reset();
  host_side::stop_python();
}

// Null `args` means the caller could not build them: nothing is called, and the pending error is
// printed here. Printing also clears it, so it does not leak into the next call.
PyRef EmbeddedPython::call(const char* function, PyObject* args) {
  const PyRef callable = owned(PyObject_GetAttrString(helpers_.get(), function));
  PyRef result =
      callable && args != nullptr ? owned(PyObject_CallObject(callable.get(), args)) : nullptr;
  if (!result && PyErr_Occurred() != nullptr) PyErr_Print();
  return result;
}

bool EmbeddedPython::preimport(const std::string& module, std::string& origin) {
  // The temporary tuple lives until the end of the full expression, so it outlasts the call that
  // borrows it.
  const PyRef result = call("preimport", owned(Py_BuildValue("(s)", module.c_str())).get());
  return text_of(result.get(), origin);
}

std::string EmbeddedPython::module_file(const std::string& module) {
  const PyRef result = call("module_file", owned(Py_BuildValue("(s)", module.c_str())).get());
  std::string file;
  text_of(result.get(), file);
  return file;
}

bool EmbeddedPython::declare_user_values(const std::vector<std::string>& node_names,
                                         const host_side::UserValues& values,
                                         const std::string& fallback_dir, std::string& origin) {
  const PyRef names = owned(PyList_New(0));
  bool ok = static_cast<bool>(names);
  // Stops at the first name that fails; `args` then stays null and call() reports the error.
  for (size_t i = 0; ok && i < node_names.size(); ++i) {
    const PyRef name = fs_text(node_names[i]);
    ok = name && PyList_Append(names.get(), name.get()) == 0;
  }
  const AtRGB& bg = values.background;
  const PyRef fallback = fs_text(fallback_dir);
  // Six arguments, the colour being a nested tuple of three. "O" adds a reference, so the local
  // owners still release theirs.
  const PyRef args = ok && fallback
                         ? owned(Py_BuildValue("(Oidd(ddd)O)", names.get(), values.alpha_mode,
                                               static_cast<double>(values.min_depth),
                                               static_cast<double>(values.max_depth),
                                               static_cast<double>(bg.r), static_cast<double>(bg.g),
                                               static_cast<double>(bg.b), fallback.get()))
                         : nullptr;
  const PyRef result = call("declare_user_values", args.get());
  return text_of(result.get(), origin);
}

bool EmbeddedPython::check_installation(const std::string& fallback_dir, bool& passed) {
  const PyRef fallback = fs_text(fallback_dir);
  const PyRef args = fallback ? owned(PyTuple_Pack(1, fallback.get())) : nullptr;
  const PyRef result = call("check_installation", args.get());
  // Separates a check that ran and found problems (returns true, `passed` false) from one that
  // raised or gave no bool (returns false).
  const bool ran = result && PyBool_Check(result.get());
  passed = ran && result.get() == Py_True;
  if (PyErr_Occurred() != nullptr) PyErr_Print();
  return ran;
}

std::optional<std::vector<std::string>> EmbeddedPython::saved_files(const std::string& module) {
  const PyRef result = call("saved_files", owned(Py_BuildValue("(s)", module.c_str())).get());
  // No list gives nullopt, while an empty list gives an empty vector, so callers can tell
  // "unknown" from "nothing saved".
  if (!result || !PyList_Check(result.get())) return std::nullopt;
  std::vector<std::string> files;
  for (Py_ssize_t i = 0; i < PyList_Size(result.get()); ++i) {
    std::string file;
    // The item is borrowed and needs no release. Entries that are not str are left out: a list of
    // three with one None gives two files.
    if (text_of(PyList_GetItem(result.get(), i), file)) files.push_back(file);
  }
  return files;
}

void EmbeddedPython::wait_for_background_saves(const std::string& module) {
  const PyRef wait = call("stage_waiter", owned(Py_BuildValue("(s)", module.c_str())).get());
  if (!wait || wait.get() == Py_None) return;
  // Called directly, not through call(), which would print the exception and clear it:
  // PyErr_WriteUnraisable raises the audit event that adds to the count.
  const PyRef result = owned(PyObject_CallObject(wait.get(), nullptr));
  if (!result && PyErr_Occurred() != nullptr) PyErr_WriteUnraisable(wait.get());
}

std::string EmbeddedPython::frame_note(const std::string& node, float frame) {
  const PyRef name = fs_text(node);
  const PyRef args =
      name ? owned(Py_BuildValue("(Od)", name.get(), static_cast<double>(frame))) : nullptr;
  std::string note;
  text_of(call("frame_note", args.get()).get(), note);
  return note;
}

bool EmbeddedPython::write_manifest(const std::string& manifest,
                                    const std::vector<std::string>& files,
                                    const std::string& output_dir) {
  const PyRef list = owned(PyList_New(0));
  bool ok = static_cast<bool>(list);
  for (size_t i = 0; ok && i < files.size(); ++i) {
    const PyRef file = fs_text(files[i]);
    ok = file && PyList_Append(list.get(), file.get()) == 0;
  }
  const PyRef path = fs_text(manifest);
  const PyRef folder = fs_text(output_dir);
  const PyRef args =
      ok && path && folder ? owned(PyTuple_Pack(3, path.get(), list.get(), folder.get())) : nullptr;
  const PyRef result = call("write_manifest", args.get());
  // Only the True object itself counts as success; None or a null result is a failure.
  return result && result.get() == Py_True;
}

void EmbeddedPython::release_lock() {
  // Without the test, a repeated release would destroy the held object and so take the lock back
  // before giving it up again.
  if (!released_) released_.emplace();
}

// Does nothing when the lock is not given up, so the destructor can call it unconditionally.
void EmbeddedPython::reacquire_lock() { released_.reset(); }

long EmbeddedPython::unraisable_count() { return g_unraisable.load(std::memory_order_relaxed); }

}  // namespace standin_render
