// standin-render: plays the host application and the renderer around the orvend_disp plug-in.
// It embeds Python, loads the plug-ins of a search path, creates a "styleTransfer" driver node
// with the user values a host adds, and renders the built-in demo scene through it on all cores
// (in passes of rising quality with --progressive). The callbacks module on the Python path
// writes the pictures to the output folder, which it learns from the environment variable
// ORVEND_OUTPUT_DIR that this program sets. --version names the plug-in and the callbacks module
// it finds, and --check runs the set-up helper's post-install check in its interpreter.
//
// The command line is read in command_line.cpp and request.cpp; render.cpp renders, with the
// nodes of nodes.cpp; what the program says is in report.cpp.

#include <standin/host.h>

#include <cstdio>
#include <cstdlib>

#include "command_line.h"
#include "embedded_python.h"
#include "render.h"
#include "report.h"
#include "request.h"

#ifndef ORVEND_DEFAULT_PYTHON_DIR
#define ORVEND_DEFAULT_PYTHON_DIR "python"
#endif

using namespace standin_render;

namespace {

// --check: the set-up helper's check in the interpreter, then the files; its exit code.
int check_installation(EmbeddedPython& python, RendererLog& log) {
  bool passed = false;
  if (!python.check_installation(ORVEND_DEFAULT_PYTHON_DIR, passed)) {
    report_setup_helper("run its check");
    return 1;
  }
  log.flush();
  print_files(python.module_file(kCallbacksModule));
  return passed ? 0 : 1;
}

// The plug-ins of the search path; false (after the renderer's errors) when loading them logged
// an error, such as a node type declared by two files.
bool load_plugins(const std::string& search_path, RendererLog& log) {
  standin::load_plugins(search_path);
  log.flush();
  if (log.printer.errors() == 0) return true;
  std::fprintf(stderr, "%s: the plug-ins of \"%s\" did not load cleanly (see above)\n", kProgram,
               search_path.c_str());
  return false;
}

int run(int argc, char** argv) {
  Options opt;
  if (const std::optional<int> exit_code = parse_command_line(argc, argv, opt)) return *exit_code;
  const Request request = read_request(opt);

  standin::set_log_to_stderr(false);
  RendererLog log(opt.verbose);
  const std::string search_path = plugin_search_path(opt);
  if (!load_plugins(search_path, log)) return 1;
  if (!opt.version && !opt.check && standin::node_type(kDriverType) == nullptr) {
    report_no_driver(search_path);
    return 1;
  }
  // The callbacks module reads its folder from the environment, which Python copies at start.
  setenv(kOutputDirVariable, request.output_dir.c_str(), 1);
  EmbeddedPython python(python_path_first(opt));
  if (opt.version) return print_version(search_path, python.module_file(kCallbacksModule));
  if (opt.check) return check_installation(python, log);
  return render(opt, request, python, log);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", kProgram,
                 e.message.c_str());
    return kUsageError;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return 1;
  }
}
