/*
 * Turns the text of the command-line options into checked values and works out where plug-ins and
 * Python modules are looked up. The option parsers throw UsageError at the first value they cannot
 * take, so a caller gets a complete Request or none. The crop window is checked against the
 * resolution, which therefore has to be read first. Environment variables and built-in defaults
 * stand in where the command line gives nothing, except that a plug-in path from the command line
 * is joined with the one from the environment. No folder or file is created here.
 */
#include "request.h"

#include <climits>
#include <cstdlib>

#include "param_values.h"

#ifndef ORVEND_DEFAULT_PLUGIN_DIR
// Used only when the build does not define the macro; being relative, it depends on the folder the
// program is started in.
#define ORVEND_DEFAULT_PLUGIN_DIR "plugins"
#endif
#ifndef ORVEND_DEFAULT_PYTHON_DIR
#define ORVEND_DEFAULT_PYTHON_DIR "python"
#endif

namespace fs = std::filesystem;

namespace standin_render {
namespace {

void parse_resolution(const std::string& text, int& xres, int& yres) {
  const auto x = text.find_first_of("xX");
  std::optional<int> w, h;
  // Without a separator both numbers stay unset and fail the check below. "640x480" splits at
  // index 3 into "640" and "480".
  if (x != std::string::npos) {
    w = parse_int(text.substr(0, x));
    h = parse_int(text.substr(x + 1));
  }
  if (!w || !h || *w <= 0 || *h <= 0 || *w > 16384 || *h > 16384) {
    throw UsageError{"--resolution: expected WIDTHxHEIGHT with both between 1 and 16384, not \"" +
                     text + "\""};
  }
  // Written only after both numbers have passed, so a throw leaves the caller's values as they
  // were.
  xres = *w;
  yres = *h;
}

// A whole-number option in [low, high], in this program's words: "--bucket-size: expected a
// whole number from 1 to 4096, got 1.5".
int parse_whole(const std::string& text, const std::string& option, int low, int high) {
  const auto value = parse_int(text);
  if (!value || *value < low || *value > high) {
    // With the full int range as limits the message names no bounds, since any int is accepted;
    // --alpha-mode is read this way.
    const std::string range = low == INT_MIN && high == INT_MAX
                                  ? ""
                                  : " from " + std::to_string(low) + " to " + std::to_string(high);
    throw UsageError{option + ": expected a whole number" + range + ", got " + text};
  }
  return *value;
}

// Every float option follows one rule: a finite number (no nan, no inf, nothing out of range).
float parse_finite(const std::string& text, const std::string& option) {
  const auto value = parse_float(text);
  if (!value) throw UsageError{option + ": expected a finite number, not \"" + text + "\""};
  return *value;
}

AtBBox2 parse_crop(const std::string& text, int xres, int yres) {
  const auto parts = split(text, ',');
  std::vector<int> v;
  for (const auto& p : parts) {
    if (auto n = parse_int(p)) v.push_back(*n);
  }
  // Parts that are not integers are skipped above, so both counts matter: five parts with one bad
  // one would still leave four numbers.
  if (parts.size() != 4 || v.size() != 4) {
    throw UsageError{"--crop: expected MINX,MINY,MAXX,MAXY (four integers), not \"" + text + "\""};
  }
  AtBBox2 box;
  box.minx = v[0];
  box.miny = v[1];
  box.maxx = v[2];
  box.maxy = v[3];
  // Bounds are inclusive: for 640x480 the whole image is 0,0,639,479, and a window with equal
  // minimum and maximum is one pixel. Checking the minimum against 0, the maximum against the size
  // and their order keeps all four values inside the image.
  if (box.minx < 0 || box.miny < 0 || box.maxx >= xres || box.maxy >= yres || box.minx > box.maxx ||
      box.miny > box.maxy) {
    throw UsageError{"--crop: " + text + " is not a window inside the " + std::to_string(xres) +
                     "x" + std::to_string(yres) + " image (bounds are inclusive, 0 to " +
                     std::to_string(xres - 1) + " and 0 to " + std::to_string(yres - 1) + ")"};
  }
  return box;
}

AtRGB parse_bg_color(const std::string& text) {
  const auto parts = split(text, ',');
  std::optional<float> values[3];
  if (parts.size() == 3) {
    for (size_t i = 0; i < 3; ++i) values[i] = parse_float(parts[i]);
  }
  // A wrong number of parts leaves all three values unset, so this one test covers both a bad
  // count and a bad number.
  if (!values[0] || !values[1] || !values[2]) {
    throw UsageError{"--bg-color: expected R,G,B (three finite numbers), not \"" + text + "\""};
  }
  return AtRGB{*values[0], *values[1], *values[2]};
}

// The output folder: --output when given, else ORVEND_OUTPUT_DIR when set, else the default.
std::string output_folder_text(const Options& opt) {
  // An --output given as an empty string is still returned here and then refused by output_folder,
  // whereas an empty environment variable counts as not set.
  if (opt.output) return *opt.output;
  if (const char* env = std::getenv(kOutputDirVariable); env != nullptr && *env != '\0') return env;
  return kDefaultOutput;
}

// The output folder as an absolute path; a name no file system takes is a usage error, not a
// failure of the render.
fs::path output_folder(const std::string& text) {
  if (text.empty()) throw UsageError{"--output: expected a folder, got an empty name"};
  std::error_code ec;
  const fs::path path = fs::absolute(text, ec).lexically_normal();
  if (ec) throw UsageError{"--output: \"" + text + "\" cannot be a folder: " + ec.message()};
  for (const fs::path& part : path) {
    if (part.native().size() > NAME_MAX) {
      throw UsageError{"--output: a folder name in \"" + text + "\" is longer than " +
                       std::to_string(NAME_MAX) + " bytes"};
    }
  }
  // PATH_MAX counts the terminating null byte, so the longest path accepted is one byte shorter.
  if (path.native().size() >= PATH_MAX) {
    throw UsageError{"--output: the folder's path is longer than " + std::to_string(PATH_MAX - 1) +
                     " bytes"};
  }
  return path;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  // A std::string must not be built from a null pointer, so an unset variable becomes "" and
  // callers cannot tell it from an empty one.
  return value != nullptr ? value : "";
}

}  // namespace

Request read_request(const Options& opt) {
  Request r;
  parse_resolution(opt.resolution, r.xres, r.yres);
  r.bucket_size = parse_whole(opt.bucket_size, "--bucket-size", 1, 4096);
  r.threads = parse_whole(opt.threads, "--threads", 0, 1024);
  r.progressive_passes = parse_whole(opt.progressive, "--progressive", 1, kMaxProgressivePasses);
  r.values.alpha_mode = parse_whole(opt.alpha_mode, "--alpha-mode", INT_MIN, INT_MAX);
  r.output_dir = output_folder(output_folder_text(opt));
  if (!opt.crop.empty()) r.crop = parse_crop(opt.crop, r.xres, r.yres);
  if (!opt.frame.empty()) r.frame = parse_finite(opt.frame, "--frame");
  // The two depths are not compared with each other, so a minimum above the maximum is accepted.
  r.values.min_depth = parse_finite(opt.min_depth, "--min-depth");
  r.values.max_depth = parse_finite(opt.max_depth, "--max-depth");
  r.values.background = parse_bg_color(opt.bg_color);
  if (opt.manifest) {
    if (opt.manifest->empty())
      throw UsageError{"--manifest: expected a file name, got an empty one"};
    std::error_code ec;
    r.manifest = fs::absolute(*opt.manifest, ec).lexically_normal();
    // A path that ends in a separator has no file name: "out/" is refused here, and so is
    // "out/..", which normalises to a folder with a trailing separator.
    if (ec || r.manifest->filename().empty()) {
      throw UsageError{"--manifest: \"" + *opt.manifest + "\" cannot be a file"};
    }
  }
  return r;
}

std::string plugin_search_path(const Options& opt) {
  const std::string from_environment = environment("ARNOLD_PLUGIN_PATH");
  // The colon is added only when both sides have text, so the joined path gets no empty entry at
  // either end from a missing side.
  if (opt.plugin_path.empty() && from_environment.empty()) return ORVEND_DEFAULT_PLUGIN_DIR;
  if (opt.plugin_path.empty()) return from_environment;
  if (from_environment.empty()) return opt.plugin_path;
  return opt.plugin_path + ":" + from_environment;
}

std::vector<std::string> python_path_first(const Options& opt) {
  if (!opt.python_path.empty()) return {fs::absolute(opt.python_path).lexically_normal().string()};
  // An empty list means that nothing has to be put in front, not that no folder was found.
  if (!environment("PYTHONPATH").empty()) return {};
  return {ORVEND_DEFAULT_PYTHON_DIR};
}

}  // namespace standin_render
