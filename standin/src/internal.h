// Pieces shared between the stand-in's source files. Not installed, not seen by plug-ins.
#pragma once

#include <ai.h>
#include <standin/host.h>
#include <standin/observers.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#if defined(__GNUC__)
#define STANDIN_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define STANDIN_UNLIKELY(x) (x)
#endif

// Not exported from the shared library (on Windows nothing is exported unless marked).
#if defined(__GNUC__) && !defined(_WIN32)
#define STANDIN_HIDDEN __attribute__((visibility("hidden")))
#else
#define STANDIN_HIDDEN
#endif

namespace standin {
namespace detail {

// Log (log.cpp).
void log(LogLevel level, const char* format, ...) AI_PRINTF_ARGS(2, 3);
void log_v(LogLevel level, const char* format, va_list args);

// An AtString around text that is already interned (skips the table look-up).
inline AtString as_atstring(const char* interned) {
  static_assert(sizeof(AtString) == sizeof(const char*), "AtString holds one pointer");
  AtString s;
  std::memcpy(static_cast<void*>(&s), &interned, sizeof interned);
  return s;
}
inline const char* intern(const std::string& text) {
  return AiCreateAtStringData_private(text.c_str());
}

// Call recording (recorder.cpp). The flag is the only cost when no recorder lives.
extern std::atomic<bool> g_recording STANDIN_HIDDEN;
void record_quantize(const QuantizeCall& call);
void record_color_transform(const ColorTransformCall& call);
void record_matrix_mult(const MatrixMultCall& call);
void record_malloc(size_t size);

// Plug-in node types (plugins.cpp).
struct NodeType;
}  // namespace detail
}  // namespace standin

// What AiNodeEntryLookUp returns and Parameters is handed: one per node type.
struct AtNodeEntry {
  const standin::detail::NodeType* type;
};

namespace standin {
namespace detail {
struct NodeType {
  AtNodeLib lib;
  const AtNodeMethods* methods;
  std::string file;                 // the library it came from, as found on the search path
  mutable AtNodeEntry entry{this};  // never copied or moved: held by a unique_ptr
  NodeType() = default;
  NodeType(const NodeType&) = delete;
  NodeType& operator=(const NodeType&) = delete;
};
const NodeType* find_node_type(const std::string& name);

// One parameter's current value, beside its ParamInfo.
struct Slot {
  const char* name = nullptr;  // interned, so AtString look-ups compare pointers
  Value value;
  const char* str = nullptr;  // STRING: the value, interned
};

const char* type_name(uint8_t type);

}  // namespace detail
}  // namespace standin

// A user value's entry; its address is all that callers see.
struct AtUserParamEntry {};

struct AtNode {
  AtUniverse* universe = nullptr;
  std::string type_name;
  const char* name = nullptr;                       // interned
  const standin::detail::NodeType* type = nullptr;  // plug-in types only
  std::vector<standin::ParamInfo> params;           // declarations, then user parameters
  std::vector<standin::detail::Slot> slots;         // same order as params
  std::vector<std::unique_ptr<AtUserParamEntry>> user_entries;  // same order; null if declared
  mutable std::mutex mutex;  // guards slots and the driver fields
  standin::DriverInitInfo init_info;
  bool initialized = false;  // its Initialize has run, so Finish runs when it is destroyed
  // Names read but missing, each warned about once (interned, so compared by pointer).
  mutable std::set<const char*> warned_missing;
};

class AtUniverse {
 public:
  std::mutex mutex;  // guards nodes
  std::vector<std::unique_ptr<AtNode>> nodes;
  AtNode* options = nullptr;
};
