#include "render.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "nodes.h"
#include "scene.h"

#ifndef ORVEND_DEFAULT_PYTHON_DIR
#define ORVEND_DEFAULT_PYTHON_DIR "python"
#endif

namespace standin_render {
namespace {

// The user values a host adds to each node, through the set-up helper; false (and the reason on
// stderr) when it fails.
bool declare_user_values(EmbeddedPython& python, const DriverNodes& nodes, const Request& request,
                         bool verbose, RendererLog& log) {
  std::string setup_file;
  if (!python.declare_user_values(nodes.names, request.values, ORVEND_DEFAULT_PYTHON_DIR,
                                  setup_file)) {
    log.flush();
    report_setup_helper("add the user values");
    return false;
  }
  if (verbose) std::fprintf(stderr, "%s: set-up helper %s\n", kProgram, setup_file.c_str());
  return true;
}

// Imports the callbacks module up front, so that a module that cannot be imported is said once.
void preimport_callbacks(EmbeddedPython& python, bool verbose) {
  std::string module_file;
  if (!python.preimport(kCallbacksModule, module_file)) {
    std::fprintf(stderr,
                 "%s: warning: %s could not be imported from the Python path (see above); the "
                 "driver imports it again at every call, and each call that fails is an error in "
                 "the log\n",
                 kProgram, kCallbacksModule);
  } else if (verbose) {
    std::fprintf(stderr, "%s: callbacks module %s\n", kProgram, module_file.c_str());
  }
}

// Where the Python path came from, for a message: --python-path, PYTHONPATH or the source tree.
std::string python_path_source(const Options& opt) {
  if (!opt.python_path.empty()) return "--python-path " + opt.python_path;
  const char* env = std::getenv("PYTHONPATH");
  if (env != nullptr && *env != '\0') return std::string("PYTHONPATH ") + env;
  return std::string("the source tree's ") + ORVEND_DEFAULT_PYTHON_DIR;
}

// The callbacks module must be there before anything renders: without it every call of the
// driver fails, and the render says so hundreds of times.
bool callbacks_module_found(EmbeddedPython& python, const Options& opt) {
  if (!python.module_file(kCallbacksModule).empty()) return true;
  std::fprintf(stderr,
               "%s: no %s module on the Python path (%s): the driver would have no module to "
               "hand the buckets to, so nothing was rendered; point --python-path or PYTHONPATH "
               "at the folder that holds it\n",
               kProgram, kCallbacksModule, python_path_source(opt).c_str());
  return false;
}

std::string text_of(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

// Values the command line takes that come out otherwise than one may think: said once, before
// the render.
void note_odd_values(EmbeddedPython& python, const DriverNodes& nodes, const Request& request) {
  const AtRGB& bg = request.values.background;
  if (bg.r < 0.0f || bg.g < 0.0f || bg.b < 0.0f) {
    std::fprintf(stderr,
                 "%s: note: --bg-color %s,%s,%s has a negative component: the 8-bit pictures "
                 "hold 0 for it, where the background or a pixel without a normal shows\n",
                 kProgram, text_of(bg.r).c_str(), text_of(bg.g).c_str(), text_of(bg.b).c_str());
  }
  if (request.frame && *request.frame < 0.0f) {
    const std::string note = python.frame_note(nodes.names.front(), *request.frame);
    if (!note.empty()) std::fprintf(stderr, "%s: note: %s\n", kProgram, note.c_str());
  }
}

// --manifest: the files saved, once the render has ended; false when it cannot be written.
bool write_manifest(EmbeddedPython& python, const Request& request, const RenderOutcome& outcome) {
  if (!request.manifest) return true;
  if (!outcome.saved) {
    std::fprintf(stderr,
                 "%s: note: the callbacks module keeps no last_saved list: the manifest lists "
                 "no file\n",
                 kProgram);
  }
  const std::vector<std::string> none;
  return python.write_manifest(request.manifest->string(), outcome.saved ? *outcome.saved : none,
                               request.output_dir.string());
}

// One pass of the render: the driver opened, every bucket, the driver closed.
standin::RenderStats render_pass(const DriverNodes& nodes, Scene& scene, const Request& request,
                                 int pass, RendererLog& log) {
  scene.set_progressive_pass(pass, request.progressive_passes);
  standin::RenderSettings settings;
  settings.bucket_size = request.bucket_size;
  settings.threads = request.threads;
  if (request.crop) settings.data_window = *request.crop;
  settings.world_to_camera = scene.world_to_camera();
  settings.world_to_screen = scene.world_to_screen();
  const std::string label =
      request.progressive_passes > 1
          ? " pass " + std::to_string(pass) + "/" + std::to_string(request.progressive_passes)
          : "";
  ProgressConsole console;
  settings.progress = progress_printer(console, log, label);
  const standin::RenderStats stats = standin::render(nodes.routed(scene.outputs()), settings);
  log.flush();
  return stats;
}

// Adds the files the module's last save wrote (its last_saved) to the outcome's.
void collect_saved(EmbeddedPython& python, RenderOutcome& outcome) {
  if (const auto saved = python.saved_files(kCallbacksModule)) {
    if (!outcome.saved) outcome.saved.emplace();
    add_saved(*outcome.saved, *saved);
  }
}

// Renders every pass with the interpreter lock given up while the renderer's threads run (the
// driver takes it for each call), collects what the module saved, and prints the summary; the
// exit code. The saves the module runs in the background (post-processing stages) are waited
// for once, after the last pass, so that a later pass can still replace an earlier one's.
int render_and_report(EmbeddedPython& python, const DriverNodes& nodes, Scene& scene,
                      const Request& request, RendererLog& log) {
  RenderOutcome outcome;
  outcome.progressive_passes = request.progressive_passes;
  const auto start = std::chrono::steady_clock::now();
  for (int pass = 1; pass <= request.progressive_passes; ++pass) {
    python.release_lock();
    outcome.stats = render_pass(nodes, scene, request, pass, log);
    python.reacquire_lock();
    collect_saved(python, outcome);
  }
  python.wait_for_background_saves(kCallbacksModule);
  collect_saved(python, outcome);
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.errors = log.printer.errors();
  outcome.raised = python.unraisable_count();
  std::cout << summary(request, outcome) << std::endl;
  const bool manifest_written = write_manifest(python, request, outcome);
  return outcome.errors != 0 || outcome.raised != 0 || !manifest_written ? 1 : 0;
}

}  // namespace

int render(const Options& opt, const Request& request, EmbeddedPython& python, RendererLog& log) {
  Scene scene;
  scene.xres = request.xres;
  scene.yres = request.yres;
  AtUniverse* universe = standin::default_universe();
  const std::optional<DriverNodes> nodes = create_driver_nodes(opt, scene.outputs(), universe);
  log.flush();
  if (!nodes) return 1;
  if (!declare_user_values(python, *nodes, request, opt.verbose, log)) return 1;
  set_node_values(*nodes, opt.sets);
  if (opt.list_params) {
    list_params(nodes->drivers.front());
    return 0;
  }
  if (!callbacks_module_found(python, opt)) return 1;
  if (!set_render_options(universe, request) || !make_output_folder(request.output_dir)) return 1;
  note_odd_values(python, *nodes, request);
  preimport_callbacks(python, opt.verbose);
  return render_and_report(python, *nodes, scene, request, log);
}

void report_setup_helper(const char* what) {
  std::fprintf(stderr,
               "%s: the set-up helper orvend_setup could not %s (see above); it is looked up on "
               "the Python path, then in %s\n",
               kProgram, what, ORVEND_DEFAULT_PYTHON_DIR);
}

}  // namespace standin_render
