// Scenes for driving the built plug-in through the stand-in renderer.
#pragma once

#include <ai.h>
#include <standin/host.h>
#include <standin/observers.h>

#include <string>
#include <vector>

#include "host_side/driver_node.h"

namespace orvend_test {

// Loads the built plug-in from its build folder (once per process; later calls do nothing) and
// fails the test unless it registered "styleTransfer".
void load_driver_plugin();

// The user values the host application adds to every driver node.
using host_side::UserValues;

// A fresh universe with one "styleTransfer" node carrying the user values; destroyed with the
// scene.
class Scene {
 public:
  explicit Scene(const std::string& driver_name = "styleTransfer1", const UserValues& values = {});
  ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // Another "styleTransfer" node in the same universe, with its own user values.
  AtNode* add_driver(const std::string& name, const UserValues& values = {});

  void set_resolution(int xres, int yres);
  // Adds a camera node and names it in the options.
  void set_camera(const std::string& name);
  // Makes beauty colour management leave colours unchanged ("linear" as the output space).
  void use_linear_color_manager();

  const AtCommonMethods& common() const;
  const AtDriverNodeMethods& methods() const;

  // Driver calls by hand, as the renderer would make them.
  void open(const AtBBox2& data_window, int bucket_size);
  void write_bucket(const std::vector<standin::BucketOutput>& outputs, int x0, int y0, int width,
                    int height);
  void close();

  AtUniverse* universe = nullptr;
  AtNode* driver = nullptr;
  AtNode* options = nullptr;
};

AtBBox2 window(int minx, int miny, int maxx, int maxy);

// Simple sources, as functions of the image pixel (x, y): a beauty of gradients with alpha 0,
// 0.5 or 1 (RGBA), normals cycling through a few directions, the zero vector among them
// (VECTOR), and depths from -20 to 139 (FLOAT).
void beauty_source(int x, int y, float* out);
void normal_source(int x, int y, float* out);
void depth_source(int x, int y, float* out);

// "RGBA", "diffuse", "Z" and "N", in this order: three recognised outputs and one that is not.
std::vector<standin::Output> driver_outputs();

// The same sources as ready bucket data for a driver called by hand.
struct BucketData {
  BucketData(int x0, int y0, int width, int height);
  std::vector<standin::BucketOutput> outputs() const;  // "RGBA", "diffuse", "Z", "N"
  std::vector<float> beauty, diffuse, depth, normals;
};

// A render on several render threads.
standin::RenderSettings render_settings(int bucket_size, int threads = 4);

// The bridge's error line for a failure message.
std::string error_line(const std::string& message);
// Error lines of the capture, in order.
std::vector<std::string> error_lines(const standin::LogCapture& log);
// Info lines of the capture that are exactly `text`.
int count_info(const standin::LogCapture& log, const std::string& text);

}  // namespace orvend_test
