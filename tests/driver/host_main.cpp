// The test host: embeds Python as the host application does. The interpreter is started once,
// then the test thread gives up the interpreter lock for as long as the tests run, so the
// driver's render threads can take it.
#include <Python.h>
#include <gtest/gtest.h>
#include <standin/host.h>

#include "python_host.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests (as CTest's discovery does) needs no interpreter.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  standin::set_log_to_stderr(false);  // tests read the log through LogCapture
  orvend_test::start_python();
  int result = 0;
  {
    const host_side::MainThreadReleased released;
    result = RUN_ALL_TESTS();
  }
  orvend_test::stop_python();
  return result;
}
