// A "styleTransfer" node of the built plug-in with the user values a host adds to it.
#pragma once

#include <ai.h>

#include <string>

namespace host_side {

// The user values the driver reads, as a host adds them to a node. One type for every program
// here: standin-render's command line starts from these defaults, and so do the tests and
// benchmarks.
struct UserValues {
  int alpha_mode = 1;
  float min_depth = 4.0f;
  float max_depth = 18.0f;
  AtRGB background{0.2f, 0.22f, 0.26f};  // linear
};

// Loads the plug-ins of `folder` once per process; whether "styleTransfer" is registered.
bool load_driver_plugin(const std::string& folder);

// Declares "alphaMode", "minDepth", "maxDepth" and "bgColor" on the node with the renderer's own
// calls (AiNodeDeclare, as a host's export does); declared values start at zero. False when a
// name is taken.
bool declare_user_values(AtNode* node);
// Sets the four declared values.
void set_user_values(AtNode* node, const UserValues& values);

// A "styleTransfer" node in `universe` with the four user values declared and set; null (and a
// message in the log) when the type is not registered.
AtNode* create_driver_node(AtUniverse* universe, const std::string& name,
                           const UserValues& values = {});

}  // namespace host_side
