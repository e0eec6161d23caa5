// Output classification and pixel conversion, checked on the values the renderer's quantiser,
// colour transform and matrix multiply receive, and on the bytes written. Expected values are
// worked out in single precision as the conversion rules state them.
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "buckets/convert.h"
#include "node_fixture.h"
#include "node_values/node_values.h"

namespace conversion_test {

using namespace orvend_support;  // the node fixture and exact float comparisons

namespace {

using orvend::OutputKind;

TEST(ClassifyOutputTest, OnlyTheExactWholeNamesAreRecognised) {
  const struct {
    const char* name;
    OutputKind kind;
  } cases[] = {
      {"RGBA", OutputKind::Beauty}, {"N", OutputKind::Normals},    {"Z", OutputKind::Depth},
      {"rgba", OutputKind::None},   {"RGB", OutputKind::None},     {"RGBA ", OutputKind::None},
      {"RGBAZ", OutputKind::None},  {"Z_depth", OutputKind::None}, {"z", OutputKind::None},
      {"N ", OutputKind::None},     {" N", OutputKind::None},      {"n", OutputKind::None},
      {"NZ", OutputKind::None},     {"diffuse", OutputKind::None}, {"", OutputKind::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvend::classify_output(c.name), c.kind) << '"' << c.name << '"';
  }
}

// What one conversion handed to the renderer, and the buffer it wrote.
struct Converted {
  unsigned channels = 0;
  size_t pixel_bytes = 0;
  std::vector<uint8_t> buffer;  // pixel_bytes, then guard bytes that must stay untouched
  std::vector<standin::QuantizeCall> quantized;
  std::vector<standin::ColorTransformCall> transformed;
  std::vector<standin::MatrixMultCall> multiplied;
};

constexpr uint8_t kUntouched = 0xA5;
constexpr size_t kGuardBytes = 16;

// Values handed to the quantiser for one pixel: red, green, blue, then alpha.
using Quad = std::array<float, 4>;

class ConvertTest : public DriverNodeTest {
 protected:
  void SetUp() override {
    DriverNodeTest::SetUp();
    if (HasFatalFailure()) return;
    add_user_values();
    set_alpha_mode(1);
    set_depth_range(0.0f, 100.0f);
    set_background(0.2f, 0.4f, 0.6f);
    standin::set_matrices(standin::identity_matrix(), standin::identity_matrix());
  }

  void set_alpha_mode(int mode) { set("alphaMode", standin::Value::Int(mode)); }
  void set_depth_range(float lo, float hi) {
    set("minDepth", standin::Value::Flt(lo));
    set("maxDepth", standin::Value::Flt(hi));
  }
  void set_background(float r, float g, float b) {
    background_ = AtRGB(r, g, b);
    set("bgColor", standin::Value::RGB(r, g, b));
  }

  // Reads the context from the node as write-bucket does, then converts one bucket.
  Converted convert(OutputKind kind, int pixel_type, const std::vector<float>& data, int x0, int y0,
                    int width, int height) {
    Converted out;
    out.channels = orvend::channel_count(node_);
    const orvend::ConversionContext context = orvend::read_conversion_context(node_, out.channels);
    out.pixel_bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * out.channels;
    out.buffer.assign(out.pixel_bytes + kGuardBytes, kUntouched);
    standin::CallRecorder recorder;
    orvend::convert_bucket(kind, pixel_type, data.data(), {x0, y0, width, height}, context,
                           out.buffer.data());
    out.quantized = recorder.quantize_calls();
    out.transformed = recorder.color_transform_calls();
    out.multiplied = recorder.matrix_mult_calls();
    return out;
  }

  // One pixel alone, as a bucket of 1 × 1, which the reference conversion converts; by default
  // at an origin away from 0, so that bucket-relative coordinates would show.
  Converted convert_alone(OutputKind kind, int pixel_type, const std::vector<float>& element,
                          int x = kX, int y = kY) {
    return convert(kind, pixel_type, element, x, y, 1, 1);
  }

