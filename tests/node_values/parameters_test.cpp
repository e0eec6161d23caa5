// The sixteen declarations of a freshly created "styleTransfer" node: names, order, kinds,
// defaults, enumeration lists and offsets, as the renderer lists them.
#include <string>
#include <vector>

#include "node_fixture.h"

namespace node_values_test {

using namespace orvend_support;  // the node fixture and exact float comparisons

namespace {

// One expected declaration. The type decides which of number and text is compared; the other is
// only a filler.
struct Declared {
  const char* name;
  uint8_t type;
  int number;        // INT, BOOLEAN (0 / 1), ENUM (index)
  const char* text;  // STRING
  std::vector<std::string> enum_values;
};

// The order of the rows matters, as the test compares them with the node's list by index. The
// table is built on the first call and the same one is returned afterwards.
const std::vector<Declared>& expected_declarations() {
  static const std::vector<Declared> declared = {
      {"upscaler", AI_TYPE_ENUM, 0, nullptr, {"none", "latent2x", "RealESRGAN"}},
      {"upscaleInferenceSteps", AI_TYPE_INT, 50, nullptr, {}},
      {"upscaleSeed", AI_TYPE_INT, 0, nullptr, {}},
      {"latentUpscalerModelId", AI_TYPE_STRING, 0, "stabilityai/sd-x2-latent-upscaler", {}},
      {"ESRGanModelId", AI_TYPE_STRING, 0, "RealESRGAN_x2plus", {}},
      {"useStyleTransfer", AI_TYPE_BOOLEAN, 0, nullptr, {}},
      {"styleTransferModelId", AI_TYPE_STRING, 0, "vgg_conv", {}},
      {"styleImage", AI_TYPE_STRING, 0, "", {}},
      {"styleTransferIterations", AI_TYPE_INT, 500, nullptr, {}},
      {"styleTransferUpscaleIter", AI_TYPE_INT, 200, nullptr, {}},
      {"styleTransferMaxImageSize", AI_TYPE_INT, 1024, nullptr, {}},
      {"extension", AI_TYPE_ENUM, 0, nullptr, {"png", "tga", "jpeg", "tiff", "sgi"}},
      {"saveOutputImage", AI_TYPE_BOOLEAN, 0, nullptr, {}},
      {"saveLatents", AI_TYPE_BOOLEAN, 0, nullptr, {}},
      {"savePasses", AI_TYPE_BOOLEAN, 0, nullptr, {}},
      {"saveSettings", AI_TYPE_BOOLEAN, 0, nullptr, {}},
  };
  return declared;
}

// Checks the type first, then the one member that holds a value of that type. Integers, booleans
// and enumerations all go through the integer member, so "upscaler" with number 0 stands for its
// first entry, "none".
void expect_value(const Declared& want, const standin::Value& got, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.type, want.type);
  if (want.type == AI_TYPE_STRING) {
    EXPECT_EQ(got.s, want.text);
  } else {
    EXPECT_EQ(got.i, want.number);
  }
}

using ParametersTest = DriverNodeTest;

// Runs on the plain fixture, which doesn't declare the host's user values; those would be extra
// parameters beyond the sixteen.
TEST_F(ParametersTest, FreshNodeListsTheSixteenDeclarationsInOrder) {
  const std::vector<standin::ParamInfo>& params = standin::node_params(node_);
  const std::vector<Declared>& want = expected_declarations();
  // Has to stop the test on a mismatch, because the loop indexes the node's list by the length of
  // the expected one.
  ASSERT_EQ(params.size(), want.size());
  for (size_t n = 0; n < want.size(); ++n) {
    SCOPED_TRACE(want[n].name);
    const standin::ParamInfo& got = params[n];
    EXPECT_EQ(got.name, want[n].name);
    EXPECT_EQ(got.type, want[n].type);
    EXPECT_EQ(got.offset, -1);
    EXPECT_FALSE(got.user);
    // For a parameter that isn't an enumeration, both lists must be empty.
    EXPECT_EQ(got.enum_values, want[n].enum_values);
    expect_value(want[n], got.default_value, "declared default");
    // The declared default and the value read from the node are checked apart, since either could
    // be wrong alone.
    expect_value(want[n], standin::get_param(node_, want[n].name), "value of the fresh node");
  }
}

}  // namespace
}  // namespace node_values_test
