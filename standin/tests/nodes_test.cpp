// Universes, nodes, declared and user parameters, and the AiNodeGet* readers.
#include <gtest/gtest.h>
#include <standin/host.h>

#include "test_support.h"

using standin::LogCapture;
using standin::LogLevel;
using standin::Value;

namespace {

// Gives each test a universe of its own. The test framework builds a new fixture object per test,
// so the member initialiser runs each time and names such as "cam" can be reused without clashing.
class Nodes : public testing::Test {
 protected:
  // Also runs after a failed assertion has ended the test body early, so the universe is released
  // on that path too. Nodes made in it need no clean-up of their own.
  void TearDown() override { standin::universe_destroy(universe); }
  AtUniverse* universe = standin::universe_create();
};

}  // namespace

TEST_F(Nodes, BuiltInTypesAndLookUps) {
  // A new universe already holds its options node; nothing has been created yet at this point.
  AtNode* options = AiUniverseGetOptions(universe);
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(AiNodeLookUpByName(universe, AtString("options")), options);
  EXPECT_EQ(standin::node_type_name(options), "options");
  EXPECT_EQ(AiNodeGetInt(options, AtString("xres")), 320);
  EXPECT_EQ(AiNodeGetInt(options, AtString("yres")), 240);
  EXPECT_EQ(AiNodeGetPtr(options, AtString("camera")), nullptr);
  EXPECT_EQ(AiNodeGetPtr(options, AtString("color_manager")), nullptr);
  // Null stands for the default universe, which has an options node of its own, different from
  // this universe's.
  EXPECT_NE(AiUniverseGetOptions(nullptr), options);
  EXPECT_EQ(AiUniverseGetOptions(nullptr), AiUniverseGetOptions(standin::default_universe()));

  AtNode* camera = standin::node_create(universe, "persp_camera", "cam");
  ASSERT_NE(camera, nullptr);
  // This camera type declares no parameters, which makes it a blank node for the user parameter
  // tests below.
  EXPECT_TRUE(standin::node_params(camera).empty());
  EXPECT_STREQ(AiNodeGetName(camera), "cam");
  EXPECT_EQ(AiNodeGetUniverse(camera), universe);
  ASSERT_TRUE(standin::set_param(options, "camera", Value::Node(camera)));
  // A NODE parameter is read through the pointer getter and gives back the very node that was set.
  EXPECT_EQ(AiNodeGetPtr(options, AtString("camera")), camera);

  AtNode* cm = standin::node_create(universe, "color_manager_ocio", "cm");
  ASSERT_NE(cm, nullptr);
  EXPECT_EQ(AiNodeGetStr(cm, AtString("color_space_narrow")), AtString("sRGB"));
  EXPECT_EQ(AiNodeGetStr(cm, AtString("color_space_linear")), AtString("linear"));

  // Look-ups stay inside their universe; a null universe means the default one.
  // (The default universe lives on, so each run names its node afresh.)
  static int run = 0;
  // A name already taken in a universe is refused, so a fixed name would make node_create return
  // null when the test is repeated in one process.
  const std::string name = "standin_nodes_test_cam_" + std::to_string(run++);
  EXPECT_EQ(AiNodeLookUpByName(nullptr, AtString("cam")), nullptr);
  AtNode* in_default = standin::node_create(nullptr, "persp_camera", name);
  ASSERT_NE(in_default, nullptr);
  EXPECT_EQ(AiNodeGetUniverse(in_default), standin::default_universe());
  EXPECT_EQ(AiNodeLookUpByName(nullptr, AtString(name.c_str())), in_default);
  // The name exists in the default universe only, and the search does not fall back to it from
  // another one.
  EXPECT_EQ(AiNodeLookUpByName(universe, AtString(name.c_str())), nullptr);
}

TEST_F(Nodes, CreateRefusesUnknownTypesDuplicateNamesAndASecondOptions) {
  // Placed before the first refusal, because the capture sees only lines logged during its life.
  LogCapture log;
  EXPECT_EQ(standin::node_create(universe, "no_such_type", "x"), nullptr);
  EXPECT_TRUE(test_support::logged(log, LogLevel::Error, "no_such_type"));
  // This first creation must succeed, or the refusal on the next line would not show that a
  // duplicate name is the cause.
  ASSERT_NE(standin::node_create(universe, "persp_camera", "cam"), nullptr);
  EXPECT_EQ(standin::node_create(universe, "persp_camera", "cam"), nullptr);
  // The name is new, so it is the type that is refused: the universe already has its options node.
  EXPECT_EQ(standin::node_create(universe, "options", "options2"), nullptr);
}