  // The quantiser calls of pixel `pixel` (x, y in the image): channels k = 0, 1, 2 (and 3) in
  // order, with dither, each byte at pixel × channels + k.
  static void expect_quantized(const Converted& c, size_t pixel, int x, int y, const Quad& values) {
    const size_t first = pixel * c.channels;
    ASSERT_GE(c.quantized.size(), first + c.channels);
    for (unsigned k = 0; k < c.channels; ++k) {
      SCOPED_TRACE("channel " + std::to_string(k));
      const standin::QuantizeCall& call = c.quantized[first + k];
      EXPECT_EQ(call.x, x);
      EXPECT_EQ(call.y, y);
      EXPECT_EQ(call.i, static_cast<int>(k));
      EXPECT_TRUE(call.dither);
      EXPECT_TRUE(same_float(values[k], call.value));
      EXPECT_EQ(c.buffer[first + k], call.result);
    }
  }

  // A colour transform as the conversion makes it: the manager and space given, one pixel
  // converted in place as output and dithered (no region, no layouts), `before` the colour it got
  // and `work_alpha` the working alpha, the fourth float of that colour.
  static void expect_transform(const standin::ColorTransformCall& t, const AtNode* manager,
                               const std::string& space, const AtRGB& before, float work_alpha) {
    EXPECT_EQ(t.color_manager, manager);
    EXPECT_EQ(t.color_space, space);
    EXPECT_TRUE(t.is_output);
    EXPECT_TRUE(t.dither);
    EXPECT_EQ(t.roi, nullptr);
    EXPECT_NE(t.src, nullptr);
    EXPECT_EQ(t.src_layout, nullptr);
    EXPECT_EQ(t.dst, nullptr);
    EXPECT_EQ(t.dst_layout, nullptr);
    EXPECT_TRUE(same_float(before.r, t.before.r)) << "red before the transform";
    EXPECT_TRUE(same_float(before.g, t.before.g)) << "green before the transform";
    EXPECT_TRUE(same_float(before.b, t.before.b)) << "blue before the transform";
    EXPECT_TRUE(same_float(work_alpha, t.fourth)) << "the working alpha the transform got";
  }

  static void expect_guard_untouched(const Converted& c) {
    for (size_t b = c.pixel_bytes; b < c.buffer.size(); ++b) {
      EXPECT_EQ(c.buffer[b], kUntouched) << "byte " << b << " past the pixels";
    }
  }

