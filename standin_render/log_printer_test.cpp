// standin-render prints the log after every bucket: each line must be taken once, so that a long
// render costs the same per line as a short one.
#include <gtest/gtest.h>
#include <standin/host.h>

#include "log_printer.h"

namespace {

TEST(LogPrinter, TakesEachLineOnceAndCountsEachErrorOnce) {
  standin::set_log_to_stderr(false);
  standin::LogCapture capture;
  standin_render::LogPrinter printer(false);
  bool progress_on_screen = false;

  AiMsgInfo("[orvend_disp] driver_write_bucket");
  AiMsgError("first error");
  printer.flush(capture, progress_on_screen);
  EXPECT_TRUE(capture.lines().empty()) << "the printed lines stay in the capture";
  EXPECT_EQ(printer.errors(), 1u);

  for (int bucket = 0; bucket < 100; ++bucket) {
    AiMsgInfo("[orvend_disp] driver_write_bucket");
    printer.flush(capture, progress_on_screen);
  }
  AiMsgError("second error");
  printer.flush(capture, progress_on_screen);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(printer.errors(), 2u) << "an error seen by an earlier flush was counted again";
}

}  // namespace
