// The readers of the node's user values and the render options, and the conversion context
// built from them. Each table runs on one node whose values change between reads, so a reader
// that cached an earlier answer fails.
#include <string>

#include "buckets/convert.h"
#include "node_fixture.h"
#include "node_values/node_values.h"

namespace node_values_test {

using namespace orvend_support;  // the node fixture and exact float comparisons

namespace {

// Gives each test a node with the four user values already declared, so a test can go straight to
// setting them.
class SettingsTest : public DriverNodeTest {
 protected:
  void SetUp() override {
    DriverNodeTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function. Without this check the
    // next step would declare values on a node that may still be null.
    if (HasFatalFailure()) return;
    add_user_values();
  }
};

TEST_F(SettingsTest, ChannelCountIsThreeOnlyForAlphaModeZero) {
  // Zero comes back after other modes, so an answer kept from the row before would show: 0 gives
  // 3, 1 gives 4, then 0 must give 3 again. The -1 row pins down that the test is for zero itself,
  // not for a positive mode.
  const struct {
    int alpha_mode;
    unsigned channels;
  } cases[] = {{0, 3}, {1, 4}, {0, 3}, {2, 4}, {-1, 4}, {0, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE("alphaMode " + std::to_string(c.alpha_mode));
    set("alphaMode", standin::Value::Int(c.alpha_mode));
    EXPECT_EQ(orvend::channel_count(node_), c.channels);
    // The context takes its channel count from the caller, so the count just checked must come out
    // unchanged.
    EXPECT_EQ(orvend::read_conversion_context(node_, orvend::channel_count(node_)).channels,
              c.channels);
  }
}

TEST_F(SettingsTest, RenderShapeFollowsTheOptions) {
  AtNode* camera = standin::node_create(universe_, "persp_camera", "shotCam");
  ASSERT_NE(camera, nullptr);

  // Nothing has been set on the options yet, so this read shows what a new universe gives. A
  // missing camera has to be an empty string rather than a null pointer.
  orvend::RenderShape shape = orvend::read_render_shape(node_);
  ASSERT_NE(shape.camera_name, nullptr);
  EXPECT_STREQ(shape.camera_name, "") << "no camera in the options";
  EXPECT_STREQ(shape.node_name, "st");
  EXPECT_EQ(shape.xres, 320);
  EXPECT_EQ(shape.yres, 240);

  set(options(), "camera", standin::Value::Node(camera));
  set(options(), "xres", standin::Value::Int(1920));
  set(options(), "yres", standin::Value::Int(1080));
  shape = orvend::read_render_shape(node_);
  EXPECT_STREQ(shape.camera_name, "shotCam");
  EXPECT_EQ(shape.xres, 1920);
  EXPECT_EQ(shape.yres, 1080);

  set(options(), "camera", standin::Value::Node(nullptr));
  // Setting the camera to a null node must bring the empty name back; a reader that held on to
  // "shotCam" fails here.
  shape = orvend::read_render_shape(node_);
  ASSERT_NE(shape.camera_name, nullptr);
  EXPECT_STREQ(shape.camera_name, "") << "camera removed again";
}

// The options of the node's own universe are read, not the default universe's.
TEST_F(SettingsTest, OptionsComeFromTheNodesUniverse) {
  AtNode* camera = standin::node_create(universe_, "persp_camera", "ownCam");
  ASSERT_NE(camera, nullptr);
  set(options(), "camera", standin::Value::Node(camera));
  set(options(), "xres", standin::Value::Int(64));
  // These options belong to a universe that the fixture neither creates nor destroys, so a change
  // made here would outlast the test. The two widths differ, 64 against 77, to show which universe
  // was read.
  AtNode* default_options = AiUniverseGetOptions(standin::default_universe());
  set(default_options, "xres", standin::Value::Int(77));

  // The read comes before the default width is put back to 320, while the two universes still
  // disagree.
  const orvend::RenderShape shape = orvend::read_render_shape(node_);
  set(default_options, "xres", standin::Value::Int(320));
  EXPECT_STREQ(shape.camera_name, "ownCam");
  EXPECT_EQ(shape.xres, 64);
}

TEST_F(SettingsTest, PixelSettingsAreReadAfreshEachTime) {
  AtNode* manager = standin::node_create(universe_, "color_manager_ocio", "ocio");
  ASSERT_NE(manager, nullptr);
  // The rows hold a negative depth, an empty range (7 to 7) and colour components above one and
  // below zero, all expected back exactly, with no clamping. The manager goes from null to set to
  // null, so a remembered pointer fails.
  const struct {
    float min_depth, max_depth;
    AtRGB background;
    AtNode* color_manager;
  } cases[] = {
      {0.0f, 100.0f, AtRGB(0.25f, 0.5f, 0.75f), nullptr},
      {-3.5f, 1e6f, AtRGB(2.0f, -1.0f, 0.0f), manager},
      {7.0f, 7.0f, AtRGB(0.0f, 0.0f, 0.0f), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("minDepth " + show(c.min_depth));
    set("minDepth", standin::Value::Flt(c.min_depth));
    set("maxDepth", standin::Value::Flt(c.max_depth));
    set("bgColor", standin::Value::RGB(c.background.r, c.background.g, c.background.b));
    set(options(), "color_manager", standin::Value::Node(c.color_manager));

    // The settings and the conversion context carry the same values.
    auto expect_read = [&c](const auto& read) {
      // The parameter is generic because the two readers return different types that share these
      // field names.
      EXPECT_TRUE(same_float(c.min_depth, read.min_depth));
      EXPECT_TRUE(same_float(c.max_depth, read.max_depth));
      EXPECT_TRUE(same_float(c.background.r, read.background.r));
      EXPECT_TRUE(same_float(c.background.g, read.background.g));
      EXPECT_TRUE(same_float(c.background.b, read.background.b));
      EXPECT_EQ(read.color_manager, c.color_manager);
    };
    {
      // Each reader has its own block so that the trace names only the one that failed.
      SCOPED_TRACE("read_pixel_settings");
      expect_read(orvend::read_pixel_settings(node_));
    }
    {
      SCOPED_TRACE("read_conversion_context");
      expect_read(orvend::read_conversion_context(node_, 4));
    }
  }
}

TEST_F(SettingsTest, ContextKeepsBothMatricesApart) {
  // The two matrices differ on the diagonal, and each has one entry off it, at [3][0] and [1][0].
  // Swapped or transposed matrices therefore can't pass. They are set for the whole host rather
  // than on the node, and the fixture's TearDown puts both back to identity.
  AtMatrix world_to_camera = diagonal(1.0f, 1.0f, -1.0f);
  world_to_camera[3][0] = 5.0f;
  AtMatrix world_to_screen = diagonal(2.0f, 3.0f, 4.0f);
  world_to_screen[1][0] = 0.5f;
  standin::set_matrices(world_to_camera, world_to_screen);

  const orvend::ConversionContext context = orvend::read_conversion_context(node_, 3);
  EXPECT_TRUE(same_matrix(context.world_to_camera, world_to_camera));
  EXPECT_TRUE(same_matrix(context.world_to_screen, world_to_screen));
}

// The first default colour space of the manager, or the second when the first comes back empty.
TEST_F(SettingsTest, ColourSpaceIsTheFirstDefaultOrElseTheSecond) {
  // Null leaves a manager's parameter untouched, while "" really writes an empty string. In the
  // third row both parameters are set, to "linear" and "sRGB", and the first must win; in the last
  // the first is empty, so "sRGB" is taken from the second.
  const struct {
    const char* label;
    bool use_ocio;
    const char* narrow;  // null: as created
    const char* linear;  // null: as created
    const char* expected;
  } cases[] = {
      {"no colour manager in the options", false, nullptr, nullptr, "sRGB"},
      {"ocio manager as created", true, nullptr, nullptr, "sRGB"},
      {"ocio first default set", true, "linear", "sRGB", "linear"},
      {"ocio first default empty", true, "", nullptr, "linear"},
      {"ocio first default empty, second changed", true, "", "sRGB", "sRGB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AtNode* manager = nullptr;
    if (c.use_ocio) {
      // Each row that needs a manager gets a new one, named after its label, so values set by an
      // earlier row can't leak into one meant to be as created.
      manager = standin::node_create(universe_, "color_manager_ocio", std::string("cm_") + c.label);
      ASSERT_NE(manager, nullptr);
      if (c.narrow != nullptr) set(manager, "color_space_narrow", standin::Value::Str(c.narrow));
      if (c.linear != nullptr) set(manager, "color_space_linear", standin::Value::Str(c.linear));
    }
    set(options(), "color_manager", standin::Value::Node(manager));

    const orvend::ConversionContext context = orvend::read_conversion_context(node_, 4);
    EXPECT_EQ(context.color_manager, manager);
    ASSERT_NE(context.color_space.c_str(), nullptr);
    EXPECT_STREQ(context.color_space.c_str(), c.expected);
  }
}

}  // namespace
}  // namespace node_values_test
