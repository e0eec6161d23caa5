// Plug-in loading and the render loop, through the test driver plug-in.
#include <gtest/gtest.h>
#include <standin/host.h>
#include <standin/observers.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <thread>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "driver_events.h"
#include "test_support.h"

using standin::LogCapture;
using standin::LogLevel;
using test_driver::Call;
using test_driver::DriverEvents;

namespace {

#if defined(_WIN32)
// A Windows path can hold a colon after its drive letter, so path lists there are split at
// semicolons. The search path joined in the first test has to use the platform's own separator, or
// the loader would see one long folder name.
constexpr char kPathSeparator = ';';
#else
constexpr char kPathSeparator = ':';
#endif

// Whether one line of the level contains every one of `parts`.
bool logged_together(const LogCapture& log, LogLevel level,
                     std::initializer_list<std::string> parts) {
  // The parts may stand in any order but must share a line: two warnings that each hold one of
  // them do not count. With no line at the level the answer is false; with an empty list of parts,
  // any line will do.
  for (const std::string& line : log.lines(level)) {
    if (std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
          return line.find(part) != std::string::npos;
        })) {
      return true;
    }
  }
  return false;
}

}  // namespace

TEST(Plugins, LoadsDriversAndSkipsLibrariesThatAreNotPlugins) {
  // The driver may already be registered when another test of this process ran first, and loading
  // it again adds nothing. The count expected below is therefore 0 or 1, depending on this answer,
  // which has to be taken before load_plugins runs.
  const bool loaded_before = standin::node_type("standin_test_driver") != nullptr;
  LogCapture log;
  const std::string missing_folder = "/nonexistent/standin/plugins";
  // The missing folder and the folder of bad libraries come before the good one, so finding the
  // driver afterwards also shows that a skipped entry does not end the search.
  const int registered =
      standin::load_plugins(missing_folder + kPathSeparator + STANDIN_TEST_PLUGINS_BAD +
                            kPathSeparator + STANDIN_TEST_PLUGINS_GOOD);
  EXPECT_EQ(registered, loaded_before ? 0 : 1);
  // One warning for each folder or library skipped, naming it and saying why.
  const std::string suffix = STANDIN_MODULE_SUFFIX;
  EXPECT_TRUE(logged_together(log, LogLevel::Warning, {missing_folder, "cannot read"}));
  EXPECT_TRUE(
      logged_together(log, LogLevel::Warning, {"standin_not_a_plugin" + suffix, "no NodeLoader"}));
  EXPECT_TRUE(logged_together(log, LogLevel::Warning, {"broken" + suffix, "cannot open it"}));
  // This plug-in file exists, and it is the library it links to that cannot be found. The warning
  // has to name both, as the plug-in's name alone would not tell a user what to install.
  EXPECT_TRUE(logged_together(
      log, LogLevel::Warning,
      {"standin_needs_missing" + suffix, "cannot open it", "standin_missing_dependency" + suffix}));
  // The four are the missing folder, the library without NodeLoader, the broken file and the one
  // with the missing dependency. An exact count also catches a warning given twice or one about
  // the good driver.
  EXPECT_EQ(log.lines(LogLevel::Warning).size(), 4u);

  const AtNodeLib* lib = standin::node_type("standin_test_driver");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->node_type, AI_NODE_DRIVER);
  EXPECT_STREQ(lib->version, AI_VERSION);
  EXPECT_EQ(standin::node_type("standin_not_a_plugin"), nullptr);

  // Loading the same files again registers nothing new.
  EXPECT_EQ(standin::load_plugins(STANDIN_TEST_PLUGINS_GOOD), 0);
  // Drops the four warnings from above, so that the next count belongs to the missing folder
  // alone.
  log.clear();
  EXPECT_EQ(standin::load_plugins(missing_folder), 0);
  EXPECT_EQ(log.lines(LogLevel::Warning).size(), 1u);
}

