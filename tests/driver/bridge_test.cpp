// The bridge into the callbacks module and render finish, against every fixture variant: the
// exact log lines, the unraisable hook, the error state, and reference counts.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "bridge/python_scope.h"
#include "driver_scene.h"
#include "python_host.h"

namespace orvend_test {
namespace {

constexpr const char* kNoModule = "Could not import module";
constexpr const char* kNoFunction = "Could not find function";

// 64 × 48 in buckets of 32: 2 × 2 = 4 buckets, 3 recognised outputs each.
constexpr int kXres = 64;
constexpr int kYres = 48;
constexpr int kBucket = 32;
constexpr int kBuckets = 4;
constexpr int kDeliveries = 3 * kBuckets;

int count_calls(const std::vector<PyCall>& calls, const std::string& name) {
  int n = 0;
  for (const PyCall& call : calls) n += call.name == name;
  return n;
}

TEST(RenderFinish, ReachesRenderFinishedFromARenderThread) {
  use_callbacks(Callbacks::Recording);
  Scene scene;
  scene.set_resolution(kXres, kYres);
  const standin::LogCapture log;
  const standin::RenderStats stats =
      standin::render(scene.driver, driver_outputs(), render_settings(kBucket));
  ASSERT_TRUE(stats.closed);

  const std::vector<PyCall> calls = recorded_calls();
  ASSERT_EQ(calls.size(), 2u + kDeliveries);
  EXPECT_EQ(calls.front().name, "render_setup");
  const PyCall& finished = calls.back();
  EXPECT_EQ(finished.name, "render_finished");
  EXPECT_TRUE(finished.args.empty());
  EXPECT_NE(finished.thread, test_thread_ident());
  for (const PyCall& call : calls) EXPECT_NE(call.thread, test_thread_ident()) << call.name;
  EXPECT_EQ(count_info(log, "[orvend_disp] driver_close"), 1);
  EXPECT_TRUE(error_lines(log).empty());
}

TEST(RenderFinish, FollowsAnOpenWithNoBucket) {
  use_callbacks(Callbacks::Recording);
  Scene scene;
  scene.set_resolution(kXres, kYres);
  const standin::LogCapture log;
  // A thread of its own, as a renderer's: it has never held the interpreter lock.
  std::thread render_thread([&] {
    scene.open(window(0, 0, kXres - 1, kYres - 1), kBucket);
    scene.close();
  });
  render_thread.join();

  const std::vector<PyCall> calls = recorded_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "render_setup");
  EXPECT_EQ(calls[1].name, "render_finished");
  EXPECT_TRUE(calls[1].args.empty());
  EXPECT_NE(calls[1].thread, test_thread_ident());
  EXPECT_EQ(count_info(log, "[orvend_disp] driver_close"), 1);
  EXPECT_TRUE(error_lines(log).empty());
}

// What one render through each fixture variant leaves behind.
struct VariantCase {
  Callbacks variant;
  std::vector<std::string> errors;  // the exact error lines of one render, in order
  int setup_calls, bucket_calls, finished_calls;
  std::string hook_type;  // the exception class each failed invocation hands to the hook
  int hook_errors;
  // What the errors were reported against, by name ("render_setup" for that function,
  // "module" for the module, "None" for nothing), and how often.
  std::map<std::string, int> hook_objects;
};

std::vector<std::string> repeat(const std::string& line, int n) {
  return std::vector<std::string>(static_cast<size_t>(n), line);
}

VariantCase expected_for(Callbacks variant) {
  const int all = kDeliveries + 2;
  const std::map<std::string, int> each_callable = {
      {"render_setup", 1}, {"receive_bucket", kDeliveries}, {"render_finished", 1}};
  switch (variant) {
    case Callbacks::Recording:
      return {variant, {}, 1, kDeliveries, 1, "", 0, {}};
    case Callbacks::Missing:
      return {
          variant,        repeat(error_line(kNoModule), all), 0, 0, 0, "ModuleNotFoundError", all,
          {{"None", all}}};
    case Callbacks::ImportRaises:
      return {variant,        repeat(error_line(kNoModule), all), 0, 0, 0, "RuntimeError", all,
              {{"None", all}}};
    case Callbacks::NoReceiveBucket:
      return {variant,     repeat(error_line(kNoFunction), kDeliveries),
              1,           0,
              1,           "AttributeError",
              kDeliveries, {{"module", kDeliveries}}};
    case Callbacks::Raising:
      return {variant, {}, 1, kDeliveries, 1, "RuntimeError", all, each_callable};
    case Callbacks::Exiting:
      return {variant, {}, 1, kDeliveries, 1, "SystemExit", all, each_callable};
    case Callbacks::LazyCallables:
    case Callbacks::DoNothing:
      break;  // not one of the variants this table covers
  }
  return {};
}

// The name of what an error was reported against, from its repr.
std::string reported_against(const std::string& repr) {
  std::smatch match;
  if (std::regex_match(repr, match, std::regex("<function ([a-z_]+) at .*>"))) return match[1];
  if (std::regex_match(repr, std::regex("<module 'orvend_mtoa_callbacks' from .*>"))) {
    return "module";
  }
  return repr;
}

class BridgeVariant : public testing::TestWithParam<Callbacks> {};

TEST_P(BridgeVariant, RenderLogsExactlyTheContractLines) {
  const VariantCase expected = expected_for(GetParam());
  use_callbacks(expected.variant);
  Scene scene;
  scene.set_resolution(kXres, kYres);
  const standin::LogCapture log;
  const standin::RenderStats stats =
      standin::render(scene.driver, driver_outputs(), render_settings(kBucket));

  // The render completes whatever the module does, SystemExit included.
  EXPECT_TRUE(stats.closed);
  EXPECT_EQ(stats.buckets_written, kBuckets);
  EXPECT_EQ(error_lines(log), expected.errors);
  EXPECT_EQ(count_info(log, "[orvend_disp] Sending render start to python"), 1);
  EXPECT_EQ(count_info(log, "[orvend_disp] Render start sent to python"), 1);
  EXPECT_EQ(count_info(log, "[orvend_disp] driver_write_bucket"), kBuckets);
  EXPECT_EQ(count_info(log, "[orvend_disp] driver_close"), 1);

  const std::vector<PyCall> calls = recorded_calls();
  EXPECT_EQ(count_calls(calls, "render_setup"), expected.setup_calls);
  EXPECT_EQ(count_calls(calls, "receive_bucket"), expected.bucket_calls);
  EXPECT_EQ(count_calls(calls, "render_finished"), expected.finished_calls);

  // Every pending error went to the unraisable hook, once per failed invocation.
  const std::vector<Unraisable> hooked = unraisable_errors();
  EXPECT_EQ(static_cast<int>(hooked.size()), expected.hook_errors);
  std::map<std::string, int> objects;
  for (const Unraisable& error : hooked) {
    EXPECT_EQ(error.type, expected.hook_type) << error.message;
    ++objects[reported_against(error.object)];
  }
  EXPECT_EQ(objects, expected.hook_objects);

  // The module is imported by name on every invocation: a failed import is tried again each time.
  if (expected.variant == Callbacks::ImportRaises) EXPECT_EQ(fixture_imports(), kDeliveries + 2);
}

// A host thread that already holds the interpreter lock and calls the renderer (as a host's
// Python would) finds no error set after any driver callback.
TEST_P(BridgeVariant, LeavesNoErrorSetOnTheCallingThread) {
  use_callbacks(GetParam());
  Scene scene;
  scene.set_resolution(8, 8);
  const BucketData data(0, 0, 8, 8);
  const PythonLock lock;
  scene.open(window(0, 0, 7, 7), 8);
  EXPECT_FALSE(lock.error_pending()) << "after open";
  scene.write_bucket(data.outputs(), 0, 0, 8, 8);
  EXPECT_FALSE(lock.error_pending()) << "after write-bucket";
  scene.close();
  EXPECT_FALSE(lock.error_pending()) << "after close";
}

// Reference counts and object counts around many invocations.
const char* const kMeasure = R"((lambda m: dict(
    [("module", sys.getrefcount(m))] if m is not None else [],
    **{n: sys.getrefcount(getattr(m, n)) for n in ("render_setup", "receive_bucket",
                                                   "render_finished") if hasattr(m, n)},
    **{"True": sys.getrefcount(True), "False": sys.getrefcount(False),
       "empty str": sys.getrefcount("")},
    **{"int %d" % i: sys.getrefcount(i) for i in range(9)},
    result=sys.getrefcount(orvend_fixture_recorder.result),
    objects=len(gc.get_objects()),
    traced=tracemalloc.get_traced_memory()[0]))(sys.modules.get("orvend_mtoa_callbacks")))";

