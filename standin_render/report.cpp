/*
 * Produces the text printed around a render: progress lines, the closing summary, where the
 * plug-in and callbacks module were found, and reasons for stopping. progress_printer returns a
 * callback that render_pass hands to the renderer, and it works on the caller's console and log.
 * summary runs after the last pass, on a RenderOutcome whose file list add_saved has merged pass
 * by pass. print_version finds the plug-in through driver_plugin_file and then searches the bytes
 * of that file. print_version and make_output_folder print their own reason to stderr, so a caller
 * only has to act on the result.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;

namespace standin_render {
namespace {

// Percent done, in 64 bits: done * 100 passes the range of int past 21,474,836 buckets.
int percent_done(int done, int total) {
  // With no buckets there is nothing left to do, and the division below must not see a zero. That
  // division rounds down, so 79 of 80 gives 98, and 100 appears only once `done` reaches `total`.
  if (total <= 0) return 100;
  return static_cast<int>(static_cast<long long>(done) * 100 / total);
}

// The version text the plug-in carries ("orvend_disp 0.2.0 (renderer 7.1.2.0)"), read from its
// file as `strings` would find it; empty when it has none.
std::string plugin_version_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses keep this from being read as a function declaration. A file that cannot
  // be opened gives no bytes, and so an empty result.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string prefix = "orvend_disp ";
  // The prefix may also occur in other strings of the binary, so each hit is only a candidate, and
  // the search resumes one byte further on.
  for (size_t at = bytes.find(prefix); at != std::string::npos; at = bytes.find(prefix, at + 1)) {
    const size_t end = bytes.find('\0', at);
    // A candidate has to end in a NUL within 200 bytes; anything longer is taken for something
    // other than the version text.
    if (end == std::string::npos || end - at > 200) continue;
    const std::string text = bytes.substr(at, end - at);
    const size_t renderer = text.find(" (renderer ");
    // The prefix is 12 characters long. In "orvend_disp 0.2.0 (renderer ..." the marker sits at
    // 17, so there is a version in between; a marker at 12 or before would mean an empty one.
    if (renderer != std::string::npos && renderer > prefix.size() && text.back() == ')') {
      return text;
    }
  }
  return {};
}

// A saved file as the summary names it: relative to the output folder when inside it.
std::string shown_name(const std::string& file, const fs::path& dir) {
  // Works on the path text alone, without touching the disk. With the folder /out, "/out/a/b.exr"
  // becomes "a/b.exr", while "/tmp/x.exr" becomes "../tmp/x.exr" and so keeps its full name.
  const fs::path relative = fs::path(file).lexically_normal().lexically_relative(dir);
  if (relative.empty() || *relative.begin() == "..") return file;
  return relative.string();
}

void add_files(std::ostringstream& text, const Request& request, const RenderOutcome& outcome) {
  const std::vector<std::string> none;
  // A missing list counts as zero files; the note added below tells that case from a list that is
  // present but empty.
  const std::vector<std::string>& saved = outcome.saved ? *outcome.saved : none;
  text << saved.size() << (saved.size() == 1 ? " file" : " files") << " written to "
       << request.output_dir.string();
  if (!outcome.saved) text << " (the callbacks module keeps no last_saved list)";
  if (saved.empty()) return;
  std::vector<std::string> names;
  for (const std::string& file : saved) names.push_back(shown_name(file, request.output_dir));
  // Sorted so that the line does not depend on the order in which the files were saved.
  std::sort(names.begin(), names.end());
  text << " (";
  for (size_t i = 0; i < names.size(); ++i) text << (i != 0 ? ", " : "") << names[i];
  text << ")";
}

}  // namespace

std::function<void(int, int)> progress_printer(ProgressConsole& console, RendererLog& log,
                                               const std::string& label) {
  // Held by shared pointer because std::function may be copied, and copies have to agree on the
  // last step printed. Starting at -1 lets the first call print, even at 0%.
  auto last_decile = std::make_shared<int>(-1);
  // The console and the log are held by reference and must outlive the callback; the label is
  // copied.
  return [&console, &log, label, last_decile](int done, int total) {
    bool no_line = false;  // the console ends the progress line itself
    log.printer.flush(log.capture, no_line);
    const int percent = percent_done(done, total);
    const std::string line = "rendering" + label + ": " + std::to_string(done) + "/" +
                             std::to_string(total) + " buckets (" + std::to_string(percent) + "%)";
    // A terminal gets an update at every call. Elsewhere a line appears only when the tens digit
    // changes: of 80 buckets, number 8 (10%) prints and number 12 (15%) does not.
    if (console.terminal()) {
      console.progress(line, done == total);
    } else if (percent / 10 != *last_decile) {
      *last_decile = percent / 10;
      console.progress(line, true);
    }
    if (done == total) console.say(std::string(kProgram) + ": saving the passes ...");
  };
}

std::string summary(const Request& request, const RenderOutcome& outcome) {
  std::ostringstream text;
  text << kProgram << ": " << request.xres << "x" << request.yres;
  if (const auto& crop = request.crop) {
    text << " (crop " << crop->minx << "," << crop->miny << " to " << crop->maxx << ","
         << crop->maxy << ")";
  }
  char time_text[32];
  std::snprintf(time_text, sizeof time_text, "%.2f", outcome.seconds);
  text << " in " << time_text << " s, ";
  if (outcome.progressive_passes > 1) text << outcome.progressive_passes << " progressive passes, ";
  // The counts come from the last pass alone, so four passes of 80 buckets read 80/80, not
  // 320/320.
  text << outcome.stats.buckets_written << "/" << outcome.stats.buckets_total << " buckets, ";
  add_files(text, request, outcome);
  if (outcome.errors != 0) text << ", " << outcome.errors << " renderer error(s)";
  if (outcome.raised != 0) {
    text << ", " << outcome.raised << " Python exception(s) handed to sys.unraisablehook";
  }
  return text.str();
}

// A path saved again by a later pass is not counted twice: [a] with [a, b, b] added becomes [a,
// b].
void add_saved(std::vector<std::string>& saved, const std::vector<std::string>& more) {
  for (const std::string& file : more) {
    bool known = false;
    for (const std::string& s : saved) known = known || s == file;
    if (!known) saved.push_back(file);
  }
}

fs::path driver_plugin_file() {
  const AtNodeEntry* entry = AiNodeEntryLookUp(AtString(kDriverType));
  const char* file = entry != nullptr ? AiNodeEntryGetFilename(entry) : nullptr;
  // A node entry without a file name is treated like no entry at all, so callers have just the
  // empty path to test.
  if (file == nullptr || *file == '\0') return {};
  std::error_code ec;
  const fs::path absolute = fs::absolute(file, ec);
  // When the path cannot be made absolute, the name is returned as the renderer gave it.
  return ec ? fs::path(file) : absolute.lexically_normal();
}

void report_no_driver(const std::string& search_path) {
  std::fprintf(stderr,
               "%s: no plug-in in \"%s\" provides the \"%s\" driver (build the orvend_disp "
               "target, or point --plugin-path or ARNOLD_PLUGIN_PATH at the folder that holds "
               "orvend_disp.so)\n",
               kProgram, search_path.c_str(), kDriverType);
}

// Two failures are told apart: no plug-in provides the driver, or one does but holds no version
// text. Standard output gets text only on success.
int print_version(const std::string& search_path, const std::string& module_file) {
  const fs::path file = driver_plugin_file();
  if (file.empty()) {
    report_no_driver(search_path);
    return 1;
  }
  const std::string version = plugin_version_text(file);
  if (version.empty()) {
    std::fprintf(stderr,
                 "%s: %s provides the \"%s\" driver but carries no orvend_disp version text "
                 "(a build older than 0.2.0, or not orvend_disp)\n",
                 kProgram, file.c_str(), kDriverType);
    return 1;
  }
  std::printf("%s\n", version.c_str());
  print_files(module_file);
  std::printf("  renderer: stand-in %s (%s)\n", AI_VERSION, kProgram);
  return 0;
}

void print_files(const std::string& module_file) {
  const fs::path plugin = driver_plugin_file();
  std::printf("  plug-in: %s\n  callbacks module: %s\n",
              plugin.empty() ? "not found" : plugin.c_str(),
              module_file.empty() ? "not found" : module_file.c_str());
  // printf text can wait in a buffer; the flush puts it out before anything written later to
  // another stream.
  std::fflush(stdout);
}

bool make_output_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::error_code is_folder_error;  // kept apart: the reason is create_directories' error
  // An existing folder is no error for create_directories, so rendering into the same folder again
  // works. The second test covers a path taken by something that is not a folder when `ec` was
  // left clear.
  if (!ec && fs::is_directory(dir, is_folder_error)) return true;
  const std::string reason = ec ? ec.message() : "it exists and is not a folder";
  std::fprintf(stderr, "%s: cannot create the output folder %s: %s\n", kProgram, dir.c_str(),
               reason.c_str());
  return false;
}

}  // namespace standin_render