TEST(Plugins, ANodeTypeDeclaredByTwoFilesIsAnErrorNamingBoth) {
  ASSERT_TRUE(test_support::load_test_driver());
  const AtNodeLib* first = standin::node_type("standin_test_driver");
  ASSERT_NE(first, nullptr);
  // Copied into a string before the second load, so the comparison at the end of the test is with
  // the file name as it was before the duplicate was seen.
  const std::string first_file =
      AiNodeEntryGetFilename(AiNodeEntryLookUp(AtString("standin_test_driver")));
  LogCapture log;
  // The count is of types newly registered, so a refused duplicate gives 0, just as reloading the
  // same file does. What tells the two apart is the error logged here.
  EXPECT_EQ(standin::load_plugins(STANDIN_TEST_PLUGINS_DUPLICATE), 0);
  const std::string copy = "standin_test_driver_copy" + std::string(STANDIN_MODULE_SUFFIX);
  ASSERT_EQ(log.lines(LogLevel::Error).size(), 1u);
  EXPECT_TRUE(logged_together(log, LogLevel::Error, {"standin_test_driver", first_file, copy}));
  // The file whose type stays is named first.
  const std::string error = log.lines(LogLevel::Error)[0];
  // find gives npos, the largest size_t, for a name that is absent, so a missing copy would also
  // pass this comparison. The check above that both names are in the line is what gives the order
  // its meaning.
  EXPECT_LT(error.find(first_file), error.find(copy)) << error;
  EXPECT_TRUE(log.lines(LogLevel::Warning).empty());
  // The first file's type stays.
  EXPECT_EQ(standin::node_type("standin_test_driver"), first);
  EXPECT_EQ(AiNodeEntryGetFilename(AiNodeEntryLookUp(AtString("standin_test_driver"))), first_file);
}

namespace {

// A universe with one test driver node reporting to `events`.
class Render : public testing::Test {
 protected:
  // The order matters: the type must be registered before a node of it can be made, and the user
  // parameter must be declared before it is set. A failed ASSERT here makes GoogleTest skip the
  // test body, though TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(test_support::load_test_driver());
    universe = standin::universe_create();
    driver = standin::node_create(universe, "standin_test_driver", "drv");
    ASSERT_NE(driver, nullptr);
    ASSERT_TRUE(standin::declare_user_param(driver, "events", AI_TYPE_POINTER));
    // The node holds the bare address of the fixture's member. TearDown destroys the universe
    // before the fixture's members go, so the record outlives the node that points to it.
    ASSERT_TRUE(standin::set_param(driver, "events", standin::Value::Ptr(&events)));
  }
  void TearDown() override { standin::universe_destroy(universe); }

  // Red and green carry the pixel's own image coordinates, so a test can tell from the data alone
  // which pixel a value was made for. Pixel (33, 18) gives 33, 18, 0.5, 1.
  static standin::Output rgba_output() {
    return {"RGBA", AI_TYPE_RGBA, [](int x, int y, float* out) {
              out[0] = static_cast<float>(x);
              out[1] = static_cast<float>(y);
              out[2] = 0.5f;
              out[3] = 1.0f;
            }};
  }

  // Both corners are inclusive, as in the renderer's windows: box(0, 0, 99, 79) is 100 by 80
  // pixels, and box(3, 7, 3, 7) is a single one.
  static AtBBox2 box(int minx, int miny, int maxx, int maxy) {
    AtBBox2 b;
    b.minx = minx, b.miny = miny, b.maxx = maxx, b.maxy = maxy;
    return b;
  }

  // Copies the matching events in the order they were recorded, which lets a caller compare
  // sequences and not just counts.
  std::vector<test_driver::Event> events_of(Call call) {
    std::vector<test_driver::Event> out;
    for (const test_driver::Event& e : events.events) {
      if (e.call == call) out.push_back(e);
    }
    return out;
  }

  // One record may serve several driver nodes, and it gathers events over successive renders. A
  // test that renders more than once clears the lists it is going to count.
  DriverEvents events;
  AtUniverse* universe = nullptr;
  AtNode* driver = nullptr;
};

}  // namespace

