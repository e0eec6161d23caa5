/*
 * Creates the driver nodes in the renderer's universe, fills in their parameters and sets the
 * options a render needs. create_driver_nodes decides which output names go to which node, and the
 * DriverNodes it returns holds three parallel lists, so index k means the same node in each.
 * set_node_values then writes the parameters, and routed turns the stored names into real outputs
 * whenever a pass asks for them. A bad --set assignment is thrown as UsageError, while a driver
 * that cannot be created or a refused frame is printed to stderr and returned as a failure.
 */
#include "nodes.h"

#include <cstdio>

#include "param_values.h"

namespace standin_render {
namespace {

// Null when the node has no such parameter: set_or_throw makes that an error, set_node_values just
// skips the name.
const standin::ParamInfo* find_param(const AtNode* node, const std::string& name) {
  for (const auto& p : standin::node_params(node)) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string param_names(const AtNode* node) {
  std::string names;
  for (const auto& p : standin::node_params(node)) {
    if (!names.empty()) names += ", ";
    names += p.name;
  }
  return names;
}

// Checks in order that the name exists, that the text parses as the parameter's kind, and that the
// renderer takes the value. Each failure gets its own message, and `option` only serves as its
// prefix.
void set_or_throw(AtNode* node, const std::string& name, const std::string& text,
                  const std::string& option) {
  const standin::ParamInfo* param = find_param(node, name);
  if (param == nullptr) {
    throw UsageError{option + ": the \"" + std::string(kDriverType) +
                     "\" node has no parameter \"" + name +
                     "\"; its parameters are: " + param_names(node)};
  }
  std::string error;
  const auto value = parse_param_value(*param, text, error);
  if (!value) throw UsageError{option + ": " + error};
  if (!standin::set_param(node, name, *value)) {
    throw UsageError{option + ": the renderer refused " + name + "=" + text};
  }
}

// The frame number on the options, as a host declares it: a constant FLOAT user value.
bool declare_frame(AtNode* options, float frame) {
  // The declaration has to come first, since the set call below needs a parameter of that name to
  // exist.
  if (!AiNodeDeclare(options, AtString("frame"), "constant FLOAT")) return false;
  AiNodeSetFlt(options, AtString("frame"), frame);
  return true;
}

}  // namespace

std::vector<standin::DriverOutputs> DriverNodes::routed(
    const std::vector<standin::Output>& available) const {
  std::vector<standin::DriverOutputs> result;
  for (size_t k = 0; k < drivers.size(); ++k) {
    standin::DriverOutputs d{drivers[k], {}};
    // Outputs follow the order of the stored names. A name that `available` does not hold is
    // passed over, so a node can end up with fewer outputs than names.
    for (const std::string& name : outputs[k]) {
      for (const standin::Output& output : available) {
        if (output.name == name) d.outputs.push_back(output);
      }
    }
    result.push_back(std::move(d));
  }
  return result;
}

std::optional<DriverNodes> create_driver_nodes(const Options& opt,
                                               const std::vector<standin::Output>& outputs,
                                               AtUniverse* universe) {
  DriverNodes nodes;
  if (opt.nodes == "one") {
    nodes.names.push_back(opt.node_name);
    // The empty list goes in first, so that back() is valid below and the lists stay equal in
    // length even when there are no outputs.
    nodes.outputs.emplace_back();
    for (const standin::Output& output : outputs) nodes.outputs.back().push_back(output.name);
  } else {
    for (const standin::Output& output : outputs) {
      // With node name "drv" and outputs "A" and "Z" this makes "drv_A" and "drv_Z", each with a
      // one-name list.
      nodes.names.push_back(opt.node_name + "_" + output.name);
      nodes.outputs.push_back({output.name});
    }
  }
  for (const std::string& name : nodes.names) {
    AtNode* driver = standin::node_create(universe, kDriverType, name);
    if (driver == nullptr) {
      std::fprintf(stderr, "%s: could not create the \"%s\" node \"%s\"\n", kProgram, kDriverType,
                   name.c_str());
      return std::nullopt;
    }
    // Appended in the order of `names`, which keeps the indexes of the lists aligned.
    nodes.drivers.push_back(driver);
  }
  return nodes;
}

void set_node_values(const DriverNodes& nodes, const std::vector<std::string>& sets) {
  for (AtNode* driver : nodes.drivers) {
    // These two are switched on only where the node has them, and before the --set values, so that
    // --set savePasses=false still wins.
    for (const char* name : {"saveOutputImage", "savePasses"}) {
      if (find_param(driver, name) != nullptr)
        standin::set_param(driver, name, standin::Value::Bool(true));
    }
    for (const std::string& assignment : sets) {
      // Only the first '=' splits, so "a=b=c" sets a to "b=c". "a=" passes on an empty text, while
      // "=x" has no name and is refused.
      const auto eq = assignment.find('=');
      if (eq == std::string::npos || eq == 0) {
        throw UsageError{"--set: expected NAME=VALUE, not \"" + assignment + "\""};
      }
      set_or_throw(driver, assignment.substr(0, eq), assignment.substr(eq + 1), "--set");
    }
  }
}

void list_params(const AtNode* node) {
  std::printf("Parameters of the \"%s\" node, with the values this command line gives them:\n",
              kDriverType);
  for (const auto& p : standin::node_params(node)) {
    // Read back from the node, so the column shows what set_node_values wrote; it has to run
    // before this listing.
    const std::string value = format_value(standin::get_param(node, p.name), p);
    const std::string note = p.user ? "user value" : "default " + format_value(p.default_value, p);
    std::printf("  %-26s %-40s %-36s (%s)\n", p.name.c_str(), kind_name(p).c_str(), value.c_str(),
                note.c_str());
  }
}

bool set_render_options(AtUniverse* universe, const Request& request) {
  AtNode* options = AiUniverseGetOptions(universe);
  standin::set_param(options, "xres", standin::Value::Int(request.xres));
  standin::set_param(options, "yres", standin::Value::Int(request.yres));
  // A camera or colour manager that cannot be created leaves its option untouched and the set-up
  // goes on; only a refused frame makes this function fail.
  if (AtNode* camera = standin::node_create(universe, "persp_camera", "demoCamera")) {
    standin::set_param(options, "camera", standin::Value::Node(camera));
  }
  if (AtNode* cm = standin::node_create(universe, "color_manager_ocio", "demoColorManager")) {
    standin::set_param(options, "color_manager", standin::Value::Node(cm));
  }
  if (request.frame && !declare_frame(options, *request.frame)) {
    std::fprintf(stderr, "%s: the renderer refused the user value \"frame\" on the options\n",
                 kProgram);
    return false;
  }
  return true;
}

}  // namespace standin_render