TEST_F(Nodes, PluginTypeDeclaresItsParametersInOrder) {
  // The node type comes from the plug-in, so the plug-in has to be loaded before node_create can
  // know the type.
  ASSERT_TRUE(test_support::load_test_driver());
  AtNode* driver = standin::node_create(universe, "standin_test_driver", "drv");
  ASSERT_NE(driver, nullptr);
  const auto& params = standin::node_params(driver);
  // Must stop the test on a mismatch: the loop runs over params but also indexes expected, which
  // has five entries.
  ASSERT_EQ(params.size(), 5u);
  const struct {
    const char* name;
    uint8_t type;
  } expected[] = {{"count", AI_TYPE_INT},
                  {"flag", AI_TYPE_BOOLEAN},
                  {"gain", AI_TYPE_FLOAT},
                  {"label", AI_TYPE_STRING},
                  {"mode", AI_TYPE_ENUM}};
  for (size_t k = 0; k < params.size(); ++k) {
    EXPECT_EQ(params[k].name, expected[k].name);
    EXPECT_EQ(params[k].type, expected[k].type);
    // Each parameter is expected to carry offset -1 and not to be marked as a user parameter,
    // which tells it from those added with declare_user_param.
    EXPECT_EQ(params[k].offset, -1);
    EXPECT_FALSE(params[k].user);
  }
  EXPECT_EQ(params[4].enum_values, (std::vector<std::string>{"first", "second", "third"}));

  // Nothing has been set yet, so these are the defaults that the plug-in declared.
  EXPECT_EQ(AiNodeGetInt(driver, AtString("count")), 7);
  EXPECT_TRUE(AiNodeGetBool(driver, AtString("flag")));
  EXPECT_EQ(AiNodeGetFlt(driver, AtString("gain")), 1.5f);
  EXPECT_EQ(AiNodeGetStr(driver, AtString("label")), AtString("hello"));
  // An ENUM reads as the index into its list of values, so the default 1 means "second".
  EXPECT_EQ(AiNodeGetInt(driver, AtString("mode")), 1);

  // ENUM takes an index or the name of one of its values, nothing else.
  EXPECT_TRUE(standin::set_param(driver, "mode", Value::Str("third")));
  // "third" is stored as its index in the list, 2.
  EXPECT_EQ(AiNodeGetInt(driver, AtString("mode")), 2);
  EXPECT_TRUE(standin::set_param(driver, "mode", Value::Int(0)));
  EXPECT_EQ(standin::get_param(driver, "mode").i, 0);
  EXPECT_EQ(standin::get_param(driver, "mode").type, AI_TYPE_ENUM);
  // Starts after the accepted settings, so the count below covers the three refusals alone.
  LogCapture log;
  EXPECT_FALSE(standin::set_param(driver, "mode", Value::Str("fourth")));
  // The valid indexes are 0 to 2, so 3 is the first one past the end.
  EXPECT_FALSE(standin::set_param(driver, "mode", Value::Int(3)));
  EXPECT_FALSE(standin::set_param(driver, "mode", Value::Flt(1.0f)));
  EXPECT_EQ(log.lines(LogLevel::Warning).size(), 3u);
  // Refused values leave the old one in place: still the 0 set above.
  EXPECT_EQ(AiNodeGetInt(driver, AtString("mode")), 0);
}