TEST_F(Render, BucketsCoverTheDataWindowOnceInRowOrderWithClippedEdges) {
  // The first case has columns at 0, 32, 64 and 96, the last 4 pixels wide, and rows at 0, 32 and
  // 64, the last 16 high: 12 buckets. The crop case starts its grid at the window's corner (10,
  // 5), not at a multiple of 16; its last column starts at 74 and is 13 wide, its last row starts
  // at 69 and is 2 high.
  const struct {
    const char* label;
    AtBBox2 display, data;
    int bucket_size;
  } cases[] = {
      {"clipped right and bottom", box(0, 0, 99, 79), box(0, 0, 99, 79), 32},
      {"crop window", box(0, 0, 99, 79), box(10, 5, 86, 70), 16},
      {"exact multiple", box(0, 0, 63, 63), box(0, 0, 63, 63), 32},
      {"smaller than one bucket", box(0, 0, 9, 4), box(0, 0, 9, 4), 64},
      {"one pixel", box(0, 0, 9, 9), box(3, 7, 3, 7), 8},
      {"one pixel at the origin (a window of zeros is a window)", box(0, 0, 9, 9), box(0, 0, 0, 0),
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without clearing, the buckets of the case before would be counted again in this one.
    events.events.clear();
    events.written.clear();
    standin::RenderSettings settings;
    settings.display_window = c.display;
    settings.data_window = c.data;
    settings.bucket_size = c.bucket_size;
    // More than one thread, so that the order checked below has to come from how buckets are
    // handed out and not from a single thread working through them.
    settings.threads = 3;
    const standin::RenderStats stats = standin::render(driver, {rgba_output()}, settings);

    // What the bucket grid must be, with the last column and row clipped to the window.
    std::vector<std::array<int, 4>> expected;
    for (int y = c.data.miny; y <= c.data.maxy; y += c.bucket_size) {
      for (int x = c.data.minx; x <= c.data.maxx; x += c.bucket_size) {
        // The window's far edge is inclusive, hence the + 1. With maxx 99, x 96 and size 32 the
        // width is min(32, 99 - 96 + 1) = 4.
        expected.push_back({x, y, std::min(c.bucket_size, c.data.maxx - x + 1),
                            std::min(c.bucket_size, c.data.maxy - y + 1)});
      }
    }
    std::vector<std::array<int, 4>> prepared;
    for (const test_driver::Event& e : events_of(Call::Prepare))
      prepared.push_back({e.x, e.y, e.w, e.h});
    EXPECT_EQ(prepared, expected);  // taken in order
    EXPECT_EQ(stats.buckets_total, static_cast<int>(expected.size()));
    EXPECT_EQ(stats.buckets_written, static_cast<int>(expected.size()));
    EXPECT_TRUE(stats.closed);

    // Every pixel of the data window written exactly once, nothing outside it.
    const int width = c.display.maxx + 1, height = c.display.maxy + 1;
    // A counter for each pixel of the display window. Its width is maxx + 1 because the display
    // windows in the table start at 0, and a pixel is found at y * width + x.
    std::vector<int> hits(static_cast<size_t>(width * height), 0);
    for (const test_driver::Bucket& b : events.written) {
      for (int y = b.y; y < b.y + b.h; ++y) {
        for (int x = b.x; x < b.x + b.w; ++x) {
          // Checked before the counter is touched: the data windows lie inside the display
          // windows, so a pixel that passes also has a valid index into hits.
          ASSERT_TRUE(x >= c.data.minx && x <= c.data.maxx && y >= c.data.miny && y <= c.data.maxy);
          ++hits[static_cast<size_t>(y * width + x)];
        }
      }
    }
    for (int y = c.data.miny; y <= c.data.maxy; ++y) {
      for (int x = c.data.minx; x <= c.data.maxx; ++x) {
        ASSERT_EQ(hits[static_cast<size_t>(y * width + x)], 1) << x << "," << y;
      }
    }
    EXPECT_EQ(events.display.maxx, c.display.maxx);
    EXPECT_EQ(events.data.minx, c.data.minx);
    EXPECT_EQ(events.data.maxy, c.data.maxy);
    EXPECT_EQ(events.bucket_size, c.bucket_size);
  }
}

#if !defined(_WIN32)
// The peak resident size of the process so far, bytes.
size_t peak_rss() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<size_t>(usage.ru_maxrss) * 1024;
}
#endif

