// The interpreter standin-render embeds, as the host application does: initialised once on the
// main thread, the lock given up while the renderer's threads call into it, finalised at exit.
// What the program itself runs in it is in standin_host.py, beside the program.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host_side/driver_node.h"
#include "host_side/python.h"

namespace standin_render {

class EmbeddedPython {
 public:
  // Initialises the interpreter (without its signal handlers, so Ctrl-C still stops the
  // process) with an audit hook that counts the errors handed to sys.unraisablehook (whatever
  // hook a module installs); puts `path_first` first on sys.path and the stand-in's own `arnold`
  // bindings (standin_python/ beside the program) last; loads standin_host.py from beside the
  // program. Throws std::runtime_error on failure.
  explicit EmbeddedPython(const std::vector<std::string>& path_first);
  ~EmbeddedPython();
  EmbeddedPython(const EmbeddedPython&) = delete;
  EmbeddedPython& operator=(const EmbeddedPython&) = delete;

  // Imports `module` once up front; on failure prints the traceback to stderr and returns false.
  // The file it came from goes to `origin`.
  bool preimport(const std::string& module, std::string& origin);

  // The file that importing `module` would load (nothing is run); empty when none would.
  std::string module_file(const std::string& module);

  // Adds the user values to each node through the set-up helper,
  // orvend_setup.declare_user_values, imported as a host imports it: from the Python path, with
  // `fallback_dir` searched last (where the kit's orvend_setup lives) while the helper is
  // imported and runs. On failure prints the traceback to stderr and returns false. The
  // helper's file goes to `origin`.
  bool declare_user_values(const std::vector<std::string>& node_names,
                           const host_side::UserValues& values, const std::string& fallback_dir,
                           std::string& origin);

  // Runs the set-up helper's check_installation(), the helper and the renderer's `arnold`
  // package imported as declare_user_values imports them, with `fallback_dir` off the path
  // again while the check runs (so that it finds the callbacks module where the host would).
  // The check prints its lines to stdout; whether they all hold goes to `passed`. False, with
  // the traceback on stderr, when the helper cannot be imported or the check raises.
  bool check_installation(const std::string& fallback_dir, bool& passed);

  // The paths in the imported `module`'s `last_saved` list (the files its last save wrote);
  // nothing when it is not imported or has no such list.
  std::optional<std::vector<std::string>> saved_files(const std::string& module);

  // Waits for the saves the imported `module` runs in the background, through its
  // `wait_for_stages` when it has a callable one (a module of a studio's own may have none:
  // then nothing is done). What it raises goes to sys.unraisablehook, as the driver hands on
  // what render_finished raises, so it is counted by unraisable_count().
  void wait_for_background_saves(const std::string& module);

  // The note a negative frame needs when the output pattern (ORVEND_OUTPUT_PATTERN) holds
  // {frame}, naming the beauty's file; empty when none is needed.
  std::string frame_note(const std::string& node, float frame);

  // Writes the JSON manifest of `files` (each relative to `output_dir` or absolute) to
  // `manifest`: path, pass, size and SHA-256 of each. False, with the reason on stderr, when
  // it cannot.
  bool write_manifest(const std::string& manifest, const std::vector<std::string>& files,
                      const std::string& output_dir);

  // Gives the interpreter lock up for the render's threads, and takes it back.
  void release_lock();
  void reacquire_lock();

  // Errors handed to sys.unraisablehook since start (by the driver, or by the interpreter for
  // an exception it cannot raise, e.g. in a finaliser).
  long unraisable_count();

 private:
  host_side::PyRef call(const char* function, PyObject* args);

  host_side::PyRef helpers_;                               // the module standin_host
  std::optional<host_side::MainThreadReleased> released_;  // while the lock is given up
};

// The folder standin-render's program file is in (where standin_host.py and standin_python/
// are).
std::string program_folder();

}  // namespace standin_render
