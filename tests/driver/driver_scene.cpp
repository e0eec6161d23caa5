/*
 * Builds the scenes and pixel data that driver tests use, and reads back the resulting log lines.
 * A Scene loads the plug-in, creates a universe and keeps pointers to its options and first driver
 * node; its setters then write parameters on those options. Tests can call the driver's methods by
 * hand through open, write_bucket and close, which look the method table up from the node. The
 * source functions compute pixels purely from image coordinates, so driver_outputs, which hands
 * them over as callbacks, and BucketData, which stores their results, describe the same image.
 */
#include "driver_scene.h"

#include <gtest/gtest.h>

namespace orvend_test {

void load_driver_plugin() {
  // ASSERT_TRUE returns from this function only: a failed load is recorded, but the calling Scene
  // constructor carries on.
  ASSERT_TRUE(host_side::load_driver_plugin(ORVEND_PLUGIN_DIR))
      << "the plug-in in " << ORVEND_PLUGIN_DIR << " registered no \"styleTransfer\"";
}

Scene::Scene(const std::string& driver_name, const UserValues& values) {
  // Loading comes first because the node type must be registered before add_driver can create a
  // node of it.
  load_driver_plugin();
  universe = standin::universe_create();
  options = AiUniverseGetOptions(universe);
  driver = add_driver(driver_name, values);
}

AtNode* Scene::add_driver(const std::string& name, const UserValues& values) {
  AtNode* node = host_side::create_driver_node(universe, name, values);
  // The failure is non-fatal and the null pointer is still returned, so callers that need the node
  // must check it.
  if (node == nullptr) ADD_FAILURE() << "no styleTransfer node " << name;
  return node;
}

Scene::~Scene() { standin::universe_destroy(universe); }

void Scene::set_resolution(int xres, int yres) {
  EXPECT_TRUE(standin::set_param(options, "xres", standin::Value::Int(xres)));
  EXPECT_TRUE(standin::set_param(options, "yres", standin::Value::Int(yres)));
}

void Scene::set_camera(const std::string& name) {
  AtNode* camera = standin::node_create(universe, "persp_camera", name);
  ASSERT_NE(camera, nullptr);
  EXPECT_TRUE(standin::set_param(options, "camera", standin::Value::Node(camera)));
}

void Scene::use_linear_color_manager() {
  AtNode* manager = standin::node_create(universe, "color_manager_ocio", "linear_manager");
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(standin::set_param(manager, "color_space_narrow", standin::Value::Str("linear")));
  EXPECT_TRUE(standin::set_param(options, "color_manager", standin::Value::Node(manager)));
}

const AtCommonMethods& Scene::common() const { return *standin::common_methods(driver); }
const AtDriverNodeMethods& Scene::methods() const { return *standin::driver_methods(driver); }

void Scene::open(const AtBBox2& data_window, int bucket_size) {
  // The same box is passed for both window arguments, so a scene opened by hand never has
  // differing windows.
  methods().DriverOpen(driver, nullptr, data_window, data_window, bucket_size);
}

void Scene::write_bucket(const std::vector<standin::BucketOutput>& outputs, int x0, int y0,
                         int width, int height) {
  // The iterator lives for this one call; the float buffers behind outputs stay with the caller.
  AtOutputIterator* iterator = standin::output_iterator_create(outputs);
  methods().DriverWriteBucket(driver, iterator, nullptr, x0, y0, width, height);
  standin::output_iterator_destroy(iterator);
}

void Scene::close() { methods().DriverClose(driver, nullptr); }

AtBBox2 window(int minx, int miny, int maxx, int maxy) { return AtBBox2(minx, miny, maxx, maxy); }

void beauty_source(int x, int y, float* out) {
  static const float kAlpha[] = {0.0f, 0.5f, 1.0f};
  out[0] = static_cast<float>(x % 8) / 8.0f;
  out[1] = static_cast<float>(y % 8) / 8.0f;
  out[2] = 0.25f;
  // Coordinates must not be negative, or the remainder could index before the table. Pixel (3, 2)
  // gives 5 % 3 = 2, so alpha 1, with red 0.375 and green 0.25.
  out[3] = kAlpha[(x + y) % 3];
}

void normal_source(int x, int y, float* out) {
  static const float kNormals[][3] = {{0.0f, 0.0f, -1.0f},
                                      {1.0f, 0.0f, 0.0f},
                                      {0.0f, 0.0f, 1.0f},
                                      {0.0f, 0.0f, 0.0f},
                                      {0.0f, -4.0f, 0.0f}};
  // Each row starts two entries further on: (1, 1) picks entry 3, the zero vector, and (0, 2)
  // picks entry 4, whose length is 4 rather than 1.
  const float* n = kNormals[(x + 2 * y) % 5];
  out[0] = n[0];
  out[1] = n[1];
  out[2] = n[2];
}

void depth_source(int x, int y, float* out) {
  // The remainder is taken before the shift: (20, 7) gives 161 % 160 - 20 = -19.
  out[0] = static_cast<float>((x * 7 + y * 3) % 160 - 20);
}

namespace {
void diffuse_source(int x, int y, float* out) {
  out[0] = 1.0f;
  out[1] = static_cast<float>(x);
  out[2] = static_cast<float>(y);
}
}  // namespace

std::vector<standin::Output> driver_outputs() {
  return {{"RGBA", AI_TYPE_RGBA, beauty_source},
          {"diffuse", AI_TYPE_RGB, diffuse_source},
          {"Z", AI_TYPE_FLOAT, depth_source},
          {"N", AI_TYPE_VECTOR, normal_source}};
}

BucketData::BucketData(int x0, int y0, int width, int height) {
  for (int y = y0; y < y0 + height; ++y) {
    // Pixels are appended row by row with x fastest and channels interleaved, using image
    // coordinates rather than bucket-relative ones. A zero width or height leaves the vectors
    // empty.
    for (int x = x0; x < x0 + width; ++x) {
      float p[4];
      beauty_source(x, y, p);
      beauty.insert(beauty.end(), p, p + 4);
      diffuse_source(x, y, p);
      diffuse.insert(diffuse.end(), p, p + 3);
      depth_source(x, y, p);
      depth.push_back(p[0]);
      normal_source(x, y, p);
      normals.insert(normals.end(), p, p + 3);
    }
  }
}

std::vector<standin::BucketOutput> BucketData::outputs() const {
  // These are pointers into this object's vectors, so the result must not outlive it or be used
  // after a vector is resized.
  return {{"RGBA", AI_TYPE_RGBA, beauty.data()},
          {"diffuse", AI_TYPE_RGB, diffuse.data()},
          {"Z", AI_TYPE_FLOAT, depth.data()},
          {"N", AI_TYPE_VECTOR, normals.data()}};
}

standin::RenderSettings render_settings(int bucket_size, int threads) {
  standin::RenderSettings settings;
  settings.bucket_size = bucket_size;
  settings.threads = threads;
  return settings;
}

std::string error_line(const std::string& message) {
  return "[orvend_disp] Error while sending image buffer(s) to python: " + message;
}

std::vector<std::string> error_lines(const standin::LogCapture& log) {
  return log.lines(standin::LogLevel::Error);
}

int count_info(const standin::LogCapture& log, const std::string& text) {
  int n = 0;
  // The comparison adds 1 only for a whole-line match, so a longer line containing the text is not
  // counted.
  for (const std::string& line : log.lines(standin::LogLevel::Info, text)) n += line == text;
  return n;
}

}  // namespace orvend_test
