// A "styleTransfer" node of the built plug-in in a universe of its own, with the user values the
// host adds, and helpers that compare floats exactly (NaN equal to NaN).
#pragma once

#include <ai.h>
#include <gtest/gtest.h>
#include <standin/host.h>
#include <standin/observers.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "host_side/driver_node.h"

namespace orvend_support {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

inline std::string show(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
  return text;
}

// Exact equality, with NaN matching NaN.
inline ::testing::AssertionResult same_float(float expected, float actual) {
  if (std::isnan(expected) ? std::isnan(actual) : expected == actual) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "expected " << show(expected) << ", got " << show(actual);
}

inline bool same_matrix(const AtMatrix& a, const AtMatrix& b) {
  return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

inline AtMatrix diagonal(float x, float y, float z) {
  AtMatrix m = standin::identity_matrix();
  m[0][0] = x;
  m[1][1] = y;
  m[2][2] = z;
  return m;
}

class DriverNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_side::load_driver_plugin(ORVEND_PLUGIN_DIR))
        << "plug-in not found in " << ORVEND_PLUGIN_DIR;
    universe_ = standin::universe_create();
    node_ = standin::node_create(universe_, "styleTransfer", "st");
    ASSERT_NE(node_, nullptr);
  }

  void TearDown() override {
    standin::set_matrices(standin::identity_matrix(), standin::identity_matrix());
    standin::universe_destroy(universe_);
  }

  AtNode* options() const { return AiUniverseGetOptions(universe_); }

  // The four values the host adds to every driver node, declared and still zero.
  void add_user_values() { ASSERT_TRUE(host_side::declare_user_values(node_)); }

  void set(AtNode* node, const std::string& name, const standin::Value& value) {
    ASSERT_TRUE(standin::set_param(node, name, value)) << name;
  }
  void set(const std::string& name, const standin::Value& value) { set(node_, name, value); }

  AtUniverse* universe_ = nullptr;
  AtNode* node_ = nullptr;
};

}  // namespace orvend_support