std::map<std::string, long long> measure() {
  reset_recorder();
  // The type attribute cache keeps a reference to each name it has looked up (up to a few
  // thousand): attribute names made afresh by each call would otherwise look like a slow leak.
  py_exec("gc.collect()\nsys._clear_type_cache()");
  return py_int_dict(kMeasure);
}

// Runs `cycle` many times and compares the measures around it: reference counts exactly,
// tracked objects and bytes still allocated by Python within what one leaked object per
// invocation would far exceed. The recorder only counts meanwhile, so that the fixture itself
// keeps nothing alive.
void expect_nothing_leaked(const std::function<void()>& cycle, int invocations_per_cycle,
                           int cycles) {
  constexpr int kWarmUp = 50;
  const int invocations = cycles * invocations_per_cycle;
  py_exec("orvend_fixture_recorder.counting_only = True\ntracemalloc.start()");
  for (int k = 0; k < kWarmUp; ++k) cycle();
  const auto before = measure();
  for (int k = 0; k < cycles; ++k) cycle();
  const long long counted = py_int("orvend_fixture_recorder.counted");
  const auto after = measure();
  py_exec("tracemalloc.stop()\norvend_fixture_recorder.counting_only = False");
  EXPECT_GE(counted, invocations) << "the module saw fewer calls and errors than invocations";
  ASSERT_EQ(before.size(), after.size());
  for (const auto& [key, value] : before) {
    const long long now = after.at(key);
    if (key == "objects") {
      EXPECT_LE(now - value, 10) << "tracked objects after " << invocations << " invocations";
    } else if (key == "traced") {
      EXPECT_LE(now - value, 4096 + 2 * invocations)
          << "bytes still allocated by Python after " << invocations << " invocations";
    } else {
      EXPECT_EQ(now, value) << "reference count of " << key;
    }
  }
}

