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
#include <initializer_list>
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

// An option that takes one text value, as it appears in --help.
struct TextOption {
  const char* flags;
  std::string Options::*field;
  const char* type_name;
  const char* help;
  bool show_default;
};

void add_text_options(CLI::App& app, Options& opt, std::initializer_list<TextOption> options) {
  for (const TextOption& o : options) {
    CLI::Option* option = app.add_option(o.flags, opt.*o.field, o.help)->type_name(o.type_name);
    if (o.show_default) option->capture_default_str();
  }
}

// The options of the image and of where things are.
void add_render_options(CLI::App& app, Options& opt) {
  add_text_options(
      app, opt,
      {{"-r,--resolution", &Options::resolution, "WxH", "Image size, WIDTHxHEIGHT", true},
       {"-b,--bucket-size", &Options::bucket_size, "N",
        "Edge length of the square buckets, pixels (1 to 4096)", true},
       {"-c,--crop", &Options::crop, "X0,Y0,X1,Y1",
        "Render only this window of the image: MINX,MINY,MAXX,MAXY, inclusive pixel bounds; the "
        "pictures then have the window's size",
        false},
       {"-t,--threads", &Options::threads, "N", "Render threads (0 to 1024); 0 uses all cores",
        true}});
  app.add_option("-o,--output", opt.output,
                 "Folder the callbacks module writes the pictures to (created when missing; "
                 "passed to it as ORVEND_OUTPUT_DIR). Default: ORVEND_OUTPUT_DIR when it is set, "
                 "otherwise " +
                     std::string(kDefaultOutput))
      ->type_name("DIR");
  add_text_options(
      app, opt,
      {{"--plugin-path", &Options::plugin_path, "PATH",
        "Folders searched for renderer plug-ins, ':'-separated; the folders of "
        "ARNOLD_PLUGIN_PATH are searched after them",
        true},
       {"--python-path", &Options::python_path, "DIR",
        "Folder put first on Python's sys.path, where orvend_mtoa_callbacks is imported from; "
        "the set-up helper orvend_setup and the stand-in's arnold package come from there too, "
        "or else from the source tree's python/",
        true},
       {"-n,--node-name", &Options::node_name, "NAME",
        "Name of the driver node; the pictures are named after it. With --nodes three, the "
        "nodes are NAME_RGBA, NAME_N and NAME_Z",
        true}});
}

// The options of the driver nodes and of what the command does.
void add_node_options(CLI::App& app, Options& opt) {
  app.add_option("--nodes", opt.nodes,
                 "\"one\": one node takes the outputs RGBA, N and Z; \"three\": one node per "
                 "output, all rendered in one render")
      ->check(CLI::IsMember({"one", "three"}))
      ->capture_default_str();
  add_text_options(
      app, opt,
      {{"--alpha-mode", &Options::alpha_mode, "N",
        "User value \"alphaMode\" on the node: 0 gives RGB buffers, anything else RGBA", true},
       {"--min-depth", &Options::min_depth, "FLOAT",
        "User value \"minDepth\": depth shown black in the depth pass (a finite number)", true},
       {"--max-depth", &Options::max_depth, "FLOAT",
        "User value \"maxDepth\": depth shown white in the depth pass (a finite number)", true},
       {"--bg-color", &Options::bg_color, "R,G,B",
        "User value \"bgColor\", linear R,G,B: background the beauty is composited over (and "
        "the colour of pixels without a normal)",
        true}});
  app.add_option("-s,--set", opt.sets,
                 "Set a parameter of the node, e.g. --set extension=tiff --set savePasses=false; "
                 "repeatable. saveOutputImage and savePasses are turned on unless set here")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false)
      ->take_all();
  add_text_options(app, opt,
                   {{"--frame", &Options::frame, "N",
                     "Declare the frame number on the render options, as a host does (user value "
                     "\"frame\", constant FLOAT): the reference module's {frame} in "
                     "ORVEND_OUTPUT_PATTERN",
                     false}});
  const struct {
    const char* flags;
    bool Options::*field;
    const char* help;
  } flags[] = {
      {"--list-params", &Options::list_params,
       "List the node's parameters with their kinds, defaults and the values the other options "
       "give them, and exit"},
      {"-v,--verbose", &Options::verbose,
       "Also print the renderer's info lines (the driver's progress messages)"},
      {"--version", &Options::version,
       "Load the plug-ins of the search path and print the version of the orvend_disp plug-in "
       "that provides the driver, with its file; exit code 1 when none does"},
      {"--check", &Options::check,
       "Run the set-up helper's post-install check (orvend_setup.check_installation) in the "
       "embedded interpreter, with the plug-ins of the search path loaded; exit code 0 when "
       "everything holds, 1 otherwise"}};
  for (const auto& flag : flags) app.add_flag(flag.flags, opt.*flag.field, flag.help);
}

