// Universes, nodes, parameter declarations, user parameters and the AiNodeGet* readers.
#include <thread>

#include "internal.h"

// What a Parameters callback appends its declarations to.
struct AtList {
  // Borrowed, not owned: it points at the local vector in make_node, so an AtList is only good for
  // the length of one Parameters callback.
  std::vector<standin::ParamInfo>* params;
};

namespace standin {

using detail::log;
using detail::Slot;

// ---------------------------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------------------------
Value Value::Int(int v) {
  Value out;
  out.type = AI_TYPE_INT;
  out.i = v;
  return out;
}
// The flag is kept as 1 or 0 in i, the member that Int and Enum also use, so type is what tells
// the three apart.
Value Value::Bool(bool v) {
  Value out;
  out.type = AI_TYPE_BOOLEAN;
  out.i = v ? 1 : 0;
  return out;
}
Value Value::Flt(float v) {
  Value out;
  out.type = AI_TYPE_FLOAT;
  out.f = v;
  return out;
}
Value Value::RGB(float r, float g, float b) {
  Value out;
  out.type = AI_TYPE_RGB;
  out.rgb = AtRGB(r, g, b);
  return out;
}
Value Value::Str(const std::string& v) {
  Value out;
  out.type = AI_TYPE_STRING;
  out.s = v;
  return out;
}
Value Value::Ptr(void* v) {
  Value out;
  out.type = AI_TYPE_POINTER;
  out.p = v;
  return out;
}
// Shares p with Ptr, which lets AiNodeGetPtr read both kinds through the same member.
Value Value::Node(AtNode* v) {
  Value out;
  out.type = AI_TYPE_NODE;
  out.p = v;
  return out;
}
// Takes the index as given; there is no list of names here to check it against, so that check
// happens in set_param.
Value Value::Enum(int index) {
  Value out;
  out.type = AI_TYPE_ENUM;
  out.i = index;
  return out;
}

namespace detail {
// Returns string literals, so the result can go straight into a log call and never needs freeing.
// A type that is not listed reads as NONE.
const char* type_name(uint8_t type) {
  switch (type) {
    case AI_TYPE_BYTE:
      return "BYTE";
    case AI_TYPE_INT:
      return "INT";
    case AI_TYPE_UINT:
      return "UINT";
    case AI_TYPE_BOOLEAN:
      return "BOOLEAN";
    case AI_TYPE_FLOAT:
      return "FLOAT";
    case AI_TYPE_RGB:
      return "RGB";
    case AI_TYPE_RGBA:
      return "RGBA";
    case AI_TYPE_VECTOR:
      return "VECTOR";
    case AI_TYPE_VECTOR2:
      return "VECTOR2";
    case AI_TYPE_STRING:
      return "STRING";
    case AI_TYPE_POINTER:
      return "POINTER";
    case AI_TYPE_NODE:
      return "NODE";
    case AI_TYPE_ARRAY:
      return "ARRAY";
    case AI_TYPE_MATRIX:
      return "MATRIX";
    case AI_TYPE_ENUM:
      return "ENUM";
    default:
      return "NONE";
  }
}
}  // namespace detail

namespace {

// ---------------------------------------------------------------------------------------------
// Declarations
// ---------------------------------------------------------------------------------------------
void declare(AtList* list, int offset, const char* name, const Value& def,
             const char** enum_values) {
  // The name is tested here as well because ParamInfo copies it into a std::string, which must not
  // be built from null.
  if (list == nullptr || list->params == nullptr || name == nullptr) {
    log(LogLevel::Warning, "AiNodeParam*: declaration of %s outside a Parameters callback ignored",
        name != nullptr ? name : "(null)");
    return;
  }
  // Keeps names unique within a node. find_slot and read_param both stop at the first match, so a
  // second entry with the same name could never be reached.
  for (const ParamInfo& p : *list->params) {
    if (p.name == name) {
      log(LogLevel::Warning, "AiNodeParam*: parameter %s declared twice; the second is ignored",
          name);
      return;
    }
  }
  ParamInfo info;
  info.name = name;
  info.type = def.type;
  info.default_value = def;
  info.offset = offset;
  // The array has no length and must end with a null pointer. The texts are copied, and their
  // position becomes the enum index. With no array the list stays empty, and set_param then
  // refuses every value for the parameter.
  if (enum_values != nullptr) {
    for (const char** e = enum_values; *e != nullptr; ++e) info.enum_values.emplace_back(*e);
  }
  list->params->push_back(std::move(info));
}

// Builds the live value from the declaration. The name is interned so that readers can compare
// pointers instead of text, and a string default also gets an interned copy in str, which is what
// AiNodeGetStr returns.
Slot make_slot(const ParamInfo& info) {
  Slot slot;
  slot.name = detail::intern(info.name);
  slot.value = info.default_value;
  if (info.type == AI_TYPE_STRING) slot.str = detail::intern(slot.value.s);
  return slot;
}

// Appends to slots, user_entries and params together: index k must mean the same parameter in all
// three. The node's mutex has to be held once other threads can see the node; make_node calls this
// before that point, declare_user_param under the lock.
void add_param(AtNode* node, ParamInfo info) {
  node->slots.push_back(make_slot(info));
  // What AiNodeLookUpUserParameter hands out: stable for the node's life.
  node->user_entries.push_back(info.user ? std::make_unique<AtUserParamEntry>() : nullptr);
  // Comes last because the move empties info, which the two lines above still read.
  node->params.push_back(std::move(info));
}

// Mirrors what declare does for plug-in types, but with offset -1, since no Parameters callback
// supplied one.
ParamInfo builtin(const char* name, const Value& def) {
  ParamInfo info;
  info.name = name;
  info.type = def.type;
  info.default_value = def;
  info.offset = -1;
  return info;
}

// The declarations of a built-in type; false when the name is not one.
bool builtin_params(const std::string& type, std::vector<ParamInfo>& out) {
  if (type == "options") {
    // xres and yres also serve as the fallback image size: render() reads them when the display
    // window is all zero.
    out = {builtin("xres", Value::Int(320)), builtin("yres", Value::Int(240)),
           builtin("camera", Value::Node(nullptr)), builtin("color_manager", Value::Node(nullptr))};
    return true;
  }
  if (type == "persp_camera") {
    // An empty list with a true result means a known type without parameters. Returning false
    // instead would send make_node to the plug-in registry.
    out.clear();
    return true;
  }
  if (type == "color_manager_ocio") {
    out = {builtin("color_space_narrow", Value::Str("sRGB")),
           builtin("color_space_linear", Value::Str("linear"))};
    return true;
  }
  return false;
}

// Builds the node completely before publishing it: parameters first, then the name check and the
// insertion under the universe lock. On either failure the unique_ptr frees the half-made node and
// the caller gets null; Finish is not run, as the node was never initialised.
AtNode* make_node(AtUniverse* universe, const std::string& type_name, const std::string& name) {
  auto node = std::make_unique<AtNode>();
  node->universe = universe;
  node->type_name = type_name;
  node->name = detail::intern(name);

  std::vector<ParamInfo> params;
  // Built-in names win over plug-in types with the same name. For a built-in node, type is not set
  // here, and the rest of the code treats a null type as having no methods.
  if (!builtin_params(type_name, params)) {
    node->type = detail::find_node_type(type_name);
    if (node->type == nullptr) {
      log(LogLevel::Error, "node_create: unknown node type %s (for node %s)", type_name.c_str(),
          name.c_str());
      return nullptr;
    }
    const AtCommonMethods* common = node->type->methods->cmethods;
    if (common != nullptr && common->Parameters != nullptr) {
      // The callback runs once for each node created, filling the local params through the list.
      // The offsets and defaults it declares are therefore gathered anew every time.
      AtList list{&params};
      common->Parameters(&list, &node->type->entry);
    }
  }
  for (ParamInfo& p : params) add_param(node.get(), std::move(p));

  // Taken only after the plug-in's callback has returned, so the callback can use functions that
  // lock the universe. The name check and the insertion share this one lock; otherwise two threads
  // could both find a name free and both add it.
  std::lock_guard lock(universe->mutex);
  // Unnamed nodes skip the check, so a universe can hold many of them.
  if (!name.empty()) {
    for (const auto& other : universe->nodes) {
      // Both names are interned, so equal text means equal pointers and no string comparison is
      // needed.
      if (other->name == node->name) {
        log(LogLevel::Error, "node_create: a node named %s exists already", name.c_str());
        return nullptr;
      }
    }
  }
  universe->nodes.push_back(std::move(node));
  // The vector holds unique_ptrs, so this address stays valid when later nodes make the vector
  // grow.
  return universe->nodes.back().get();
}

// Searches params by text and returns the slot with the same index. The pointer leads into the
// slots vector, so use it while holding the node's mutex and before any add_param, which may move
// the elements.
Slot* find_slot(AtNode* node, const std::string& name, size_t* index = nullptr) {
  for (size_t k = 0; k < node->params.size(); ++k) {
    if (node->params[k].name == name) {
      if (index != nullptr) *index = k;
      return &node->slots[k];
    }
  }
  return nullptr;
}

// For log lines only: both a null and an empty name become a readable placeholder.
const char* node_label(const AtNode* node) {
  return node->name != nullptr && node->name[0] != '\0' ? node->name : "(unnamed)";
}

// Reads one parameter for an AiNodeGet* function: null (after a warning) when the node is null,
// the parameter is missing or its type is not one of `a` / `b`.
template <typename T, typename Read>
T read_param(const char* fn, const AtNode* node, AtString param, uint8_t a, uint8_t b, Read read) {
  const char* pname = param.c_str() != nullptr ? param.c_str() : "(null)";
  if (node == nullptr) {
    log(LogLevel::Warning, "%s: null node (parameter %s)", fn, pname);
    return T{};
  }
  // Held while the value is copied out by read, so a set_param on another thread cannot change it
  // halfway.
  std::lock_guard lock(node->mutex);
  for (const Slot& slot : node->slots) {
    // Compares interned pointers, unlike find_slot, which compares text. It works because
    // make_slot interned the slot's name.
    if (slot.name != param.c_str()) continue;
    // Getters that accept a single type pass it twice. No conversion is done: asking for a float
    // from an INT parameter warns and yields 0.
    if (slot.value.type != a && slot.value.type != b) {
      log(LogLevel::Warning, "%s: parameter %s of node %s is %s", fn, pname, node_label(node),
          detail::type_name(slot.value.type));
      return T{};
    }
    return read(slot);
  }
  // Once per node and name: a driver reads its values for every bucket, and a thousand equal
  // lines would bury whatever else the log says.
  if (node->warned_missing.insert(param.c_str()).second)
    log(LogLevel::Warning, "%s: node %s has no parameter %s", fn, node_label(node), pname);
  return T{};
}

// Calls Finish only for nodes that open_all in the render code has marked as initialised, so a
// node that never took part in a render is skipped. Built-in nodes have no type and so no methods.
void run_finish(AtNode* node) {
  const AtCommonMethods* common = node->type != nullptr ? node->type->methods->cmethods : nullptr;
  if (node->initialized && common != nullptr && common->Finish != nullptr) common->Finish(node);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Universes and nodes
// ---------------------------------------------------------------------------------------------
AtUniverse* universe_create() {
  auto* universe = new AtUniverse;
  // options is a second pointer to a node that the nodes vector owns. make_node is called directly
  // because node_create refuses this type.
  universe->options = make_node(universe, "options", "options");
  return universe;
}

void universe_destroy(AtUniverse* universe) {
  if (universe == nullptr) return;
  // Compares with the result of default_universe(), which creates that universe if nobody has
  // asked for it yet.
  if (universe == default_universe()) {
    log(LogLevel::Warning, "universe_destroy: the default universe is never destroyed");
    return;
  }
  // Plug-in code runs on a renderer thread, as it does during a render.
  std::thread([universe] {
    for (auto& node : universe->nodes) run_finish(node.get());
  }).join();
  // Runs after the join, so every node still exists while any Finish is running.
  delete universe;
}

AtUniverse* default_universe() {
  // Created on first use; the language makes this initialisation thread-safe. universe_create must
  // not reach back into default_universe, as that would re-enter the initialisation.
  static AtUniverse* universe = universe_create();
  return universe;
}

AtNode* node_create(AtUniverse* universe, const std::string& type_name, const std::string& name) {
  if (universe == nullptr) universe = default_universe();
  if (type_name == "options") {
    log(LogLevel::Error, "node_create: a universe has one options node, made with it");
    return nullptr;
  }
  return make_node(universe, type_name, name);
}

// The static empty string gives the null case something that a reference can refer to after the
// return.
const std::string& node_type_name(const AtNode* node) {
  static const std::string none;
  return node != nullptr ? node->type_name : none;
}

// Hands out the node's own vector without locking. References to its elements do not survive a
// declare_user_param that makes the vector grow.
const std::vector<ParamInfo>& node_params(const AtNode* node) {
  static const std::vector<ParamInfo> none;
  return node != nullptr ? node->params : none;
}

// Adds a parameter to one node only; other nodes of the same type are untouched. False means
// nothing was added: null node, unsupported type or a name already taken, whether by a declared or
// a user parameter.
bool declare_user_param(AtNode* node, const std::string& name, uint8_t type) {
  if (node == nullptr) return false;
  switch (type) {
    case AI_TYPE_INT:
    case AI_TYPE_BOOLEAN:
    case AI_TYPE_FLOAT:
    case AI_TYPE_RGB:
    case AI_TYPE_STRING:
    case AI_TYPE_POINTER:
    case AI_TYPE_NODE:
      break;
    // ENUM ends up here too: this call has no way to pass the list of names that set_param would
    // need.
    default:
      log(LogLevel::Warning, "declare_user_param: %s: type %s cannot be a user parameter",
          name.c_str(), detail::type_name(type));
      return false;
  }
  std::lock_guard lock(node->mutex);
  // The check and add_param below stay under one lock, so two threads cannot both add the same
  // name.
  if (find_slot(node, name) != nullptr) {
    log(LogLevel::Warning, "declare_user_param: node %s has a parameter %s already",
        node_label(node), name.c_str());
    return false;
  }
  ParamInfo info;
  info.name = name;
  info.type = type;
  // Only the type is filled in; the remaining members keep what a default-constructed Value holds.
  // The slot copies this, so getters accept the type at once.
  info.default_value.type = type;
  info.user = true;
  add_param(node, std::move(info));
  return true;
}

// Stores a value if its type matches the declaration exactly; enums alone also take an int or a
// string. On failure it warns, returns false and leaves the old value in place.
bool set_param(AtNode* node, const std::string& name, const Value& value) {
  if (node == nullptr) {
    log(LogLevel::Warning, "set_param: null node (parameter %s)", name.c_str());
    return false;
  }
  std::lock_guard lock(node->mutex);
  size_t index = 0;
  Slot* slot = find_slot(node, name, &index);
  if (slot == nullptr) {
    log(LogLevel::Warning, "set_param: node %s has no parameter %s", node_label(node),
        name.c_str());
    return false;
  }
  const ParamInfo& info = node->params[index];
  if (info.type == AI_TYPE_ENUM) {
    int pick = -1;
    if (value.type == AI_TYPE_INT || value.type == AI_TYPE_ENUM) {
      // The index must lie inside the list: with two names, 0 and 1 are accepted, while 2 and -1
      // leave pick at -1 and are refused.
      if (value.i >= 0 && static_cast<size_t>(value.i) < info.enum_values.size()) pick = value.i;
    } else if (value.type == AI_TYPE_STRING) {
      // With the names "half" and "float", the string "float" gives pick 1. There is no early
      // exit, so a name listed twice resolves to its last position.
      for (size_t k = 0; k < info.enum_values.size(); ++k) {
        if (info.enum_values[k] == value.s) pick = static_cast<int>(k);
      }
    }
    if (pick < 0) {
      log(LogLevel::Warning, "set_param: %s.%s: not one of the enumeration's values",
          node_label(node), name.c_str());
      return false;
    }
    // Whatever form came in, the slot keeps type ENUM and an index, which is the form AiNodeGetInt
    // reads.
    slot->value = Value::Enum(pick);
    return true;
  }
  if (value.type != info.type) {
    log(LogLevel::Warning, "set_param: %s.%s is %s, the value is %s", node_label(node),
        name.c_str(), detail::type_name(info.type), detail::type_name(value.type));
    return false;
  }
  slot->value = value;
  // A Value filled in by hand may carry any number in i; 5, for example, is stored as 1.
  if (value.type == AI_TYPE_BOOLEAN) slot->value.i = value.i != 0 ? 1 : 0;
  // Keeps str in step with the text just stored. Without this, get_param would return the new text
  // and AiNodeGetStr the old one.
  if (value.type == AI_TYPE_STRING) slot->str = detail::intern(value.s);
  return true;
}

// Returns a copy, so the caller needs no lock afterwards. A null node or an unknown name gives a
// default Value without a warning, unlike the AiNodeGet* readers.
Value get_param(const AtNode* node, const std::string& name) {
  if (node == nullptr) return Value{};
  std::lock_guard lock(node->mutex);
  const Slot* slot = find_slot(const_cast<AtNode*>(node), name);
  return slot != nullptr ? slot->value : Value{};
}

}  // namespace standin

// ---------------------------------------------------------------------------------------------
// C API
// ---------------------------------------------------------------------------------------------
using standin::Value;
using standin::detail::Slot;

extern "C" {

AI_API void AiNodeParamInt(AtList* params, int varoffset, const char* pname, int pdefault) {
  standin::declare(params, varoffset, pname, Value::Int(pdefault), nullptr);
}

AI_API void AiNodeParamBool(AtList* params, int varoffset, const char* pname, bool pdefault) {
  standin::declare(params, varoffset, pname, Value::Bool(pdefault), nullptr);
}

AI_API void AiNodeParamFlt(AtList* params, int varoffset, const char* pname, float pdefault) {
  standin::declare(params, varoffset, pname, Value::Flt(pdefault), nullptr);
}

// A null default becomes the empty string, because a std::string must not be built from null.
AI_API void AiNodeParamStr(AtList* params, int varoffset, const char* pname, const char* pdefault) {
  standin::declare(params, varoffset, pname, Value::Str(pdefault != nullptr ? pdefault : ""),
                   nullptr);
}

// pdefault is an index into enum_type, which must end with a null pointer.
AI_API void AiNodeParamEnum(AtList* params, int varoffset, const char* pname, int pdefault,
                            const char** enum_type) {
  standin::declare(params, varoffset, pname, Value::Enum(pdefault), enum_type);
}

// Also accepts ENUM, whose index sits in the same member, so a plug-in reads an enumeration as its
// position in the list.
AI_API int AiNodeGetInt(const AtNode* node, AtString param) {
  return standin::read_param<int>("AiNodeGetInt", node, param, AI_TYPE_INT, AI_TYPE_ENUM,
                                  [](const Slot& s) { return s.value.i; });
}

AI_API bool AiNodeGetBool(const AtNode* node, AtString param) {
  return standin::read_param<bool>("AiNodeGetBool", node, param, AI_TYPE_BOOLEAN, AI_TYPE_BOOLEAN,
                                   [](const Slot& s) { return s.value.i != 0; });
}

AI_API float AiNodeGetFlt(const AtNode* node, AtString param) {
  return standin::read_param<float>("AiNodeGetFlt", node, param, AI_TYPE_FLOAT, AI_TYPE_FLOAT,
                                    [](const Slot& s) { return s.value.f; });
}

AI_API AtRGB AiNodeGetRGB(const AtNode* node, AtString param) {
  return standin::read_param<AtRGB>("AiNodeGetRGB", node, param, AI_TYPE_RGB, AI_TYPE_RGB,
                                    [](const Slot& s) { return s.value.rgb; });
}

// Returns the interned str and not the slot's std::string, whose buffer the next set_param may
// replace.
AI_API AtString AiNodeGetStr(const AtNode* node, AtString param) {
  return standin::read_param<AtString>(
      "AiNodeGetStr", node, param, AI_TYPE_STRING, AI_TYPE_STRING,
      [](const Slot& s) { return standin::detail::as_atstring(s.str); });
}

AI_API void* AiNodeGetPtr(const AtNode* node, AtString param) {
  return standin::read_param<void*>("AiNodeGetPtr", node, param, AI_TYPE_POINTER, AI_TYPE_NODE,
                                    [](const Slot& s) { return s.value.p; });
}

AI_API const char* AiNodeGetName(const AtNode* node) {
  if (node == nullptr) return "";
  return node->name;
}

AI_API AtUniverse* AiNodeGetUniverse(const AtNode* node) {
  return node != nullptr ? node->universe : nullptr;
}

// A null universe means the default one, which is created here if this is its first use.
AI_API AtNode* AiUniverseGetOptions(const AtUniverse* universe) {
  if (universe == nullptr) universe = standin::default_universe();
  return universe->options;
}

// Names are matched by interned pointer, under the lock that make_node holds while it adds a node.
// The const_cast is there because the lock and the returned node are not const.
AI_API AtNode* AiNodeLookUpByName(const AtUniverse* universe, const AtString name,
                                  const AtNode* parent) {
  (void)parent;  // the stand-in has no procedurals: every node is at the top level
  if (name.c_str() == nullptr) return nullptr;
  AtUniverse* u =
      universe != nullptr ? const_cast<AtUniverse*>(universe) : standin::default_universe();
  std::lock_guard lock(u->mutex);
  for (const auto& node : u->nodes) {
    if (node->name == name.c_str()) return node.get();
  }
  return nullptr;
}

// Translates the declaration text into a type and leaves the rest to declare_user_param. POINTER
// and NODE have no text here, so such user parameters can only be made by calling that function
// directly.
AI_API bool AiNodeDeclare(AtNode* node, const AtString param, const char* declaration) {
  if (node == nullptr || param.c_str() == nullptr || declaration == nullptr) return false;
  static const struct {
    const char* text;
    uint8_t type;
  } kDeclarations[] = {{"constant INT", AI_TYPE_INT},
                       {"constant BOOL", AI_TYPE_BOOLEAN},
                       {"constant FLOAT", AI_TYPE_FLOAT},
                       {"constant RGB", AI_TYPE_RGB},
                       {"constant STRING", AI_TYPE_STRING}};
  for (const auto& d : kDeclarations) {
    // The match is exact, including case and the single space: "constant int" is reported as
    // unsupported.
    if (std::strcmp(declaration, d.text) == 0) {
      return standin::declare_user_param(node, param.c_str(), d.type);
    }
  }
  standin::detail::log(standin::LogLevel::Warning,
                       "AiNodeDeclare: %s: declaration \"%s\" not supported", param.c_str(),
                       declaration);
  return false;
}

// Returns an entry only for parameters added by declare_user_param. One that the node type itself
// declares gives null even though it exists, because its user flag is not set.
AI_API const AtUserParamEntry* AiNodeLookUpUserParameter(const AtNode* node, const AtString param) {
  if (node == nullptr || param.c_str() == nullptr) return nullptr;
  std::lock_guard lock(node->mutex);
  for (size_t k = 0; k < node->params.size(); ++k) {
    if (node->params[k].user && node->slots[k].name == param.c_str()) {
      return node->user_entries[k].get();
    }
  }
  return nullptr;
}

// Also sets an enumeration by index. A null name is passed on as an empty one, so set_param
// reports it as a missing parameter. Its result is dropped: a refused value shows up only in the
// log.
AI_API void AiNodeSetInt(AtNode* node, const AtString param, int val) {
  standin::set_param(node, param.c_str() != nullptr ? param.c_str() : "", Value::Int(val));
}

AI_API void AiNodeSetBool(AtNode* node, const AtString param, bool val) {
  standin::set_param(node, param.c_str() != nullptr ? param.c_str() : "", Value::Bool(val));
}

AI_API void AiNodeSetFlt(AtNode* node, const AtString param, float val) {
  standin::set_param(node, param.c_str() != nullptr ? param.c_str() : "", Value::Flt(val));
}

AI_API void AiNodeSetRGB(AtNode* node, const AtString param, float r, float g, float b) {
  standin::set_param(node, param.c_str() != nullptr ? param.c_str() : "", Value::RGB(r, g, b));
}

// Sets an enumeration by name as well as a plain string. A null string is stored as an empty one.
AI_API void AiNodeSetStr(AtNode* node, const AtString param, const AtString str) {
  standin::set_param(node, param.c_str() != nullptr ? param.c_str() : "",
                     Value::Str(str.c_str() != nullptr ? str.c_str() : ""));
}

}  // extern "C"
