// The plug-in in a renderer process that has no Python interpreter: this program never starts
// one. Every call into the module is one error line, and the render completes.
#include <gtest/gtest.h>

#include "driver_scene.h"

namespace orvend_test {
namespace {

TEST(NoInterpreter, EveryInvocationLogsOneLineAndTheRenderCompletes) {
  Scene scene;
  scene.set_resolution(64, 64);  // buckets of 32: 4
  const size_t live_before = standin::live_allocations();
  const standin::LogCapture log;
  const standin::RenderStats stats =
      standin::render(scene.driver, driver_outputs(), render_settings(32));
  EXPECT_TRUE(stats.closed);
  EXPECT_EQ(stats.buckets_written, 4);
  // Open, three recognised outputs of each of the four buckets, close.
  EXPECT_EQ(error_lines(log), std::vector<std::string>(
                                  1 + 3 * 4 + 1, error_line("Python interpreter is not running")));
  EXPECT_EQ(count_info(log, "[orvend_disp] Render start sent to python"), 1);
  EXPECT_EQ(count_info(log, "[orvend_disp] driver_close"), 1);
  EXPECT_EQ(standin::live_allocations(), live_before);
}

}  // namespace
}  // namespace orvend_test