// Parses the command line into `opt`; the exit code when the command ends here (--help, or a
// mistake CLI11 finds).
std::optional<int> parse_command_line(int argc, char** argv, Options& opt) {
  CLI::App app{
      "Renders a built-in scene (spheres on a ground plate) through the \"styleTransfer\" driver "
      "of the orvend_disp plug-in, with an embedded Python interpreter that receives the buckets "
      "in the callbacks module orvend_mtoa_callbacks, as the host application would.",
      kProgram};
  add_render_options(app, opt);
  add_node_options(app, opt);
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
  return std::nullopt;
}

// What the command line asks for, read and checked: the usage errors of the values themselves.
struct Request {
  int xres = 0;
  int yres = 0;
  int bucket_size = 0;
  int threads = 0;
  fs::path output_dir;
  std::optional<AtBBox2> crop;
  std::optional<float> frame;
  standin_render::EmbeddedPython::UserValues values;
};

void parse_bg_color(const std::string& text, float (&rgb)[3]) {
  const auto parts = standin_render::split(text, ',');
  std::optional<float> values[3];
  if (parts.size() == 3) {
    for (size_t i = 0; i < 3; ++i) values[i] = standin_render::parse_float(parts[i]);
  }
  if (!values[0] || !values[1] || !values[2]) {
    throw UsageError{"--bg-color: expected R,G,B (three finite numbers), not \"" + text + "\""};
  }
  for (size_t i = 0; i < 3; ++i) rgb[i] = *values[i];
}

Request read_request(const Options& opt) {
  Request r;
  parse_resolution(opt.resolution, r.xres, r.yres);
  r.bucket_size = parse_whole(opt.bucket_size, "--bucket-size", 1, 4096);
  r.threads = parse_whole(opt.threads, "--threads", 0, 1024);
  r.values.alpha_mode = parse_whole(opt.alpha_mode, "--alpha-mode", INT_MIN, INT_MAX);
  r.output_dir = output_folder(output_folder_text(opt));
  if (!opt.crop.empty()) r.crop = parse_crop(opt.crop, r.xres, r.yres);
  if (!opt.frame.empty()) r.frame = parse_finite(opt.frame, "--frame");
  r.values.min_depth = parse_finite(opt.min_depth, "--min-depth");
  r.values.max_depth = parse_finite(opt.max_depth, "--max-depth");
  parse_bg_color(opt.bg_color, r.values.bg_color);
  return r;
}

// The renderer's log, printed by this program so that it does not tear the progress line.
struct RendererLog {
  explicit RendererLog(bool verbose) : printer(verbose) {}
  void flush() { printer.flush(capture, progress_on_screen); }

  standin::LogCapture capture;
  standin_render::LogPrinter printer;
  bool progress_on_screen = false;
};

// Why the set-up helper failed, after its traceback.
void report_setup_helper(const char* what) {
  std::fprintf(stderr,
               "%s: the set-up helper orvend_setup could not %s (see above); it is looked up on "
               "the Python path, then in %s\n",
               kProgram, what, ORVEND_DEFAULT_PYTHON_DIR);
}

// --check: the set-up helper's check in the interpreter; its exit code.
int check_installation(const fs::path& python_dir, RendererLog& log) {
  standin_render::EmbeddedPython python(python_dir.string());
  bool passed = false;
  if (!python.check_installation(ORVEND_DEFAULT_PYTHON_DIR, passed)) {
    report_setup_helper("run its check");
    return 1;
  }
  log.flush();
  return passed ? 0 : 1;
}

