// Under a debug build of CPython: many renders through a module that does nothing and one whose
// callables raise leave the interpreter's total of references exactly where it was, and its
// allocated blocks within a small fixed bound.
//
// The total counts what the interpreter's own functions do. The plug-in changes reference counts
// only through those functions (Py_IncRef, Py_DecRef and the constructors), so the total sees
// every reference the plug-in takes or gives back. A count changed in place, as an inline
// Py_INCREF of the plug-in's limited-API headers would, escapes the total: the reference counts
// of the objects the driver touches are therefore compared as well.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "driver_scene.h"
#include "python_host.h"

namespace orvend_test {
namespace {

constexpr int kWarmUp = 50;
constexpr int kRenders = 1000;
// Blocks the interpreter may keep for its own caches (free lists, the thread states' arenas)
// over the measured renders; one leaked object per invocation would be 5,000.
constexpr long long kBlockBound = 64;

// The total, the blocks, and the reference counts of what the driver hands over or calls.
const char* const kMeasure = R"((lambda m: dict(
    total=sys.gettotalrefcount(),
    blocks=sys.getallocatedblocks(),
    module=sys.getrefcount(m),
    **{n: sys.getrefcount(getattr(m, n)) for n in ("render_setup", "receive_bucket",
                                                   "render_finished")},
    **{"None": sys.getrefcount(None), "True": sys.getrefcount(True),
       "False": sys.getrefcount(False)},
    **{"int %d" % i: sys.getrefcount(i) for i in (0, 1, 2, 3, 4, 8)}))(
    sys.modules["orvend_mtoa_callbacks"]))";

std::map<std::string, long long> measure() {
  py_exec("gc.collect()\nsys._clear_type_cache()");
  return py_int_dict(kMeasure);
}

// One render: open, one bucket of 8 × 8 with its three recognised outputs, close, on two
// render threads.
void render_once(const Scene& scene) {
  standin::render(scene.driver, driver_outputs(), render_settings(8, 2));
}

class DebugInterpreter : public testing::TestWithParam<Callbacks> {};

TEST_P(DebugInterpreter, HoldsNoReferences) {
  ASSERT_EQ(py_int("int(hasattr(sys, 'gettotalrefcount'))"), 1) << "not a debug interpreter";
  ASSERT_GT(py_int("sys.getallocatedblocks()"), 0) << "the interpreter's blocks are not counted";
  use_callbacks(GetParam());
  // The recorder, which the raising module calls, counts and keeps nothing meanwhile.
  py_exec("orvend_fixture_recorder.counting_only = True");
  Scene scene;
  scene.set_resolution(8, 8);
  for (int k = 0; k < kWarmUp; ++k) render_once(scene);
  const auto before = measure();
  const standin::LogCapture log;
  for (int k = 0; k < kRenders; ++k) render_once(scene);
  const auto after = measure();
  py_exec("orvend_fixture_recorder.counting_only = False");

  EXPECT_TRUE(error_lines(log).empty());
  EXPECT_EQ(count_info(log, "[orvend_disp] driver_close"), kRenders);
  ASSERT_EQ(before.size(), after.size());
  for (const auto& [key, value] : before) {
    const long long now = after.at(key);
    if (key == "blocks") {
      EXPECT_LE(now - value, kBlockBound) << "blocks after " << kRenders << " renders";
    } else {
      EXPECT_EQ(now, value) << (key == "total" ? "total references" : "references to " + key)
                            << " after " << kRenders << " renders";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, DebugInterpreter,
                         testing::Values(Callbacks::DoNothing, Callbacks::Raising),
                         [](const testing::TestParamInfo<Callbacks>& info) {
                           return std::string(to_string(info.param));
                         });

}  // namespace
}  // namespace orvend_test
