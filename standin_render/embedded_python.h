// The interpreter standin-render embeds, as the host application does: initialised once on the
// main thread, the lock given up while the renderer's threads call into it, finalised at exit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host_side/python.h"

namespace standin_render {

class EmbeddedPython {
 public:
  // Initialises the interpreter (without its signal handlers, so Ctrl-C still stops the
  // process) with an audit hook that counts the errors handed to sys.unraisablehook (whatever
  // hook a module installs), and puts `module_dir` first on sys.path. Throws
  // std::runtime_error on failure.
  explicit EmbeddedPython(const std::string& module_dir);
  ~EmbeddedPython();
  EmbeddedPython(const EmbeddedPython&) = delete;
  EmbeddedPython& operator=(const EmbeddedPython&) = delete;

  // Imports `module` once up front; on failure prints the traceback to stderr and returns false.
  // The file it came from goes to `origin`.
  bool preimport(const std::string& module, std::string& origin);

  // The user values standin-render gives every driver node.
  struct UserValues {
    int alpha_mode = 1;
    float min_depth = 0.0f;
    float max_depth = 0.0f;
    float bg_color[3] = {0.0f, 0.0f, 0.0f};
  };

  // Adds the user values to each node through the set-up helper,
  // orvend_setup.declare_user_values, imported as a host imports it: from the Python path, with
  // `fallback_dir` searched last (where the kit's orvend_setup and the stand-in's arnold
  // package live) while the helper is imported and runs. On failure prints the traceback to
  // stderr and returns false. The helper's file goes to `origin`.
  bool declare_user_values(const std::vector<std::string>& node_names, const UserValues& values,
                           const std::string& fallback_dir, std::string& origin);

  // Runs the set-up helper's check_installation(), the helper and the renderer's `arnold`
  // package imported as declare_user_values imports them, with `fallback_dir` off the path
  // again while the check runs (so that it finds the callbacks module where the host would).
  // The check prints its lines to stdout; whether they all hold goes to `passed`. False, with
  // the traceback on stderr, when the helper cannot be imported or the check raises.
  bool check_installation(const std::string& fallback_dir, bool& passed);

  // Gives the interpreter lock up for the render's threads, and takes it back.
  void release_lock();
  void reacquire_lock();

  // Errors handed to sys.unraisablehook since start (by the driver, or by the interpreter for
  // an exception it cannot raise, e.g. in a finaliser).
  long unraisable_count();

 private:
  std::optional<host_side::MainThreadReleased> released_;  // while the lock is given up
};

}  // namespace standin_render
