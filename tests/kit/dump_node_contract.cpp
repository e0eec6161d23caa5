// Prints, as JSON, what the built plug-in declares on a "styleTransfer" node (names, types,
// defaults, enumeration values, in declaration order), the user values the tests' host adds to
// it with the values it sets by default, and the driver's own tables of the user values it reads
// and of the output kinds, for check_contract_tables.py to compare with the Python tables.
//   orvend_dump_node_contract PLUGIN_FOLDER
#include <ai.h>
#include <standin/host.h>

#include <cstdio>
#include <string>
#include <vector>

#include "buckets/convert.h"
#include "host_side/driver_node.h"
#include "node_values/node_values.h"

namespace {

// Makes a JSON string literal, surrounding quotes included. Bytes from 0x80 up are copied as they
// are, so UTF-8 text stays UTF-8.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A type without a case keeps its number in the text, so two such types still print differently.
std::string type_name(uint8_t type) {
  switch (type) {
    case AI_TYPE_INT:
      return "INT";
    case AI_TYPE_BOOLEAN:
      return "BOOLEAN";
    case AI_TYPE_FLOAT:
      return "FLOAT";
    case AI_TYPE_RGB:
      return "RGB";
    case AI_TYPE_STRING:
      return "STRING";
    case AI_TYPE_ENUM:
      return "ENUM";
    default:
      return "type " + std::to_string(type);
  }
}

std::string json_float(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}

std::string json_value(const standin::Value& value) {
  switch (value.type) {
    case AI_TYPE_INT:
    case AI_TYPE_ENUM:
      return std::to_string(value.i);
    case AI_TYPE_BOOLEAN:
      return value.i != 0 ? "true" : "false";
    case AI_TYPE_FLOAT:
      return json_float(value.f);
    case AI_TYPE_STRING:
      return quoted(value.s);
    default:
      return "null";
  }
}

std::string json_param(const standin::ParamInfo& param) {
  std::string enums = "[";
  for (const auto& name : param.enum_values) {
    // The opening bracket makes the size 1 before the first name, so the separator starts with the
    // second.
    enums += (enums.size() > 1 ? ", " : "") + quoted(name);
  }
  return "{\"name\": " + quoted(param.name) + ", \"type\": " + quoted(type_name(param.type)) +
         ", \"default\": " + json_value(param.default_value) + ", \"enum\": " + enums + "]}";
}

// The values the tests' host sets when given none, by name.
std::string json_host_defaults() {
  const host_side::UserValues values;
  const AtRGB& bg = values.background;
  return "{\"alphaMode\": " + std::to_string(values.alpha_mode) +
         ", \"minDepth\": " + json_float(values.min_depth) +
         ", \"maxDepth\": " + json_float(values.max_depth) + ", \"bgColor\": [" + json_float(bg.r) +
         ", " + json_float(bg.g) + ", " + json_float(bg.b) + "]}";
}

// The driver's tables: the user values it reads, and the kinds with their output and pass names.
std::string json_driver_tables() {
  std::string out = "\"driver_user_values\": [";
  for (const orvend::UserValue& value : orvend::kUserValues) {
    out += std::string(out.back() == '[' ? "" : ", ") + "{\"name\": " + quoted(value.name) +
           ", \"type\": " + quoted(type_name(value.type)) + "}";
  }
  out += "], \"kinds\": [";
  for (const orvend::KindOutput& kind : orvend::kKinds) {
    out += std::string(out.back() == '[' ? "" : ", ") +
           "{\"kind\": " + std::to_string(static_cast<unsigned>(kind.kind)) +
           ", \"output\": " + quoted(kind.output) + ", \"pass\": " + quoted(kind.pass_name) + "}";
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PLUGIN_FOLDER\n", argv[0]);
    return 2;
  }
  if (!host_side::load_driver_plugin(argv[1])) {
    std::fprintf(stderr, "no plug-in in %s declares the styleTransfer node\n", argv[1]);
    return 1;
  }
  AtUniverse* universe = standin::universe_create();
  AtNode* node = standin::node_create(universe, "styleTransfer", "contract");
  if (node == nullptr || !host_side::declare_user_values(node)) {
    std::fprintf(stderr, "cannot make a styleTransfer node with the host's user values\n");
    return 1;
  }
  std::vector<std::string> declared;
  std::vector<std::string> user;
  for (const auto& param : standin::node_params(node)) {
    (param.user ? user : declared).push_back(json_param(param));
  }
  std::printf("{\"parameters\": [\n");
  for (size_t i = 0; i < declared.size(); ++i) {
    std::printf("  %s%s\n", declared[i].c_str(), i + 1 < declared.size() ? "," : "");
  }
  std::printf("], \"host_user_values\": [\n");
  for (size_t i = 0; i < user.size(); ++i) {
    std::printf("  %s%s\n", user[i].c_str(), i + 1 < user.size() ? "," : "");
  }
  std::printf("], \"host_user_defaults\": %s,\n", json_host_defaults().c_str());
  std::printf("%s}\n", json_driver_tables().c_str());
  standin::universe_destroy(universe);
  return 0;
}
