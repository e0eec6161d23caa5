// What tests and benchmarks use to look inside the renderer stand-in and to make it fail: memory
// counters and failing allocations, recorders of the renderer calls a plug-in makes, the
// quantiser's rule, and what a driver told the renderer at initialisation. Plug-in code never
// includes this header.
#pragma once

#include <ai.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <standin/export.h>

namespace standin {

// ---------------------------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------------------------
// Blocks from AiMalloc not yet given to AiFree.
STANDIN_HOST_API size_t live_allocations();
// AiMalloc calls since the process started.
STANDIN_HOST_API size_t total_allocations();
// Makes the next `count` AiMalloc calls return null (0 turns it off).
STANDIN_HOST_API void fail_next_mallocs(int count);
// On Windows, while on, AiMalloc places each block above 4 GiB (its own pages, never reused), so
// that a test sees whether addresses survive in 64 bits. Elsewhere it changes nothing.
STANDIN_HOST_API void allocate_above_4gib(bool on);

// ---------------------------------------------------------------------------------------------
// Observers
// ---------------------------------------------------------------------------------------------
struct QuantizeCall {
  int x, y, i;
  float value;
  bool dither;
  uint8_t result;
};

struct ColorTransformCall {
  const AtNode* color_manager;
  std::string color_space;
  bool is_output;
  bool dither;
  const AtBBox2* roi;
  void* src;
  const AtChannelLayout* src_layout;
  void* dst;
  const AtChannelLayout* dst_layout;
  // Red, green and blue at src before and after the transform (when src is not null and no
  // layout is given): all that the transform reads and writes.
  AtRGB before;
  AtRGB after;
  // The float after blue at src, as the caller put it there (when src is not null and no layout
  // is given). The transform neither reads nor writes it; the recorder reads it so that a test
  // sees what a caller that passes a four-float colour left in it (the driver's working alpha).
  float fourth = 0.0f;
};

struct MatrixMultCall {
  AtMatrix m;
  AtVector v;
  AtVector result;
};

// While a recorder lives, every call of the kind is appended (thread-safe). One recorder of each
// kind at a time.
class STANDIN_HOST_API CallRecorder {
 public:
  CallRecorder();
  ~CallRecorder();
  CallRecorder(const CallRecorder&) = delete;
  CallRecorder& operator=(const CallRecorder&) = delete;

  std::vector<QuantizeCall> quantize_calls() const;
  std::vector<ColorTransformCall> color_transform_calls() const;
  std::vector<MatrixMultCall> matrix_mult_calls() const;
  std::vector<size_t> malloc_sizes() const;
  void clear();
};

// The quantiser's own rule, without recording: clamp to [0, 1], scale to 255, round; with dither
// a deterministic offset of under one level from (x, y, i); NaN gives 0.
STANDIN_HOST_API uint8_t quantize(int x, int y, int i, float value, bool dither);

// ---------------------------------------------------------------------------------------------
// Drivers
// ---------------------------------------------------------------------------------------------
// What AiDriverInitialize was told for this node (called false until it is called).
struct DriverInitInfo {
  bool called = false;
  bool supports_multiple_outputs = false;
};
STANDIN_HOST_API DriverInitInfo driver_init_info(const AtNode* node);

}  // namespace standin
