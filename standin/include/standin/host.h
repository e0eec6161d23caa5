// The host side of the renderer stand-in: what a renderer and its host application do around a
// plug-in (loading, nodes, user parameters, options, the render loop, the log). What tests use to
// look inside is in <standin/observers.h>. Plug-in code never includes either; it sees only <ai.h>.
#pragma once

#include <ai.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <standin/export.h>

namespace standin {

// ---------------------------------------------------------------------------------------------
// Plug-in loading
// ---------------------------------------------------------------------------------------------

// Opens every shared library (*.so, *.dylib, *.dll) in each folder of `search_path` (folders
// separated by ':'; on Windows ';') and calls its NodeLoader with 0, 1, 2, ... until it answers
// false; each answer registers a node type. A library that fails to open or has no NodeLoader is
// skipped with a warning in the log. A node type that a second file declares again is an error in
// the log naming both files; the first file's type stays registered. Libraries stay loaded for the
// life of the process; loading the same file twice registers nothing new. Returns the number of
// node types registered.
STANDIN_HOST_API int load_plugins(const std::string& search_path);

// The loader record a plug-in filled for this node type, or null when no such type is registered.
STANDIN_HOST_API const AtNodeLib* node_type(const std::string& type_name);

// ---------------------------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------------------------
struct Value {
  uint8_t type = AI_TYPE_NONE;  // AI_TYPE_INT, BOOLEAN, FLOAT, RGB, STRING, POINTER, NODE, ENUM
  int i = 0;                    // INT, ENUM (index), BOOLEAN (0 / 1)
  float f = 0.0f;               // FLOAT
  AtRGB rgb{};                  // RGB
  std::string s;                // STRING
  void* p = nullptr;            // POINTER, NODE

