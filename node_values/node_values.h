// The values the driver reads from its node and from the render options. Every reader asks the
// renderer afresh: nothing is cached between callbacks, so a node changed between renders
// reports its new values.
#pragma once

#include <ai.h>

namespace orvend {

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
