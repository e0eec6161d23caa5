/*
 * Converts between command-line text and typed parameter values, in both directions.
 * parse_param_value picks a parser by the parameter's type and builds on parse_int, parse_float
 * and split, which request.cpp also uses for its own options. format_value and kind_name go the
 * other way, for the parameter listing and the error messages. Bad input comes back as an empty
 * optional, not an exception, so the caller words the error and decides what to do. Nothing is
 * kept between calls.
 */
#include "param_values.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace standin_render {
namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so each char passes through unsigned
  // char first.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += sep;
    out += items[i];
  }
  return out;
}

// Uses the stream's default of six significant digits: 0.1 prints as "0.1", 1234567 as
// "1.23457e+06".
std::string format_float(float v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  // getline reports no field after a final separator, so "1,2," would give two parts; this adds
  // the empty third. An empty text gives no parts at all.
  if (!text.empty() && text.back() == sep) parts.emplace_back();
  return parts;
}

std::optional<int> parse_int(const std::string& text) {
  int value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes a leading minus but not a plus, so one plus is stepped over here.
  if (first != last && *first == '+') ++first;
  const auto [end, ec] = std::from_chars(first, last, value);
  // `end` must reach the end of the text, which refuses "12px"; a number too large for int, such
  // as 3000000000, comes back as an error in `ec`.
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  return value;
}

std::optional<float> parse_float(const std::string& text) {
  // strtof skips leading white space by itself, so " 1" would pass without this test. Trailing
  // space needs no test of its own, as it stops strtof short of the end.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) != 0) {
    return std::nullopt;
  }
  char* end = nullptr;
  const float value = std::strtof(text.c_str(), &end);
  // Any finite number: a value too small for a float (1e-45, 1e-50) rounds towards zero, and
  // only one too large for it (which strtof makes infinite) is refused, as inf and nan are.
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string kind_name(const standin::ParamInfo& param) {
  switch (param.type) {
    case AI_TYPE_INT:
      return "integer";
    case AI_TYPE_BOOLEAN:
      return "boolean";
    case AI_TYPE_FLOAT:
      return "float";
    case AI_TYPE_STRING:
      return "string";
    case AI_TYPE_RGB:
      return "rgb";
    case AI_TYPE_ENUM:
      return "enumeration (" + join(param.enum_values, ", ") + ")";
    default:
      return "type " + std::to_string(static_cast<int>(param.type));
  }
}

std::string format_value(const standin::Value& value, const standin::ParamInfo& param) {
  // Goes by the type of the value; `param` is needed only to turn an enumeration index into its
  // name.
  switch (value.type) {
    case AI_TYPE_INT:
      return std::to_string(value.i);
    case AI_TYPE_BOOLEAN:
      return value.i != 0 ? "true" : "false";
    case AI_TYPE_FLOAT:
      return format_float(value.f);
    case AI_TYPE_STRING:
      return "\"" + value.s + "\"";
    case AI_TYPE_RGB:
      return format_float(value.rgb.r) + "," + format_float(value.rgb.g) + "," +
             format_float(value.rgb.b);
    case AI_TYPE_ENUM:
      // An index outside the list is printed as a number and never used to read the list. The sign
      // is tested before the cast to an unsigned type.
      if (value.i >= 0 && static_cast<size_t>(value.i) < param.enum_values.size()) {
        return param.enum_values[static_cast<size_t>(value.i)];
      }
      return std::to_string(value.i);
    default:
      return "-";
  }
}

std::optional<standin::Value> parse_param_value(const standin::ParamInfo& param,
                                                const std::string& text, std::string& error) {
  // Built before the switch so that each case that breaks out shares it; only a type with no
  // parser replaces it with another message.
  const std::string expected =
      "\"" + param.name + "\" expects " + kind_name(param) + ", not \"" + text + "\"";
  switch (param.type) {
    case AI_TYPE_INT: {
      if (auto v = parse_int(text)) return standin::Value::Int(*v);
      break;
    }
    case AI_TYPE_FLOAT: {
      if (auto v = parse_float(text)) return standin::Value::Flt(*v);
      break;
    }
    case AI_TYPE_BOOLEAN: {
      // Case is ignored for booleans, so "TRUE" and "On" work; enumeration names below must match
      // exactly.
      const std::string t = lower(text);
      if (t == "true" || t == "on" || t == "yes" || t == "1") return standin::Value::Bool(true);
      if (t == "false" || t == "off" || t == "no" || t == "0") return standin::Value::Bool(false);
      break;
    }
    case AI_TYPE_STRING:
      return standin::Value::Str(text);
    case AI_TYPE_ENUM: {
      const auto& values = param.enum_values;
      // Names are tried before indexes, which matters when names look like numbers: with the
      // values "1", "2", "4", the text "2" selects index 1, not index 2.
      const auto it = std::find(values.begin(), values.end(), text);
      if (it != values.end()) return standin::Value::Enum(static_cast<int>(it - values.begin()));
      if (auto index = parse_int(text)) {
        if (*index >= 0 && static_cast<size_t>(*index) < values.size()) {
          return standin::Value::Enum(*index);
        }
      }
      break;
    }
    case AI_TYPE_RGB: {
      // "0.5,0,1" gives three parts and a colour. "0.5,,1" also gives three, but parse_float
      // refuses the empty one, so it ends in the shared error.
      const auto parts = split(text, ',');
      if (parts.size() == 3) {
        const auto r = parse_float(parts[0]);
        const auto g = parse_float(parts[1]);
        const auto b = parse_float(parts[2]);
        if (r && g && b) return standin::Value::RGB(*r, *g, *b);
      }
      break;
    }
    default:
      error = "\"" + param.name + "\" is of a kind (" + kind_name(param) +
              ") that cannot be set from the command line";
      return std::nullopt;
  }
  error = expected;
  return std::nullopt;
}

}  // namespace standin_render
