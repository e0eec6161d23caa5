// Render start and bucket delivery, end to end through the stand-in's render loop on several
// render threads, with the test thread holding no interpreter lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "driver_scene.h"
#include "python_host.h"

namespace orvend_test {
namespace {

constexpr const char* kNoModule = "Could not import module";

// ---- render start ---------------------------------------------------------------------------

struct SetupCase {
  // Doubles as the test's name suffix, so it must be unique within the table and hold nothing but
  // letters, digits and underscores.
  const char* what;
  int xres, yres;
  // Both corners are inclusive: a full 1920 × 1080 frame ends at 1919, 1079.
  AtBBox2 data_window;
  int bucket_size;
  const char* camera;  // null: the options name no camera
  // 0 asks for three channels; the other values used here, -1 and 2 included, give four.
  int alpha_mode;
  // Expected flag: true when the window's width or height differs from the resolution.
  bool region;
  // Expected count: columns times rows, both rounded up, or 0 when the bucket size is not
  // positive.
  int buckets;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures in
// place of a dump of the struct's bytes.
void PrintTo(const SetupCase& c, std::ostream* out) { *out << c.what; }

class RenderStart : public testing::TestWithParam<SetupCase> {};

// Opens the driver and does nothing more, so the single recorded call has to come from the open
// itself. No bucket is written and the node is not closed.
TEST_P(RenderStart, ReportsTheImageShape) {
  const SetupCase& c = GetParam();
  use_callbacks(Callbacks::Recording);
  UserValues values;
  values.alpha_mode = c.alpha_mode;
  Scene scene("shape_driver", values);
  scene.set_resolution(c.xres, c.yres);
  if (c.camera != nullptr) scene.set_camera(c.camera);
  const standin::LogCapture log;
  scene.open(c.data_window, c.bucket_size);

  const std::vector<PyCall> calls = recorded_calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].name, "render_setup");
  const std::vector<PyArg>& a = calls[0].args;
  ASSERT_EQ(a.size(), 11u);
  // Types are checked apart from values because Python's bool is a subclass of int: a plain 1 in
  // the sixth place would pass the number check below.
  const std::vector<std::string> types = {"str", "str", "int", "int", "int", "bool",
                                          "int", "int", "int", "int", "int"};
  for (size_t k = 0; k < types.size(); ++k) EXPECT_EQ(a[k].type, types[k]) << "argument " << k + 1;
  EXPECT_EQ(a[0].text, "shape_driver");
  EXPECT_EQ(a[1].text, c.camera != nullptr ? c.camera : "");
  EXPECT_EQ(a[2].number, c.xres);
  EXPECT_EQ(a[3].number, c.yres);
  EXPECT_EQ(a[4].number, c.alpha_mode == 0 ? 3 : 4);
  EXPECT_EQ(a[5].number, c.region ? 1 : 0);
  EXPECT_EQ(a[6].number, c.buckets);
  EXPECT_EQ(a[7].number, c.data_window.minx);
  EXPECT_EQ(a[8].number, c.data_window.miny);
  EXPECT_EQ(a[9].number, c.data_window.maxx);
  EXPECT_EQ(a[10].number, c.data_window.maxy);