// The driver nodes, each with the outputs routed to it.
struct DriverNodes {
  std::vector<standin::DriverOutputs> drivers;
  std::vector<std::string> names;
};

// One node with all three outputs, or one node per output, named after the output; none (and
// the reason on stderr) when the renderer cannot create one.
std::optional<DriverNodes> create_driver_nodes(const Options& opt,
                                               const std::vector<standin::Output>& outputs,
                                               AtUniverse* universe, RendererLog& log) {
  DriverNodes nodes;
  if (opt.nodes == "one") {
    nodes.names.push_back(opt.node_name);
    nodes.drivers.push_back({nullptr, outputs});
  } else {
    for (const standin::Output& output : outputs) {
      nodes.names.push_back(opt.node_name + "_" + output.name);
      nodes.drivers.push_back({nullptr, {output}});
    }
  }
  for (size_t k = 0; k < nodes.drivers.size(); ++k) {
    nodes.drivers[k].driver = standin::node_create(universe, kDriverType, nodes.names[k]);
    if (nodes.drivers[k].driver == nullptr) {
      log.flush();
      std::fprintf(stderr, "%s: could not create the \"%s\" node \"%s\"\n", kProgram, kDriverType,
                   nodes.names[k].c_str());
      return std::nullopt;
    }
  }
  return nodes;
}

// The user values a host adds to each node, through the set-up helper; false (and the reason on
// stderr) when it fails.
bool declare_user_values(standin_render::EmbeddedPython& python, const DriverNodes& nodes,
                         const Request& request, bool verbose, RendererLog& log) {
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

// Saving on, then the --set values, on every node.
void set_node_values(const DriverNodes& nodes, const std::vector<std::string>& sets) {
  for (const standin::DriverOutputs& d : nodes.drivers) {
    for (const char* name : {"saveOutputImage", "savePasses"}) {
      if (find_param(d.driver, name) != nullptr)
        standin::set_param(d.driver, name, standin::Value::Bool(true));
    }
    for (const std::string& assignment : sets) {
      const auto eq = assignment.find('=');
      if (eq == std::string::npos || eq == 0) {
        throw UsageError{"--set: expected NAME=VALUE, not \"" + assignment + "\""};
      }
      set_or_throw(d.driver, assignment.substr(0, eq), assignment.substr(eq + 1), "--set");
    }
  }
}

// Render options: resolution, a camera, a colour manager that turns the beauty into sRGB, and
// the frame when given; false (and the reason on stderr) when the renderer refuses the frame.
bool set_render_options(AtUniverse* universe, const Request& request) {
  AtNode* options = AiUniverseGetOptions(universe);
  standin::set_param(options, "xres", standin::Value::Int(request.xres));
  standin::set_param(options, "yres", standin::Value::Int(request.yres));
  if (AtNode* camera = standin::node_create(universe, "persp_camera", "demoCamera")) {
    standin::set_param(options, "camera", standin::Value::Node(camera));
  }
  if (AtNode* cm = standin::node_create(universe, "color_manager_ocio", "demoColorManager")) {
    standin::set_param(options, "color_manager", standin::Value::Node(cm));
  }
  if (request.frame && !declare_frame(options, *request.frame)) {
    std::fprintf(stderr, "%s: the renderer refused the user value \"frame\" on the options\n",
                 kProgram);
    return false;
  }
  return true;
}

bool make_output_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (fs::is_directory(dir, ec)) return true;
  std::fprintf(stderr, "%s: cannot create the output folder %s: %s\n", kProgram, dir.c_str(),
               ec.message().c_str());
  return false;
}

// Imports the callbacks module up front, so that a module that cannot be imported is said once.
void preimport_callbacks(standin_render::EmbeddedPython& python, const fs::path& python_dir,
                         bool verbose) {
  std::string module_file;
  if (!python.preimport(kCallbacksModule, module_file)) {
    std::fprintf(stderr,
                 "%s: warning: %s could not be imported from %s (see above); the driver "
                 "imports it again at every call, and each call that fails is an error in the "
                 "log\n",
                 kProgram, kCallbacksModule, python_dir.c_str());
  } else if (verbose) {
    std::fprintf(stderr, "%s: callbacks module %s\n", kProgram, module_file.c_str());
  }
}