// The stop after one bucket keeps the test short while the grid stays huge, so memory that grows
// with the number of buckets shows up even though almost nothing is rendered.
TEST_F(Render, BucketsAreWorkedOutAsTheRenderTakesThem) {
#if defined(_WIN32)
  GTEST_SKIP() << "the peak resident size is read with getrusage";
#else
  // 16384 x 4096 one-pixel buckets: a list of them made up front would take about a gigabyte
  // before the first bucket. Stopped after the first bucket, the render must stay small.
  standin::RenderSettings settings;
  // Only the display window is set. The total expected below is that of the whole image, so a data
  // window left alone follows the display window.
  settings.display_window = box(0, 0, 16383, 4095);
  settings.bucket_size = 1;
  settings.threads = 1;
  settings.interrupt_after_buckets = 1;
  // The peak is a high-water mark that never falls. The difference of two readings is thus how far
  // this render pushed it up, not the memory in use at the end.
  const size_t before = peak_rss();
  const standin::RenderStats stats = standin::render(driver, {rgba_output()}, settings);
  // 16384 * 4096 is 67,108,864, which still fits a 32-bit int.
  EXPECT_EQ(stats.buckets_total, 16384 * 4096);
  EXPECT_EQ(stats.buckets_written, 1);
  // The limit is 64 MiB, or 67,108,864 bytes, exactly one byte for each bucket of the grid. Even a
  // single flag kept per bucket would reach it.
  EXPECT_LT(peak_rss() - before, size_t{64} << 20);
#endif
}

TEST_F(Render, WritesCarryTheFilledPixelsRowMajorAndDefaultsComeFromOptions) {
  AtNode* options = AiUniverseGetOptions(universe);
  // A 40 by 30 image in buckets of 16 makes three columns (16, 16 and 8 wide) and two rows (16 and
  // 14 high), which are the 6 buckets expected below.
  ASSERT_TRUE(standin::set_param(options, "xres", standin::Value::Int(40)));
  ASSERT_TRUE(standin::set_param(options, "yres", standin::Value::Int(30)));
  // Packs both coordinates into one number, unique while y stays below 1000: pixel (33, 18) gives
  // 33018. Such small whole numbers are exact in a float, so the tests can compare with ==.
  const standin::Output depth{"Z", AI_TYPE_FLOAT, [](int x, int y, float* out) {
                                *out = static_cast<float>(1000 * x + y);
                              }};
  standin::RenderSettings settings;  // windows all zero: the options' resolution
  settings.bucket_size = 16;
  settings.threads = 2;
  AtMatrix w2c = standin::identity_matrix();
  // An entry that is 0 in the identity matrix, so that -7 seen by the driver must have come from
  // the settings, and 0 after the render shows that the matrix was taken back.
  w2c[3][2] = -7.0f;
  settings.world_to_camera = w2c;  // world_to_screen left zero: identity
  std::vector<std::pair<int, int>> progress;
  // The vector is filled without a lock although two threads render. The test relies on progress
  // calls coming one at a time, and checks further down that they count from 1 to 6 without a gap.
  settings.progress = [&](int done, int total) { progress.emplace_back(done, total); };

  const standin::RenderStats stats = standin::render(driver, {rgba_output(), depth}, settings);
  EXPECT_EQ(stats.buckets_total, 6);
  EXPECT_EQ(events.display.maxx, 39);
  EXPECT_EQ(events.display.maxy, 29);
  EXPECT_EQ(events.data.maxx, 39);
  EXPECT_EQ(events.world_to_camera[3][2], -7.0f);
  EXPECT_EQ(events.world_to_screen[1][1], 1.0f);
  AtMatrix after_c, after_s;
  AiDriverGetMatrices(after_c, after_s);
  EXPECT_EQ(after_c[3][2], 0.0f);  // the render's matrices last only as long as it

  ASSERT_EQ(events.opened.size(), 2u);
  EXPECT_EQ(events.opened[0].name, "RGBA");
  EXPECT_EQ(events.opened[1].name, "Z");
  EXPECT_EQ(events.opened[1].pixel_type, AI_TYPE_FLOAT);

  ASSERT_EQ(events.written.size(), 6u);
  for (const test_driver::Bucket& b : events.written) {
    ASSERT_EQ(b.outputs.size(), 2u);
    const std::vector<float>& rgba = b.outputs[0].data;
    const std::vector<float>& z = b.outputs[1].data;
    // The buffers hold the clipped bucket and not a full square of 16: the last bucket, at (32,
    // 16), is 8 by 14 pixels, so it has 448 floats of RGBA and 112 of Z.
    ASSERT_EQ(rgba.size(), static_cast<size_t>(b.w * b.h * 4));
    ASSERT_EQ(z.size(), static_cast<size_t>(b.w * b.h));
    for (int j = 0; j < b.h; ++j) {
      for (int i = 0; i < b.w; ++i) {
        // The index counts within the bucket while the values hold image coordinates. In the
        // bucket at (32, 16), 8 wide, i = 1 and j = 2 give k = 17, so red is at 68 and must be 33,
        // green must be 18 and Z 33018.
        const size_t k = static_cast<size_t>(j * b.w + i);
        ASSERT_EQ(rgba[4 * k], static_cast<float>(b.x + i));
        ASSERT_EQ(rgba[4 * k + 1], static_cast<float>(b.y + j));
        ASSERT_EQ(rgba[4 * k + 3], 1.0f);
        ASSERT_EQ(z[k], static_cast<float>(1000 * (b.x + i) + b.y + j));
      }
    }
  }
  ASSERT_EQ(progress.size(), 6u);
  for (size_t k = 0; k < progress.size(); ++k) {
    EXPECT_EQ(progress[k], std::make_pair(static_cast<int>(k) + 1, 6));
  }
  EXPECT_TRUE(standin::driver_init_info(driver).called);
  EXPECT_TRUE(standin::driver_init_info(driver).supports_multiple_outputs);
}