  const std::vector<std::string> info = log.lines(standin::LogLevel::Info, "[orvend_disp]");
  // Comparing the whole list also fixes the order and rules out any further info line with this
  // prefix.
  EXPECT_EQ(info, (std::vector<std::string>{"[orvend_disp] Sending render start to python",
                                            "[orvend_disp] Render start sent to python"}));
  // The second line only once render_setup has run.
  EXPECT_EQ(calls[0].log, std::vector<std::string>{"[orvend_disp] Sending render start to python"})
      << "the driver's log when render_setup was called";
  EXPECT_TRUE(error_lines(log).empty());
}

// Worked counts: full_hd is 30 columns by 17 rows, since 1080 / 64 = 16.875 rounds up, giving 510.
// The shifted window is still 320 × 240, hence 5 × 4 = 20 and no region. One row short, 239 rows
// still need 4 bucket rows, so the count stays 20 while the flag turns true.
INSTANTIATE_TEST_SUITE_P(
    , RenderStart,
    testing::Values(
        SetupCase{"full_hd", 1920, 1080, window(0, 0, 1919, 1079), 64, "persp1", 1, false, 510},
        SetupCase{"crop", 1920, 1080, window(300, 200, 399, 299), 64, "persp1", 1, true, 4},
        SetupCase{"exact_multiple", 128, 64, window(0, 0, 127, 63), 64, "cam", 0, false, 2},
        SetupCase{"no_camera", 320, 240, window(0, 0, 319, 239), 64, nullptr, 2, false, 20},
        // Full size but shifted: the flag compares sizes only.
        SetupCase{"shifted", 320, 240, window(10, -5, 329, 234), 64, nullptr, -1, false, 20},
        SetupCase{"one_row_short", 320, 240, window(0, 0, 319, 238), 64, nullptr, 1, true, 20},
        SetupCase{"bucket_size_0", 320, 240, window(0, 0, 319, 239), 0, nullptr, 1, false, 0},
        SetupCase{"bucket_size_negative", 320, 240, window(0, 0, 319, 239), -64, nullptr, 1, false,
                  0}),
    [](const testing::TestParamInfo<SetupCase>& info) { return std::string(info.param.what); });

// Sizes and bucket counts of windows at the ends of the coordinate range, computed without
// overflow: the count may exceed 64 bits.
TEST(RenderStartRange, ExtremeWindowsGiveTheExactBucketCount) {
  // A window from kMin to kMax is 2^32 pixels wide, which does not fit an int. With buckets of 64
  // that is 2^26 a side and 2^52 in all; with buckets of 1 it is 2^64, one more than an unsigned
  // 64-bit integer can hold. One such row in buckets of kMax, 2^31 - 1, needs 3 columns because
  // two fall short by 2 pixels.
  constexpr int kMin = std::numeric_limits<int>::min();
  constexpr int kMax = std::numeric_limits<int>::max();
  const struct {
    const char* what;
    AtBBox2 data_window;
    int bucket_size;
    bool region;
    // Kept as decimal text because the largest count fits no built-in 64-bit integer; it is
    // compared with the text of the Python int.
    const char* buckets;
  } cases[] = {
      {"100000 square, buckets of 1", window(0, 0, 99999, 99999), 1, true, "10000000000"},
      {"whole range, buckets of 64", window(kMin, kMin, kMax, kMax), 64, true, "4503599627370496"},
      {"whole range, buckets of 1", window(kMin, kMin, kMax, kMax), 1, true,
       "18446744073709551616"},
      {"one row of the whole range", window(kMin, 0, kMax, 0), kMax, true, "3"},
      {"full frame", window(0, 0, 319, 239), 64, false, "20"},
  };
  use_callbacks(Callbacks::Recording);
  Scene scene;
  scene.set_resolution(320, 240);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One scene is opened again and again without a close, so the previous case's call has to be
    // dropped for the count of one below to hold.
    reset_recorder();
    scene.open(c.data_window, c.bucket_size);
    const std::vector<PyCall> calls = recorded_calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<PyArg>& a = calls[0].args;
    ASSERT_EQ(a.size(), 11u);
    EXPECT_EQ(a[5].number, c.region ? 1 : 0);
    EXPECT_EQ(a[6].type, "int");
    EXPECT_EQ(a[6].text, c.buckets);
    EXPECT_EQ(a[7].number, c.data_window.minx);
    EXPECT_EQ(a[8].number, c.data_window.miny);
    EXPECT_EQ(a[9].number, c.data_window.maxx);
    EXPECT_EQ(a[10].number, c.data_window.maxy);
  }
}

// ---- the expected pixels ----------------------------------------------------------------------

constexpr unsigned kBeauty = 1, kNormals = 2, kDepth = 3;

