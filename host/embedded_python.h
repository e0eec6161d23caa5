// The interpreter standin-render embeds, as the host application does: initialised once on the
// main thread, the lock given up while the renderer's threads call into it, finalised at exit.
#pragma once

#include <string>

namespace demo {

class EmbeddedPython {
 public:
  // Initialises the interpreter (without its signal handlers, so Ctrl-C still stops the
  // process), puts `module_dir` first on sys.path and wraps sys.unraisablehook so that
  // exceptions the driver hands to it are counted. Throws std::runtime_error on failure.
  explicit EmbeddedPython(const std::string& module_dir);
  ~EmbeddedPython();
  EmbeddedPython(const EmbeddedPython&) = delete;
  EmbeddedPython& operator=(const EmbeddedPython&) = delete;

  // Imports `module` once up front; on failure prints the traceback to stderr and returns false.
  // The file it came from goes to `origin`.
  bool preimport(const std::string& module, std::string& origin);

  // Gives the interpreter lock up for the render's threads, and takes it back.
  void release_lock();
  void reacquire_lock();

  // Exceptions that reached sys.unraisablehook since start.
  long unraisable_count();

 private:
  void* saved_thread_ = nullptr;  // PyThreadState* while the lock is given up
};

}  // namespace demo