TEST_F(Render, DriverRunsOnRenderThreadsWithWritesSerialisedAndProcessInParallel) {
  events.wait_for_parallel_process = true;
  standin::RenderSettings settings;
  settings.display_window = box(0, 0, 63, 63);
  settings.bucket_size = 8;
  settings.threads = 4;
  // Taken with the test driver's own helper, so that it can be compared with the thread stored in
  // each event.
  const test_driver::ThreadId caller = test_driver::current_thread();
  const standin::RenderStats stats = standin::render(driver, {rgba_output()}, settings);
  EXPECT_EQ(stats.buckets_written, 64);

  // The size is asserted first because the next lines read the first, second and last events. Only
  // these three have a fixed place; the calls for different buckets may interleave.
  ASSERT_GE(events.events.size(), 3u);
  EXPECT_EQ(events.events.front().call, Call::Initialize);
  EXPECT_EQ(events.events[1].call, Call::Open);
  EXPECT_EQ(events.events.back().call, Call::Close);
  // 64 by 64 pixels in buckets of 8 make 8 x 8 = 64 buckets, and a lone driver gets each of these
  // calls once per bucket.
  for (Call call : {Call::Needs, Call::Prepare, Call::Process, Call::Write}) {
    EXPECT_EQ(events.count(call), 64);
  }
  // This covers Initialize, Open and Close as well as the calls per bucket, so a driver must not
  // count on any of them coming from the thread that called render.
  for (const test_driver::Event& e : events.events) {
    ASSERT_NE(e.thread, caller) << "call " << static_cast<int>(e.call) << " on the caller's thread";
  }
  EXPECT_FALSE(events.writes_overlapped);
  EXPECT_TRUE(events.processes_overlapped);
}