// A NaN fails both comparisons and comes back unchanged.
float limit(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The bytes of image pixel (x, y) of one output, from the sources and the conversion rules,
// with an identity screen matrix and a colour transform that leaves colours unchanged.
std::array<uint8_t, 4> expected_pixel(unsigned kind, int x, int y, const UserValues& v) {
  // These starting values matter for alpha: only the beauty branch replaces it, so normals and
  // depth are expected to be opaque.
  float c[3] = {0.0f, 0.0f, 0.0f};
  float alpha = 1.0f;
  float s[4];
  const AtRGB& bg = v.background;
  if (kind == kBeauty) {
    beauty_source(x, y, s);
    const float a = s[3];
    // The source colour is weighted by its alpha over the background. With background 1, source
    // 0.5 and alpha 0.25 the result is 0.75 + 0.125 = 0.875.
    c[0] = bg.r * (1.0f - a) + a * s[0];
    c[1] = bg.g * (1.0f - a) + a * s[1];
    c[2] = bg.b * (1.0f - a) + a * s[2];
    alpha = a;
  } else if (kind == kNormals) {
    normal_source(x, y, s);
    const float len = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    // A zero vector has no direction and would divide by zero below, so such a pixel is expected
    // to show the background.
    if (len == 0.0f) {
      c[0] = bg.r;
      c[1] = bg.g;
      c[2] = bg.b;
    } else {
      // x and y map from -1…1 to 0…1. z is turned round and held to the upper half: -1 gives 1, 0
      // gives 0.5, and a positive z, which would fall below 0.5, is raised to 0.5.
      c[0] = limit((s[0] / len + 1.0f) * 0.5f, 0.0f, 1.0f);
      c[1] = limit((s[1] / len + 1.0f) * 0.5f, 0.0f, 1.0f);
      c[2] = limit(0.5f - s[2] / len * 0.5f, 0.5f, 1.0f);
    }
  } else {
    depth_source(x, y, s);
    // The three colour channels get the same value: with a range of 2 to 10, a depth of 6 gives
    // 0.5, and depths outside the range end at 0 or 1. The two limits must differ, or the division
    // has a zero divisor.
    for (float& channel : c)
      channel = limit((s[0] - v.min_depth) / (v.max_depth - v.min_depth), 0.0f, 1.0f);
  }
  std::array<uint8_t, 4> bytes{};
  // quantize takes the pixel's position and channel as well as its value, so x and y must be image
  // coordinates, not offsets within a bucket or the data window.
  for (int k = 0; k < 3; ++k) bytes[k] = standin::quantize(x, y, k, c[k], true);
  // Alpha is filled in even for three-channel output; the caller compares no more than the
  // channels it asked for.
  bytes[3] = standin::quantize(x, y, 3, alpha, true);
  return bytes;
}

// ---- full frame and crop ----------------------------------------------------------------------

struct FrameCase {
  const char* what;
  int xres, yres;
  AtBBox2 data_window;  // all zero: the full frame
  int bucket_size;
  int alpha_mode;
  bool region;
  int buckets;
};

void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.what; }

class EndToEnd : public testing::TestWithParam<FrameCase> {};