  STANDIN_HOST_API static Value Int(int v);
  STANDIN_HOST_API static Value Bool(bool v);
  STANDIN_HOST_API static Value Flt(float v);
  STANDIN_HOST_API static Value RGB(float r, float g, float b);
  STANDIN_HOST_API static Value Str(const std::string& v);
  STANDIN_HOST_API static Value Ptr(void* v);
  STANDIN_HOST_API static Value Node(AtNode* v);
  STANDIN_HOST_API static Value Enum(int index);
};

struct ParamInfo {
  std::string name;
  uint8_t type = AI_TYPE_NONE;
  Value default_value;
  std::vector<std::string> enum_values;  // ENUM only, in declaration order
  int offset = 0;                        // the offset argument of the declaration
  bool user = false;                     // added with declare_user_param
};

// ---------------------------------------------------------------------------------------------
// Universes and nodes
// ---------------------------------------------------------------------------------------------

// A universe owns its nodes and one "options" node. Nodes are destroyed with their universe.
STANDIN_HOST_API AtUniverse* universe_create();
STANDIN_HOST_API void universe_destroy(AtUniverse* universe);
// The process's default universe, made on first use (AiNodeLookUpByName(nullptr, ...) searches
// it). Never destroyed.
STANDIN_HOST_API AtUniverse* default_universe();

// Built-in node types: "options" (xres INT 320, yres INT 240, camera NODE null, color_manager
// NODE null; made by the universe, one per universe), "persp_camera" (no parameters),
// "color_manager_ocio" (color_space_narrow STRING "sRGB", color_space_linear STRING "linear").
// Any type registered by a plug-in can be created too: its Parameters callback runs and the
// declarations are kept in order. Returns null (and logs an error) for an unknown type.
STANDIN_HOST_API AtNode* node_create(AtUniverse* universe, const std::string& type_name,
                                     const std::string& name);
STANDIN_HOST_API const std::string& node_type_name(const AtNode* node);

// The declared parameters, in declaration order, followed by user parameters in the order added.
STANDIN_HOST_API const std::vector<ParamInfo>& node_params(const AtNode* node);

// Adds a user parameter (as a host application adds "alphaMode" etc.), set to the type's zero
// value. Types: AI_TYPE_INT, BOOLEAN, FLOAT, RGB, STRING, POINTER, NODE. False when the name
// exists already or the type is not one of those.
STANDIN_HOST_API bool declare_user_param(AtNode* node, const std::string& name, uint8_t type);

// Sets a parameter. The value's type must match the parameter's (ENUM accepts an Int index, or a
// Str naming one of the enumeration's values); false with a warning in the log otherwise, or when
// the parameter does not exist.
STANDIN_HOST_API bool set_param(AtNode* node, const std::string& name, const Value& value);
// The current value; a Value of type AI_TYPE_NONE when the parameter does not exist.
STANDIN_HOST_API Value get_param(const AtNode* node, const std::string& name);

// ---------------------------------------------------------------------------------------------
// Rendering
// ---------------------------------------------------------------------------------------------

// One output routed to the driver. `fill` writes the element of image pixel (x, y) to `out`:
// 1 float for AI_TYPE_FLOAT, 3 for RGB and VECTOR, 4 for RGBA. It is called from render threads,
// possibly in parallel. Any pixel type may be given (an unsupported one reaches the driver only
// if the test skips the supports-pixel-type check; see RenderSettings).
// Floats in one element of bucket data of this pixel type: 4 for RGBA, 3 for RGB and VECTOR, 2
// for VECTOR2, 1 otherwise.
constexpr int element_floats(int pixel_type) {
  switch (pixel_type) {
    case AI_TYPE_RGBA:
      return 4;
    case AI_TYPE_RGB:
    case AI_TYPE_VECTOR:
      return 3;
    case AI_TYPE_VECTOR2:
      return 2;
    default:
      return 1;
  }
}

struct Output {
  std::string name;
  int pixel_type = AI_TYPE_RGBA;
  std::function<void(int x, int y, float* out)> fill;
};

struct RenderSettings {
  AtBBox2 display_window{};  // defaults to the options' 0..xres-1, 0..yres-1 when all zero
  // The crop window; the display window when not given (a window of all zeros is pixel 0,0).
  std::optional<AtBBox2> data_window;
  int bucket_size = 64;
  int threads = 0;             // 0: all cores
  AtMatrix world_to_camera{};  // identity when all zero
  AtMatrix world_to_screen{};  // identity when all zero
  // Outputs whose pixel type the driver refuses are dropped (as a renderer does) unless this is
  // false.
  bool check_pixel_types = true;
  // Stop after this many buckets have been written, without calling close (an interrupted
  // render). Negative: render everything.
  int interrupt_after_buckets = -1;
  // Called after every bucket is written, from a render thread, serialised.
  std::function<void(int done, int total)> progress;
};

struct RenderStats {
  int buckets_total = 0;
  int buckets_written = 0;
  bool closed = false;
};

// Renders through `driver` (a node of a driver type): Initialize, then Open, then for every
// bucket of the data window (edge buckets clipped, rows of buckets top to bottom, left to right)
// NeedsBucket, PrepareBucket and WriteBucket one at a time and ProcessBucket in parallel on a
// pool of render threads, then Close. Every driver call happens on a render thread, never on the
// calling thread. Sets the matrices AiDriverGetMatrices returns for the duration of the render.
// Blocks until the render is done.
STANDIN_HOST_API RenderStats render(AtNode* driver, const std::vector<Output>& outputs,
                                    const RenderSettings& settings);

// A driver of a render with several drivers, and the outputs routed to it.
struct DriverOutputs {
  AtNode* driver = nullptr;
  std::vector<Output> outputs;
};

// One render through several drivers, as a renderer renders a scene whose outputs name several
// driver nodes: Initialize each driver (in the order given), then Open each with its own
// outputs; then for every bucket, per driver in that order, NeedsBucket and PrepareBucket (under
// the renderer's lock), ProcessBucket (in parallel with other buckets) and WriteBucket (under the
// lock: no two write calls overlap, whichever drivers they are for); then Close each. The display
// window defaults to the options of the first driver's universe. buckets_written counts buckets,
// not write calls. A node that is not a driver stops the render before anything is called.
STANDIN_HOST_API RenderStats render(const std::vector<DriverOutputs>& drivers,
                                    const RenderSettings& settings);

// The driver method table of a node of a plug-in type (null otherwise), for tests and benchmarks
// that call a driver by hand.
STANDIN_HOST_API const AtCommonMethods* common_methods(const AtNode* node);
STANDIN_HOST_API const AtDriverNodeMethods* driver_methods(const AtNode* node);

// A hand-made output iterator over ready bucket data, for calling a driver by hand. The data
// pointers must stay valid while the iterator is used; the name is interned.
struct BucketOutput {
  std::string name;
  int pixel_type = AI_TYPE_RGBA;
  const void* data = nullptr;
};
STANDIN_HOST_API AtOutputIterator* output_iterator_create(const std::vector<BucketOutput>& outputs);
STANDIN_HOST_API void output_iterator_destroy(AtOutputIterator* iterator);

// Sets the matrices AiDriverGetMatrices returns outside a render.
STANDIN_HOST_API void set_matrices(const AtMatrix& world_to_camera,
                                   const AtMatrix& world_to_screen);
STANDIN_HOST_API AtMatrix identity_matrix();

// ---------------------------------------------------------------------------------------------
// Log
// ---------------------------------------------------------------------------------------------
enum class LogLevel { Info, Warning, Error };

struct LogLine {
  LogLevel level;
  std::string text;  // formatted, without a trailing newline
};

// While a capture lives, every log line is recorded (thread-safe). Captures may nest; each sees
// the lines logged during its own lifetime.
class STANDIN_HOST_API LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Removes the lines recorded so far and returns them: a reader that polls takes each line
  // once, whatever the length of the log.
  std::vector<LogLine> take();
  // Lines of one level whose text starts with `prefix`.
  std::vector<std::string> lines(LogLevel level, const std::string& prefix = "") const;
  void clear();

 private:
  friend struct LogSink;
  struct Impl;
  Impl* impl_;
};

// Whether log lines are printed to stderr (default: true, as a renderer's log; the environment
// variable STANDIN_LOG_QUIET=1 turns it off at start).
STANDIN_HOST_API void set_log_to_stderr(bool on);

}  // namespace standin