TEST_P(BridgeVariant, ReleasesEveryReference) {
  use_callbacks(GetParam());
  // A failed import searches the whole path each time: fewer cycles keep the test quick.
  const bool failed_import =
      GetParam() == Callbacks::Missing || GetParam() == Callbacks::ImportRaises;
  Scene scene;
  scene.set_resolution(8, 8);
  const BucketData data(0, 0, 8, 8);
  // One cycle: open, one bucket with three recognised outputs, close. Five invocations.
  expect_nothing_leaked(
      [&] {
        scene.open(window(0, 0, 7, 7), 8);
        scene.write_bucket(data.outputs(), 0, 0, 8, 8);
        scene.close();
      },
      5, failed_import ? 100 : 500);
  if (!failed_import) {
    EXPECT_EQ(measure().count("module"), 1u) << "the module was never imported";
  }
}

INSTANTIATE_TEST_SUITE_P(, BridgeVariant,
                         testing::Values(Callbacks::Recording, Callbacks::Missing,
                                         Callbacks::ImportRaises, Callbacks::NoReceiveBucket,
                                         Callbacks::Raising, Callbacks::Exiting),
                         [](const testing::TestParamInfo<Callbacks>& info) {
                           return std::string(to_string(info.param));
                         });

// Names are the renderer's bytes: valid UTF-8 arrives as its text, anything else with the bytes
// that are not UTF-8 as surrogate escapes, so that the callable can have the bytes back, and the
// render loses nothing.
TEST(Bridge, NamesArriveWhateverTheirBytes) {
  const struct {
    const char* what;
    const char* node;
    const char* camera;
  } cases[] = {
      {"ascii", "styleTransfer1", "persp"},
      {"utf-8", "n\xc3\xa9ud_\xe2\x82\xac", "cam\xc3\xa9ra"},
      {"latin-1", "n\xe9ud", "cam\xe9ra"},
      {"stray bytes", "\xff\xfe", "\x80"},
  };
  use_callbacks(Callbacks::Recording);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene(c.node);
    scene.set_resolution(kXres, kYres);
    scene.set_camera(c.camera);
    reset_recorder();
    const standin::LogCapture log;
    standin::render(scene.driver, driver_outputs(), render_settings(kBucket));
    EXPECT_TRUE(error_lines(log).empty());
    const std::vector<PyCall> calls = recorded_calls();
    EXPECT_EQ(count_calls(calls, "receive_bucket"), kDeliveries);
    EXPECT_EQ(count_calls(calls, "render_finished"), 1);
    ASSERT_EQ(count_calls(calls, "render_setup"), 1);
    const std::vector<PyArg>& a = calls.front().args;
    ASSERT_EQ(a.size(), 11u);
    EXPECT_EQ(a[0].type, "str");
    EXPECT_EQ(a[1].type, "str");
    EXPECT_EQ(a[0].bytes, c.node);
    EXPECT_EQ(a[1].bytes, c.camera);
    const bool valid = std::string(c.what) == "ascii" || std::string(c.what) == "utf-8";
    if (valid) {
      EXPECT_EQ(a[0].text, c.node);
      EXPECT_EQ(a[1].text, c.camera);
    }
    EXPECT_TRUE(unraisable_errors().empty());
  }

  // Nothing leaked by the escaped names, however often.
  Scene scene("\xff\xfe");
  scene.set_camera("\x80");
  expect_nothing_leaked([&] { scene.open(window(0, 0, 7, 7), 8); }, 1, 1000);
}

