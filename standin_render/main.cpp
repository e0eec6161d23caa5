// standin-render: plays the host application and the renderer around the orvend_disp plug-in.
// It embeds Python, loads the plug-ins of a search path, creates a "styleTransfer" driver node
// with the user values a host adds, and renders the built-in demo scene through it on all cores.
// The callbacks module it puts on the Python path writes the pictures to the output folder, which
// it learns from the environment variable ORVEND_OUTPUT_DIR that this program sets.
// --version names the plug-in it loads, and --check runs the set-up helper's post-install check
// in its interpreter.

#include <standin/host.h>

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "console.h"
#include "embedded_python.h"
#include "log_printer.h"
#include "param_values.h"
#include "scene.h"

#ifndef ORVEND_DEFAULT_PLUGIN_DIR
#define ORVEND_DEFAULT_PLUGIN_DIR "plugins"
#endif
#ifndef ORVEND_DEFAULT_PYTHON_DIR
#define ORVEND_DEFAULT_PYTHON_DIR "python"
#endif

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "standin-render";
constexpr const char* kDriverType = "styleTransfer";
constexpr const char* kCallbacksModule = "orvend_mtoa_callbacks";
constexpr const char* kOutputDirVariable = "ORVEND_OUTPUT_DIR";
constexpr const char* kDefaultOutput = "out/render";
constexpr int kUsageError = 2;

// A command-line mistake found after parsing: reported like CLI11's own, exit code 2.
struct UsageError {
  std::string message;
};

struct Options {
  std::string resolution = "640x480";
  std::string bucket_size = "64";
  std::string crop;
  std::string threads = "0";
  std::optional<std::string> output;  // not given: ORVEND_OUTPUT_DIR, or else kDefaultOutput
  std::string plugin_path = ORVEND_DEFAULT_PLUGIN_DIR;
  std::string python_path = ORVEND_DEFAULT_PYTHON_DIR;
  std::string node_name = "styleTransfer1";
  std::string nodes = "one";
  std::string alpha_mode = "1";
  std::string min_depth = "4";
  std::string max_depth = "18";
  std::string bg_color = "0.2,0.22,0.26";
  std::vector<std::string> sets;
  std::string frame;
  bool list_params = false;
  bool verbose = false;
  bool version = false;
  bool check = false;
};

void parse_resolution(const std::string& text, int& xres, int& yres) {
  const auto x = text.find_first_of("xX");
  std::optional<int> w, h;
  if (x != std::string::npos) {
    w = standin_render::parse_int(text.substr(0, x));
    h = standin_render::parse_int(text.substr(x + 1));
  }
  if (!w || !h || *w <= 0 || *h <= 0 || *w > 16384 || *h > 16384) {
    throw UsageError{"--resolution: expected WIDTHxHEIGHT with both between 1 and 16384, not \"" +
                     text + "\""};
  }
  xres = *w;
  yres = *h;
}

// A whole-number option in [low, high], in this program's words: "--bucket-size: expected a
// whole number from 1 to 4096, got 1.5".
int parse_whole(const std::string& text, const std::string& option, int low, int high) {
  const auto value = standin_render::parse_int(text);
  if (!value || *value < low || *value > high) {
    const std::string range = low == INT_MIN && high == INT_MAX
                                  ? ""
                                  : " from " + std::to_string(low) + " to " + std::to_string(high);
    throw UsageError{option + ": expected a whole number" + range + ", got " + text};
  }
  return *value;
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
  if (path.native().size() >= PATH_MAX) {
    throw UsageError{"--output: the folder's path is longer than " + std::to_string(PATH_MAX - 1) +
                     " bytes"};
  }
  return path;
}

// Percent done, in 64 bits: done * 100 passes the range of int past 21,474,836 buckets.
int percent_done(int done, int total) {
  if (total <= 0) return 100;
  return static_cast<int>(static_cast<long long>(done) * 100 / total);
}

