/*
 * Loads the driver plug-in and creates "styleTransfer" nodes carrying four user values. One table
 * holds each value's name and declaration, and both declaring and setting draw on it. A value is
 * declared on a node before it is set, the order create_driver_node follows.
 */
#include "host_side/driver_node.h"

#include <standin/host.h>

#include <mutex>

namespace host_side {
namespace {

// Each user value with its declaration, as a host's export writes them.
const struct {
  AtString name;
  const char* declaration;
} kUserValues[] = {{AtString("alphaMode"), "constant INT"},
                   {AtString("minDepth"), "constant FLOAT"},
                   {AtString("maxDepth"), "constant FLOAT"},
                   {AtString("bgColor"), "constant RGB"}};
// These refer to table rows by position, so reordering the table means changing the indices too.
const AtString& kAlphaMode = kUserValues[0].name;
const AtString& kMinDepth = kUserValues[1].name;
const AtString& kMaxDepth = kUserValues[2].name;
const AtString& kBgColor = kUserValues[3].name;

}  // namespace

bool load_driver_plugin(const std::string& folder) {
  // Only the first call's folder is loaded; later calls ignore theirs and just look the node type
  // up again.
  static std::once_flag once;
  std::call_once(once, [&folder] { standin::load_plugins(folder); });
  return standin::node_type("styleTransfer") != nullptr;
}

bool declare_user_values(AtNode* node) {
  bool declared = true;
  for (const auto& value : kUserValues) {
    // The call stands before `&&`, so one failed declaration does not skip the remaining ones.
    declared = AiNodeDeclare(node, value.name, value.declaration) && declared;
  }
  return declared;
}

void set_user_values(AtNode* node, const UserValues& values) {
  AiNodeSetInt(node, kAlphaMode, values.alpha_mode);
  AiNodeSetFlt(node, kMinDepth, values.min_depth);
  AiNodeSetFlt(node, kMaxDepth, values.max_depth);
  AiNodeSetRGB(node, kBgColor, values.background.r, values.background.g, values.background.b);
}

AtNode* create_driver_node(AtUniverse* universe, const std::string& name,
                           const UserValues& values) {
  AtNode* node = standin::node_create(universe, "styleTransfer", name);
  if (node == nullptr) return nullptr;
  declare_user_values(node);
  set_user_values(node, values);
  return node;
}

}  // namespace host_side
