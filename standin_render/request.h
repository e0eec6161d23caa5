// What the command line asks for, read and checked: the options as given (Options) and their
// values (Request). A value the program cannot take is a UsageError: exit code 2, nothing renders.
#pragma once

#include <standin/host.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host_side/driver_node.h"

namespace standin_render {

constexpr const char* kProgram = "standin-render";
constexpr const char* kDriverType = "styleTransfer";
constexpr const char* kCallbacksModule = "orvend_mtoa_callbacks";
constexpr const char* kOutputDirVariable = "ORVEND_OUTPUT_DIR";
constexpr const char* kDefaultOutput = "out/render";
constexpr int kUsageError = 2;
constexpr int kMaxProgressivePasses = 16;

// A command-line mistake found after parsing: reported like CLI11's own, exit code 2.
struct UsageError {
  std::string message;
};

// The options as text, as the command line gives them (defaults in command_line.cpp).
struct Options {
  std::string resolution = "640x480";
  std::string bucket_size = "64";
  std::string crop;
  std::string threads = "0";
  std::optional<std::string> output;  // not given: ORVEND_OUTPUT_DIR, or else kDefaultOutput
  std::string plugin_path;            // empty: ARNOLD_PLUGIN_PATH's, or else the build's
  std::string python_path;            // empty: PYTHONPATH's, or else the source tree's python/
  std::string node_name = "styleTransfer1";
  std::string nodes = "one";
  std::string alpha_mode;  // the four user values: empty until command_line.cpp sets them
  std::string min_depth;
  std::string max_depth;
  std::string bg_color;
  std::vector<std::string> sets;
  std::string frame;
  std::string progressive = "1";
  std::optional<std::string> manifest;  // --manifest FILE
  bool list_params = false;
  bool verbose = false;
  bool version = false;
  bool check = false;
};

// The values of the options, checked.
struct Request {
  int xres = 0;
  int yres = 0;
  int bucket_size = 0;
  int threads = 0;
  int progressive_passes = 1;  // --progressive
  std::filesystem::path output_dir;
  std::optional<AtBBox2> crop;
  std::optional<float> frame;
  host_side::UserValues values;
  std::optional<std::filesystem::path> manifest;  // absolute
};

// Reads and checks every value; throws UsageError.
Request read_request(const Options& opt);

// Where things are looked up. A folder named on the command line or in the environment replaces
// the build tree's default; it is not searched before it.
//   plug-ins: the --plugin-path folders, then ARNOLD_PLUGIN_PATH's; with neither, the build's
//   plug-in folder.
std::string plugin_search_path(const Options& opt);
//   Python: the --python-path folder first on sys.path; else what PYTHONPATH puts there (the
//   interpreter reads it itself); with neither, the source tree's python/. The returned folders
//   go first on sys.path.
std::vector<std::string> python_path_first(const Options& opt);

}  // namespace standin_render