TEST_F(Nodes, UserParametersStartAtZeroAndTakeValuesOfTheirType) {
  AtNode* node = standin::node_create(universe, "persp_camera", "cam");
  // Only its address matters, as a recognisable non-null pointer.
  int dummy = 0;
  const struct {
    const char* name;
    uint8_t type;
    Value value;
  } cases[] = {
      {"an_int", AI_TYPE_INT, Value::Int(-4)},
      {"a_bool", AI_TYPE_BOOLEAN, Value::Bool(true)},
      {"a_float", AI_TYPE_FLOAT, Value::Flt(2.5f)},
      {"an_rgb", AI_TYPE_RGB, Value::RGB(1, 2, 3)},
      {"a_string", AI_TYPE_STRING, Value::Str("hi")},
      {"a_ptr", AI_TYPE_POINTER, Value::Ptr(&dummy)},
      {"a_node", AI_TYPE_NODE, Value::Node(node)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(standin::declare_user_param(node, c.name, c.type));
    // Read before any value is set. All the fields are checked, not just the one that fits the
    // type, so nothing left over can show through.
    const Value zero = standin::get_param(node, c.name);
    EXPECT_EQ(zero.type, c.type);
    EXPECT_EQ(zero.i, 0);
    EXPECT_EQ(zero.f, 0.0f);
    EXPECT_EQ(zero.s, "");
    EXPECT_EQ(zero.p, nullptr);
    EXPECT_TRUE(standin::set_param(node, c.name, c.value));
    // A value of another type is refused.
    EXPECT_FALSE(
        standin::set_param(node, c.name, c.type == AI_TYPE_INT ? Value::Flt(1) : Value::Int(1)));
  }
  // These reads come after the refused settings in the loop, so they also show that a refusal
  // keeps the earlier value. There is no conversion between types: even a BOOLEAN refuses an Int.
  EXPECT_EQ(AiNodeGetInt(node, AtString("an_int")), -4);
  EXPECT_TRUE(AiNodeGetBool(node, AtString("a_bool")));
  EXPECT_EQ(AiNodeGetFlt(node, AtString("a_float")), 2.5f);
  EXPECT_EQ(AiNodeGetRGB(node, AtString("an_rgb")).g, 2.0f);
  EXPECT_EQ(AiNodeGetStr(node, AtString("a_string")), AtString("hi"));
  EXPECT_EQ(AiNodeGetPtr(node, AtString("a_ptr")), &dummy);
  EXPECT_EQ(AiNodeGetPtr(node, AtString("a_node")), node);

  const auto& params = standin::node_params(node);
  // The camera has no parameters of its own, so the list holds just the seven declared in the
  // loop, in that order, with "a_node" last.
  ASSERT_EQ(params.size(), 7u);
  EXPECT_TRUE(params.back().user);
  EXPECT_EQ(params.back().name, "a_node");
  // Refused because the name is taken, even though the type is the same.
  EXPECT_FALSE(standin::declare_user_param(node, "an_int", AI_TYPE_INT));
  // The name is free here, so it is the type that is refused: user parameters cannot be matrices.
  EXPECT_FALSE(standin::declare_user_param(node, "a_matrix", AI_TYPE_MATRIX));
  // Setting does not declare: an unknown name is refused, and reading it gives a value of type
  // AI_TYPE_NONE.
  EXPECT_FALSE(standin::set_param(node, "missing", Value::Int(1)));
  EXPECT_EQ(standin::get_param(node, "missing").type, AI_TYPE_NONE);
}

// The renderer's own route for user values, as hosts and set-up scripts take it.
TEST_F(Nodes, UserValuesThroughTheRenderersDeclareAndSetters) {
  AtNode* node = standin::node_create(universe, "persp_camera", "cam");
  const AtString options_name("options");
  EXPECT_EQ(AiNodeLookUpByName(universe, AtString("cam"), nullptr), node);
  const struct {
    const char* name;
    const char* declaration;
    // A plain function pointer is enough since the lambdas capture nothing. Each row can thus call
    // the setter that fits its declaration.
    void (*set)(AtNode*, AtString);
  } cases[] = {
      {"alphaMode", "constant INT", [](AtNode* n, AtString p) { AiNodeSetInt(n, p, 7); }},
      {"flag", "constant BOOL", [](AtNode* n, AtString p) { AiNodeSetBool(n, p, true); }},
      {"minDepth", "constant FLOAT", [](AtNode* n, AtString p) { AiNodeSetFlt(n, p, 2.5f); }},
      {"bgColor", "constant RGB", [](AtNode* n, AtString p) { AiNodeSetRGB(n, p, 1, 2, 3); }},
      {"label", "constant STRING",
       [](AtNode* n, AtString p) { AiNodeSetStr(n, p, AtString("hi")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AtString name(c.name);
    // Null before the declaration and non-null after it, so the entry is known to come from
    // AiNodeDeclare.
    EXPECT_EQ(AiNodeLookUpUserParameter(node, name), nullptr);
    ASSERT_TRUE(AiNodeDeclare(node, name, c.declaration));
    EXPECT_NE(AiNodeLookUpUserParameter(node, name), nullptr);
    EXPECT_FALSE(AiNodeDeclare(node, name, c.declaration)) << "the name is taken";
    // Runs after the second, refused declaration, so the first one must still be in place for the
    // value to be stored.
    c.set(node, name);
  }
  EXPECT_EQ(AiNodeGetInt(node, AtString("alphaMode")), 7);
  EXPECT_TRUE(AiNodeGetBool(node, AtString("flag")));
  EXPECT_EQ(AiNodeGetFlt(node, AtString("minDepth")), 2.5f);
  EXPECT_EQ(AiNodeGetRGB(node, AtString("bgColor")).b, 3.0f);
  EXPECT_EQ(AiNodeGetStr(node, AtString("label")), AtString("hi"));

  // A declared parameter is not a user value; an unknown declaration declares nothing.
  AtNode* options = AiNodeLookUpByName(universe, options_name);
  EXPECT_EQ(AiNodeLookUpUserParameter(options, AtString("xres")), nullptr);
  // Created only now, so the single warning counted below belongs to the unknown declaration and
  // not to the repeated ones in the loop.
  const LogCapture log;
  EXPECT_FALSE(AiNodeDeclare(node, AtString("m"), "constant MATRIX"));
  EXPECT_EQ(AiNodeLookUpUserParameter(node, AtString("m")), nullptr);
  EXPECT_EQ(log.lines(LogLevel::Warning).size(), 1u);
}

TEST_F(Nodes, GettersGiveZeroAndWarnOnMissingOrMismatchedParameters) {
  AtNode* node = standin::node_create(universe, "persp_camera", "cam");
  ASSERT_TRUE(standin::declare_user_param(node, "s", AI_TYPE_STRING));
  ASSERT_TRUE(standin::declare_user_param(node, "i", AI_TYPE_INT));
  ASSERT_TRUE(standin::set_param(node, "s", Value::Str("text")));
  ASSERT_TRUE(standin::set_param(node, "i", Value::Int(9)));

  // Each name is read from a real node and from a null one. On the real node "missing" does not
  // exist, while "s" and "i" exist but fit only one getter each.
  for (const AtNode* target :
       {static_cast<const AtNode*>(node), static_cast<const AtNode*>(nullptr)}) {
    for (const char* param : {"missing", "s", "i"}) {
      SCOPED_TRACE(std::string(param) + (target == nullptr ? " on a null node" : ""));
      const AtString name(param);
      // A new capture for every combination, so each count starts from zero.
      LogCapture log;
      int warnings = 0;
      // Leaves out the one pairing that matches: "i" on the real node holds 9 and gives no
      // warning.
      if (target == nullptr || std::string(param) != "i") {
        EXPECT_EQ(AiNodeGetInt(target, name), 0);
        ++warnings;
      }
      EXPECT_FALSE(AiNodeGetBool(target, name));
      EXPECT_EQ(AiNodeGetFlt(target, name), 0.0f);
      const AtRGB rgb = AiNodeGetRGB(target, name);
      EXPECT_EQ(rgb.r + rgb.g + rgb.b, 0.0f);
      EXPECT_EQ(AiNodeGetPtr(target, name), nullptr);
      // For the boolean, float, RGB and pointer getters, none of which fits a string or an integer
      // parameter.
      warnings += 4;
      if (target == nullptr || std::string(param) != "s") {
        // A failed string read gives an AtString whose pointer is null, so callers must check
        // before using the text.
        EXPECT_EQ(AiNodeGetStr(target, name).c_str(), nullptr);
        ++warnings;
      }
      // A missing name is warned about once per node, whichever getter reads it.
      if (target != nullptr && std::string(param) == "missing") warnings = 1;
      // A null node gives 6 warnings for each name (1 + 4 + 1). On the real node "s" and "i" give
      // 5 each, one per mismatched read, and "missing" gives 1 for all its reads.
      EXPECT_EQ(log.lines(LogLevel::Warning).size(), static_cast<size_t>(warnings));
    }
  }
  {
    LogCapture log;
    EXPECT_EQ(AiNodeGetInt(node, AtString("missing")), 0);
    // The loop above already used up this node's one warning for "missing", so a further read is
    // silent.
    EXPECT_TRUE(log.lines(LogLevel::Warning).empty());
    AtNode* other = standin::node_create(universe, "persp_camera", "cam2");
    EXPECT_EQ(AiNodeGetInt(other, AtString("missing")), 0);
    EXPECT_EQ(AiNodeGetInt(other, AtString("missing")), 0);
    EXPECT_EQ(AiNodeGetInt(node, AtString("another")), 0);
    // One warning for the first read of "missing" on the second node, none for its repeat, and one
    // for the new name on the first node: the memory is kept per node and per name.
    EXPECT_EQ(log.lines(LogLevel::Warning).size(), 2u);
  }
  LogCapture log;
  // A default-constructed AtString holds a null pointer, so the getter must cope with a name that
  // has no text at all.
  EXPECT_EQ(AiNodeGetInt(node, AtString()), 0);
  EXPECT_EQ(log.lines(LogLevel::Warning).size(), 1u);
  EXPECT_STREQ(AiNodeGetName(nullptr), "");
  EXPECT_EQ(AiNodeGetUniverse(nullptr), nullptr);
}