  static constexpr int kX = 37;
  static constexpr int kY = 11;
  AtRGB background_;
};

// ---- beauty -----------------------------------------------------------------------------------

// The colour transform gets the composited colour in place (it reads the first three floats
// only) with the working alpha as its fourth float: 1 + a × a for an RGBA source, 1 for the
// other recognised types, 0 for an unrecognised one. The quantiser gets the transformed colour
// and, for the alpha byte, α.
struct BeautyCase {
  const char* label;
  int pixel_type;
  std::vector<float> element;
  AtRGB before;      // composited colour the transform must see: all that it reads
  float work_alpha;  // the fourth float of that colour
  float alpha;       // α, handed to the quantiser for the alpha byte
};

TEST_F(ConvertTest, BeautyIsCompositedThenColourManagedInPlace) {
  const AtRGB bg = background_;
  auto over = [&bg](float r, float g, float b, float a) {
    return AtRGB(bg.r * (1.0f - a) + a * r, bg.g * (1.0f - a) + a * g, bg.b * (1.0f - a) + a * b);
  };
  const std::vector<float> junk = {7.0f, 7.0f, 7.0f, 7.0f};
  const BeautyCase cases[] = {
      {"float", AI_TYPE_FLOAT, {0.3f}, AtRGB(0.3f, 0.3f, 0.3f), 1.0f, 1.0f},
      {"rgb", AI_TYPE_RGB, {0.1f, 0.5f, 0.9f}, AtRGB(0.1f, 0.5f, 0.9f), 1.0f, 1.0f},
      {"vector", AI_TYPE_VECTOR, {0.7f, -0.5f, 3.0f}, AtRGB(0.7f, -0.5f, 3.0f), 1.0f, 1.0f},
      {"rgba alpha 0 is exactly the background",
       AI_TYPE_RGBA,
       {0.9f, 0.8f, 0.7f, 0.0f},
       AtRGB(bg.r, bg.g, bg.b),
       1.0f,
       0.0f},
      {"rgba alpha 1 keeps its colour",
       AI_TYPE_RGBA,
       {0.9f, 0.8f, 0.7f, 1.0f},
       AtRGB(0.9f, 0.8f, 0.7f),
       2.0f,
       1.0f},
      {"rgba alpha 0.3",
       AI_TYPE_RGBA,
       {0.9f, 0.8f, 0.7f, 0.3f},
       over(0.9f, 0.8f, 0.7f, 0.3f),
       1.0f + 0.3f * 0.3f,
       0.3f},
      {"rgba unlimited colour",
       AI_TYPE_RGBA,
       {4.0f, -2.0f, 0.5f, 0.75f},
       over(4.0f, -2.0f, 0.5f, 0.75f),
       1.0f + 0.75f * 0.75f,
       0.75f},
      {"unrecognised type int", AI_TYPE_INT, junk, AtRGB(0.0f, 0.0f, 0.0f), 0.0f, 1.0f},
      {"unrecognised type vector2", AI_TYPE_VECTOR2, junk, AtRGB(0.0f, 0.0f, 0.0f), 0.0f, 1.0f},
  };
  for (const BeautyCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Converted out = convert_alone(OutputKind::Beauty, c.pixel_type, c.element);
    EXPECT_TRUE(out.multiplied.empty());
    ASSERT_EQ(out.transformed.size(), 1u);
    const standin::ColorTransformCall& t = out.transformed[0];
    expect_transform(t, nullptr, "sRGB", c.before, c.work_alpha);
    ASSERT_EQ(out.quantized.size(), 4u);
    expect_quantized(out, 0, kX, kY, {t.after.r, t.after.g, t.after.b, c.alpha});
    expect_guard_untouched(out);
  }
}

TEST_F(ConvertTest, BeautyUsesTheColourManagerOfTheOptions) {
  const struct {
    const char* label;
    const char* narrow;  // null: as created
    const char* expected_space;
  } cases[] = {
      {"first default", nullptr, "sRGB"},
      {"first default empty", "", "linear"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AtNode* manager =
        standin::node_create(universe_, "color_manager_ocio", std::string("cm ") + c.label);
    ASSERT_NE(manager, nullptr);
    if (c.narrow != nullptr) set(manager, "color_space_narrow", standin::Value::Str(c.narrow));
    set(options(), "color_manager", standin::Value::Node(manager));

    const Converted out = convert(OutputKind::Beauty, AI_TYPE_RGB,
                                  {0.25f, 0.5f, 0.75f, 0.0f, 1.0f, 2.0f}, 0, 0, 2, 1);
    ASSERT_EQ(out.transformed.size(), 2u) << "one transform per pixel";
    const AtRGB pixels[] = {AtRGB(0.25f, 0.5f, 0.75f), AtRGB(0.0f, 1.0f, 2.0f)};
    for (size_t p = 0; p < out.transformed.size(); ++p) {
      const standin::ColorTransformCall& t = out.transformed[p];
      expect_transform(t, manager, c.expected_space, pixels[p], 1.0f);
      expect_quantized(out, p, static_cast<int>(p), 0, {t.after.r, t.after.g, t.after.b, 1.0f});
    }
  }
}

// ---- normals ----------------------------------------------------------------------------------

struct NormalCase {
  const char* label;
  int pixel_type;
  std::vector<float> element;
  Quad expected;  // red, green, blue, alpha handed to the quantiser
};

float limited(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The encoding of a transformed normal t that has a length: t / |t|, then red and green
// (v + 1) × 0.5 limited to [0, 1], blue 0.5 − z × 0.5 limited to [0.5, 1]; alpha 1.
Quad encoded(float x, float y, float z) {
  const float len = std::sqrt(x * x + y * y + z * z);
  return {limited((x / len + 1.0f) * 0.5f, 0.0f, 1.0f),
          limited((y / len + 1.0f) * 0.5f, 0.0f, 1.0f),
          limited(0.5f - (z / len) * 0.5f, 0.5f, 1.0f), 1.0f};
}

class NormalsTest : public ConvertTest {
 protected:
  // Converts each case as a single pixel and checks the quantiser, and that the matrix multiply
  // got `screen` (never the camera matrix) and the working normal.
  void check(const std::vector<NormalCase>& cases, const AtMatrix& screen) {
    for (const NormalCase& c : cases) {
      SCOPED_TRACE(c.label);
      const Converted out = convert_alone(OutputKind::Normals, c.pixel_type, c.element);
      EXPECT_TRUE(out.transformed.empty());
      for (const standin::MatrixMultCall& m : out.multiplied) {
        EXPECT_TRUE(same_matrix(m.m, screen)) << "normals go through the second matrix";
      }
      ASSERT_EQ(out.quantized.size(), 4u);
      expect_quantized(out, 0, kX, kY, c.expected);
    }
  }
};

TEST_F(NormalsTest, IdentityScreenMatrixEncodesTheNormalMap) {
  set_background(2.0f, -0.5f, 0.25f);  // outside [0, 1]: zero normals show it unlimited
  standin::set_matrices(diagonal(-1.0f, 1.0f, -1.0f), standin::identity_matrix());
  const std::vector<NormalCase> cases = {
      {"-z", AI_TYPE_VECTOR, {0.0f, 0.0f, -1.0f}, {0.5f, 0.5f, 1.0f, 1.0f}},
      {"+x", AI_TYPE_VECTOR, {1.0f, 0.0f, 0.0f}, {1.0f, 0.5f, 0.5f, 1.0f}},
      {"-y", AI_TYPE_VECTOR, {0.0f, -1.0f, 0.0f}, {0.5f, 0.0f, 0.5f, 1.0f}},
      {"+z floors blue at 0.5", AI_TYPE_VECTOR, {0.0f, 0.0f, 1.0f}, {0.5f, 0.5f, 0.5f, 1.0f}},
      {"not normalised", AI_TYPE_VECTOR, {0.0f, 0.0f, -4.0f}, {0.5f, 0.5f, 1.0f, 1.0f}},
      {"tiny but not underflowing",
       AI_TYPE_VECTOR,
       {0.0f, 0.0f, -1e-10f},
       {0.5f, 0.5f, 1.0f, 1.0f}},
      {"oblique", AI_TYPE_VECTOR, {-3.0f, 0.0f, -4.0f}, encoded(-3.0f, 0.0f, -4.0f)},
      {"oblique, positive z", AI_TYPE_RGB, {1.0f, 2.0f, 2.0f}, encoded(1.0f, 2.0f, 2.0f)},
      {"float source", AI_TYPE_FLOAT, {-2.0f}, encoded(-2.0f, -2.0f, -2.0f)},
      {"zero is the background", AI_TYPE_VECTOR, {0.0f, 0.0f, 0.0f}, {2.0f, -0.5f, 0.25f, 1.0f}},
      {"squared length underflows",
       AI_TYPE_VECTOR,
       {1e-30f, 1e-30f, 1e-30f},
       {2.0f, -0.5f, 0.25f, 1.0f}},
      {"unrecognised type is a zero normal",
       AI_TYPE_INT,
       {7.0f, 7.0f, 7.0f},
       {2.0f, -0.5f, 0.25f, 1.0f}},
      {"NaN passes", AI_TYPE_VECTOR, {kNaN, 0.0f, 0.0f}, {kNaN, kNaN, kNaN, 1.0f}},
  };
  check(cases, standin::identity_matrix());
}

TEST_F(NormalsTest, SecondMatrixRotatesAndScalesBeforeNormalising) {
  // Twice a quarter turn about z: x → 2y, y → −2x, z → 2z; the translation row must not count.
  AtMatrix screen = {};
  screen[0][1] = 2.0f;
  screen[1][0] = -2.0f;
  screen[2][2] = 2.0f;
  screen[3][0] = 5.0f;
  screen[3][1] = 5.0f;
  screen[3][2] = 5.0f;
  screen[3][3] = 1.0f;
  standin::set_matrices(standin::identity_matrix(), screen);
  const std::vector<NormalCase> cases = {
      {"+x turns to +y", AI_TYPE_VECTOR, {1.0f, 0.0f, 0.0f}, {0.5f, 1.0f, 0.5f, 1.0f}},
      {"+y turns to -x", AI_TYPE_VECTOR, {0.0f, 1.0f, 0.0f}, {0.0f, 0.5f, 0.5f, 1.0f}},
      {"-z stays", AI_TYPE_VECTOR, {0.0f, 0.0f, -3.0f}, {0.5f, 0.5f, 1.0f, 1.0f}},
      {"oblique", AI_TYPE_VECTOR, {1.0f, 2.0f, -2.0f}, encoded(-4.0f, 2.0f, -4.0f)},
  };
  check(cases, screen);

  // The multiply gets the normal as read, through the screen matrix.
  const Converted out = convert_alone(OutputKind::Normals, AI_TYPE_VECTOR, {1.0f, 2.0f, -2.0f});
  ASSERT_EQ(out.multiplied.size(), 1u);
  EXPECT_TRUE(same_matrix(out.multiplied[0].m, screen));
  EXPECT_TRUE(same_float(1.0f, out.multiplied[0].v.x));
  EXPECT_TRUE(same_float(2.0f, out.multiplied[0].v.y));
  EXPECT_TRUE(same_float(-2.0f, out.multiplied[0].v.z));
}

// A matrix that flattens the normal to zero length leaves it zero rather than dividing by 0.
TEST_F(NormalsTest, NormalFlattenedToZeroIsNotDivided) {
  const AtMatrix screen = diagonal(1.0f, 0.0f, 0.0f);
  standin::set_matrices(standin::identity_matrix(), screen);
  const std::vector<NormalCase> cases = {
      {"flattened", AI_TYPE_VECTOR, {0.0f, 0.0f, -1.0f}, {0.5f, 0.5f, 0.5f, 1.0f}},
      {"kept", AI_TYPE_VECTOR, {-2.0f, 0.0f, 1.0f}, {0.0f, 0.5f, 0.5f, 1.0f}},
  };
  check(cases, screen);
}

// ---- depth ------------------------------------------------------------------------------------

TEST_F(ConvertTest, DepthIsNormalisedToTheRange) {
  const struct {
    float lo, hi;
    float depth;
    float expected;
  } cases[] = {
      {0.0f, 100.0f, 50.0f, 0.5f},
      {0.0f, 100.0f, 150.0f, 1.0f},
      {0.0f, 100.0f, -5.0f, 0.0f},
      {0.0f, 100.0f, 100.0f, 1.0f},
      {0.0f, 100.0f, kNaN, kNaN},
      {10.0f, 30.0f, 15.0f, 0.25f},
      {0.1f, 0.7f, 0.3f, (0.3f - 0.1f) / (0.7f - 0.1f)},
      {30.0f, 10.0f, 15.0f, 0.75f},  // a reversed range inverts
      {10.0f, 10.0f, 11.0f, 1.0f},   // equal bounds: above
      {10.0f, 10.0f, 9.0f, 0.0f},    // below
      {10.0f, 10.0f, 10.0f, kNaN},   // on the bound: 0 / 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("range " + show(c.lo) + ".." + show(c.hi) + ", depth " + show(c.depth));
    set_depth_range(c.lo, c.hi);
    const Converted out = convert_alone(OutputKind::Depth, AI_TYPE_FLOAT, {c.depth});
    EXPECT_TRUE(out.transformed.empty());
    EXPECT_TRUE(out.multiplied.empty());
    ASSERT_EQ(out.quantized.size(), 4u);
    expect_quantized(out, 0, kX, kY, {c.expected, c.expected, c.expected, 1.0f});
  }
}

TEST_F(ConvertTest, DepthOfThreeComponentSourcesWorksPerChannel) {
  for (int type : {AI_TYPE_RGB, AI_TYPE_VECTOR}) {
    SCOPED_TRACE("pixel type " + std::to_string(type));
    const Converted out = convert_alone(OutputKind::Depth, type, {50.0f, 150.0f, -5.0f});
    ASSERT_EQ(out.quantized.size(), 4u);
    expect_quantized(out, 0, kX, kY, {0.5f, 1.0f, 0.0f, 1.0f});
  }
  // An unrecognised type reads as colour 0.
  set_depth_range(-10.0f, 30.0f);
  const Converted out = convert_alone(OutputKind::Depth, AI_TYPE_INT, {7.0f, 7.0f, 7.0f});
  ASSERT_EQ(out.quantized.size(), 4u);
  expect_quantized(out, 0, kX, kY, {0.25f, 0.25f, 0.25f, 1.0f});
}

// ---- compositing under normals and depth ------------------------------------------------------

// An RGBA source is composited over the background before any kind's transform, and its stored
// alpha feeds the alpha byte.
TEST_F(ConvertTest, RgbaSourcesAreCompositedBeforeNormalsAndDepth) {
  const struct {
    const char* label;
    OutputKind kind;
    AtRGB background;
    std::vector<float> element;
    Quad expected;
  } cases[] = {
      {"depth half over the background",
       OutputKind::Depth,
       AtRGB(0.0f, 100.0f, 200.0f),
       {100.0f, 50.0f, 0.0f, 0.5f},
       {0.5f, 0.75f, 1.0f, 0.5f}},
      {"depth transparent is the background's depth",
       OutputKind::Depth,
       AtRGB(25.0f, 25.0f, 25.0f),
       {90.0f, 90.0f, 90.0f, 0.0f},
       {0.25f, 0.25f, 0.25f, 0.0f}},
      {"normal half over the background",
       OutputKind::Normals,
       AtRGB(2.0f, 0.0f, 0.0f),
       {0.0f, 0.0f, -1.0f, 0.5f},
       [] {
         Quad q = encoded(2.0f * 0.5f + 0.5f * 0.0f, 0.0f, 0.0f * 0.5f + 0.5f * -1.0f);
         q[3] = 0.5f;
         return q;
       }()},
      {"normal opaque",
       OutputKind::Normals,
       AtRGB(2.0f, 0.0f, 0.0f),
       {0.0f, 0.0f, -1.0f, 1.0f},
       {0.5f, 0.5f, 1.0f, 1.0f}},
      {"normal transparent over a zero background",
       OutputKind::Normals,
       AtRGB(0.0f, 0.0f, 0.0f),
       {0.0f, 0.0f, -1.0f, 0.0f},
       {0.0f, 0.0f, 0.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    set_background(c.background.r, c.background.g, c.background.b);
    const Converted out = convert_alone(c.kind, AI_TYPE_RGBA, c.element);
    ASSERT_EQ(out.quantized.size(), 4u);
    expect_quantized(out, 0, kX, kY, c.expected);
  }
}

// ---- whole buckets ----------------------------------------------------------------------------

// Pixels of a bucket are converted in runs and groups of four at a time; with either channel
// count, every pixel must still come out as the reference conversion of that pixel alone makes
// it. Elements mix ordinary values with zeros, signed zeros, squares that underflow or overflow,
// infinities, NaN and subnormals; a second set has no zero component, so that no run can hold a
// zero-length normal. The colour transform of every pixel gets the options' colour manager and
// the arguments of the reference, dithering on.
class WholeBucketTest : public ConvertTest {
 protected:
  // Floats per element of the pixel types the test converts.
  static std::vector<float> elements(int pixel_type, int pixels, bool with_specials) {
    static const float kSpecials[] = {0.0f,      -0.0f,      1e-30f, -1e-20f, 1e30f, -3e38f, kNaN,
                                      kInfinity, -kInfinity, 1e-45f, 1.0f,    -1.0f, 0.5f};
    const int floats = standin::element_floats(pixel_type);
    std::vector<float> data;
    uint32_t state = 12345u;
    auto next = [&state] {
      state = state * 1664525u + 1013904223u;
      return state >> 8;
    };
    for (int i = 0; i < pixels * floats; ++i) {
      const uint32_t r = next();
      const float u = static_cast<float>(r % 65536u) / 65536.0f;
      float v = (r & 0x1000000u) != 0 ? -(0.1f + 2.9f * u) : 0.1f + 2.9f * u;
      if (with_specials && r % 5u == 0u) v = kSpecials[(r / 5u) % std::size(kSpecials)];
      if (pixel_type == AI_TYPE_RGBA && i % 4 == 3) {
        // Alpha: transparent, opaque, in between, or (with specials) anything.
        const float alphas[] = {0.0f, 1.0f, 0.25f, u};
        v = with_specials && r % 7u == 0u ? v : alphas[r % 4u];
      }
      data.push_back(v);
    }
    return data;
  }

  static constexpr float kInfinity = std::numeric_limits<float>::infinity();
};

TEST_F(WholeBucketTest, EveryPixelComesOutAsItDoesAlone) {
  constexpr int kWidth = 70;  // a run of 64 and a shorter one, neither a multiple of 4 at the end
  constexpr int kHeight = 2;
  set_background(0.3f, -0.2f, 0.7f);
  set_depth_range(-1.0f, 2.0f);
  AtMatrix screen = {};
  screen[0][0] = 1.2f;
  screen[0][1] = 0.4f;
  screen[1][0] = -0.3f;
  screen[1][1] = 0.9f;
  screen[2][1] = 0.2f;
  screen[2][2] = -1.1f;
  screen[3][3] = 1.0f;
  standin::set_matrices(standin::identity_matrix(), screen);
  AtNode* manager = standin::node_create(universe_, "color_manager_ocio", "whole bucket cm");
  ASSERT_NE(manager, nullptr);
  set(options(), "color_manager", standin::Value::Node(manager));
  for (int alpha_mode : {1, 0}) {
    set_alpha_mode(alpha_mode);
    for (OutputKind kind : {OutputKind::Beauty, OutputKind::Normals, OutputKind::Depth}) {
      for (int type : {AI_TYPE_FLOAT, AI_TYPE_RGB, AI_TYPE_RGBA, AI_TYPE_VECTOR}) {
        for (bool with_specials : {true, false}) {
          SCOPED_TRACE("alphaMode " + std::to_string(alpha_mode) + ", kind " +
                       std::to_string(static_cast<unsigned>(kind)) + ", pixel type " +
                       std::to_string(type) + (with_specials ? ", with specials" : ", ordinary"));
          const int floats = standin::element_floats(type);
          const std::vector<float> data = elements(type, kWidth * kHeight, with_specials);
          const Converted whole = convert(kind, type, data, kX, kY, kWidth, kHeight);
          ASSERT_EQ(whole.quantized.size(), static_cast<size_t>(kWidth * kHeight) * whole.channels);
          size_t multiplied = 0;
          ASSERT_EQ(whole.transformed.size(),
                    kind == OutputKind::Beauty ? static_cast<size_t>(kWidth * kHeight) : 0u);
          for (int p = 0; p < kWidth * kHeight; ++p) {
            const int x = kX + p % kWidth;
            const int y = kY + p / kWidth;
            const auto first = data.begin() + p * floats;
            const Converted alone = convert_alone(kind, type, {first, first + floats}, x, y);
            SCOPED_TRACE("pixel " + std::to_string(p));
            const size_t pixel = static_cast<size_t>(p);
            ASSERT_EQ(alone.quantized.size(), whole.channels);
            Quad values = {};
            for (unsigned k = 0; k < whole.channels; ++k) values[k] = alone.quantized[k].value;
            expect_quantized(whole, pixel, x, y, values);
            if (kind == OutputKind::Beauty) {
              ASSERT_EQ(alone.transformed.size(), 1u);
              const standin::ColorTransformCall& want = alone.transformed[0];
              expect_transform(whole.transformed[pixel], manager, want.color_space, want.before,
                               want.fourth);
            }
            for (const standin::MatrixMultCall& call : alone.multiplied) {
              ASSERT_LT(multiplied, whole.multiplied.size());
              const standin::MatrixMultCall& in_bucket = whole.multiplied[multiplied++];
              EXPECT_TRUE(same_float(call.v.x, in_bucket.v.x));
              EXPECT_TRUE(same_float(call.v.y, in_bucket.v.y));
              EXPECT_TRUE(same_float(call.v.z, in_bucket.v.z));
              if (type == AI_TYPE_RGBA) {
                // The normal the multiply gets is the composite over the background.
                const float a = first[3];
                const float under = 1.0f - a;
                EXPECT_TRUE(same_float(background_.r * under + a * first[0], call.v.x));
                EXPECT_TRUE(same_float(background_.g * under + a * first[1], call.v.y));
                EXPECT_TRUE(same_float(background_.b * under + a * first[2], call.v.z));
              }
            }
          }
          EXPECT_EQ(multiplied, whole.multiplied.size());
        }
      }
    }
  }
}

// ---- buffer layout ----------------------------------------------------------------------------

// Rows in increasing y, pixels in increasing x, pixel i at byte i × channels; the quantiser gets
// image coordinates; with 3 channels no alpha is quantised and nothing is written past the
// pixels.
TEST_F(ConvertTest, PixelsAreLaidOutByChannelCount) {
  constexpr int kWidth = 3;
  constexpr int kHeight = 2;
  constexpr int kX0 = 10;
  constexpr int kY0 = -4;
  std::vector<float> data;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    const float base = 10.0f * static_cast<float>(i);
    data.insert(data.end(), {base, base + 1.0f, base + 2.0f});
  }
  for (int alpha_mode : {0, 1}) {
    SCOPED_TRACE("alphaMode " + std::to_string(alpha_mode));
    set_alpha_mode(alpha_mode);
    const Converted out = convert(OutputKind::Depth, AI_TYPE_RGB, data, kX0, kY0, kWidth, kHeight);
    ASSERT_EQ(out.channels, alpha_mode == 0 ? 3u : 4u);
    ASSERT_EQ(out.quantized.size(), static_cast<size_t>(kWidth * kHeight) * out.channels);
    size_t i = 0;
    for (int y = kY0; y < kY0 + kHeight; ++y) {
      for (int x = kX0; x < kX0 + kWidth; ++x, ++i) {
        SCOPED_TRACE("pixel " + std::to_string(i));
        const float* e = &data[3 * i];
        expect_quantized(out, i, x, y,
                         {(e[0] - 0.0f) / (100.0f - 0.0f), (e[1] - 0.0f) / (100.0f - 0.0f),
                          (e[2] - 0.0f) / (100.0f - 0.0f), 1.0f});
      }
    }
    expect_guard_untouched(out);
  }
}

TEST_F(ConvertTest, EmptyBucketConvertsNothing) {
  const std::vector<float> data = {1.0f, 2.0f, 3.0f, 4.0f};
  for (OutputKind kind : {OutputKind::Beauty, OutputKind::Normals, OutputKind::Depth}) {
    for (const auto& size : {std::array<int, 2>{0, 3}, std::array<int, 2>{3, 0}}) {
      SCOPED_TRACE("kind " + std::to_string(static_cast<unsigned>(kind)) + ", " +
                   std::to_string(size[0]) + " x " + std::to_string(size[1]));
      const Converted out = convert(kind, AI_TYPE_RGBA, data, 5, 5, size[0], size[1]);
      EXPECT_TRUE(out.quantized.empty());
      EXPECT_TRUE(out.transformed.empty());
      EXPECT_TRUE(out.multiplied.empty());
      expect_guard_untouched(out);
    }
  }
}

}  // namespace
}  // namespace conversion_test