// The progress line, and once every bucket is written, the line that says the module is saving
// (the driver's close runs render_finished next, which may take seconds).
std::function<void(int, int)> progress_printer(standin_render::ProgressConsole& console,
                                               standin_render::LogPrinter& printer,
                                               standin::LogCapture& log) {
  auto last_decile = std::make_shared<int>(-1);
  return [&console, &printer, &log, last_decile](int done, int total) {
    bool no_line = false;  // the console ends the progress line itself
    printer.flush(log, no_line);
    const int percent = percent_done(done, total);
    const std::string line = "rendering: " + std::to_string(done) + "/" + std::to_string(total) +
                             " buckets (" + std::to_string(percent) + "%)";
    if (console.terminal()) {
      console.progress(line, done == total);
    } else if (percent / 10 != *last_decile) {
      *last_decile = percent / 10;
      console.progress(line, true);
    }
    if (done == total) console.say(std::string(kProgram) + ": saving the passes ...");
  };
}

// A parse error of CLI11, with this program's name in front.
int report_parse_error(const CLI::ParseError& e) {
  std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", kProgram, e.what());
  return kUsageError;
}

// Every float option follows one rule: a finite number (no nan, no inf, nothing out of range).
float parse_finite(const std::string& text, const std::string& option) {
  const auto value = standin_render::parse_float(text);
  if (!value) throw UsageError{option + ": expected a finite number, not \"" + text + "\""};
  return *value;
}

AtBBox2 parse_crop(const std::string& text, int xres, int yres) {
  const auto parts = standin_render::split(text, ',');
  std::vector<int> v;
  for (const auto& p : parts) {
    if (auto n = standin_render::parse_int(p)) v.push_back(*n);
  }
  if (parts.size() != 4 || v.size() != 4) {
    throw UsageError{"--crop: expected MINX,MINY,MAXX,MAXY (four integers), not \"" + text + "\""};
  }
  AtBBox2 box;
  box.minx = v[0];
  box.miny = v[1];
  box.maxx = v[2];
  box.maxy = v[3];
  if (box.minx < 0 || box.miny < 0 || box.maxx >= xres || box.maxy >= yres || box.minx > box.maxx ||
      box.miny > box.maxy) {
    throw UsageError{"--crop: " + text + " is not a window inside the " + std::to_string(xres) +
                     "x" + std::to_string(yres) + " image (bounds are inclusive, 0 to " +
                     std::to_string(xres - 1) + " and 0 to " + std::to_string(yres - 1) + ")"};
  }
  return box;
}

const standin::ParamInfo* find_param(const AtNode* node, const std::string& name) {
  for (const auto& p : standin::node_params(node)) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string param_names(const AtNode* node) {
  std::string names;
  for (const auto& p : standin::node_params(node)) {
    if (!names.empty()) names += ", ";
    names += p.name;
  }
  return names;
}

void set_or_throw(AtNode* node, const std::string& name, const std::string& text,
                  const std::string& option) {
  const standin::ParamInfo* param = find_param(node, name);
  if (param == nullptr) {
    throw UsageError{option + ": the \"" + std::string(kDriverType) +
                     "\" node has no parameter \"" + name +
                     "\"; its parameters are: " + param_names(node)};
  }
  std::string error;
  const auto value = standin_render::parse_param_value(*param, text, error);
  if (!value) throw UsageError{option + ": " + error};
  if (!standin::set_param(node, name, *value)) {
    throw UsageError{option + ": the renderer refused " + name + "=" + text};
  }
}

// Regular files of a folder with their modification times, to tell afterwards which the render
// wrote (new or rewritten).
std::map<std::string, fs::file_time_type> snapshot(const fs::path& dir) {
  std::map<std::string, fs::file_time_type> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec))
      files[entry.path().filename().string()] = entry.last_write_time(ec);
  }
  return files;
}

std::vector<std::string> written_since(const fs::path& dir,
                                       const std::map<std::string, fs::file_time_type>& before) {
  std::vector<std::string> written;
  for (const auto& [name, time] : snapshot(dir)) {
    const auto it = before.find(name);
    if (it == before.end() || it->second != time) written.push_back(name);
  }
  return written;
}

// The frame number on the options, as a host declares it: a constant FLOAT user value.
bool declare_frame(AtNode* options, float frame) {
  if (!AiNodeDeclare(options, AtString("frame"), "constant FLOAT")) return false;
  AiNodeSetFlt(options, AtString("frame"), frame);
  return true;
}

