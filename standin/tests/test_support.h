// Small helpers shared by the stand-in's tests.
#pragma once

#include <standin/host.h>

#include <string>

namespace test_support {

// Loads the test driver plug-in (idempotent) and says whether its type is registered.
inline bool load_test_driver() {
  standin::load_plugins(STANDIN_TEST_PLUGINS_GOOD);
  return standin::node_type("standin_test_driver") != nullptr;
}

// Whether any line of the level contains `part`.
inline bool logged(const standin::LogCapture& log, standin::LogLevel level,
                   const std::string& part) {
  for (const std::string& line : log.lines(level)) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace test_support