TEST_F(Render, SeveralDriversAreEachOpenedWrittenWithTheirOwnOutputsAndClosed) {
  // A second driver node reporting to the same events: the order of calls across both drivers
  // and any overlap of their writes show up in one list.
  AtNode* second = standin::node_create(universe, "standin_test_driver", "drv2");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(standin::declare_user_param(second, "events", AI_TYPE_POINTER));
  ASSERT_TRUE(standin::set_param(second, "events", standin::Value::Ptr(&events)));
  const standin::Output depth{"Z", AI_TYPE_FLOAT, [](int x, int y, float* out) {
                                *out = static_cast<float>(1000 * x + y);
                              }};
  events.wait_for_parallel_process = true;
  standin::RenderSettings settings;
  settings.display_window = box(0, 0, 47, 31);
  settings.bucket_size = 8;  // 6 x 4 buckets
  settings.threads = 4;
  const standin::RenderStats stats =
      standin::render({{driver, {rgba_output()}}, {second, {depth}}}, settings);
  EXPECT_EQ(stats.buckets_total, 24);
  EXPECT_EQ(stats.buckets_written, 24);
  EXPECT_TRUE(stats.closed);

  // Both initialised, then both opened; both closed at the end.
  ASSERT_GE(events.events.size(), 6u);
  const auto& ev = events.events;
  EXPECT_EQ(std::vector<Call>({ev[0].call, ev[1].call, ev[2].call, ev[3].call}),
            std::vector<Call>({Call::Initialize, Call::Initialize, Call::Open, Call::Open}));
  EXPECT_EQ(std::vector<Call>({ev[ev.size() - 2].call, ev.back().call}),
            std::vector<Call>({Call::Close, Call::Close}));
  // 24 buckets times two drivers: each driver goes through the whole sequence for each bucket,
  // even though it takes only one of the outputs.
  for (Call call : {Call::Needs, Call::Prepare, Call::Process, Call::Write}) {
    EXPECT_EQ(events.count(call), 48);
  }
  EXPECT_FALSE(events.writes_overlapped);
  EXPECT_TRUE(events.processes_overlapped);
  EXPECT_TRUE(standin::driver_init_info(second).called);

  // Per bucket the first driver's write, then the second's, each with its own output only.
  ASSERT_EQ(events.written.size(), 48u);
  // Stepping by two works only if a bucket's two writes stand side by side, so this also requires
  // that no other thread's write slips between them. The size asserted above keeps k + 1 in range.
  for (size_t k = 0; k < events.written.size(); k += 2) {
    const test_driver::Bucket& a = events.written[k];
    const test_driver::Bucket& b = events.written[k + 1];
    const std::array<int, 4> rect_a{a.x, a.y, a.w, a.h}, rect_b{b.x, b.y, b.w, b.h};
    EXPECT_EQ(rect_a, rect_b);
    ASSERT_EQ(a.outputs.size(), 1u);
    ASSERT_EQ(b.outputs.size(), 1u);
    EXPECT_EQ(a.outputs[0].name, "RGBA");
    EXPECT_EQ(b.outputs[0].name, "Z");
    ASSERT_EQ(b.outputs[0].data.size(), static_cast<size_t>(b.w * b.h));
    // The last float belongs to the bucket's bottom right pixel. For the bucket at (40, 24), 8 by
    // 8, that is pixel (47, 31), so 47031.
    EXPECT_EQ(b.outputs[0].data.back(), static_cast<float>(1000 * (b.x + b.w - 1) + b.y + b.h - 1));
  }

  // A node that is not a driver stops the render before any driver is called.
  events.events.clear();
  AtNode* camera = standin::node_create(universe, "persp_camera", "cam");
  LogCapture log;
  // The valid driver is listed first on purpose: an empty event list then shows that the nodes are
  // all checked before the first one gets so much as an Initialize.
  const standin::RenderStats refused =
      standin::render({{driver, {rgba_output()}}, {camera, {depth}}}, settings);
  EXPECT_EQ(refused.buckets_total, 0);
  EXPECT_TRUE(events.events.empty());
  EXPECT_EQ(log.lines(LogLevel::Error).size(), 1u);
}

TEST_F(Render, InterruptStopsWritingAndSkipsClose) {
  // 0 is a real limit here, meaning that nothing is written, and not a way to say no limit. The
  // driver is still opened in that case.
  for (int stop_after : {0, 3}) {
    SCOPED_TRACE(stop_after);
    events.events.clear();
    standin::RenderSettings settings;
    settings.display_window = box(0, 0, 63, 63);
    settings.bucket_size = 8;
    settings.threads = 3;
    settings.interrupt_after_buckets = stop_after;
    const standin::RenderStats stats = standin::render(driver, {rgba_output()}, settings);
    EXPECT_EQ(stats.buckets_total, 64);
    // Equality, not an upper bound: with three threads at work, buckets already under way when the
    // limit is reached must not be written.
    EXPECT_EQ(stats.buckets_written, stop_after);
    EXPECT_FALSE(stats.closed);
    EXPECT_EQ(events.count(Call::Write), stop_after);
    EXPECT_EQ(events.count(Call::Open), 1);
    EXPECT_EQ(events.count(Call::Close), 0);
  }
}