void list_params(const AtNode* node) {
  std::printf("Parameters of the \"%s\" node, with the values this command line gives them:\n",
              kDriverType);
  for (const auto& p : standin::node_params(node)) {
    const std::string value = standin_render::format_value(standin::get_param(node, p.name), p);
    const std::string note =
        p.user ? "user value" : "default " + standin_render::format_value(p.default_value, p);
    std::printf("  %-26s %-40s %-36s (%s)\n", p.name.c_str(), standin_render::kind_name(p).c_str(),
                value.c_str(), note.c_str());
  }
}

// The plug-in search path: the --plugin-path folders, then those of ARNOLD_PLUGIN_PATH.
std::string plugin_search_path(const Options& opt) {
  std::string search_path = opt.plugin_path;
  if (const char* extra = std::getenv("ARNOLD_PLUGIN_PATH"); extra != nullptr && *extra != '\0') {
    search_path += ":";
    search_path += extra;
  }
  return search_path;
}

// The file of the plug-in that provides the driver, as the renderer reports it; empty when no
// plug-in does.
fs::path driver_plugin_file() {
  const AtNodeEntry* entry = AiNodeEntryLookUp(AtString(kDriverType));
  const char* file = entry != nullptr ? AiNodeEntryGetFilename(entry) : nullptr;
  if (file == nullptr || *file == '\0') return {};
  std::error_code ec;
  const fs::path absolute = fs::absolute(file, ec);
  return ec ? fs::path(file) : absolute.lexically_normal();
}

// The version text the plug-in carries ("orvend_disp 0.2.0 (renderer 7.1.2.0)"), read from its
// file as `strings` would find it; empty when it has none.
std::string plugin_version_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string prefix = "orvend_disp ";
  for (size_t at = bytes.find(prefix); at != std::string::npos; at = bytes.find(prefix, at + 1)) {
    const size_t end = bytes.find('\0', at);
    if (end == std::string::npos || end - at > 200) continue;
    const std::string text = bytes.substr(at, end - at);
    const size_t renderer = text.find(" (renderer ");
    if (renderer != std::string::npos && renderer > prefix.size() && text.back() == ')') {
      return text;
    }
  }
  return {};
}

void report_no_driver(const std::string& search_path) {
  std::fprintf(stderr,
               "%s: no plug-in in \"%s\" provides the \"%s\" driver (build the orvend_disp "
               "target, or point --plugin-path or ARNOLD_PLUGIN_PATH at the folder that holds "
               "orvend_disp.so)\n",
               kProgram, search_path.c_str(), kDriverType);
}

// --version: the version of the plug-in actually loaded, and its file.
int print_version(const std::string& search_path) {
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
  std::printf("%s\n  plug-in: %s\n  renderer: stand-in %s (%s)\n", version.c_str(), file.c_str(),
              AI_VERSION, kProgram);
  return 0;
}

// The output folder: --output when given, else ORVEND_OUTPUT_DIR when set, else the default.
std::string output_folder_text(const Options& opt) {
  if (opt.output) return *opt.output;
  if (const char* env = std::getenv(kOutputDirVariable); env != nullptr && *env != '\0') return env;
  return kDefaultOutput;
}

