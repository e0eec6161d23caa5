/*
 * Prepares "styleTransfer" nodes as the host does: the plug-in is loaded first, then a node is
 * created, its four user values are declared, and only then are they set.
 */
#include "driver_node.h"

#include <standin/host.h>

#include <mutex>

namespace orvend_support {
namespace {

const AtString kAlphaMode("alphaMode");
const AtString kMinDepth("minDepth");
const AtString kMaxDepth("maxDepth");
const AtString kBgColor("bgColor");

}  // namespace

// Only the first call loads, so a different folder passed later has no effect. The node type is
// looked up on every call.
bool load_driver_plugin(const std::string& folder) {
  static std::once_flag once;
  std::call_once(once, [&folder] { standin::load_plugins(folder); });
  return standin::node_type("styleTransfer") != nullptr;
}

bool declare_user_values(AtNode* node) {
  bool declared = AiNodeDeclare(node, kAlphaMode, "constant INT");
  // The declaration stands left of && so that it still runs after an earlier one has failed.
  declared = AiNodeDeclare(node, kMinDepth, "constant FLOAT") && declared;
  declared = AiNodeDeclare(node, kMaxDepth, "constant FLOAT") && declared;
  declared = AiNodeDeclare(node, kBgColor, "constant RGB") && declared;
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

}  // namespace orvend_support
