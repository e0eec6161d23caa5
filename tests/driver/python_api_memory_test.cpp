// The bridge's look-up of the interpreter when memory runs out: it answers "no interpreter" and
// looks again at the next call, instead of ending the process. A program of its own, so that the
// look-up has not succeeded before the test, with operator new made to fail while asked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "bridge/python_api.h"

namespace {
bool g_fail_new = false;
}  // namespace

void* operator new(std::size_t size) {
  if (g_fail_new) throw std::bad_alloc();
  if (void* block = std::malloc(size != 0 ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

TEST(PythonApi, OutOfMemoryIsNoInterpreterAndTheNextCallFindsIt) {
  using orvend::bridge::PythonUse;
  g_fail_new = true;
  const orvend::bridge::PythonApi* failed = PythonUse().api();
  g_fail_new = false;
  EXPECT_EQ(failed, nullptr);
  const PythonUse found;
  ASSERT_NE(found.api(), nullptr);
  // Found once and kept: a later use gets the same functions.
  EXPECT_EQ(PythonUse().api(), found.api());
}
