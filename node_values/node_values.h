// The values the driver reads from its node and from the render options. Every reader asks the
// renderer afresh: nothing is cached between callbacks, so a node changed between renders
// reports its new values.
#pragma once

#include <ai.h>

#include <cstdint>

namespace orvend {

// The user values the driver reads from its node (a host adds them; the node does not declare
// them), each with the type it is read as. The one list of them on this side: kit.ContractTables
// compares it with the callbacks package's, the set-up helper's and the tests' host's.
namespace user_value {
inline constexpr const char* kAlphaMode = "alphaMode";
inline constexpr const char* kMinDepth = "minDepth";
inline constexpr const char* kMaxDepth = "maxDepth";
inline constexpr const char* kBgColor = "bgColor";
}  // namespace user_value
struct UserValue {
  const char* name;
  uint8_t type;  // AI_TYPE_*
};
inline constexpr UserValue kUserValues[] = {{user_value::kAlphaMode, AI_TYPE_INT},
                                            {user_value::kMinDepth, AI_TYPE_FLOAT},
                                            {user_value::kMaxDepth, AI_TYPE_FLOAT},
                                            {user_value::kBgColor, AI_TYPE_RGB}};

// Channels per pixel in every buffer: 3 when "alphaMode" is 0, 4 for any other mode.
unsigned channel_count(const AtNode* node);

// The user values and option that pixel conversion needs, read in this order: "minDepth",
// "maxDepth", "bgColor", then the options' "color_manager".
struct PixelSettings {
  float min_depth = 0.0f;
  float max_depth = 0.0f;
  AtRGB background;
  AtNode* color_manager = nullptr;
};
PixelSettings read_pixel_settings(const AtNode* node);

// What render start reports besides the windows. The names are the renderer's strings, never
// null: the empty string stands for no camera (or a node without a name).
struct RenderShape {
  int xres = 0;
  int yres = 0;
  const char* camera_name = "";
  const char* node_name = "";
};
RenderShape read_render_shape(const AtNode* node);

}  // namespace orvend