int run(int argc, char** argv) {
  Options opt;
  CLI::App app{
      "Renders a built-in scene (spheres on a ground plate) through the \"styleTransfer\" driver "
      "of the orvend_disp plug-in, with an embedded Python interpreter that receives the buckets "
      "in the callbacks module orvend_mtoa_callbacks, as the host application would.",
      kProgram};
  app.add_option("-r,--resolution", opt.resolution, "Image size, WIDTHxHEIGHT")
      ->type_name("WxH")
      ->capture_default_str();
  app.add_option("-b,--bucket-size", opt.bucket_size,
                 "Edge length of the square buckets, pixels (1 to 4096)")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("-c,--crop", opt.crop,
                 "Render only this window of the image: MINX,MINY,MAXX,MAXY, inclusive pixel "
                 "bounds; the pictures then have the window's size")
      ->type_name("X0,Y0,X1,Y1");
  app.add_option("-t,--threads", opt.threads, "Render threads (0 to 1024); 0 uses all cores")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("-o,--output", opt.output,
                 "Folder the callbacks module writes the pictures to (created when missing; "
                 "passed to it as ORVEND_OUTPUT_DIR). Default: ORVEND_OUTPUT_DIR when it is set, "
                 "otherwise " +
                     std::string(kDefaultOutput))
      ->type_name("DIR");
  app.add_option("--plugin-path", opt.plugin_path,
                 "Folders searched for renderer plug-ins, ':'-separated; the folders of "
                 "ARNOLD_PLUGIN_PATH are searched after them")
      ->type_name("PATH")
      ->capture_default_str();
  app.add_option("--python-path", opt.python_path,
                 "Folder put first on Python's sys.path, where orvend_mtoa_callbacks is imported "
                 "from; the set-up helper orvend_setup and the stand-in's arnold package come "
                 "from there too, or else from the source tree's python/")
      ->type_name("DIR")
      ->capture_default_str();
  app.add_option("-n,--node-name", opt.node_name,
                 "Name of the driver node; the pictures are named after it. With --nodes three, "
                 "the nodes are NAME_RGBA, NAME_N and NAME_Z")
      ->type_name("NAME")
      ->capture_default_str();
  app.add_option("--nodes", opt.nodes,
                 "\"one\": one node takes the outputs RGBA, N and Z; \"three\": one node per "
                 "output, all rendered in one render")
      ->check(CLI::IsMember({"one", "three"}))
      ->capture_default_str();
  app.add_option("--alpha-mode", opt.alpha_mode,
                 "User value \"alphaMode\" on the node: 0 gives RGB buffers, anything else RGBA")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--min-depth", opt.min_depth,
                 "User value \"minDepth\": depth shown black in the depth pass (a finite number)")
      ->type_name("FLOAT")
      ->capture_default_str();
  app.add_option("--max-depth", opt.max_depth,
                 "User value \"maxDepth\": depth shown white in the depth pass (a finite number)")
      ->type_name("FLOAT")
      ->capture_default_str();
  app.add_option("--bg-color", opt.bg_color,
                 "User value \"bgColor\", linear R,G,B: background the beauty is composited over "
                 "(and the colour of pixels without a normal)")
      ->type_name("R,G,B")
      ->capture_default_str();
  app.add_option("-s,--set", opt.sets,
                 "Set a parameter of the node, e.g. --set extension=tiff --set savePasses=false; "
                 "repeatable. saveOutputImage and savePasses are turned on unless set here")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false)
      ->take_all();
  app.add_option("--frame", opt.frame,
                 "Declare the frame number on the render options, as a host does (user value "
                 "\"frame\", constant FLOAT): the reference module's {frame} in "
                 "ORVEND_OUTPUT_PATTERN")
      ->type_name("N");
  app.add_flag(
      "--list-params", opt.list_params,
      "List the node's parameters with their kinds, defaults and the values the other options "
      "give them, and exit");
  app.add_flag("-v,--verbose", opt.verbose,
               "Also print the renderer's info lines (the driver's progress messages)");
  app.add_flag("--version", opt.version,
               "Load the plug-ins of the search path and print the version of the orvend_disp "
               "plug-in that provides the driver, with its file; exit code 1 when none does");
  app.add_flag("--check", opt.check,
               "Run the set-up helper's post-install check (orvend_setup.check_installation) in "
               "the embedded interpreter, with the plug-ins of the search path loaded; exit "
               "code 0 when everything holds, 1 otherwise");
  app.footer(
      "Values for --set: integers, floats, booleans (true/false, on/off, yes/no, 1/0), strings, "
      "enumerations by value or index, rgb as R,G,B. An unknown name or a value of the wrong "
      "kind stops with exit code 2 before anything renders.\n"
      "Progress goes to stderr; a one-line summary goes to stdout. Exit code 0 on success, "
      "1 when the render logged errors or the callbacks module raised, 2 for a usage error.\n"
      "The reference module names its files by ORVEND_OUTPUT_PATTERN (default "
      "\"{node}_{pass}.{ext}\"; fields {node} {pass} {ext} {frame}, e.g. "
      "\"{node}_{pass}.{frame:04d}.{ext}\").");

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return report_parse_error(e);
  }

  int xres = 0;
  int yres = 0;
  parse_resolution(opt.resolution, xres, yres);
  const int bucket_size = parse_whole(opt.bucket_size, "--bucket-size", 1, 4096);
  const int threads = parse_whole(opt.threads, "--threads", 0, 1024);
  const int alpha_mode = parse_whole(opt.alpha_mode, "--alpha-mode", INT_MIN, INT_MAX);
  const fs::path output_dir = output_folder(output_folder_text(opt));
  std::optional<AtBBox2> crop;
  if (!opt.crop.empty()) crop = parse_crop(opt.crop, xres, yres);
  std::optional<float> frame;
  if (!opt.frame.empty()) frame = parse_finite(opt.frame, "--frame");
  const float min_depth = parse_finite(opt.min_depth, "--min-depth");
  const float max_depth = parse_finite(opt.max_depth, "--max-depth");
  const auto bg = standin_render::split(opt.bg_color, ',');
  std::optional<float> bg_rgb[3];
  if (bg.size() == 3) {
    for (int i = 0; i < 3; ++i) bg_rgb[i] = standin_render::parse_float(bg[static_cast<size_t>(i)]);
  }
  if (!bg_rgb[0] || !bg_rgb[1] || !bg_rgb[2]) {
    throw UsageError{"--bg-color: expected R,G,B (three finite numbers), not \"" + opt.bg_color +
                     "\""};
  }

  // The renderer's log is printed by us, so that it does not tear the progress line.
  standin::set_log_to_stderr(false);
  standin::LogCapture log;
  standin_render::LogPrinter printer(opt.verbose);
  bool progress_on_screen = false;

  const std::string search_path = plugin_search_path(opt);
  standin::load_plugins(search_path);
  printer.flush(log, progress_on_screen);
  if (opt.version) return print_version(search_path);
  const fs::path python_dir = fs::absolute(opt.python_path).lexically_normal();
  if (opt.check) {
    standin_render::EmbeddedPython python(python_dir.string());
    bool passed = false;
    if (!python.check_installation(ORVEND_DEFAULT_PYTHON_DIR, passed)) {
      std::fprintf(stderr,
                   "%s: the set-up helper orvend_setup could not run its check (see above); it "
                   "is looked up on the Python path, then in %s\n",
                   kProgram, ORVEND_DEFAULT_PYTHON_DIR);
      return 1;
    }
    printer.flush(log, progress_on_screen);
    return passed ? 0 : 1;
  }
  if (standin::node_type(kDriverType) == nullptr) {
    report_no_driver(search_path);
    return 1;
  }

  // One node with all three outputs, or one node per output, named after the output.
  standin_render::Scene scene;
  scene.xres = xres;
  scene.yres = yres;
  const std::vector<standin::Output> outputs = scene.outputs();  // "RGBA", "N", "Z"
  AtUniverse* universe = standin::default_universe();
  std::vector<standin::DriverOutputs> drivers;
  std::vector<std::string> node_names;
  if (opt.nodes == "one") {
    node_names.push_back(opt.node_name);
    drivers.push_back({nullptr, outputs});
  } else {
    for (const standin::Output& output : outputs) {
      node_names.push_back(opt.node_name + "_" + output.name);
      drivers.push_back({nullptr, {output}});
    }
  }
  for (size_t k = 0; k < drivers.size(); ++k) {
    drivers[k].driver = standin::node_create(universe, kDriverType, node_names[k]);
    if (drivers[k].driver == nullptr) {
      printer.flush(log, progress_on_screen);
      std::fprintf(stderr, "%s: could not create the \"%s\" node \"%s\"\n", kProgram, kDriverType,
                   node_names[k].c_str());
      return 1;
    }
  }

  // The callbacks module reads its folder from the environment, which Python copies at start.
  setenv(kOutputDirVariable, output_dir.c_str(), 1);
  standin_render::EmbeddedPython python(python_dir.string());

  // The user values a host adds to each node, through the set-up helper.
  standin_render::EmbeddedPython::UserValues values;
  values.alpha_mode = alpha_mode;
  values.min_depth = min_depth;
  values.max_depth = max_depth;
  for (int i = 0; i < 3; ++i) values.bg_color[i] = *bg_rgb[i];
  std::string setup_file;
  if (!python.declare_user_values(node_names, values, ORVEND_DEFAULT_PYTHON_DIR, setup_file)) {
    printer.flush(log, progress_on_screen);
    std::fprintf(stderr,
                 "%s: the set-up helper orvend_setup could not add the user values (see above); "
                 "it is looked up on the Python path, then in %s\n",
                 kProgram, ORVEND_DEFAULT_PYTHON_DIR);
    return 1;
  }
  if (opt.verbose) std::fprintf(stderr, "%s: set-up helper %s\n", kProgram, setup_file.c_str());

  for (const standin::DriverOutputs& d : drivers) {
    for (const char* name : {"saveOutputImage", "savePasses"}) {
      if (find_param(d.driver, name) != nullptr)
        standin::set_param(d.driver, name, standin::Value::Bool(true));
    }
    for (const std::string& assignment : opt.sets) {
      const auto eq = assignment.find('=');
      if (eq == std::string::npos || eq == 0) {
        throw UsageError{"--set: expected NAME=VALUE, not \"" + assignment + "\""};
      }
      set_or_throw(d.driver, assignment.substr(0, eq), assignment.substr(eq + 1), "--set");
    }
  }
  if (opt.list_params) {
    list_params(drivers.front().driver);
    return 0;
  }

  // Render options: resolution, a camera and a colour manager that turns the beauty into sRGB.
  AtNode* options = AiUniverseGetOptions(universe);
  standin::set_param(options, "xres", standin::Value::Int(xres));
  standin::set_param(options, "yres", standin::Value::Int(yres));
  if (AtNode* camera = standin::node_create(universe, "persp_camera", "demoCamera")) {
    standin::set_param(options, "camera", standin::Value::Node(camera));
  }
  if (AtNode* cm = standin::node_create(universe, "color_manager_ocio", "demoColorManager")) {
    standin::set_param(options, "color_manager", standin::Value::Node(cm));
  }
  if (frame && !declare_frame(options, *frame)) {
    std::fprintf(stderr, "%s: the renderer refused the user value \"frame\" on the options\n",
                 kProgram);
    return 1;
  }

  std::error_code ec;
  fs::create_directories(output_dir, ec);
  if (!fs::is_directory(output_dir, ec)) {
    std::fprintf(stderr, "%s: cannot create the output folder %s: %s\n", kProgram,
                 output_dir.c_str(), ec.message().c_str());
    return 1;
  }

  std::string module_file;
  if (!python.preimport(kCallbacksModule, module_file)) {
    std::fprintf(stderr,
                 "%s: warning: %s could not be imported from %s (see above); the driver "
                 "imports it again at every call, and each call that fails is an error in the "
                 "log\n",
                 kProgram, kCallbacksModule, python_dir.c_str());
  } else if (opt.verbose) {
    std::fprintf(stderr, "%s: callbacks module %s\n", kProgram, module_file.c_str());
  }

  standin::RenderSettings settings;
  settings.bucket_size = bucket_size;
  settings.threads = threads;
  if (crop) settings.data_window = *crop;
  settings.world_to_camera = scene.world_to_camera();
  settings.world_to_screen = scene.world_to_screen();

  std::optional<standin_render::ProgressConsole> console(std::in_place);
  settings.progress = progress_printer(*console, printer, log);

  const auto before = snapshot(output_dir);
  const auto start = std::chrono::steady_clock::now();
  python.release_lock();
  const standin::RenderStats stats = standin::render(drivers, settings);
  python.reacquire_lock();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printer.flush(log, progress_on_screen);
  console.reset();

  const auto written = written_since(output_dir, before);
  const size_t errors = printer.errors();
  const long raised = python.unraisable_count();

  std::ostringstream summary;
  summary << kProgram << ": " << xres << "x" << yres;
  if (crop) {
    summary << " (crop " << crop->minx << "," << crop->miny << " to " << crop->maxx << ","
            << crop->maxy << ")";
  }
  char time_text[32];
  std::snprintf(time_text, sizeof time_text, "%.2f", seconds);
  summary << " in " << time_text << " s, " << stats.buckets_written << "/" << stats.buckets_total
          << " buckets, " << written.size() << (written.size() == 1 ? " file" : " files")
          << " written to " << output_dir.string();
  if (!written.empty()) {
    summary << " (";
    for (size_t i = 0; i < written.size(); ++i) summary << (i != 0 ? ", " : "") << written[i];
    summary << ")";
  }
  if (errors != 0) summary << ", " << errors << " renderer error(s)";
  if (raised != 0) summary << ", " << raised << " Python exception(s) handed to sys.unraisablehook";
  std::cout << summary.str() << std::endl;
  return errors != 0 || raised != 0 ? 1 : 0;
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
