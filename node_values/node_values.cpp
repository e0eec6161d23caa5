/*
 * Reads the driver's settings through names interned as AtString, the key type the renderer's
 * getters take. Depth limits, background and channel mode come from the node itself; resolution,
 * camera and colour manager come from its universe's options node.
 */
#include "node_values/node_values.h"

namespace orvend {
namespace {

// Parameter names, interned once when the library loads.
const AtString kAlphaMode(user_value::kAlphaMode);
const AtString kMinDepth(user_value::kMinDepth);
const AtString kMaxDepth(user_value::kMaxDepth);
const AtString kBgColor(user_value::kBgColor);
const AtString kXres("xres");
const AtString kYres("yres");
const AtString kCamera("camera");
const AtString kColorManager("color_manager");

// Starts from the node's own universe, so a node outside the default universe still gets the
// options it renders with.
const AtNode* options_of(const AtNode* node) {
  return AiUniverseGetOptions(AiNodeGetUniverse(node));
}

const char* name_or_empty(const AtNode* node) {
  if (node == nullptr) return "";
  const char* name = AiNodeGetName(node);
  return name != nullptr ? name : "";
}

}  // namespace

unsigned channel_count(const AtNode* node) { return AiNodeGetInt(node, kAlphaMode) == 0 ? 3u : 4u; }

PixelSettings read_pixel_settings(const AtNode* node) {
  PixelSettings settings;
  settings.min_depth = AiNodeGetFlt(node, kMinDepth);
  settings.max_depth = AiNodeGetFlt(node, kMaxDepth);
  settings.background = AiNodeGetRGB(node, kBgColor);
  // Borrowed: PixelSettings holds the pointer without owning the node.
  settings.color_manager = static_cast<AtNode*>(AiNodeGetPtr(options_of(node), kColorManager));
  return settings;
}

RenderShape read_render_shape(const AtNode* node) {
  const AtNode* options = options_of(node);
  RenderShape shape;
  shape.xres = AiNodeGetInt(options, kXres);
  shape.yres = AiNodeGetInt(options, kYres);
  // Stores only the pointer, not a copy, so the name's text must outlive the shape.
  shape.camera_name = name_or_empty(static_cast<const AtNode*>(AiNodeGetPtr(options, kCamera)));
  shape.node_name = name_or_empty(node);
  return shape;
}

}  // namespace orvend
