// A function of a library that a test opened itself with dlopen (Linux).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

namespace orvend_test {

// The function `name` of `library`, typed F; null, failing the test, when it has none.
template <typename F>
F library_function(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  EXPECT_NE(symbol, nullptr) << name;
  F function = nullptr;
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}

}  // namespace orvend_test
