// What standin-render tells: progress while it renders, the one-line summary after, what
// --version names, and why it cannot go on.
#pragma once

#include <standin/host.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "log_printer.h"
#include "request.h"

namespace standin_render {

// The renderer's log, printed by this program so that it does not tear the progress line.
struct RendererLog {
  explicit RendererLog(bool verbose) : printer(verbose) {}
  void flush() { printer.flush(capture, progress_on_screen); }

  standin::LogCapture capture;
  LogPrinter printer;
  bool progress_on_screen = false;
};

// The progress line ("rendering: 12/80 buckets (15%)", with "pass 2/4" in front in a
// progressive render), and once every bucket is written, the line that says the module is
// saving (the driver's close runs render_finished next, which may take seconds).
std::function<void(int, int)> progress_printer(ProgressConsole& console, RendererLog& log,
                                               const std::string& label);

// What one render did, for the summary.
struct RenderOutcome {
  double seconds = 0.0;
  standin::RenderStats stats;  // of the last pass
  int progressive_passes = 1;
  // The files the callbacks module says it saved (its last_saved, over every pass); nothing when
  // it keeps no such list.
  std::optional<std::vector<std::string>> saved;
  size_t errors = 0;
  long raised = 0;
};

// The one-line summary of a render.
std::string summary(const Request& request, const RenderOutcome& outcome);

// Adds to `saved` the paths of `more` it does not hold yet, in order.
void add_saved(std::vector<std::string>& saved, const std::vector<std::string>& more);

// The file of the plug-in that provides the driver, as the renderer reports it; empty when no
// plug-in does.
std::filesystem::path driver_plugin_file();

// --version: the version of the plug-in actually loaded, its file and the callbacks module's
// file (empty: not found); the exit code.
int print_version(const std::string& search_path, const std::string& module_file);

// The lines --check adds after the set-up helper's: the plug-in and callbacks module files.
void print_files(const std::string& module_file);

// No plug-in of the search path provides the driver.
void report_no_driver(const std::string& search_path);

// Makes the output folder; false, with the reason, when it cannot.
bool make_output_folder(const std::filesystem::path& dir);

}  // namespace standin_render
