#include "host_side/python.h"

#include <stdexcept>

namespace host_side {
namespace {

[[noreturn]] void fail_status(const char* what, const PyStatus& status) {
  throw std::runtime_error(std::string(what) + ": " +
                           (status.err_msg != nullptr ? status.err_msg : "unknown error"));
}

}  // namespace

void start_python(const PythonStart& start) {
  if (start.audit_hook != nullptr && PySys_AddAuditHook(start.audit_hook, nullptr) != 0) {
    throw std::runtime_error("could not add the audit hook");
  }
  if (start.malloc_allocator) {
    PyPreConfig preconfig;
    PyPreConfig_InitPythonConfig(&preconfig);
    preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
    const PyStatus pre = Py_PreInitialize(&preconfig);
    if (PyStatus_Exception(pre)) fail_status("could not pre-initialise Python", pre);
  }
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.parse_argv = 0;
  config.install_signal_handlers = 0;
  config.write_bytecode = start.write_bytecode ? 1 : 0;
  // The interpreter's home follows from its program name. Left unset, the name is "python3",
  // looked up on PATH, and whatever Python comes first there lends the embedded one its standard
  // library and packages. The interpreter this program was built against is named instead.
  const PyStatus named =
      PyConfig_SetBytesString(&config, &config.program_name, start.program_name.c_str());
  if (PyStatus_Exception(named)) {
    PyConfig_Clear(&config);
    fail_status("could not set Python's program name", named);
  }
  const PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) fail_status("could not start Python", status);

  PyObject* path = PySys_GetObject("path");  // borrowed
  for (auto folder = start.path_first.rbegin(); folder != start.path_first.rend(); ++folder) {
    const PyRef entry = owned(PyUnicode_DecodeFSDefault(folder->c_str()));
    if (path == nullptr || !entry || PyList_Insert(path, 0, entry.get()) != 0) {
      PyErr_Print();
      throw std::runtime_error("could not put " + *folder + " on the Python path");
    }
  }
}

void stop_python() { Py_FinalizeEx(); }

}  // namespace host_side