// An argument that cannot be made (memory runs out for a name's str) fails that call alone. Its
// error is reported against the callable while the driver still holds it: here the driver's
// reference is the only one, so a late report would name a freed object.
TEST(Bridge, ReportsAFailedBuildWhileTheCallableIsAlive) {
  use_callbacks(Callbacks::LazyCallables);
  // A name whose str is the only object of about its size.
  constexpr size_t kNameLength = 777777;
  Scene scene(std::string(kNameLength, 'n'));
  const standin::LogCapture log;
  {
    const FailingAllocations failing(kNameLength, kNameLength + 256);
    scene.open(window(0, 0, 7, 7), 8);
    ASSERT_GE(failing.failed(), 1) << "the name's allocation did not fail";
  }
  scene.close();
  EXPECT_EQ(error_lines(log), std::vector<std::string>{error_line("Could not build arguments")});
  const std::vector<Unraisable> hooked = unraisable_errors();
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0].type, "MemoryError");
  EXPECT_EQ(hooked[0].object, "<lazy render_setup>");
  EXPECT_FALSE(hooked[0].finalized) << "reported against a callable the driver had released";
  EXPECT_TRUE(recorded_calls("render_setup").empty());
  // The fixture works: a lazily made callable is called.
  EXPECT_EQ(recorded_calls("render_finished").size(), 1u);
}

// The module is imported by name at every invocation, and kept by none: a module put in its
// place in sys.modules between two renders gets the second render's calls, and the first one
// is freed.
TEST(Bridge, TakesTheModuleAfreshAtEveryInvocation) {
  use_callbacks(Callbacks::Recording);
  Scene scene;
  scene.set_resolution(kXres, kYres);
  standin::render(scene.driver, driver_outputs(), render_settings(kBucket));
  ASSERT_EQ(recorded_calls().size(), 2u + kDeliveries);
  py_exec(R"(
import types, weakref
first_module = weakref.ref(sys.modules["orvend_mtoa_callbacks"])
second_module = types.ModuleType("orvend_mtoa_callbacks")
second_module.calls = []
for name in ("render_setup", "receive_bucket", "render_finished"):
    setattr(second_module, name, lambda *a, name=name: second_module.calls.append(name))
sys.modules["orvend_mtoa_callbacks"] = second_module
gc.collect()
)");
  EXPECT_EQ(py_int("int(first_module() is None)"), 1) << "the driver kept the first module";
  reset_recorder();
  const standin::LogCapture log;
  standin::render(scene.driver, driver_outputs(), render_settings(kBucket));
  EXPECT_TRUE(error_lines(log).empty());
  EXPECT_TRUE(recorded_calls().empty()) << "the first module was called after it was replaced";
  EXPECT_EQ(py_int("len(second_module.calls)"), 2 + kDeliveries);
  py_exec("del second_module, first_module");
}

// A borrowed pointer that enters a scope gets a reference of the scope's own, given back at the
// scope's end; a new reference is taken over as it is and released at the end.
TEST(PythonScope, BorrowAddsAReferenceStealTakesOneOver) {
  const orvend::bridge::PythonUse use;
  ASSERT_NE(use.api(), nullptr);
  const PythonLock lock;
  PyObject* object = PyList_New(0);
  ASSERT_NE(object, nullptr);
  {
    const orvend::bridge::Ref borrowed = orvend::bridge::borrow(*use.api(), object);
    EXPECT_EQ(borrowed.get(), object);
    EXPECT_EQ(Py_REFCNT(object), 2);
  }
  EXPECT_EQ(Py_REFCNT(object), 1);
  Py_INCREF(object);  // the reference the scope takes over
  {
    const orvend::bridge::Ref stolen = orvend::bridge::steal(*use.api(), object);
    EXPECT_EQ(Py_REFCNT(object), 2);
  }
  EXPECT_EQ(Py_REFCNT(object), 1);
  Py_DECREF(object);
  EXPECT_FALSE(orvend::bridge::borrow(*use.api(), nullptr));
}

}  // namespace
}  // namespace orvend_test