TEST_F(Render, RefusedPixelTypesAreDroppedUnlessTheCheckIsOff) {
  // A vector output stands between two accepted ones, so dropping it must also move Z up to index
  // 1 in both the opened list and the written buckets.
  const standin::Output position{"P", AI_TYPE_VECTOR,
                                 [](int, int, float* out) { out[0] = out[1] = out[2] = 2.0f; }};
  const standin::Output depth{"Z", AI_TYPE_FLOAT, nullptr};
  standin::RenderSettings settings;
  settings.display_window = box(0, 0, 7, 7);
  settings.threads = 1;
  LogCapture log;
  standin::render(driver, {rgba_output(), position, depth}, settings);
  ASSERT_EQ(events.opened.size(), 2u);
  EXPECT_EQ(events.opened[0].name, "RGBA");
  EXPECT_EQ(events.opened[1].name, "Z");
  EXPECT_TRUE(test_support::logged(log, LogLevel::Warning, "P"));
  ASSERT_EQ(events.written.size(), 1u);
  // 8 by 8 pixels fit one bucket of the default size, hence a single write of 64 floats.
  EXPECT_EQ(events.written[0].outputs[1].data, std::vector<float>(64, 0.0f));  // no fill: zeros

  events.written.clear();
  settings.check_pixel_types = false;
  standin::render(driver, {rgba_output(), position, depth}, settings);
  // The opened list was not cleared after the first render, yet 3 is expected and not 5: it
  // describes the latest Open only. The written list does grow, which is why it is cleared above.
  ASSERT_EQ(events.opened.size(), 3u);
  EXPECT_EQ(events.opened[1].pixel_type, AI_TYPE_VECTOR);
  ASSERT_EQ(events.written.size(), 1u);
  EXPECT_EQ(events.written[0].outputs[1].data, std::vector<float>(64 * 3, 2.0f));
}

TEST_F(Render, RefusesANodeThatIsNotADriver) {
  AtNode* camera = standin::node_create(universe, "persp_camera", "cam");
  LogCapture log;
  const standin::RenderStats stats = standin::render(camera, {rgba_output()}, {});
  EXPECT_EQ(stats.buckets_total, 0);
  EXPECT_FALSE(stats.closed);
  EXPECT_EQ(log.lines(LogLevel::Error).size(), 1u);
  // A node of another kind gives null here, so a caller has to test the result before using the
  // methods.
  EXPECT_EQ(standin::driver_methods(camera), nullptr);
  EXPECT_NE(standin::driver_methods(driver), nullptr);
  EXPECT_NE(standin::common_methods(driver), nullptr);
}

TEST_F(Render, HandMadeIteratorWalksAndResets) {
  const float pixel[4] = {1, 2, 3, 4};
  // Both entries point at the same array, and the check on data below wants that very address
  // back. The iterator hands out the caller's pointer and not a copy, so the array has to outlive
  // it.
  AtOutputIterator* it =
      standin::output_iterator_create({{"RGBA", AI_TYPE_RGBA, pixel}, {"Z", AI_TYPE_FLOAT, pixel}});
  AtString name;
  int type = 0;
  const void* data = nullptr;
  ASSERT_TRUE(AiOutputIteratorGetNext(it, &name, &type, &data));
  EXPECT_EQ(name, AtString("RGBA"));
  EXPECT_EQ(type, AI_TYPE_RGBA);
  EXPECT_EQ(data, pixel);
  ASSERT_TRUE(AiOutputIteratorGetNext(it, &name, &type, &data));
  EXPECT_EQ(name, AtString("Z"));
  // The end is reported by false once the entries are used up; after the reset the walk begins
  // again at the first one.
  EXPECT_FALSE(AiOutputIteratorGetNext(it, &name, &type, &data));
  AiOutputIteratorReset(it);
  ASSERT_TRUE(AiOutputIteratorGetNext(it, &name, nullptr, nullptr));
  EXPECT_EQ(name, AtString("RGBA"));
  standin::output_iterator_destroy(it);
  EXPECT_FALSE(AiOutputIteratorGetNext(nullptr, &name, &type, &data));
}
