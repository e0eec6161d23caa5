// Turning command-line text into node parameter values, checked against the parameter's kind.
#pragma once

#include <standin/host.h>

#include <optional>
#include <string>
#include <vector>

namespace standin_render {

// Parses `text` as a value for `param`. On failure returns nothing and sets `error` to a message
// that names the expected kind (for an enumeration, its values).
//   INT: decimal integer; FLOAT: decimal number; BOOLEAN: true/false, on/off, yes/no, 1/0;
//   STRING: any text; ENUM: one of its values, or its index; RGB: "r,g,b".
std::optional<standin::Value> parse_param_value(const standin::ParamInfo& param,
                                                const std::string& text, std::string& error);

// "integer", "boolean", "enumeration (png, tga, ...)" and so on, for messages and --list-params.
std::string kind_name(const standin::ParamInfo& param);

// The value as it would be written on the command line.
std::string format_value(const standin::Value& value, const standin::ParamInfo& param);

// The fields of `text` between separators; a trailing separator gives a last empty field.
std::vector<std::string> split(const std::string& text, char sep);

// Strict number parsing: the whole text must be one number.
std::optional<int> parse_int(const std::string& text);
std::optional<float> parse_float(const std::string& text);

}  // namespace standin_render