// The one-line summary of a render.
std::string summary(const Request& request, double seconds, const standin::RenderStats& stats,
                    const std::vector<std::string>& written, size_t errors, long raised) {
  std::ostringstream text;
  text << kProgram << ": " << request.xres << "x" << request.yres;
  if (const auto& crop = request.crop) {
    text << " (crop " << crop->minx << "," << crop->miny << " to " << crop->maxx << ","
         << crop->maxy << ")";
  }
  char time_text[32];
  std::snprintf(time_text, sizeof time_text, "%.2f", seconds);
  text << " in " << time_text << " s, " << stats.buckets_written << "/" << stats.buckets_total
       << " buckets, " << written.size() << (written.size() == 1 ? " file" : " files")
       << " written to " << request.output_dir.string();
  if (!written.empty()) {
    text << " (";
    for (size_t i = 0; i < written.size(); ++i) text << (i != 0 ? ", " : "") << written[i];
    text << ")";
  }
  if (errors != 0) text << ", " << errors << " renderer error(s)";
  if (raised != 0) text << ", " << raised << " Python exception(s) handed to sys.unraisablehook";
  return text.str();
}

// Renders with the interpreter lock given up, then prints the summary; the exit code.
int render_and_report(standin_render::EmbeddedPython& python, const DriverNodes& nodes,
                      const standin_render::Scene& scene, const Request& request,
                      RendererLog& log) {
  standin::RenderSettings settings;
  settings.bucket_size = request.bucket_size;
  settings.threads = request.threads;
  if (request.crop) settings.data_window = *request.crop;
  settings.world_to_camera = scene.world_to_camera();
  settings.world_to_screen = scene.world_to_screen();

  std::optional<standin_render::ProgressConsole> console(std::in_place);
  settings.progress = progress_printer(*console, log.printer, log.capture);

  const auto before = snapshot(request.output_dir);
  const auto start = std::chrono::steady_clock::now();
  python.release_lock();
  const standin::RenderStats stats = standin::render(nodes.drivers, settings);
  python.reacquire_lock();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  log.flush();
  console.reset();

  const auto written = written_since(request.output_dir, before);
  const size_t errors = log.printer.errors();
  const long raised = python.unraisable_count();
  std::cout << summary(request, seconds, stats, written, errors, raised) << std::endl;
  return errors != 0 || raised != 0 ? 1 : 0;
}

int run(int argc, char** argv) {
  Options opt;
  if (const std::optional<int> exit_code = parse_command_line(argc, argv, opt)) return *exit_code;
  const Request request = read_request(opt);

  standin::set_log_to_stderr(false);
  RendererLog log(opt.verbose);
  const std::string search_path = plugin_search_path(opt);
  standin::load_plugins(search_path);
  log.flush();
  if (opt.version) return print_version(search_path);
  const fs::path python_dir = fs::absolute(opt.python_path).lexically_normal();
  if (opt.check) return check_installation(python_dir, log);
  if (standin::node_type(kDriverType) == nullptr) {
    report_no_driver(search_path);
    return 1;
  }

  standin_render::Scene scene;
  scene.xres = request.xres;
  scene.yres = request.yres;
  AtUniverse* universe = standin::default_universe();
  const std::optional<DriverNodes> nodes =
      create_driver_nodes(opt, scene.outputs(), universe, log);  // "RGBA", "N", "Z"
  if (!nodes) return 1;

  // The callbacks module reads its folder from the environment, which Python copies at start.
  setenv(kOutputDirVariable, request.output_dir.c_str(), 1);
  standin_render::EmbeddedPython python(python_dir.string());
  if (!declare_user_values(python, *nodes, request, opt.verbose, log)) return 1;
  set_node_values(*nodes, opt.sets);
  if (opt.list_params) {
    list_params(nodes->drivers.front().driver);
    return 0;
  }
  if (!set_render_options(universe, request) || !make_output_folder(request.output_dir)) return 1;
  preimport_callbacks(python, python_dir, opt.verbose);
  return render_and_report(python, *nodes, scene, request, log);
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
