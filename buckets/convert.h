// Recognising the outputs the driver passes on, and turning their bucket data into 8-bit pixels.
#pragma once

#include <ai.h>

#include <cstdint>

#include "buckets/tile.h"

namespace orvend {

// The code passed to the callbacks module for each recognised output.
enum class OutputKind : unsigned { None = 0, Beauty = 1, Normals = 2, Depth = 3 };

// The recognised outputs: each kind with the output name that selects it, and the pass the
// callbacks package saves it as (the driver itself never uses it; benches label by it). The one
// table of kinds on this side; kit.ContractTables compares it with the callbacks package's.
struct KindOutput {
  OutputKind kind;
  const char* output;
  const char* pass_name;
};
inline constexpr KindOutput kKinds[] = {{OutputKind::Beauty, "RGBA", "beauty"},
                                        {OutputKind::Normals, "N", "normals"},
                                        {OutputKind::Depth, "Z", "depth"}};

// By the exact, whole name (one of kKinds'); anything else is None.
OutputKind classify_output(const char* name);

// Everything conversion reads from the renderer, once per bucket.
struct ConversionContext {
  unsigned channels = 4;     // 3 or 4 bytes per pixel
  AtMatrix world_to_camera;  // as filled by AiDriverGetMatrices; unused
  AtMatrix world_to_screen;  // normals are carried through this one
  float min_depth = 0.0f;
  float max_depth = 0.0f;
  AtRGB background;  // under RGBA sources, and in place of zero-length normals
  AtNode* color_manager = nullptr;
  AtString color_space;  // beauty is transformed to this space
};

// Reads the context in the renderer's order: the matrices, "minDepth", "maxDepth", "bgColor",
// the colour manager and its default colour spaces (the first, or the second when the first is
// empty).
ConversionContext read_conversion_context(const AtNode* node, unsigned channels);

// Supported pixel types: float, RGB, RGBA and vector.
bool supports_pixel_type(uint8_t pixel_type);

// Writes every pixel of the bucket `tile` into `dst`, pixel i at byte i × channels, rows in
// increasing y. `data` is the renderer's bucket data, one element of `pixel_type` per pixel.
// Allocates nothing. Does nothing for kind None.
//
// Most pixels are converted four at a time; the pixels at the end of a row that fill no group
// of four go through the reference conversion, one pixel step by step as the rules state it, and
// the groups make the same renderer calls with the same values and write the same bytes. A tile
// narrower than four pixels is converted by the reference alone.
void convert_bucket(OutputKind kind, int pixel_type, const void* data, Tile tile,
                    const ConversionContext& context, uint8_t* dst);

}  // namespace orvend
