// The nodes standin-render makes: the driver nodes with their values, and the render options.
#pragma once

#include <standin/host.h>

#include <optional>
#include <string>
#include <vector>

#include "request.h"

namespace standin_render {

// The driver nodes, each with the names of the outputs routed to it.
struct DriverNodes {
  std::vector<AtNode*> drivers;
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> outputs;

  // Each node with its outputs taken from `available` (by name), for one render.
  std::vector<standin::DriverOutputs> routed(const std::vector<standin::Output>& available) const;
};

// One node with every output, or (--nodes three) one node per output named after it; none (and
// the reason on stderr) when the renderer cannot create one.
std::optional<DriverNodes> create_driver_nodes(const Options& opt,
                                               const std::vector<standin::Output>& outputs,
                                               AtUniverse* universe);

// Saving on, then the --set values, on every node; throws UsageError.
void set_node_values(const DriverNodes& nodes, const std::vector<std::string>& sets);

// --list-params: the node's parameters, kinds, defaults and values.
void list_params(const AtNode* node);

// Render options: resolution, a camera, a colour manager that turns the beauty into sRGB, and
// the frame when given; false (and the reason on stderr) when the renderer refuses the frame.
bool set_render_options(AtUniverse* universe, const Request& request);

}  // namespace standin_render