// Renders one frame, pastes the delivered buckets back into one image per kind by their
// rectangles, and compares that image with expected_pixel. The coverage counts catch gaps and
// overlaps that the bytes alone could hide.
TEST_P(EndToEnd, DeliversEveryBucketConverted) {
  const FrameCase& c = GetParam();
  use_callbacks(Callbacks::Recording);
  UserValues values;
  values.alpha_mode = c.alpha_mode;
  Scene scene("frame_driver", values);
  scene.set_resolution(c.xres, c.yres);
  scene.set_camera("persp1");
  scene.use_linear_color_manager();
  standin::RenderSettings settings = render_settings(c.bucket_size);
  // A maxx of 0 stands for the full frame, so a case with a window of its own needs a right edge
  // other than column 0.
  if (c.data_window.maxx != 0) settings.data_window = c.data_window;
  const AtBBox2 dw = c.data_window.maxx == 0 ? window(0, 0, c.xres - 1, c.yres - 1) : c.data_window;
  // The bounds are inclusive, hence the + 1: the crop's 37 to 136 is 100 pixels wide.
  const int width = dw.maxx - dw.minx + 1;
  const int height = dw.maxy - dw.miny + 1;
  const unsigned channels = c.alpha_mode == 0 ? 3 : 4;

  // Read after the scene is built, so that the differences below cover the render and not the
  // setup.
  const size_t live_before = standin::live_allocations();
  const size_t total_before = standin::total_allocations();
  const standin::LogCapture log;
  const standin::RenderStats stats = standin::render(scene.driver, driver_outputs(), settings);
  ASSERT_TRUE(stats.closed);
  ASSERT_EQ(stats.buckets_written, c.buckets);
  EXPECT_TRUE(error_lines(log).empty());
  // One allocation per bucket, not per output: the three deliveries of a bucket share its buffer.
  EXPECT_EQ(standin::total_allocations() - total_before, static_cast<size_t>(c.buckets));
  EXPECT_EQ(standin::live_allocations(), live_before);

  const std::vector<PyCall> calls = recorded_calls();
  // Setup and finish plus three deliveries per bucket: 62 calls for 20 buckets. The "diffuse"
  // output among driver_outputs() adds none.
  ASSERT_EQ(calls.size(), 2u + 3u * static_cast<size_t>(c.buckets));
  for (const PyCall& call : calls) EXPECT_NE(call.thread, test_thread_ident()) << call.name;

  const PyCall& setup = calls.front();
  ASSERT_EQ(setup.name, "render_setup");
  ASSERT_EQ(setup.args.size(), 11u);
  EXPECT_EQ(setup.args[1].text, "persp1");
  EXPECT_EQ(setup.args[4].number, channels);
  EXPECT_EQ(setup.args[5].number, c.region ? 1 : 0);
  EXPECT_EQ(setup.args[6].number, c.buckets);
  EXPECT_EQ(calls.back().name, "render_finished");

  // Three deliveries per bucket, kinds in the iterator's order ("RGBA", "Z", "N"), one index
  // per bucket, indexes 0 … n−1.
  std::set<std::tuple<int, int, int, int>> rectangles;
  std::map<unsigned, std::vector<uint8_t>> images;
  std::map<unsigned, std::vector<int>> coverage;
  for (unsigned kind : {kBeauty, kNormals, kDepth}) {
    images[kind].assign(static_cast<size_t>(width) * height * channels, 0);
    coverage[kind].assign(static_cast<size_t>(width) * height, 0);
  }
  const unsigned kinds_in_order[] = {kBeauty, kDepth, kNormals};
  for (int b = 0; b < c.buckets; ++b) {
    for (int k = 0; k < 3; ++k) {
      // The 1 skips render_setup: bucket 2's second delivery is call 1 + 6 + 1 = 8. This relies on
      // a bucket's three deliveries standing next to each other even with several render threads.
      const PyCall& call = calls[1 + 3 * static_cast<size_t>(b) + k];
      ASSERT_EQ(call.name, "receive_bucket");
      ASSERT_EQ(call.args.size(), 8u);
      for (const PyArg& arg : call.args) EXPECT_EQ(arg.type, "int");
      // Indexes follow the order of delivery; which part of the image a bucket covers is told by
      // its rectangle alone.
      EXPECT_EQ(call.args[0].number, b) << "bucket index";
      EXPECT_EQ(call.args[5].number, channels);
      EXPECT_EQ(call.args[6].number, kinds_in_order[k]);
      const int x0 = static_cast<int>(call.args[1].number);
      const int y0 = static_cast<int>(call.args[2].number);
      const int w = static_cast<int>(call.args[3].number);
      const int h = static_cast<int>(call.args[4].number);
      // The first delivery registers the rectangle, and the other two must repeat it. Inserting
      // them as well would report duplicates where there are none.
      if (k == 0) {
        EXPECT_TRUE(rectangles.insert({x0, y0, w, h}).second) << "bucket delivered twice";
      } else {
        const PyCall& first = calls[1 + 3 * static_cast<size_t>(b)];
        EXPECT_EQ(std::make_tuple(x0, y0, w, h),
                  std::make_tuple(first.args[1].number, first.args[2].number, first.args[3].number,
                                  first.args[4].number));
      }
      // These are assertions, not expectations, because the rectangle is used below to index
      // images and coverage: one outside the window would write past their ends.
      ASSERT_GE(x0, dw.minx);
      ASSERT_GE(y0, dw.miny);
      ASSERT_LE(x0 + w - 1, dw.maxx);
      ASSERT_LE(y0 + h - 1, dw.maxy);
      // Rows are packed without padding. The copy below reads exactly this many bytes, so a
      // shorter buffer has to stop the test here.
      ASSERT_EQ(call.buffer.size(), static_cast<size_t>(w) * h * channels);
      // Reassemble by rectangle: rows in increasing y, pixels in increasing x.
      const unsigned kind = kinds_in_order[k];
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const size_t src = (static_cast<size_t>(y) * w + x) * channels;
          // Moves from bucket to window coordinates. In the crop, which starts at 37, 21 and is
          // 100 wide, pixel (2, 1) of a bucket at 101, 21 lands at 1 × 100 + 64 + 2 = 166.
          const size_t pixel = static_cast<size_t>(y0 - dw.miny + y) * width + (x0 - dw.minx + x);
          for (unsigned ch = 0; ch < channels; ++ch) {
            // The buffer is a string of char, which may be signed; the cast makes a byte such as
            // 200 compare as 200 and not as -56.
            images[kind][pixel * channels + ch] = static_cast<uint8_t>(call.buffer[src + ch]);
          }
          ++coverage[kind][pixel];
        }
      }
    }
  }

  // Every pixel of the data window exactly once, equal to the expected conversion.
  for (unsigned kind : {kBeauty, kNormals, kDepth}) {
    int wrong = 0;
    for (int y = dw.miny; y <= dw.maxy; ++y) {
      for (int x = dw.minx; x <= dw.maxx; ++x) {
        const size_t pixel = static_cast<size_t>(y - dw.miny) * width + (x - dw.minx);
        ASSERT_EQ(coverage[kind][pixel], 1) << "pixel " << x << "," << y << " kind " << kind;
        const std::array<uint8_t, 4> want = expected_pixel(kind, x, y, values);
        for (unsigned ch = 0; ch < channels; ++ch) {
          const uint8_t got = images[kind][pixel * channels + ch];
          // The count goes up for mismatches alone, since && skips it for equal bytes. The first
          // five of a kind are reported one by one; the rest show in the total below.
          if (got != want[ch] && ++wrong <= 5) {
            ADD_FAILURE() << "kind " << kind << " pixel " << x << "," << y << " channel " << ch
                          << ": " << int(got) << ", expected " << int(want[ch]);
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0) << "wrong bytes of kind " << kind;
  }
}

INSTANTIATE_TEST_SUITE_P(, EndToEnd,
                         testing::Values(
                             // 150 × 100 in buckets of 32: 5 × 4, the last column and row clipped.
                             FrameCase{"full_frame", 150, 100, AtBBox2{}, 32, 1, false, 20},
                             FrameCase{"crop", 200, 150, window(37, 21, 136, 120), 64, 0, true, 4}),
                         [](const testing::TestParamInfo<FrameCase>& info) {
                           return std::string(info.param.what);
                         });

// ---- numbering ----------------------------------------------------------------------------------

std::vector<long long> bucket_indexes() {
  std::vector<long long> out;
  // One entry per delivery, so a bucket with three outputs puts its index in three times. at()
  // throws on a call without arguments, where [] would read past the end.
  for (const PyCall& call : recorded_calls("receive_bucket")) out.push_back(call.args.at(0).number);
  return out;
}

std::vector<long long> expected_indexes(int buckets) {
  std::vector<long long> out;
  // Two buckets give 0, 0, 0, 1, 1, 1.
  for (int b = 0; b < buckets; ++b) out.insert(out.end(), 3, b);
  return out;
}

TEST(BucketNumbering, RestartsAtZeroAfterEveryOpen) {
  use_callbacks(Callbacks::Recording);
  Scene scene;
  scene.set_resolution(64, 64);

  // Interrupted after three buckets: no close.
  standin::RenderSettings interrupted = render_settings(16);
  interrupted.interrupt_after_buckets = 3;
  const standin::RenderStats stats = standin::render(scene.driver, driver_outputs(), interrupted);
  EXPECT_FALSE(stats.closed);
  EXPECT_EQ(bucket_indexes(), expected_indexes(3));
  EXPECT_TRUE(recorded_calls("render_finished").empty());

  // The first pass follows the interrupted render, which left the node open, and the second
  // follows a completed one. Both must number their 16 buckets from 0.
  for (int render = 0; render < 2; ++render) {
    reset_recorder();
    standin::render(scene.driver, driver_outputs(), render_settings(16));
    EXPECT_EQ(bucket_indexes(), expected_indexes(16)) << "render " << render;
  }
}

TEST(BucketNumbering, ModuleMissingLogsEveryDeliveryAndALaterRenderStartsAtZero) {
  Scene scene;
  scene.set_resolution(96, 64);  // buckets of 32: 3 × 2
  use_callbacks(Callbacks::Missing);
  {
    // Limited to this block, so the errors expected here do not reach the log that has to stay
    // empty for the second render.
    const standin::LogCapture log;
    const standin::RenderStats stats =
        standin::render(scene.driver, driver_outputs(), render_settings(32));
    EXPECT_TRUE(stats.closed);
    // One line for the setup, three for each of the 6 buckets and one for the finish: 20 in all. A
    // failed delivery does not stop the ones after it.
    EXPECT_EQ(error_lines(log), std::vector<std::string>(1 + 3 * 6 + 1, error_line(kNoModule)));
  }
  use_callbacks(Callbacks::Recording);
  const standin::LogCapture log;
  standin::render(scene.driver, driver_outputs(), render_settings(32));
  EXPECT_TRUE(error_lines(log).empty());
  EXPECT_EQ(bucket_indexes(), expected_indexes(6));
}

// Whatever happens inside a write-bucket call, it allocates one buffer, frees it, and takes the
// next index.
TEST(BucketNumbering, AdvancesOncePerWriteWhateverHappens) {
  use_callbacks(Callbacks::Recording);
  Scene scene;
  scene.set_resolution(16, 16);
  const BucketData data(0, 0, 4, 4);
  const BucketData empty(0, 0, 0, 0);
  // Near misses of the recognised names: different case, a suffix, a trailing space. Names have to
  // match exactly.
  const std::vector<standin::BucketOutput> unrecognised = {
      {"diffuse", AI_TYPE_RGB, data.diffuse.data()},
      {"rgba", AI_TYPE_RGBA, data.beauty.data()},
      {"Z_depth", AI_TYPE_FLOAT, data.depth.data()},
      {"N ", AI_TYPE_VECTOR, data.normals.data()}};
  const size_t live_before = standin::live_allocations();
  const size_t total_before = standin::total_allocations();
  const standin::LogCapture log;

  scene.open(window(0, 0, 15, 15), 4);
  // Drops the render_setup call of the open, so that the check for no calls at all sees just the
  // first two writes.
  reset_recorder();
  scene.write_bucket(unrecognised, 0, 0, 4, 4);  // index 0: nothing recognised
  standin::fail_next_mallocs(1);
  scene.write_bucket(data.outputs(), 4, 0, 4, 4);  // index 1: no buffer
  // Clears any failure still pending, so that it cannot hit a later allocation and blur which
  // write failed.
  standin::fail_next_mallocs(0);
  EXPECT_EQ(error_lines(log),
            std::vector<std::string>{error_line("Could not allocate the bucket buffer")});
  EXPECT_TRUE(recorded_calls().empty());
  // Index 2: zero width, and the allocator gives no block (as malloc(0) may): none is needed.
  standin::fail_next_mallocs(1);
  scene.write_bucket(empty.outputs(), 8, 0, 0, 4);
  standin::fail_next_mallocs(0);
  scene.write_bucket(empty.outputs(), 12, 0, 4, 0);  // index 3: zero height
  scene.write_bucket(data.outputs(), 0, 4, 4, 4);    // index 4
  scene.close();

  // Five writes, five requests to the allocator: the two that were made to fail count as well.
  EXPECT_EQ(standin::total_allocations() - total_before, 5u);
  EXPECT_EQ(standin::live_allocations(), live_before);
  EXPECT_EQ(error_lines(log).size(), 1u);
  EXPECT_EQ(count_info(log, "[orvend_disp] driver_write_bucket"), 5);

  const std::vector<PyCall> calls = recorded_calls("receive_bucket");
  ASSERT_EQ(calls.size(), 9u);
  // Index, x, y, width and height of the writes that reach Python. Indexes 0 and 1 are missing
  // because those writes delivered nothing, yet they used up their numbers. Each row serves three
  // deliveries, hence k / 3 below.
  const long long want[][5] = {{2, 8, 0, 0, 4}, {3, 12, 0, 4, 0}, {4, 0, 4, 4, 4}};
  for (size_t k = 0; k < calls.size(); ++k) {
    const std::vector<PyArg>& a = calls[k].args;
    const long long* w = want[k / 3];
    EXPECT_EQ(
        std::vector<long long>({a[0].number, a[1].number, a[2].number, a[3].number, a[4].number}),
        std::vector<long long>(w, w + 5))
        << "delivery " << k;
    // Four bytes per pixel: 64 for the 4 × 4 bucket, and an empty buffer, still delivered, for the
    // two without area.
    EXPECT_EQ(calls[k].buffer.size(), static_cast<size_t>(a[3].number * a[4].number * 4));
  }
}

// ---- one node per output
// -------------------------------------------------------------------------

// The same image rendered through one node with all three outputs and through three nodes with
// one output each: every node is opened and closed and calls the module, the shared counter
// numbers every write-bucket call of the render, and the bytes are the same.
TEST(ThreeNodes, EachNodeCallsTheModuleAndTheBucketsMatchOneNode) {
  use_callbacks(Callbacks::Recording);
  Scene scene("one_node");
  scene.set_resolution(70, 50);  // buckets of 32: 3 x 2, the last column and row clipped
  scene.set_camera("persp1");
  scene.use_linear_color_manager();
  const std::vector<standin::Output> all = driver_outputs();  // "RGBA", "diffuse", "Z", "N"
  standin::render(scene.driver, all, render_settings(32));
  // (x, y, kind) -> the bytes one node delivered.
  std::map<std::tuple<long long, long long, long long>, std::string> one_node;
  for (const PyCall& call : recorded_calls("receive_bucket")) {
    one_node[{call.args[1].number, call.args[2].number, call.args[6].number}] = call.buffer;
  }
  // 6 buckets times 3 kinds. A smaller map would mean that two deliveries shared a position and
  // kind and one overwrote the other.
  ASSERT_EQ(one_node.size(), 18u);

  reset_recorder();
  AtNode* nodes[] = {scene.add_driver("beauty_node"), scene.add_driver("normals_node"),
                     scene.add_driver("depth_node")};
  // "diffuse" rides along on the depth node and is passed over there.
  const std::vector<standin::DriverOutputs> drivers = {
      {nodes[0], {all[0]}}, {nodes[1], {all[3]}}, {nodes[2], {all[1], all[2]}}};
  const size_t live_before = standin::live_allocations();
  const standin::LogCapture log;
  const standin::RenderStats stats = standin::render(drivers, render_settings(32));
  ASSERT_TRUE(stats.closed);
  EXPECT_EQ(stats.buckets_written, 6);
  EXPECT_TRUE(error_lines(log).empty());
  EXPECT_EQ(count_info(log, "[orvend_disp] driver_write_bucket"), 18);
  EXPECT_EQ(count_info(log, "[orvend_disp] driver_close"), 3);
  EXPECT_EQ(standin::live_allocations(), live_before);
  for (AtNode* node : nodes) EXPECT_TRUE(standin::driver_init_info(node).called);

  const std::vector<PyCall> calls = recorded_calls();
  ASSERT_EQ(calls.size(), 3u + 18u + 3u);
  const char* names[] = {"beauty_node", "normals_node", "depth_node"};
  // All three nodes are opened before the first bucket and closed after the last, in the order
  // they were listed. Each is told the image's 6 buckets, although the render makes 18 writes.
  for (size_t k = 0; k < 3; ++k) {
    ASSERT_EQ(calls[k].name, "render_setup");
    EXPECT_EQ(calls[k].args[0].text, names[k]);
    EXPECT_EQ(calls[k].args[6].number, 6) << "bucket count of " << names[k];
    EXPECT_EQ(calls[calls.size() - 3 + k].name, "render_finished");
  }
  // Per bucket the three nodes' writes in render order, each taking the next index.
  const long long kinds[] = {kBeauty, kNormals, kDepth};
  for (size_t k = 0; k < 18; ++k) {
    const PyCall& call = calls[3 + k];
    ASSERT_EQ(call.name, "receive_bucket");
    // Here the index runs from 0 to 17, one per node and bucket, where the single node's ran from
    // 0 to 5.
    EXPECT_EQ(call.args[0].number, static_cast<long long>(k)) << "bucket index";
    EXPECT_EQ(call.args[6].number, kinds[k % 3]);
    // Steps back to the first write of the same bucket: for k = 7 that is 7 - 1 = 6.
    const PyCall& first = calls[3 + k - k % 3];
    EXPECT_EQ(std::make_pair(call.args[1].number, call.args[2].number),
              std::make_pair(first.args[1].number, first.args[2].number));
    // Looked up by position and kind, without the index, because the two renders number their
    // buckets differently.
    const auto it = one_node.find({call.args[1].number, call.args[2].number, call.args[6].number});
    ASSERT_NE(it, one_node.end());
    EXPECT_EQ(call.buffer, it->second) << "bytes of delivery " << k;
  }
}

// ---- the buffer ---------------------------------------------------------------------------------

TEST(BucketBuffer, SizeFollowsTheChannelCount) {
  use_callbacks(Callbacks::Recording);
  // A 64 × 64 bucket takes 4096 × 3 = 12288 bytes without alpha and 4096 × 4 = 16384 with it. The
  // 128 × 64 image makes two such buckets, hence two equal allocations.
  for (const auto& [alpha_mode, bytes] :
       {std::pair{0, 12288u}, std::pair{1, 16384u}, std::pair{-1, 16384u}}) {
    UserValues values;
    values.alpha_mode = alpha_mode;
    Scene scene("buffer_driver", values);
    scene.set_resolution(128, 64);
    reset_recorder();
    std::vector<size_t> sizes;
    {
      const standin::CallRecorder recorder;
      standin::render(scene.driver, driver_outputs(), render_settings(64));
      // Copied out while the recorder still exists; it is gone at the end of this block.
      sizes = recorder.malloc_sizes();
    }
    EXPECT_EQ(sizes, std::vector<size_t>(2, bytes)) << "alphaMode " << alpha_mode;
    for (const PyCall& call : recorded_calls("receive_bucket")) {
      EXPECT_EQ(call.buffer.size(), bytes) << "alphaMode " << alpha_mode;
    }
  }
}

// ---- memory over many renders -------------------------------------------------------------------

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  // The first two fields of statm are the total and the resident size in pages, so the second is
  // multiplied by the page size. If the file cannot be read, the result is 0.
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST(Memory, DoesNotGrowOverConsecutiveRenders) {
  use_callbacks(Callbacks::Recording);
  Scene scene;
  scene.set_resolution(128, 128);  // 16 buckets of 32 × 32
  const size_t live_before = standin::live_allocations();
  long rss_at_10 = 0;
  long long objects_at_10 = 0;
  for (int render = 1; render <= 50; ++render) {
    standin::render(scene.driver, driver_outputs(), render_settings(32));
    ASSERT_EQ(recorded_calls("receive_bucket").size(), 48u);
    // The recorder keeps the delivered buffers; without this they would count as growth.
    reset_recorder();
    // The baseline waits for the tenth render, so that memory taken once by early renders is not
    // mistaken for a leak.
    if (render == 10) {
      // Python evaluates the left operand first, so the collection runs before the objects are
      // counted; the * 0 keeps its result out of the sum.
      objects_at_10 = py_int("gc.collect() * 0 + len(gc.get_objects())");
      rss_at_10 = resident_bytes();
    }
  }
  const long long objects_at_50 = py_int("gc.collect() * 0 + len(gc.get_objects())");
  const long rss_at_50 = resident_bytes();
  EXPECT_EQ(standin::live_allocations(), live_before);
  EXPECT_LE(objects_at_50 - objects_at_10, 20) << "Python objects after 40 more renders";
#if defined(ORVEND_SANITIZED)
  (void)rss_at_10;
  (void)rss_at_50;
#else
  // 40 renders leaking one buffer per bucket would add 10 MiB.
  EXPECT_LE(rss_at_50 - rss_at_10, 2L << 20) << "resident bytes after 40 more renders";
#endif
}

}  // namespace
}  // namespace orvend_test
